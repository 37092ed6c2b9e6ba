/* SPDX-License-Identifier: Apache-2.0 */
#include "nodefixture.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

namespace {

// Gives the node tests one shared library load per suite and a fresh host and log capture per
// test. SetUp closes the log gates, builds the host and hands its interface to the node, so a test
// body starts with a connected library. Handles from createNode collect in m_nodes, and TearDown
// destroys those still listed while the host and log capture are alive. The flag below is
// process-wide: AllocationFailure sets it, and the replaced nothrow operator new reads it.
std::atomic<bool> g_failNothrowAllocations{ false };

} /* namespace */

/*
 * The node allocates its objects with the nothrow form; this replacement
 * lets a test make that allocation fail. The executable exports it, so the
 * node library binds to it at load.
 */
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_failNothrowAllocations.load()) {
        return nullptr;
    }
    /* The plain form, so the node's delete (and any sanitizer) sees a matching pair. */
    try {
        // The plain form reports exhaustion by throwing; an exception leaving this noexcept
        // function would end the process, so it becomes null.
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace nodetest {

std::unique_ptr<chicore::NodeLibrary> NodeTest::s_library;

std::string nodeLibraryPath()
{
    const char* env = std::getenv("ZEL_NODE_LIBRARY");
    // A variable that is set but empty counts as unset and falls back to the path compiled in
    // through the macro.
    return (env != nullptr && env[0] != '\0') ? std::string(env) : std::string(ZEL_NODE_LIBRARY);
}

std::unique_ptr<chicore::NodeLibrary> loadFreshCopy(const chitest::ScratchDir& dir)
{
    const std::string copyPath = dir + "/com.qti.node.zel_depend.so";
    {
        std::ifstream in(nodeLibraryPath(), std::ios::binary);
        std::ofstream out(copyPath, std::ios::binary);
        out << in.rdbuf();
    }
    std::string error;
    auto lib = chicore::NodeLibrary::open(copyPath, &error);
    EXPECT_NE(lib, nullptr) << error;
    return lib;
}

NodeObjectImage imageOf(CHIHANDLE node)
{
    NodeObjectImage image;
    // Reads 80 bytes straight from the object, so the handle must belong to a node that is still
    // alive.
    std::memcpy(&image, node, sizeof(image));
    return image;
}

AllocationFailure::AllocationFailure()
{
    g_failNothrowAllocations = true;
}

AllocationFailure::~AllocationFailure()
{
    // The flag is a plain on/off, not a count: with two guards alive, the end of either one lets
    // allocations succeed again.
    g_failNothrowAllocations = false;
}

void NodeTest::SetUpTestSuite()
{
    std::string error;
    s_library = chicore::NodeLibrary::open(nodeLibraryPath(), &error);
    ASSERT_NE(s_library, nullptr) << error;
}

void NodeTest::TearDownTestSuite()
{
    s_library.reset();
}

void NodeTest::SetUp()
{
    // node() dereferences s_library, so a failed load has to stop here.
    ASSERT_NE(s_library, nullptr);
    std::memset(g_enableChxLogs, 0, sizeof(uint32_t) * chihost::LogMaskEntries);
    g_enableSystemLog = 0;
    m_host = std::make_unique<chihost::HostPlatform>();
    m_log  = std::make_unique<chihost::LogCapture>();
    ASSERT_EQ(node().pSetNodeInterface(m_host->nodeInterface()), ResultSuccess);
}

void NodeTest::TearDown()
{
    // Destruction comes before the log and host are reset, so the node never outlives the host it
    // was connected to.
    for (CHIHANDLE handle : m_nodes) {
        ChiNodedestroyInfo info = { sizeof(ChiNodedestroyInfo), 0, handle };
        node().pDestroy(&info);
    }
    m_nodes.clear();
    m_log.reset();
    m_host.reset();
    std::memset(g_enableChxLogs, 0, sizeof(uint32_t) * chihost::LogMaskEntries);
    g_enableSystemLog = 0;
}

CHIHANDLE NodeTest::createNode(uint32_t instanceId, uint64_t flags)
{
    ChiNodeCreateInfo info = {};
    info.size           = sizeof(ChiNodeCreateInfo);
    info.hChiSession    = reinterpret_cast<CHIHANDLE>(ChiSessionValue);
    info.nodeId         = 255;
    info.nodeFlags      = flags;
    info.nodeInstanceId = instanceId;
    EXPECT_EQ(node().pCreate(&info), ResultSuccess);
    EXPECT_NE(info.phNodeSession, nullptr);
    // A null handle is not recorded, so TearDown has only real nodes to destroy.
    if (info.phNodeSession != nullptr) {
        m_nodes.push_back(info.phNodeSession);
    }
    return info.phNodeSession;
}

void NodeTest::destroyNode(CHIHANDLE handle)
{
    ChiNodedestroyInfo info = { sizeof(ChiNodedestroyInfo), 0, handle };
    EXPECT_EQ(node().pDestroy(&info), ResultSuccess);
    // Forgetting the handle keeps TearDown from destroying the same node twice. The loop stops at
    // once because erase invalidates the iterator.
    for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
        if (*it == handle) {
            m_nodes.erase(it);
            break;
        }
    }
}

void NodeTest::enableLevel(chihost::LogLevelEntry entry, bool androidCopy)
{
    chihost::setNodeLogLevel(entry, true);
    // Written on both paths, so a later call with the default argument switches the Android copy
    // off again.
    g_enableSystemLog = androidCopy ? 1 : 0;
}

std::vector<chihost::LogRecord> NodeTest::systemLines(const std::string& format) const
{
    std::vector<chihost::LogRecord> out;
    for (const chihost::LogRecord& r : m_log->records()) {
        if (r.sink == chihost::LogSink::System && r.format == format) {
            out.push_back(r);
        }
    }
    return out;
}

} /* namespace nodetest */
