/* SPDX-License-Identifier: Apache-2.0 */
#include <dlfcn.h>

#include <atomic>
#include <set>

#include "nodefixture.h"

namespace nodetest {
namespace {

class EntryTest : public NodeTest {};

struct Range {
    size_t begin;
    size_t end; /* exclusive */
};

/* Where the table is the host's: the node must not write there. */
const Range HostOwned[] = { { 0, 4 }, { 12, 16 }, { 56, 72 }, { 80, 96 }, { 112, 168 } };

std::vector<const void*> callbacksOf(const NodeCallbackTable& t)
{
    return {
        reinterpret_cast<const void*>(t.pGetCapabilities),
        reinterpret_cast<const void*>(t.pQueryVendorTag),
        reinterpret_cast<const void*>(t.pCreate),
        reinterpret_cast<const void*>(t.pDestroy),
        reinterpret_cast<const void*>(t.pQueryBufferInfo),
        reinterpret_cast<const void*>(t.pSetBufferInfo),
        reinterpret_cast<const void*>(t.pProcessRequest),
        reinterpret_cast<const void*>(t.pSetNodeInterface),
        reinterpret_cast<const void*>(t.pQueryMetadataPublishList),
        reinterpret_cast<const void*>(t.pFlushRequest),
        reinterpret_cast<const void*>(t.pGetFlushResponseTime),
    };
}

/* ChiNodeEntry writes its eleven callbacks and the two zero words, and nothing else. */
TEST_F(EntryTest, FillsOnlyItsMembersOfAnFFTable)
{
    constexpr size_t Tail = 64;
    alignas(NodeCallbackTable) uint8_t raw[sizeof(NodeCallbackTable) + Tail];
    std::memset(raw, 0xFF, sizeof(raw));
    library().entry()(reinterpret_cast<NodeCallbackTable*>(raw));

    NodeCallbackTable filled;
    std::memcpy(&filled, raw, sizeof(filled));
    EXPECT_EQ(filled.majorVersion, 0u);
    EXPECT_EQ(filled.minorVersion, 0u);
    for (const Range& r : HostOwned) {
        for (size_t i = r.begin; i < r.end; ++i) {
            EXPECT_EQ(raw[i], 0xFF) << "byte " << i;
        }
    }
    for (size_t i = sizeof(NodeCallbackTable); i < sizeof(raw); ++i) {
        EXPECT_EQ(raw[i], 0xFF) << "byte " << i;
    }

    EXPECT_EQ(callbacksOf(filled), callbacksOf(node()));
}

/* Every callback is a distinct function of the node library itself. */
TEST_F(EntryTest, CallbacksAreDistinctFunctionsOfTheLibrary)
{
    Dl_info entryInfo = {};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(library().entry()), &entryInfo), 0);

    const std::vector<const void*> slots = callbacksOf(node());
    ASSERT_EQ(slots.size(), 11u);
    std::set<const void*> distinct;
    for (size_t i = 0; i < slots.size(); ++i) {
        ASSERT_NE(slots[i], nullptr) << "callback " << i;
        Dl_info info = {};
        ASSERT_NE(dladdr(slots[i], &info), 0) << "callback " << i;
        EXPECT_EQ(info.dli_fbase, entryInfo.dli_fbase) << "callback " << i;
        distinct.insert(slots[i]);
    }
    EXPECT_EQ(distinct.size(), slots.size());
}

/* A second call stores the same values again. */
TEST_F(EntryTest, RepeatedEntryIsIdempotent)
{
    NodeCallbackTable first;
    std::memset(&first, 0xA5, sizeof(first));
    library().entry()(&first);
    NodeCallbackTable second = first;
    library().entry()(&second);
    EXPECT_EQ(bytes(first), bytes(second));
}

/* A null table is answered with one Error line when that level is on, and nothing otherwise. */
TEST_F(EntryTest, NullTableLogsOnlyWhenErrorIsEnabled)
{
    library().entry()(nullptr);
    EXPECT_TRUE(m_log->records().empty());

    enableLevel(chihost::LogEntryError);
    library().entry()(nullptr);
    const auto lines = m_log->records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].format, "Invalid Argument: %p");
    EXPECT_EQ(lines[0].functionName, "ChiNodeEntry");
    EXPECT_EQ(lines[0].levelTag, "[ERROR]");
}

/* The four answer-only callbacks never read their record: null and garbage both succeed. */
TEST_F(EntryTest, AnswerOnlyCallbacksNeverReadTheirRecord)
{
    enableLevel(chihost::LogEntryError);
    const uintptr_t garbage = 0x10; /* unmapped: any read would fault */
    for (uintptr_t p : { uintptr_t(0), garbage }) {
        EXPECT_EQ(node().pGetCapabilities(reinterpret_cast<ChiNodeCapsInfo*>(p)), ResultSuccess);
        EXPECT_EQ(node().pQueryVendorTag(reinterpret_cast<ChiQueryVendorTag*>(p)), ResultSuccess);
        EXPECT_EQ(node().pFlushRequest(reinterpret_cast<ChiNodeFlushRequestInfo*>(p)), ResultSuccess);
        EXPECT_EQ(node().pGetFlushResponseTime(reinterpret_cast<ChiNodeResponseInfo*>(p)),
                  ResultSuccess);
    }
    EXPECT_TRUE(m_log->records().empty());
}

/* Counts lookups made through a table other than the host platform's. */
std::atomic<int> g_privateLookups{ 0 };

CDKResult PrivateLookup(VendorTagBaseQuery* query)
{
    ++g_privateLookups;
    query->vendorTagBase = 0x1234;
    return ResultSuccess;
}

CDKResult setInterface(const ChiNodeInterface& table)
{
    ChiNodeInterface copy = table;
    return NodeTest::node().pSetNodeInterface(&copy);
}

/* Set-node-interface passes the utility's result on and keeps the old copy on refusal. */
TEST_F(EntryTest, SetNodeInterfaceResultsAndStoredCopy)
{
    EXPECT_EQ(node().pSetNodeInterface(nullptr), ResultInvalidPointer);

    ChiNodeInterface mine = *m_host->nodeInterface();
    mine.pQueryVendorTagBase = PrivateLookup;
    mine.size = sizeof(ChiNodeInterface) - 1;
    EXPECT_EQ(setInterface(mine), ResultFailed);

    CHIHANDLE handle = createNode();
    ChiNodeMetadataList list = {};
    list.size         = ChiNodeMetadataListSize;
    list.hNodeSession = handle;
    g_privateLookups  = 0;
    m_host->clearCalls();
    ASSERT_EQ(node().pQueryMetadataPublishList(&list), ResultSuccess);
    EXPECT_EQ(g_privateLookups, 0) << "a refused table must not replace the stored one";
    EXPECT_EQ(m_host->calls(chihost::CallKind::QueryVendorTagBase).size(), 2u);

    mine.size = sizeof(ChiNodeInterface);
    ChiNodeInterface accepted = mine;
    ASSERT_EQ(node().pSetNodeInterface(&accepted), ResultSuccess);
    /* The node works on its own copy, not on the host's table. */
    accepted.pQueryVendorTagBase = nullptr;
    m_host->clearCalls();
    ASSERT_EQ(node().pQueryMetadataPublishList(&list), ResultSuccess);
    EXPECT_EQ(g_privateLookups, 2);
    EXPECT_TRUE(m_host->calls().empty());
    EXPECT_EQ(list.tagCount, 2u);
    EXPECT_EQ(list.tagArray[0], 0x1234u);
}

} /* namespace */
} /* namespace nodetest */
