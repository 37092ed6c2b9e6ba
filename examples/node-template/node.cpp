/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A node that does a node's whole job: on every request it reads its own
 * vendor tag "gain", waits for it as a dependency while it is missing, reads
 * the port payload "region", writes region * gain back as "scaledRegion" and
 * publishes it. docs/node-contract.md of the installed package says why each
 * step is done the way it is. Start a new node from here.
 */
#include <cstdint>
#include <cstring>
#include <new>

#include <chi/chilog.h>
#include <chi/chinode.h>
#include <chi/chinodeutils.h>

namespace {

constexpr const char* NodeName = "com.example.node.template";
constexpr const char* Section  = "com.example.template";
constexpr uint32_t    Port     = 0; /* the output port the payloads belong to */

/* Both payloads are four int32, laid out packed. */
constexpr size_t RegionNumbers = 4;
constexpr size_t RegionBytes   = RegionNumbers * sizeof(int32_t);

/* The host's table, handed over once for the library before any instance exists. */
ChiNodeInterface g_interface    = {};
uint32_t         g_interfaceSet = 0;

/* Everything an instance needs lives here, never in a global: instances run on several threads at once. */
struct Node {
    CHIHANDLE session = nullptr; /* the platform's handle for this instance */
    /* Looked up once the platform knows them; 0 until then. */
    uint32_t gainTag   = 0;
    uint32_t regionTag = 0;
    uint32_t outputTag = 0;
};

/* The tag ids the platform gave this node's section; false while any is unknown. */
bool lookUpTags(Node& node)
{
    if (node.gainTag != 0 && node.regionTag != 0 && node.outputTag != 0) {
        return true;
    }
    node.gainTag   = ChiNodeUtils::GetVendorTagBase(Section, "gain", &g_interface);
    node.regionTag = ChiNodeUtils::GetVendorTagBase(Section, "region", &g_interface);
    node.outputTag = ChiNodeUtils::GetVendorTagBase(Section, "scaledRegion", &g_interface);
    if (node.gainTag != 0 && node.regionTag != 0 && node.outputTag != 0) {
        return true;
    }
    CHI_LOG_ERROR("a vendor tag of the node is unknown to the platform");
    return false;
}

/* Keeps the product inside int32 rather than wrapping. */
int32_t scaled(int32_t value, int32_t gain)
{
    const int64_t product = static_cast<int64_t>(value) * gain;
    if (product > INT32_MAX) {
        return INT32_MAX;
    }
    return product < INT32_MIN ? INT32_MIN : static_cast<int32_t>(product);
}

CDKResult setNodeInterface(ChiNodeInterface* iface)
{
    return ChiNodeUtils::SetNodeInterface(iface, NodeName, &g_interface, &g_interfaceSet);
}

/* Callbacks whose records the node never reads; the host may pass null. */
template <typename Record>
CDKResult nothingToDo(Record*)
{
    return ResultSuccess;
}

CDKResult create(ChiNodeCreateInfo* info)
{
    if (info == nullptr) {
        return ResultInvalidPointer;
    }
    if (info->size < sizeof(ChiNodeCreateInfo)) {
        return ResultFailed;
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
    info->hNodeSession = nullptr;
    return ResultSuccess;
}

CDKResult queryBuffer(ChiNodeQueryBufferInfo* query)
{
    if (query == nullptr || query->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    if (query->size < sizeof(ChiNodeQueryBufferInfo)) {
        return ResultFailed;
    }
    return ChiNodeUtils::DefaultBufferNegotiation(query);
}

CDKResult setBuffer(ChiNodeSetBufferPropertiesInfo* props)
{
    if (props == nullptr || props->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    return props->size < sizeof(ChiNodeSetBufferPropertiesInfo) ? ResultFailed : ResultSuccess;
}

/* The platform asks once what the node may publish: the same tag every request publishes. */
CDKResult publishList(ChiNodeMetadataList* list)
{
    if (list == nullptr || list->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    if (list->size != sizeof(ChiNodeMetadataList)) {
        return ResultFailed;
    }
    Node& node = *static_cast<Node*>(list->hNodeSession);
    if (!lookUpTags(node)) {
        return ResultFailed;
    }
    list->tagArray[0] = node.outputTag;
    list->tagCount    = 1;
    list->auxCount    = 0;
    return ResultSuccess;
}

/* Tells the platform to call again for this frame once the tag exists. */
CDKResult waitFor(ChiNodeProcessRequestInfo* request, const Node& node, uint32_t tag)
{
    DependencyRecord* dependency = request->pDependency;
    if (dependency == nullptr) {
        return ResultInvalidPointer;
    }
    dependency->tags[0]         = tag;
    dependency->entries[0]      = 0;
    dependency->count           = 1;
    dependency->hNodeSession    = node.session;
    dependency->dependencyFlag0 = 1;
    dependency->dependencyFlag1 = 1;
    return ResultSuccess;
}

/* Hands the platform's own output buffer back, then publishes it: downstream nodes read what was written. */
void writeBackAndPublish(const Node& node, uint64_t frame, void* output)
{
    if (g_interface.pSetPSMetadata == nullptr || g_interface.pPublishPortMetadata == nullptr) {
        CHI_LOG_ERROR("the platform cannot take a payload back");
        return;
    }
    PortMetadataEntry entry = {};
    entry.size              = sizeof(PortMetadataEntry);
    entry.frameNumber       = frame;
    entry.pPayload          = output;
    entry.payloadSize       = RegionBytes;
    PortMetadataWrite write = {};
    write.size              = sizeof(PortMetadataWrite);
    write.hChiSession       = node.session;
    write.count             = 1;
    write.pTags             = &node.outputTag;
    write.pEntries          = &entry;
    const CDKResult written = g_interface.pSetPSMetadata(&write);
    if (written != ResultSuccess) {
        CHI_LOG_WARN("frame %lu: pSetPSMetadata returned %u", static_cast<unsigned long>(frame), written);
        return;
    }
    PortMetadataPublish publish = {};
    publish.size                = sizeof(PortMetadataPublish);
    publish.hChiSession         = node.session;
    g_interface.pPublishPortMetadata(node.outputTag, &publish);
}

CDKResult processRequest(ChiNodeProcessRequestInfo* request)
{
    if (request == nullptr || request->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    if (request->size < sizeof(ChiNodeProcessRequestInfo)) {
        return ResultFailed;
    }
    Node&          node  = *static_cast<Node*>(request->hNodeSession);
    const uint64_t frame = request->frameNum;
    if (!lookUpTags(node)) {
        return ResultFailed;
    }
    const void* gainValue =
        ChiNodeUtils::GetMetaData(frame, node.gainTag, ChiMetadataPerRequest, &g_interface, node.session, 0);
    if (gainValue == nullptr) {
        return waitFor(request, node, node.gainTag);
    }
    const void* region = ChiNodeUtils::GetPSMetaData(frame, node.regionTag, Port, &g_interface, node.session);
    void*       output = ChiNodeUtils::GetPSMetaData(frame, node.outputTag, Port, &g_interface, node.session);
    if (region == nullptr || output == nullptr) {
        CHI_LOG_ERROR("frame %lu: a port payload is missing", static_cast<unsigned long>(frame));
        return ResultFailed;
    }
    /* The platform's values and buffers need not be aligned: copy in and out. */
    int32_t gain = 0;
    int32_t numbers[RegionNumbers];
    std::memcpy(&gain, gainValue, sizeof(gain));
    std::memcpy(numbers, region, RegionBytes);
    for (int32_t& n : numbers) {
        n = scaled(n, gain);
    }
    std::memcpy(output, numbers, RegionBytes);
    CHI_LOG_VERBOSE("frame %lu: gain %d", static_cast<unsigned long>(frame), gain);
    writeBackAndPublish(node, frame, output);
    return ResultSuccess;
}

} /* namespace */

extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* table)
{
    if (table == nullptr) {
        return;
    }
    table->majorVersion              = 0;
    table->minorVersion              = 0;
    table->pGetCapabilities          = nothingToDo<ChiNodeCapsInfo>;
    table->pQueryVendorTag           = nothingToDo<ChiQueryVendorTag>;
    table->pCreate                   = create;
    table->pDestroy                  = destroy;
    table->pQueryBufferInfo          = queryBuffer;
    table->pSetBufferInfo            = setBuffer;
    table->pProcessRequest           = processRequest;
    table->pSetNodeInterface         = setNodeInterface;
    table->pQueryMetadataPublishList = publishList;
    table->pFlushRequest             = nothingToDo<ChiNodeFlushRequestInfo>;
    table->pGetFlushResponseTime     = nothingToDo<ChiNodeResponseInfo>;
}
