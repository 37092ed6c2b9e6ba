/* SPDX-License-Identifier: Apache-2.0 */
/* A frame record packed for the channel: any record comes back byte for byte, and a message that does not unpack
   to exactly the record asked for is refused, whatever the node's process wrote. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/session/protocol.h"

namespace {

using chisim::wire::FrameRecord;

/* Seeded bytes with zero stretches of every length, so runs of both kinds start and end anywhere. */
FrameRecord sample(unsigned seed)
{
    FrameRecord     r;
    auto*           bytes = reinterpret_cast<uint8_t*>(&r);
    std::mt19937    random(seed);
    for (size_t i = 0; i < sizeof(r);) {
        const size_t stretch = std::min<size_t>(random() % 97, sizeof(r) - i);
        const bool   zero    = random() % 2 == 0;
        for (size_t k = 0; k < stretch; ++k) {
            bytes[i++] = zero ? 0 : static_cast<uint8_t>(random() | 1);
        }
    }
    return r;
}

std::vector<uint8_t> packed(const FrameRecord& r, uint32_t bytes)
{
    std::vector<uint8_t> out(chisim::wire::PackedFrameSize);
    out.resize(chisim::wire::packFrame(r, bytes, out.data()));
    return out;
}

TEST(FramePacking, AnyRecordComesBackByteForByte)
{
    std::vector<FrameRecord> records(3);
    std::memset(&records[0], 0, sizeof(FrameRecord));
    std::memset(&records[1], 0xFF, sizeof(FrameRecord));
    std::memset(&records[2], 0, sizeof(FrameRecord));
    records[2].calls = 1; /* one word in a stretch of zeros */
    for (unsigned seed = 1; seed <= 50; ++seed) {
        records.push_back(sample(seed));
    }
    for (const uint32_t bytes : { static_cast<uint32_t>(sizeof(FrameRecord)), chisim::wire::BaseFrameRecordBytes }) {
        for (size_t k = 0; k < records.size(); ++k) {
            const std::vector<uint8_t> message = packed(records[k], bytes);
            FrameRecord                back;
            std::memset(&back, 0xA5, sizeof(back));
            ASSERT_TRUE(chisim::wire::unpackFrame(message.data(), message.size(), bytes, back)) << k << " " << bytes;
            EXPECT_EQ(std::memcmp(&back, &records[k], bytes), 0) << k << " " << bytes;
        }
    }
    /* The arrays of calls never made cost nothing. */
    EXPECT_LT(packed(records[2], sizeof(FrameRecord)).size(), 64u);
}

TEST(FramePacking, AMessageThatIsNotExactlyTheRecordIsRefused)
{
    const FrameRecord          r    = sample(7);
    const uint32_t             full = sizeof(FrameRecord);
    const std::vector<uint8_t> good = packed(r, full);
    auto runAt = [](std::vector<uint8_t> m, size_t at, uint32_t run) {
        std::memcpy(&m[at], &run, sizeof(run));
        return m;
    };
    const struct {
        const char*          what;
        std::vector<uint8_t> message;
        uint32_t             bytes;
    } cases[] = {
        { "empty", {}, full },
        { "its last byte cut", std::vector<uint8_t>(good.begin(), good.end() - 1), full },
        { "a byte more", [&] { auto m = good; m.push_back(0); return m; }(), full },
        { "a run of nothing", runAt(good, 0, 0), full },
        { "a run past the record", runAt(good, 0, 0xFFFF), full },
        { "literal blocks past the message", runAt(good, 0, 0xFFFFu << 16), full },
        { "another record's size", good, chisim::wire::BaseFrameRecordBytes },
    };
    for (const auto& c : cases) {
        FrameRecord back;
        EXPECT_FALSE(chisim::wire::unpackFrame(c.message.data(), c.message.size(), c.bytes, back)) << c.what;
    }
}

} /* namespace */
