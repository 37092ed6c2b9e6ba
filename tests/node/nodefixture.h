/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Drives the built node library as a host does: dlopen, ChiNodeEntry, then
 * the callbacks, against a recording host platform.
 */
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chi/chinode.h"
#include "chi/hostlog.h"
#include "host/platform/hostplatform.h"
#include "host/core/loader.h"
#include "host/scenario/inputs.h"
#include "scratchdir.h"

namespace nodetest {

/* The built node library; ZEL_NODE_LIBRARY in the environment overrides it. */
std::string nodeLibraryPath();

/* Loads a private copy of the library, made in `dir`, so its process-wide state starts at zero. */
std::unique_ptr<chicore::NodeLibrary> loadFreshCopy(const chitest::ScratchDir& dir);

/* The node object behind a handle, member by member after the vtable pointer. */
struct NodeObjectImage {
    const void* vptr;
    CHIHANDLE   m_hChiHandle;
    uint32_t    m_nodeId;
    uint32_t    m_nodeInstanceId;
    uint64_t    m_nodeFlags;
    double      m_iEisCropOffsetX;
    double      m_iEisCropOffsetY;
    float       m_fMoonZoomThreshold;
    float       m_fZoomRatio;
    int32_t     m_frameWidth;
    int32_t     m_frameHeight;
    ChiRect     m_residualCrop;
};
static_assert(sizeof(NodeObjectImage) == 80, "mirrors the node object");

NodeObjectImage imageOf(CHIHANDLE node);

template <typename T>
std::vector<uint8_t> bytes(const T& record)
{
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &record, sizeof(T));
    return out;
}

/* Makes the next nothrow allocations of the process fail while it lives. */
class AllocationFailure {
public:
    AllocationFailure();
    ~AllocationFailure();
};

/* Section and tag names the node resolves, as the input catalogue declares them. */
constexpr const char* IcaSection        = chisim::fieldInfo(chisim::Field::Transform).section;
constexpr const char* IcaTag            = chisim::fieldInfo(chisim::Field::Transform).name;
constexpr const char* StreamCropSection = chisim::fieldInfo(chisim::Field::StreamCrop).section;
constexpr const char* StreamCropTag     = chisim::fieldInfo(chisim::Field::StreamCrop).name;

class NodeTest : public ::testing::Test {
public:
    static const NodeCallbackTable& node() { return s_library->callbacks(); }
    static chicore::NodeLibrary&    library() { return *s_library; }

protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    void SetUp() override;
    void TearDown() override;

    /* Creates a node through the table; fails the test when it cannot. */
    CHIHANDLE createNode(uint32_t instanceId = 7, uint64_t flags = 0);
    /* Destroys a node made by createNode before the test ends. */
    void destroyNode(CHIHANDLE handle);

    /* Opens the gate of one level, with the Android copy on or off. */
    static void enableLevel(chihost::LogLevelEntry entry, bool androidCopy = false);

    /* System-sink records whose bare format is exactly `format`. */
    std::vector<chihost::LogRecord> systemLines(const std::string& format) const;

    std::unique_ptr<chihost::HostPlatform> m_host;
    std::unique_ptr<chihost::LogCapture>   m_log;
    std::vector<CHIHANDLE>                 m_nodes;

    static constexpr uintptr_t ChiSessionValue = 0x5E55100;

private:
    static std::unique_ptr<chicore::NodeLibrary> s_library;
};

} /* namespace nodetest */
