/* SPDX-License-Identifier: Apache-2.0 */
#include "nodefixture.h"

namespace nodetest {
namespace {

// Checks how the library creates and destroys nodes through its callback table. Most tests build a
// record with createInfo(), call pCreate or pDestroy, then compare the result code, the record's
// bytes and the captured log. Refusals must leave the create record untouched, so its bytes are
// saved before the call and compared after it. Nodes that a test does not destroy itself are
// handed to m_nodes. The parameterized suites cover the size limit and the flag bits.
class LifecycleTest : public NodeTest {};

// The size is only what the record claims. The storage is a full ChiNodeCreateInfo each time, so
// claims such as 0 or 0xFFFFFFFF can be tried on the same object.
ChiNodeCreateInfo createInfo(uint32_t size)
{
    ChiNodeCreateInfo info = {};
    info.size           = size;
    info.hChiSession    = reinterpret_cast<CHIHANDLE>(0xC0FFEE00);
    info.phNodeSession  = reinterpret_cast<CHIHANDLE>(0xDEAD0000); /* must survive a refusal */
    info.nodeId         = 0x11223344;
    info.nodeFlags      = 0x0000000800000000ull;
    info.nodeInstanceId = 0x55667788;
    return info;
}

struct SizeCase {
    const char* name;
    uint32_t    size;
    CDKResult   expected;
};

// gtest finds this by argument-dependent lookup and prints the case name in its messages; without
// it the struct would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const SizeCase& c)
{
    return os << c.name;
}

class CreateSizeTest : public LifecycleTest, public ::testing::WithParamInterface<SizeCase> {};

/* The create record must be larger than 103 bytes; a refused one is not written. */
TEST_P(CreateSizeTest, SizeDecides)
{
    enableLevel(chihost::LogEntryError);
    ChiNodeCreateInfo info = createInfo(GetParam().size);
    const std::vector<uint8_t> before = bytes(info);

    ASSERT_EQ(node().pCreate(&info), GetParam().expected);
    if (GetParam().expected == ResultSuccess) {
        // The preset handle is not null, so comparing with it catches a create that reports
        // success but never writes the handle. ASSERT stops the test before that bogus value
        // reaches m_nodes.
        ASSERT_NE(info.phNodeSession, reinterpret_cast<CHIHANDLE>(0xDEAD0000));
        m_nodes.push_back(info.phNodeSession);
        EXPECT_TRUE(m_log->records().empty());
    } else {
        EXPECT_EQ(bytes(info), before);
        const auto lines = systemLines("CHINODECREATEINFO is smaller than expected");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].functionName, "CreateZELNode");
    }
}

// 103 and 104 sit on either side of the limit. 0xFFFFFFFF shows that there is no upper bound, and
// also that the comparison is unsigned: read as signed it would be -1 and refused.
INSTANTIATE_TEST_SUITE_P(Sizes, CreateSizeTest,
    ::testing::Values(SizeCase{ "Zero", 0, ResultFailed },
                      SizeCase{ "Size103", 103, ResultFailed },
                      SizeCase{ "Size104", 104, ResultSuccess },
                      SizeCase{ "Full112", 112, ResultSuccess },
                      SizeCase{ "Huge", 0xFFFFFFFFu, ResultSuccess }),
    [](const auto& p) { return std::string(p.param.name); });

/* A null create record is refused with the pointer result and its own line. */
TEST_F(LifecycleTest, NullCreateInfo)
{
    enableLevel(chihost::LogEntryError);
    EXPECT_EQ(node().pCreate(nullptr), ResultInvalidPointer);
    const auto lines = systemLines("Invalid argument: pCreateInfo is NULL");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].functionName, "CreateZELNode");
}

struct FlagsCase {
    const char* name;
    uint64_t    flags;
    bool        bit35;
};

std::ostream& operator<<(std::ostream& os, const FlagsCase& c)
{
    return os << c.name;
}

class CreateMembersTest : public LifecycleTest, public ::testing::WithParamInterface<FlagsCase> {};

