/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The project's node with one change, for chi-node-host compare's tests: its
 * ChiNodeEntry forwards to the real node's callbacks and, as COMPARE_VARIANT
 * says,
 *   clamp          keeps a crop that ends at port 0's right edge one pixel
 *                  clear of it (a clamp that differs from the node's)
 *   crash:FRAME    crashes in the process request of session frame FRAME
 *   log:FRAME      logs one line more in that frame
 *   multiline:FRAME  logs one message of two lines in that frame
 *   split:FRAME    logs the same two lines as two messages in that frame
 *   manylines:FRAME  logs one message of 4,000 lines in that frame, more than the host's channel takes at once
 *   publish:FRAME  publishes nothing in that frame
 *   query:RESULT   returns RESULT from the buffer query
 *   minwidth:W     asks for at least W pixels of width in the buffer query
 *   properties:RESULT  returns RESULT from the first buffer-properties call
 *   listcount:N    leaves a publish-list tag count of N
 *   listtag:TAG    adds TAG to the publish list
 *   destroy:RESULT returns RESULT from destroy
 *   create:RESULT  returns RESULT from create
 *   requestflag:FRAME  sets flagHigh in the request-flag record of that frame
 *   depentry:FRAME writes 7 to entries[0] of each dependency record of that frame that reports one
 *   depflag:FRAME  sets dependencyFlag1 in each dependency record of that frame
 *   held:FRAME     a copy of this library whose file name starts with "slow" takes 300 ms over each
 *                  process request of that frame and the nine after it; every copy logs 5 MB more in
 *                  the frame before and in frame FRAME+5
 * and otherwise changes nothing.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "chi/chilog.h"
#include "chi/chinode.h"

namespace {

NodeCallbackTable g_node      = {};
ChiNodeInterface  g_host      = {};
ChiNodeInterface  g_forNode   = {};
uint32_t          g_port0Width = 0;
uint64_t          g_firstFrame = ~0ull;
uint64_t          g_frame      = 0; /* the session frame in progress */

/* The kind asked for, with the number after its colon (decimal or 0x-hexadecimal) in `frame`. */
bool variant(const char* kind, uint64_t* frame = nullptr)
{
    const char* env = std::getenv("COMPARE_VARIANT");
    if (env == nullptr || std::strncmp(env, kind, std::strlen(kind)) != 0) {
        return false;
    }
    if (frame != nullptr) {
        const char* colon = std::strchr(env, ':');
        *frame            = colon != nullptr ? std::strtoull(colon + 1, nullptr, 0) : 0;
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
    static bool first = true;
    if (info != nullptr && info->portId == 0 && info->pFormat != nullptr) {
        g_port0Width = info->pFormat->width;
    }
    const CDKResult result = g_node.pSetBufferInfo(info);
    uint64_t        value  = 0;
    if (std::exchange(first, false) && variant("properties", &value)) {
        return static_cast<CDKResult>(value);
    }
    return result;
}

CDKResult queryBufferInfo(ChiNodeQueryBufferInfo* info)
{
    const CDKResult result = g_node.pQueryBufferInfo(info);
    uint64_t        value  = 0;
    if (variant("minwidth", &value) && info != nullptr && info->numOutputPorts > 0) {
        info->pOutputPortQueryInfo[0].outputBufferOption.minWidth = static_cast<uint32_t>(value);
    }
    return variant("query", &value) ? static_cast<CDKResult>(value) : result;
}

CDKResult publishList(ChiNodeMetadataList* list)
{
    const CDKResult result = g_node.pQueryMetadataPublishList(list);
    uint64_t        value  = 0;
    if (list != nullptr && variant("listcount", &value)) {
        list->tagCount = static_cast<uint32_t>(value);
    }
    if (list != nullptr && variant("listtag", &value) && list->tagCount < MaxPublishTags) {
        list->tagArray[list->tagCount++] = static_cast<uint32_t>(value);
    }
    return result;
}

CDKResult destroy(ChiNodedestroyInfo* info)
{
    const CDKResult result = g_node.pDestroy(info);
    uint64_t        value  = 0;
    return variant("destroy", &value) ? static_cast<CDKResult>(value) : result;
}

CDKResult create(ChiNodeCreateInfo* info)
{
    const CDKResult result = g_node.pCreate(info);
    uint64_t        value  = 0;
    return variant("create", &value) ? static_cast<CDKResult>(value) : result;
}

/* What the node left in the request's records, changed after it returned. */
void changeRecords(ChiNodeProcessRequestInfo* info)
{
    uint64_t frame = 0;
    if (info->pRequestFlags != nullptr && variant("requestflag", &frame) && g_frame == frame) {
        info->pRequestFlags->flagHigh = 1;
    }
    DependencyRecord* d = info->pDependency;
    if (d != nullptr && variant("depentry", &frame) && g_frame == frame && d->count > 0) {
        d->entries[0] = 7;
    }
    if (d != nullptr && variant("depflag", &frame) && g_frame == frame) {
        d->dependencyFlag1 = 1;
    }
}

/* Whether this copy of the library is the slow one, by its file name. */
bool slowCopy()
{
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void*>(&slowCopy), &self) == 0 || self.dli_fname == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(self.dli_fname, '/');
    return std::strncmp(slash != nullptr ? slash + 1 : self.dli_fname, "slow", 4) == 0;
}

void held(uint64_t from)
{
    if (slowCopy() && g_frame >= from && g_frame < from + 10) {
        usleep(300 * 1000);
    }
    if (g_frame + 1 == from || g_frame == from + 5) {
        for (int i = 0; i < 27000; ++i) {
            CHI_LOG_INFO("%d ................................................................................"
                         "........................................................................................",
                         i);
        }
    }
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
    if (info != nullptr && variant("held", &frame)) {
        held(frame);
    }
    if (info != nullptr && variant("log", &frame) && g_frame == frame) {
        CHI_LOG_INFO("one line more in frame %lu", static_cast<unsigned long>(frame));
    }
    if (info != nullptr && variant("multiline", &frame) && g_frame == frame) {
        CHI_LOG_INFO("two lines\nin frame %lu", static_cast<unsigned long>(frame));
    }
    if (info != nullptr && variant("manylines", &frame) && g_frame == frame) {
        static char text[4000 * 12];
        size_t      used = 0;
        for (int k = 0; k < 4000; ++k) {
            const char* gap = k != 0 ? "\n" : "";
            used += static_cast<size_t>(std::snprintf(text + used, sizeof(text) - used, "%sline %04d", gap, k));
        }
        CHI_LOG_INFO("%s", text);
    }
    if (info != nullptr && variant("split", &frame) && g_frame == frame) {
        CHI_LOG_INFO("two lines");
        CHI_LOG_INFO("in frame %lu", static_cast<unsigned long>(frame));
    }
    const CDKResult result = g_node.pProcessRequest(info);
    if (info != nullptr) {
        changeRecords(info);
    }
    return result;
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
    table->pQueryBufferInfo  = queryBufferInfo;
    table->pQueryMetadataPublishList = publishList;
    table->pDestroy          = destroy;
    table->pCreate           = create;
}
