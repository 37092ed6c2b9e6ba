/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The project's node with one change, for chi-node-host compare's tests: its
 * ChiNodeEntry forwards to the real node's callbacks and, as COMPARE_VARIANT
 * says,
 *   clamp          keeps a crop that ends at port 0's right edge one pixel
 *                  clear of it (a clamp that differs from the node's)
 *   crash:FRAME    crashes in the process request of session frame FRAME
 *   log:FRAME      logs one line more in that frame
 *   publish:FRAME  publishes nothing in that frame
 * and otherwise changes nothing.
 */
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "chi/chilog.h"
#include "chi/chinode.h"

namespace {

NodeCallbackTable g_node      = {};
ChiNodeInterface  g_host      = {};
ChiNodeInterface  g_forNode   = {};
uint32_t          g_port0Width = 0;
uint64_t          g_firstFrame = ~0ull;
uint64_t          g_frame      = 0; /* the session frame in progress */

bool variant(const char* kind, uint64_t* frame = nullptr)
{
    const char* env = std::getenv("COMPARE_VARIANT");
    if (env == nullptr || std::strncmp(env, kind, std::strlen(kind)) != 0) {
        return false;
    }
    if (frame != nullptr) {
        const char* colon = std::strchr(env, ':');
        *frame            = colon != nullptr ? std::strtoull(colon + 1, nullptr, 10) : 0;
    }
    return true;
}

CDKResult setPortMetadata(PortMetadataWrite* write)
{
    constexpr uint32_t MaxEntries = 8;
    if (!variant("clamp") || write == nullptr || write->count > MaxEntries || write->pEntries == nullptr) {
        return g_host.pSetPSMetadata(write);
    }
    PortMetadataWrite     copy = *write;
    PortMetadataEntry     entries[MaxEntries];
    StreamCropInfoPayload crops[MaxEntries];
    std::memcpy(entries, write->pEntries, sizeof(PortMetadataEntry) * write->count);
    for (uint32_t i = 0; i < write->count; ++i) {
        if (entries[i].pPayload == nullptr || entries[i].payloadSize != sizeof(StreamCropInfoPayload)) {
            continue;
        }
        std::memcpy(&crops[i], entries[i].pPayload, sizeof(crops[i]));
        ChiRect& c = crops[i].residualCrop;
        if (c.left > 0 && static_cast<int64_t>(c.left) + c.width == static_cast<int64_t>(g_port0Width)) {
            c.left -= 1;
        }
        entries[i].pPayload = &crops[i];
    }
    copy.pEntries = entries;
    return g_host.pSetPSMetadata(&copy);
}

CDKResult publish(uint32_t tag, PortMetadataPublish* record)
{
    uint64_t frame = 0;
    if (variant("publish", &frame) && g_frame == frame) {
        return ResultSuccess;
    }
    return g_host.pPublishPortMetadata(tag, record);
}

CDKResult setNodeInterface(ChiNodeInterface* iface)
{
    if (iface == nullptr) {
        return g_node.pSetNodeInterface(nullptr);
    }
    g_host                  = *iface;
    g_forNode               = *iface;
    g_forNode.pSetPSMetadata = setPortMetadata;
    g_forNode.pPublishPortMetadata = publish;
    return g_node.pSetNodeInterface(&g_forNode);
}

CDKResult setBufferInfo(ChiNodeSetBufferPropertiesInfo* info)
{
    if (info != nullptr && info->portId == 0 && info->pFormat != nullptr) {
        g_port0Width = info->pFormat->width;
    }
    return g_node.pSetBufferInfo(info);
}

CDKResult processRequest(ChiNodeProcessRequestInfo* info)
{
    uint64_t frame = 0;
    if (info != nullptr && g_firstFrame == ~0ull) {
        g_firstFrame = info->frameNum;
    }
    if (info != nullptr) {
        g_frame = info->frameNum - g_firstFrame;
    }
    if (info != nullptr && variant("crash", &frame) && g_frame == frame) {
        std::abort();
    }
    if (info != nullptr && variant("log", &frame) && g_frame == frame) {
        CHI_LOG_INFO("one line more in frame %lu", static_cast<unsigned long>(frame));
    }
    return g_node.pProcessRequest(info);
}

} /* namespace */

extern "C" __attribute__((visibility("default"))) void ChiNodeEntry(NodeCallbackTable* table)
{
    static void* real = dlopen(ZEL_NODE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (table == nullptr || real == nullptr) {
        return;
    }
    auto entry = reinterpret_cast<PFNCHINODEENTRY>(dlsym(real, "ChiNodeEntry"));
    if (entry == nullptr) {
        return;
    }
    entry(table);
    g_node                   = *table;
    table->pSetNodeInterface = setNodeInterface;
    table->pSetBufferInfo    = setBufferInfo;
    table->pProcessRequest   = processRequest;
}
