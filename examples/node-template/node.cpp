/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The smallest node the platform accepts: it waits for the sensor timestamp
 * of each request and is then done with it. Start a new node from here.
 */
#include <new>

#include <chi/chinode.h>
#include <chi/chinodeutils.h>

namespace {

constexpr const char* NodeName = "com.example.node.template";

/* The host's table, handed over once for the library before any instance exists. */
ChiNodeInterface g_interface    = {};
uint32_t         g_interfaceSet = 0;

/* Everything an instance needs lives here, never in a global. */
struct Node {
    CHIHANDLE session = nullptr; /* the platform's handle for this instance */
};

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

CDKResult publishList(ChiNodeMetadataList* list)
{
    if (list == nullptr || list->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    if (list->size != sizeof(ChiNodeMetadataList)) {
        return ResultFailed;
    }
    list->tagCount = 0; /* publishes nothing */
    list->auxCount = 0;
    return ResultSuccess;
}

CDKResult processRequest(ChiNodeProcessRequestInfo* request)
{
    if (request == nullptr || request->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    if (request->size < sizeof(ChiNodeProcessRequestInfo)) {
        return ResultFailed;
    }
    const Node* node      = static_cast<const Node*>(request->hNodeSession);
    const void* timestamp = ChiNodeUtils::GetMetaData(request->frameNum, ANDROID_SENSOR_TIMESTAMP,
                                                      ChiMetadataPerRequest, &g_interface, node->session, 0);
    if (timestamp != nullptr) {
        return ResultSuccess; /* a real node does its work here */
    }
    /* Not there yet: the platform calls again once it is. */
    DependencyRecord* dependency = request->pDependency;
    if (dependency == nullptr) {
        return ResultInvalidPointer;
    }
    dependency->tags[0]         = ANDROID_SENSOR_TIMESTAMP;
    dependency->entries[0]      = 0;
    dependency->count           = 1;
    dependency->dependencyFlag0 = 1;
    dependency->dependencyFlag1 = 1;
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