/* A new node copies its identity from the create record and starts from zero state. */
TEST_P(CreateMembersTest, InitialMembers)
{
    ChiNodeCreateInfo info = createInfo(sizeof(ChiNodeCreateInfo));
    info.nodeFlags         = GetParam().flags;
    ASSERT_EQ(node().pCreate(&info), ResultSuccess);
    m_nodes.push_back(info.phNodeSession);

    const NodeObjectImage image = imageOf(info.phNodeSession);
    EXPECT_EQ(image.m_hChiHandle, info.hChiSession);
    EXPECT_EQ(image.m_nodeId, 0x11223344u);
    EXPECT_EQ(image.m_nodeInstanceId, 0x55667788u);
    EXPECT_EQ(image.m_nodeFlags, GetParam().flags);
    // Flag 0x0000000800000000 is 1 << 35. Bit 3 is where bit 35 would land if only the upper
    // 32-bit half were looked at (35 - 32 = 3), so that case must read as clear.
    EXPECT_EQ(((image.m_nodeFlags >> 35) & 1u) != 0, GetParam().bit35);

    uint32_t thresholdBits = 0;
    // Comparing the bits pins the exact float: 0x41233333 is 1.275 * 8, the float nearest to 10.2.
    std::memcpy(&thresholdBits, &image.m_fMoonZoomThreshold, sizeof(thresholdBits));
    EXPECT_EQ(thresholdBits, 0x41233333u);
    EXPECT_EQ(image.m_iEisCropOffsetX, 0.0);
    EXPECT_EQ(image.m_iEisCropOffsetY, 0.0);
    EXPECT_EQ(image.m_fZoomRatio, 0.0f);
    EXPECT_EQ(image.m_frameWidth, 0);
    EXPECT_EQ(image.m_frameHeight, 0);
    EXPECT_EQ(image.m_residualCrop.left, 0);
    EXPECT_EQ(image.m_residualCrop.top, 0);
    EXPECT_EQ(image.m_residualCrop.width, 0);
    EXPECT_EQ(image.m_residualCrop.height, 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, CreateMembersTest,
    ::testing::Values(FlagsCase{ "Bit35Set", 0x0000000800000000ull, true },
                      FlagsCase{ "Bit3Only", 0x0000000000000008ull, false },
                      FlagsCase{ "AllButBit35", ~0x0000000800000000ull, false }),
    [](const auto& p) { return std::string(p.param.name); });

/* When the node object cannot be allocated, create fails, logs, and leaves the record alone. */
TEST_F(LifecycleTest, AllocationFailure)
{
    enableLevel(chihost::LogEntryError);
    ChiNodeCreateInfo info = createInfo(sizeof(ChiNodeCreateInfo));
    const std::vector<uint8_t> before = bytes(info);
    CDKResult result;
    {
        // The block ends the simulated failure before the checks, which build vectors and strings
        // of their own.
        AllocationFailure failing;
        result = node().pCreate(&info);
    }
    EXPECT_EQ(result, ResultFailed);
    EXPECT_EQ(bytes(info), before);
    // Takes the whole log rather than lines matching one text, so a second record of any kind
    // fails the count.
    const auto lines = m_log->records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].levelTag, "[ERROR]");
    EXPECT_EQ(lines[0].functionName, "CreateZELNode");
}

/* Nodes are independent: two handles differ, and destroying one leaves the other working. */
TEST_F(LifecycleTest, DistinctHandlesOutliveEachOther)
{
    m_host->vendorTags().add(IcaSection, IcaTag);
    CHIHANDLE first  = createNode(1);
    CHIHANDLE second = createNode(2);
    ASSERT_NE(first, second);

    // The older node goes first; the younger must still hold its instance id and answer a query
    // through its own handle.
    destroyNode(first);
    EXPECT_EQ(imageOf(second).m_nodeInstanceId, 2u);
    ChiNodeMetadataList list = {};
    list.size         = ChiNodeMetadataListSize;
    list.hNodeSession = second;
    EXPECT_EQ(node().pQueryMetadataPublishList(&list), ResultSuccess);
    EXPECT_EQ(list.tagCount, 1u);
}

/* Destroy clears the handle, so the same record a second time is refused and deletes nothing. */
TEST_F(LifecycleTest, DestroyClearsHandleAndRefusesTwice)
{
    enableLevel(chihost::LogEntryError);
    ChiNodeCreateInfo create = createInfo(sizeof(ChiNodeCreateInfo));
    ASSERT_EQ(node().pCreate(&create), ResultSuccess);

    // The handle is copied, so destroy clears info.hNodeSession while create.phNodeSession keeps
    // the stale value and must not be used again. The node is kept out of m_nodes because the test
    // destroys it here.
    ChiNodedestroyInfo info = { sizeof(ChiNodedestroyInfo), 0, create.phNodeSession };
    EXPECT_EQ(node().pDestroy(&info), ResultSuccess);
    EXPECT_EQ(info.hNodeSession, nullptr);
    EXPECT_TRUE(m_log->records().empty());

    // The first call is refused for its cleared handle, the second for its null record. Both print
    // the same line, hence two matches, and the total of two shows nothing else was logged.
    EXPECT_EQ(node().pDestroy(&info), ResultInvalidPointer);
    EXPECT_EQ(node().pDestroy(nullptr), ResultInvalidPointer);
    const auto lines = systemLines("Invalid argument: CHINODEDESTROYINFO is null");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].functionName, "DestroyZELNode");
    EXPECT_EQ(m_log->records().size(), 2u);
}

} /* namespace */
} /* namespace nodetest */
