/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A node of another team, written from the platform's headers alone: it
 * reads a float per-request tag, an int64 device tag and an int32 port
 * payload, writes a crop back into the buffer the host handed out and
 * publishes it. It also looks up a tag no scenario serves, as a node with a
 * stale tag name would; with TAG_NODE_OWN_BUFFER set it writes back a
 * buffer of its own instead of the one handed out, with TAG_NODE_SHORT_WRITE
 * it writes back 12 of the 16 bytes, and with TAG_NODE_SHIFT_FRAME=N frame
 * N's crop is off by one.
 *
 * The crop it writes: the region's left scaled by the exposure, its top, and
 * the serial's high and low words, so the exact int64 shows in the output.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include <chi/chinode.h>

namespace {

ChiNodeInterface g_interface = {};

struct Node {
    CHIHANDLE session = nullptr;
};

uint32_t vendorTag(const char* section, const char* name)
{
    VendorTagBaseQuery query = {};
    query.size               = sizeof(query);
    query.pSectionName       = section;
    query.pTagName           = name;
    return g_interface.pQueryVendorTagBase(&query) == ResultSuccess ? query.vendorTagBase : 0;
}

const void* metadata(const Node& node, uint64_t frame, uint32_t tag, uint32_t type)
{
    MetadataQuery query = {};
    query.size          = sizeof(query);
    query.metadataType  = type;
    query.frameNumber   = frame;
    query.tagId         = tag;
    query.hChiSession   = node.session;
    return g_interface.pGetMetadata(&query) == ResultSuccess ? query.pValue : nullptr;
}

void* payload(const Node& node, uint64_t frame, uint32_t tag)
{
    PortMetadataQuery query = {};
    query.size              = sizeof(query);
    query.portId            = 0;
    query.frameNumber       = frame;
    query.tagId             = tag;
    query.hChiSession       = node.session;
    return g_interface.pGetPSMetadata(&query) == ResultSuccess ? query.pPayload : nullptr;
}

CDKResult setNodeInterface(ChiNodeInterface* iface)
{
    if (iface == nullptr || iface->size < sizeof(ChiNodeInterface)) {
        return ResultInvalidPointer;
    }
    g_interface = *iface;
    return ResultSuccess;
}

template <typename Record>
CDKResult nothingToDo(Record*)
{
    return ResultSuccess;
}

CDKResult create(ChiNodeCreateInfo* info)
{
    if (info == nullptr || info->size < sizeof(ChiNodeCreateInfo)) {
        return ResultInvalidPointer;
    }
    Node* node = new (std::nothrow) Node();
    if (node == nullptr) {
        return ResultFailed;
    }
    node->session       = info->hChiSession;
    info->phNodeSession = node;
    return ResultSuccess;
}

CDKResult destroy(ChiNodedestroyInfo* info)
{
    if (info == nullptr || info->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    delete static_cast<Node*>(info->hNodeSession);
    return ResultSuccess;
}

CDKResult publishList(ChiNodeMetadataList* list)
{
    if (list == nullptr || list->size != sizeof(ChiNodeMetadataList)) {
        return ResultInvalidPointer;
    }
    list->tagCount = 0;
    list->auxCount = 0;
    return ResultSuccess;
}

CDKResult processRequest(ChiNodeProcessRequestInfo* request)
{
    if (request == nullptr || request->hNodeSession == nullptr || request->pDependency == nullptr) {
        return ResultInvalidPointer;
    }
    const Node&    node   = *static_cast<const Node*>(request->hNodeSession);
    const uint64_t frame  = request->frameNum;
    const uint32_t scaleTag  = vendorTag("com.example.exposure", "exposureScale");
    const uint32_t serialTag = vendorTag("com.example.sensor", "serial");
    const uint32_t roiTag    = vendorTag("com.example.roi", "RegionOfInterest");
    const uint32_t cropTag   = vendorTag("com.example.out", "ScaledCrop");
    (void)vendorTag("com.example.stale", "oldName");

    const void* scale = metadata(node, frame, scaleTag, ChiMetadataPerRequest);
    if (scale == nullptr) {
        DependencyRecord* dependency = request->pDependency;
        dependency->tags[0]          = scaleTag;
        dependency->entries[0]       = 0;
        dependency->count            = 1;
        dependency->dependencyFlag0  = 1;
        dependency->dependencyFlag1  = 1;
        return ResultSuccess;
    }
    const void*    serial = metadata(node, frame, serialTag, ChiMetadataDeviceCapabilities);
    const void*    roi    = payload(node, frame, roiTag);
    void*          out    = payload(node, frame, cropTag);
    if (serial == nullptr || roi == nullptr || out == nullptr) {
        return ResultSuccess;
    }
    float   s = 0;
    int64_t id = 0;
    int32_t region[4];
    std::memcpy(&s, scale, sizeof(s));
    std::memcpy(&id, serial, sizeof(id));
    std::memcpy(region, roi, sizeof(region));
    int32_t crop[4] = { static_cast<int32_t>(static_cast<float>(region[0]) * s), region[1],
                              static_cast<int32_t>(static_cast<uint64_t>(id) >> 32),
                              static_cast<int32_t>(static_cast<uint64_t>(id) & 0xffffffffu) };
    /* A node that writes back a buffer of its own, which the platform never reads. */
    /* A build that differs in one frame's output, for a golden run to catch. */
    const char* shifted = std::getenv("TAG_NODE_SHIFT_FRAME");
    if (shifted != nullptr && std::strtoull(shifted, nullptr, 10) == frame) {
        ++crop[3];
    }
    static int32_t own[4];
    if (std::getenv("TAG_NODE_OWN_BUFFER") != nullptr) {
        std::memcpy(own, crop, sizeof(crop));
        out = own;
    } else {
        std::memcpy(out, crop, sizeof(crop));
    }

    PortMetadataEntry entry = {};
    entry.size              = sizeof(entry);
    entry.frameNumber       = frame;
    entry.pPayload          = out;
    entry.payloadSize       = std::getenv("TAG_NODE_SHORT_WRITE") != nullptr ? sizeof(crop) - 4 : sizeof(crop);
    PortMetadataWrite write = {};
    write.size              = sizeof(write);
    write.hChiSession       = node.session;
    write.count             = 1;
    write.pTags             = &cropTag;
    write.pEntries          = &entry;
    if (g_interface.pSetPSMetadata(&write) != ResultSuccess) {
        return ResultFailed;
    }
    PortMetadataPublish publish = {};
    publish.size                = sizeof(publish);
    publish.hChiSession         = node.session;
    return g_interface.pPublishPortMetadata(cropTag, &publish);
}

} /* namespace */

extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* table)
{
    if (table == nullptr) {
        return;
    }
    table->pGetCapabilities          = nothingToDo<ChiNodeCapsInfo>;
    table->pQueryVendorTag           = nothingToDo<ChiQueryVendorTag>;
    table->pCreate                   = create;
    table->pDestroy                  = destroy;
    table->pQueryBufferInfo          = nothingToDo<ChiNodeQueryBufferInfo>;
    table->pSetBufferInfo            = nothingToDo<ChiNodeSetBufferPropertiesInfo>;
    table->pProcessRequest           = processRequest;
    table->pSetNodeInterface         = setNodeInterface;
    table->pQueryMetadataPublishList = publishList;
    table->pFlushRequest             = nothingToDo<ChiNodeFlushRequestInfo>;
    table->pGetFlushResponseTime     = nothingToDo<ChiNodeResponseInfo>;
}
