/* SPDX-License-Identifier: Apache-2.0 */
#include "host/platform/servedtable.h"

#include <gtest/gtest.h>

namespace {

using chihost::ServedTable;

/* Rows of every kind, two of them under one identifier: what a host holds between two frames. */
struct Rows {
    // The rows keep the addresses of these members, not their values, and the tests compare those
    // addresses. A Rows object must therefore outlive every lookup, and a copy's table would still
    // point into the original.
    uint64_t    frameValue = 1, deviceValue = 2, payload = 3, absent = 4;
    ServedTable table;

    Rows()
    {
        // This row and the next share an identifier, so only the kind tells them apart: a
        // per-request query gets frameValue at frame 5 and null at frame 6, while a device query
        // gets deviceValue even at frame 99.
        add(0x80000001u, ServedTable::PerRequest, 0, false, 5, &frameValue, true);
        add(0x80000001u, ServedTable::Device, 0, true, 0, &deviceValue, true);
        add(0x80000002u, ServedTable::Port, 1, false, 5, &payload, true);
        // A row without a value still claims its tag, so a query for it counts as served and
        // yields null.
        add(0x80000003u, ServedTable::PerRequest, 0, true, 0, &absent, false);
        ServedTable::Row name;
        name.id      = 0x80000004u;
        name.kind    = ServedTable::Name;
        name.section = "org.example";
        name.name    = "gain";
        table.add(name);
    }
    void add(uint32_t id, ServedTable::Kind kind, uint32_t port, bool everyFrame, uint64_t frame, void* bytes,
             bool present)
    {
        ServedTable::Row r;
        r.id         = id;
        r.kind       = kind;
        r.port       = port;
        r.everyFrame = everyFrame;
        r.frame      = frame;
        r.bytes      = bytes;
        r.present    = present;
        table.add(r);
    }
};

struct QueryCase {
    const char* name;
    bool        payload; /* pGetPSMetadata, else pGetMetadata */
    uint32_t    tag;
    // Holds the metadata type when payload is false and the port number when it is true.
    uint32_t    typeOrPort;
    uint64_t    frame;
    // True with value 0 means the table recognises the tag and answers null, which differs from
    // false, where no row has the tag.
    bool        served;
    // Indexes the expected array in the test body, so the two must keep the same order; it is
    // ignored when served is false.
    int         value; /* 0 none, 1 frame value, 2 device value, 3 payload */
};

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// the raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServedTableQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ServedTableQueryTest, AnswersOnlyTheRowOfItsKindFrameAndPort)
{
    Rows           rows;
    const QueryCase& c      = GetParam();
    void* const    untouched = &rows;
    void*          value     = untouched;
    const bool     served    = c.payload ? rows.table.payload(c.tag, c.typeOrPort, c.frame, value)
                                         : rows.table.metadata(c.tag, c.typeOrPort, c.frame, value);
    EXPECT_EQ(served, c.served);
    void* const expected[] = { nullptr, &rows.frameValue, &rows.deviceValue, &rows.payload };
    /* A tag no row serves leaves the answer to another policy. */
    EXPECT_EQ(value, c.served ? expected[c.value] : untouched);
}

// ValueWithSelectorBits asks for 0x88000001 and must reach the rows of 0x80000001. Case names
// become test name suffixes, so they have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServedTableQueryTest,
    ::testing::Values(
        QueryCase{ "ValueOfItsFrame", false, 0x80000001u, ChiMetadataPerRequest, 5, true, 1 },
        QueryCase{ "ValueWithSelectorBits", false, 0x80000001u | 0x08000000u, ChiMetadataPerRequest, 5, true, 1 },
        QueryCase{ "ValueOfAnotherFrame", false, 0x80000001u, ChiMetadataPerRequest, 6, true, 0 },
        QueryCase{ "DeviceValueOfAnyFrame", false, 0x80000001u, ChiMetadataDeviceCapabilities, 99, true, 2 },
        QueryCase{ "AbsentValue", false, 0x80000003u, ChiMetadataPerRequest, 5, true, 0 },
        QueryCase{ "PayloadAskedAsAValue", false, 0x80000002u, ChiMetadataPerRequest, 5, true, 0 },
        QueryCase{ "NameAskedAsAValue", false, 0x80000004u, ChiMetadataPerRequest, 5, true, 0 },
        QueryCase{ "UnknownMetadataType", false, 0x80000001u, 7, 5, true, 0 },
        QueryCase{ "UnservedTag", false, 0x80000009u, ChiMetadataPerRequest, 5, false, 0 },
        QueryCase{ "PayloadOfItsPortAndFrame", true, 0x80000002u, 1, 5, true, 3 },
        QueryCase{ "PayloadOfAnotherPort", true, 0x80000002u, 0, 5, true, 0 },
        QueryCase{ "PayloadOfAnotherFrame", true, 0x80000002u, 1, 4, true, 0 },
        QueryCase{ "ValueAskedAsAPayload", true, 0x80000001u, 0, 5, true, 0 },
        QueryCase{ "UnservedPayload", true, 0x80000009u, 1, 5, false, 0 }),
    [](const ::testing::TestParamInfo<QueryCase>& p) { return p.param.name; });

/* Lookups name vendor tags only, and a write-back is matched to a payload by its bytes alone. */
TEST(ServedTableTest, LookupsAndWriteBacksFindTheirRow)
{
    Rows     rows;
    uint32_t id = 0;
    EXPECT_TRUE(rows.table.vendorTag("org.example", "gain", id));
    EXPECT_EQ(id, 0x80000004u);
    // The registered name is a prefix of this one, so a comparison that stops early would fail
    // here.
    EXPECT_FALSE(rows.table.vendorTag("org.example", "gains", id));
    EXPECT_FALSE(rows.table.vendorTag("org.other", "gain", id));

    const ServedTable::Row* own = rows.table.handedOut(&rows.payload);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->id, 0x80000002u);
    EXPECT_EQ(rows.table.handedOut(&rows.frameValue), nullptr) << "a value is no payload to write back";
    // Holds the same number as payload, which shows that the match goes by address and not by
    // content.
    uint64_t elsewhere = 3;
    EXPECT_EQ(rows.table.handedOut(&elsewhere), nullptr);
}

} /* namespace */
