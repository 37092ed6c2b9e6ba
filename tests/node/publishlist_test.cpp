/* SPDX-License-Identifier: Apache-2.0 */
#include "nodefixture.h"

namespace nodetest {
namespace {

using chihost::CallKind;

// Tests how the node reports the vendor tags it publishes into a caller's list. Each list starts
// from prefilled, whose byte pattern exposes any write, and is compared with a snapshot or with an
// expected image after the call. The tags that resolve are controlled through the host's
// vendor-tag registry, and the recorded host calls show what the node looked up. The last tests
// change the interface itself: one nulls the lookup member, the other uses a private library copy
// that was never given an interface.
class PublishListTest : public NodeTest {
protected:
    /* A list whose every member the node may touch holds a recognisable value. */
    ChiNodeMetadataList prefilled(uint32_t size, CHIHANDLE handle)
    {
        ChiNodeMetadataList list;
        // Covers the tag array and any padding too, so whole-struct byte comparisons have defined
        // contents. The named members are set afterwards, or the fill would wipe them.
        std::memset(&list, 0xCC, sizeof(list));
        list.size         = size;
        list.hNodeSession = handle;
        list.tagCount     = 0xAAAA;
        list.auxCount     = 0xBBBB;
        return list;
    }
};

// Takes the list size as its parameter.
class PublishListSizeTest : public PublishListTest, public ::testing::WithParamInterface<uint32_t> {};

/* Any size but 280 is refused silently, before the node or the host is consulted. */
TEST_P(PublishListSizeTest, WrongSizeIsRefusedSilently)
{
    // With the Error gate open, an empty log really means silence and not a closed gate.
    enableLevel(chihost::LogEntryError);
    // A resolvable tag is registered so that a node that went ahead would have something to list,
    // and the lookup would show among the host calls.
    m_host->vendorTags().add(IcaSection, IcaTag);
    ChiNodeMetadataList list = prefilled(GetParam(), createNode());
    const std::vector<uint8_t> before = bytes(list);

    EXPECT_EQ(node().pQueryMetadataPublishList(&list), ResultFailed);
    EXPECT_EQ(bytes(list), before);
    EXPECT_TRUE(m_log->records().empty());
    EXPECT_TRUE(m_host->calls().empty());
}

// 279 and 281 sit on either side of the accepted 280; 0 and 0xFFFFFFFF are the ends of the range.
INSTANTIATE_TEST_SUITE_P(Sizes, PublishListSizeTest, ::testing::Values(0u, 279u, 281u, 0xFFFFFFFFu));

/* A null list, or a valid-size list without a node, is refused with the pointer result. */
TEST_F(PublishListTest, MissingListOrNode)
{
    enableLevel(chihost::LogEntryError);
    EXPECT_EQ(node().pQueryMetadataPublishList(nullptr), ResultInvalidPointer);

    ChiNodeMetadataList list = prefilled(ChiNodeMetadataListSize, nullptr);
    const std::vector<uint8_t> before = bytes(list);
    EXPECT_EQ(node().pQueryMetadataPublishList(&list), ResultInvalidPointer);
    EXPECT_EQ(bytes(list), before);
    // One line from the null list and one from the null node.
    EXPECT_EQ(systemLines("Invalid argument").size(), 2u);

    /* The size test still comes first and stays silent. */
    list.size = 279;
    // The node is still null here, so getting ResultFailed instead of ResultInvalidPointer proves
    // which check runs first.
    EXPECT_EQ(node().pQueryMetadataPublishList(&list), ResultFailed);
    EXPECT_EQ(m_log->records().size(), 2u);
}

// Says which of the two tags the host can resolve.
struct ResolveCase {
    const char* name;
    bool        ica;
    bool        streamCrop;
};

std::ostream& operator<<(std::ostream& os, const ResolveCase& c)
{
    return os << c.name;
}

class PublishListResolveTest : public PublishListTest,
                               public ::testing::WithParamInterface<ResolveCase> {};

/* Resolved tags fill the list in order, an unresolved one is left out, none leaves it untouched. */
TEST_P(PublishListResolveTest, ListsWhatResolves)
{
    const uint32_t icaId    = 0x80010001;
    const uint32_t streamId = 0x80020007;
    if (GetParam().ica) {
        m_host->vendorTags().add(IcaSection, IcaTag, icaId);
    }
    if (GetParam().streamCrop) {
        m_host->vendorTags().add(StreamCropSection, StreamCropTag, streamId);
    }
    ChiNodeMetadataList list     = prefilled(ChiNodeMetadataListSize, createNode());
    // Keeps the input as passed in, to build the expected image from.
    const ChiNodeMetadataList in = list;

    ASSERT_EQ(node().pQueryMetadataPublishList(&list), ResultSuccess);

    std::vector<uint32_t> expected;
    if (GetParam().ica) {
        expected.push_back(icaId);
    }
    if (GetParam().streamCrop) {
        expected.push_back(streamId);
    }
    // Starting from the input means whatever the node should leave alone, such as entries past the
    // count, must still hold the 0xCC fill.
    ChiNodeMetadataList want = in;
    // With nothing resolved the counts must stay at 0xAAAA and 0xBBBB; a written count of 0 would
    // fail.
    if (!expected.empty()) {
        want.tagCount = static_cast<uint32_t>(expected.size());
        want.auxCount = 0;
        // Entries are packed from index 0: with only the stream crop resolved, 0x80020007 lands in
        // tagArray[0] and tagCount is 1.
        std::copy(expected.begin(), expected.end(), want.tagArray);
    }
    EXPECT_EQ(bytes(list), bytes(want));

    /* Both tags are asked for, ICA first, with fresh lookup records. */
    const auto lookups = m_host->calls(CallKind::QueryVendorTagBase);
    // Two lookups are expected in each case, so a failed ICA lookup must not stop the second one.
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].section, IcaSection);
    EXPECT_EQ(lookups[0].tagName, IcaTag);
    EXPECT_EQ(lookups[1].section, StreamCropSection);
    EXPECT_EQ(lookups[1].tagName, StreamCropTag);
    for (const auto& call : lookups) {
        EXPECT_EQ(call.vendorTagQuery.size, sizeof(VendorTagBaseQuery));
        // Zero on both shows that the second query does not carry the identifier found by the
        // first.
        EXPECT_EQ(call.vendorTagQuery.vendorTagBase, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, PublishListResolveTest,
    ::testing::Values(ResolveCase{ "Both", true, true },
                      ResolveCase{ "StreamCropOnly", false, true },
                      ResolveCase{ "IcaOnly", true, false },
                      ResolveCase{ "Neither", false, false }),
    [](const auto& p) { return std::string(p.param.name); });

/* Identifiers are looked up on every call, never cached. */
TEST_F(PublishListTest, LooksUpAgainEveryCall)
{
    m_host->vendorTags().add(IcaSection, IcaTag, 0x80000010);
    m_host->vendorTags().add(StreamCropSection, StreamCropTag, 0x80000011);
    ChiNodeMetadataList list = prefilled(ChiNodeMetadataListSize, createNode());
    ASSERT_EQ(node().pQueryMetadataPublishList(&list), ResultSuccess);

    // Registers the same name under a new identifier; a node that remembered the old one would
    // still list 0x80000010.
    m_host->vendorTags().add(IcaSection, IcaTag, 0x80000020);
    m_host->vendorTags().remove(StreamCropSection, StreamCropTag);
    // The list is passed again without refilling, so its second entry still holds the identifier
    // from the first call.
    ASSERT_EQ(node().pQueryMetadataPublishList(&list), ResultSuccess);
    EXPECT_EQ(list.tagCount, 1u);
    EXPECT_EQ(list.tagArray[0], 0x80000020u);
    EXPECT_EQ(list.tagArray[1], 0x80000011u) << "an entry past the count keeps what it held";
}

/* A host without a vendor-tag lookup is never called through the null member. */
TEST_F(PublishListTest, NullLookupMemberIsNotCalled)
{
    // Works on a copy, which leaves the host's own table intact.
    ChiNodeInterface table    = *m_host->nodeInterface();
    table.pQueryVendorTagBase = nullptr;
    // Replaces the interface that SetUp installed.
    ASSERT_EQ(node().pSetNodeInterface(&table), ResultSuccess);

    ChiNodeMetadataList list = prefilled(ChiNodeMetadataListSize, createNode());
    const std::vector<uint8_t> before = bytes(list);
    EXPECT_EQ(node().pQueryMetadataPublishList(&list), ResultSuccess);
    EXPECT_EQ(bytes(list), before);
}

/* Before any set-node-interface the stored interface is zero: nothing is called or listed. */
TEST_F(PublishListTest, FreshLibraryHasNoInterface)
{
    const chitest::ScratchDir dir;
    auto fresh = loadFreshCopy(dir);
    ASSERT_NE(fresh, nullptr);
    m_host->vendorTags().add(IcaSection, IcaTag);

    ChiNodeCreateInfo create = {};
    create.size = sizeof(create);
    ASSERT_EQ(fresh->callbacks().pCreate(&create), ResultSuccess);
    ChiNodeMetadataList list = prefilled(ChiNodeMetadataListSize, create.phNodeSession);
    const std::vector<uint8_t> before = bytes(list);
    EXPECT_EQ(fresh->callbacks().pQueryMetadataPublishList(&list), ResultSuccess);
    EXPECT_EQ(bytes(list), before);
    EXPECT_TRUE(m_host->calls().empty());

    ChiNodedestroyInfo destroy = { sizeof(destroy), 0, create.phNodeSession };
    EXPECT_EQ(fresh->callbacks().pDestroy(&destroy), ResultSuccess);
}

} /* namespace */
} /* namespace nodetest */
