/* SPDX-License-Identifier: Apache-2.0 */
/* The write-back of both port-specific payloads and their publication. */
#include "requestfixture.h"

namespace nodetest {
namespace {

using chihost::CallKind;

// Follows a moon-mode request to its end: the node changes the payloads in the host's buffers,
// writes them back in one call and publishes both tags. runSatisfied provides the request on frame
// 42 for each test, and the recorded platform calls are then examined. The first test compares
// records at byte level, and the other two make the write fail or remove the host operations. Any
// change to the host or its interface has to come before runSatisfied, which makes the process
// call.
class WriteBackTest : public RequestTest {
protected:
    /* A satisfied moon-mode request on frame 42 whose crop moves. */
    CDKResult runSatisfied()
    {
        CHIHANDLE handle = createSizedNode(4000, 3000);
        RequestInputs in;
        in.satBypass    = 1;
        in.eisOffsetX   = 3.0;
        // Left starts at 100 and the first test expects 97 afterwards, a move equal to the X
        // offset of 3.0. Inputs not set here keep their defaults, including both port 0 payloads.
        in.residualCrop = { 100, 100, 50, 50 };
        serve(42, in);
        return process(handle, 42);
    }

    // Returns raw bytes so that gaps and reserved areas can be checked without naming a member.
    // The range must lie inside the record.
    template <typename T>
    static std::vector<uint8_t> slice(const T& record, size_t offset, size_t size)
    {
        const std::vector<uint8_t> all = bytes(record);
        return std::vector<uint8_t>(all.begin() + offset, all.begin() + offset + size);
    }
};

/* The write record, its arrays and both publish records, byte for byte. */
TEST_F(WriteBackTest, RecordsAsThePlatformReceivesThem)
{
    ASSERT_EQ(runSatisfied(), ResultSuccess);
    // The same value createNode passes as the session, so these checks show the node hands it on
    // unchanged.
    const CHIHANDLE session = reinterpret_cast<CHIHANDLE>(ChiSessionValue);

    const auto reads = m_host->calls(CallKind::GetPSMetadata);
    // One read per payload, the transform first.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].portQuery.tagId, IcaTransformTag);
    EXPECT_EQ(reads[1].portQuery.tagId, StreamCropTagId);
    for (const chihost::PlatformCall& read : reads) {
        EXPECT_EQ(read.portQuery.portId, 0u);
        EXPECT_EQ(read.portQuery.frameNumber, 42u);
        EXPECT_EQ(read.portQuery.hChiSession, session);
    }

    const auto writes = m_host->calls(CallKind::SetPSMetadata);
    ASSERT_EQ(writes.size(), 1u);
    const chihost::PlatformCall& w = writes[0];
    EXPECT_EQ(w.write.size, 40u);
    EXPECT_EQ(slice(w.write, 4, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(w.write.hChiSession, session);
    // Two 32-bit words in little-endian order, 0 and then 2; the second agrees with the two tags
    // and two entries checked next.
    EXPECT_EQ(slice(w.write, 16, 8), (std::vector<uint8_t>{ 0, 0, 0, 0, 2, 0, 0, 0 }));
    EXPECT_EQ(w.writeTags, (std::vector<uint32_t>{ IcaTransformTag, StreamCropTagId }));
    ASSERT_EQ(w.writeEntries.size(), 2u);
    // Addresses taken from the host's store, to compare by identity and not by content.
    const void* payloads[2] = { m_host->metadata().port(42, 0, IcaTransformTag),
                                m_host->metadata().port(42, 0, StreamCropTagId) };
    const uint64_t sizes[2] = { 360, 76 };
    for (size_t i = 0; i < 2; ++i) {
        const PortMetadataEntry& e = w.writeEntries[i];
        EXPECT_EQ(e.size, 48u);
        EXPECT_EQ(e.reserved0, 0u);
        EXPECT_EQ(e.frameNumber, 42u);
        EXPECT_EQ(e.pPayload, payloads[i]) << "the platform's own buffer, not a copy";
        EXPECT_EQ(e.payloadSize, sizes[i]);
        // Bytes 32 to 47 are the tail of the 48-byte entry.
        EXPECT_EQ(slice(e, 32, 16), std::vector<uint8_t>(16, 0));
    }
    EXPECT_EQ(residualCrop(42).left, 97) << "changed in place before the write";

    const auto publishes = m_host->calls(CallKind::PublishPortMetadata);
    ASSERT_EQ(publishes.size(), 2u);
    EXPECT_EQ(publishes[0].publishTag, IcaTransformTag);
    EXPECT_EQ(publishes[1].publishTag, StreamCropTagId);
    // Zeroed first, so everything in the publish record other than size and session must be zero.
    PortMetadataPublish expected = {};
    expected.size        = 40;
    expected.hChiSession = session;
    for (const chihost::PlatformCall& p : publishes) {
        EXPECT_EQ(bytes(p.publish), bytes(expected));
    }
    /* Write, then the two publications, after every read. */
    const auto all = m_host->calls();
    // Keeps the unsigned subtraction below from wrapping when fewer than three calls were
    // recorded.
    ASSERT_GE(all.size(), 3u);
    // Third from the end leaves exactly two calls after the write.
    EXPECT_EQ(all[all.size() - 3].kind, CallKind::SetPSMetadata);
}

/* A refused write is only logged: both tags are still published and the request succeeds. */
TEST_F(WriteBackTest, FailedWriteIsOnlyLogged)
{
    enableLevel(chihost::LogEntryVerbose);
    // Forced before the request runs; ResultFailed is the 1 that appears in the logged text.
    m_host->forceResult(CallKind::SetPSMetadata, ResultFailed);
    ASSERT_EQ(runSatisfied(), ResultSuccess);
    EXPECT_EQ(texts("pSetPSMetadata res = %d"), std::vector<std::string>{ "pSetPSMetadata res = 1" });
    // The refused write must not cut the sequence short.
    EXPECT_EQ(m_host->calls(CallKind::PublishPortMetadata).size(), 2u);
    EXPECT_TRUE(systemLines("Check memset_s failed").empty());
}

/* A host without the write or publish operation is never called through a null member. */
TEST_F(WriteBackTest, MissingHostOperations)
{
    enableLevel(chihost::LogEntryVerbose);
    ChiNodeInterface* iface = m_host->nodeInterface();
    // Edits the host's own table, which affects this test alone because SetUp builds a new host
    // each time.
    iface->pSetPSMetadata       = nullptr;
    iface->pPublishPortMetadata = nullptr;
    // Hands the edited table to the node before the request is processed.
    ASSERT_EQ(node().pSetNodeInterface(iface), ResultSuccess);
    ASSERT_EQ(runSatisfied(), ResultSuccess);
    // A null write operation is logged with the same result, 1, as a write the host refused.
    EXPECT_EQ(texts("pSetPSMetadata res = %d"), std::vector<std::string>{ "pSetPSMetadata res = 1" });
    EXPECT_TRUE(m_host->calls(CallKind::SetPSMetadata).empty());
    EXPECT_TRUE(m_host->calls(CallKind::PublishPortMetadata).empty());
}

} /* namespace */
} /* namespace nodetest */
