/* SPDX-License-Identifier: Apache-2.0 */
#include "ZELDependNode.h"

#include <new>

#include "chilog.h"
#include "chinodeutils.h"

namespace Zel {
namespace Adapter {
namespace Node {

namespace {

/*
 * The host's interface as set-node-interface last copied it. Zero at load;
 * every platform operation after that call is given this copy.
 */
ChiNodeInterface StoredNodeInterface;
/* Handed to the utility beside the copy; the node never reads it. */
uint32_t StoredNodeInterfaceWord;

constexpr uint32_t MinCreateInfoSize         = 104;
constexpr uint32_t MinBufferInfoSize         = 56;
constexpr uint32_t MinProcessRequestInfoSize = 112;

constexpr const char* IcaConfigSection    = "org.quic.camera2.ipeicaconfigs";
constexpr const char* IcaTransformTagName = "ICAInPerspectiveTransform";
constexpr const char* StreamCropSection   = "com.qti.camera.streamCropInfo";
constexpr const char* StreamCropTagName   = "StreamCropInfo";

/* 10.2 in single precision: 0x41233333. */
constexpr float MoonZoomThreshold = 10.2f;

ZELDependNode* NodeFromHandle(CHIHANDLE hNodeSession)
{
    return static_cast<ZELDependNode*>(hNodeSession);
}

} /* namespace */

/*
 * The object image behind a node handle, in declaration order after the
 * vtable pointer. Hosts' tests and debuggers read members at these bytes.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct ZELDependNodeLayout {
    static_assert(offsetof(ZELDependNode, m_hChiHandle) == 8, "m_hChiHandle at 8");
    static_assert(offsetof(ZELDependNode, m_nodeId) == 16, "m_nodeId at 16");
    static_assert(offsetof(ZELDependNode, m_nodeInstanceId) == 20, "m_nodeInstanceId at 20");
    static_assert(offsetof(ZELDependNode, m_nodeFlags) == 24, "m_nodeFlags at 24");
    static_assert(offsetof(ZELDependNode, m_iEisCropOffsetX) == 32, "m_iEisCropOffsetX at 32");
    static_assert(offsetof(ZELDependNode, m_iEisCropOffsetY) == 40, "m_iEisCropOffsetY at 40");
    static_assert(offsetof(ZELDependNode, m_fMoonZoomThreshold) == 48, "m_fMoonZoomThreshold at 48");
    static_assert(offsetof(ZELDependNode, m_fZoomRatio) == 52, "m_fZoomRatio at 52");
    static_assert(offsetof(ZELDependNode, m_frameWidth) == 56, "m_frameWidth at 56");
    static_assert(offsetof(ZELDependNode, m_frameHeight) == 60, "m_frameHeight at 60");
    static_assert(offsetof(ZELDependNode, m_residualCrop) == 64, "m_residualCrop at 64");
    static_assert(sizeof(ZELDependNode) == 80, "ZELDependNode is 80 bytes");
};
#pragma GCC diagnostic pop

ZELDependNode::ZELDependNode(const ChiNodeCreateInfo& createInfo)
    : m_hChiHandle(createInfo.hChiSession)
    , m_nodeId(createInfo.nodeId)
    , m_nodeInstanceId(createInfo.nodeInstanceId)
    , m_nodeFlags(createInfo.nodeFlags)
    , m_iEisCropOffsetX(0.0)
    , m_iEisCropOffsetY(0.0)
    , m_fMoonZoomThreshold(MoonZoomThreshold)
    , m_fZoomRatio(0.0f)
    , m_frameWidth(0)
    , m_frameHeight(0)
    , m_residualCrop{ 0, 0, 0, 0 }
{
}

/* The four callbacks below answer without touching their record, not even to test it. */

CDKResult ZELDependNode::GetZELNodeCaps(ChiNodeCapsInfo* /*pCapsInfo*/)
{
    return ResultSuccess;
}

CDKResult ZELDependNode::QueryZELNodeVendorTag(ChiQueryVendorTag* /*pQueryVendorTag*/)
{
    return ResultSuccess;
}

CDKResult ZELDependNode::ZELNodeFlushRequest(ChiNodeFlushRequestInfo* /*pFlushRequestInfo*/)
{
    return ResultSuccess;
}

CDKResult ZELDependNode::GetZELNodeFlushResponseTime(ChiNodeResponseInfo* /*pResponseInfo*/)
{
    return ResultSuccess;
}

CDKResult ZELDependNode::ZELNodeSetNodeInterface(ChiNodeInterface* pNodeInterface)
{
    return ChiNodeUtils::SetNodeInterface(pNodeInterface, ZELDependNodeName, &StoredNodeInterface,
                                          &StoredNodeInterfaceWord);
}

CDKResult ZELDependNode::CreateZELNode(ChiNodeCreateInfo* pCreateInfo)
{
    if (pCreateInfo == nullptr) {
        CHI_LOG_ERROR("Invalid argument: pCreateInfo is NULL");
        return ResultInvalidPointer;
    }
    if (pCreateInfo->size < MinCreateInfoSize) {
        CHI_LOG_ERROR("CHINODECREATEINFO is smaller than expected");
        return ResultFailed;
    }
    /* The platform knows no out-of-memory answer; the create info stays untouched. */
    ZELDependNode* node = new (std::nothrow) ZELDependNode(*pCreateInfo);
    if (node == nullptr) {
        CHI_LOG_ERROR("Out of memory: cannot allocate ZELDependNode");
        return ResultFailed;
    }
    pCreateInfo->phNodeSession = node;
    return ResultSuccess;
}

CDKResult ZELDependNode::DestroyZELNode(ChiNodedestroyInfo* pDestroyInfo)
{
    if (pDestroyInfo == nullptr || pDestroyInfo->hNodeSession == nullptr) {
        CHI_LOG_ERROR("Invalid argument: CHINODEDESTROYINFO is null");
        return ResultInvalidPointer;
    }
    delete NodeFromHandle(pDestroyInfo->hNodeSession);
    /* Cleared so that a repeated destroy with the same record cannot delete twice. */
    pDestroyInfo->hNodeSession = nullptr;
    return ResultSuccess;
}

CDKResult ZELDependNode::ZELNodeQueryMetadataPublishList(ChiNodeMetadataList* pMetadataPublishList)
{
    if (pMetadataPublishList == nullptr) {
        CHI_LOG_ERROR("Invalid argument");
        return ResultInvalidPointer;
    }
    /* Platforms probe with other sizes; the refusal is silent by design. */
    if (pMetadataPublishList->size != ChiNodeMetadataListSize) {
        return ResultFailed;
    }
    if (pMetadataPublishList->hNodeSession == nullptr) {
        CHI_LOG_ERROR("Invalid argument");
        return ResultInvalidPointer;
    }
    return NodeFromHandle(pMetadataPublishList->hNodeSession)
        ->QueryMetadataPublishList(pMetadataPublishList);
}

CDKResult ZELDependNode::QueryMetadataPublishList(ChiNodeMetadataList* pMetadataPublishList)
{
    /* Resolved on every call: tag identifiers may change with the host's tag set. */
    const uint32_t tags[] = {
        ChiNodeUtils::GetVendorTagBase(IcaConfigSection, IcaTransformTagName, &StoredNodeInterface),
        ChiNodeUtils::GetVendorTagBase(StreamCropSection, StreamCropTagName, &StoredNodeInterface),
    };
    uint32_t count = 0;
    for (uint32_t tag : tags) {
        if (tag == 0) {
            continue;
        }
        pMetadataPublishList->tagArray[count] = tag;
        pMetadataPublishList->tagCount        = count + 1;
        pMetadataPublishList->auxCount        = 0;
        ++count;
    }
    return ResultSuccess;
}

CDKResult ZELDependNode::QueryZELNodeBufferInfo(ChiNodeQueryBufferInfo* pQueryBufferInfo)
{
    if (pQueryBufferInfo == nullptr || pQueryBufferInfo->size < MinBufferInfoSize ||
        pQueryBufferInfo->hNodeSession == nullptr) {
        CHI_LOG_ERROR("Invalid argument: pQueryBufferInfo %p", static_cast<void*>(pQueryBufferInfo));
        return ResultInvalidPointer;
    }
    return NodeFromHandle(pQueryBufferInfo->hNodeSession)->QueryBufferInfo(pQueryBufferInfo);
}

CDKResult ZELDependNode::QueryBufferInfo(ChiNodeQueryBufferInfo* pQueryBufferInfo)
{
    /* The node adjusts the default answer; whether the default succeeded does not matter. */
    (void)ChiNodeUtils::DefaultBufferNegotiation(pQueryBufferInfo);

    ChiOutputPortQueryBufferInfo* outputs = pQueryBufferInfo->pOutputPortQueryInfo;
    const ChiInputPortQueryBufferInfo* inputs = pQueryBufferInfo->pInputOptions;
    if (outputs == nullptr || inputs == nullptr) {
        return ResultSuccess;
    }
    for (uint32_t i = 0; i < pQueryBufferInfo->numOutputPorts; ++i) {
        ChiOutputPortQueryBufferInfo& out = outputs[i];
        if (out.outputPortId != 0) {
            continue;
        }
        out.outputBufferOption.optimalWidth  = inputs[0].inputBufferOption.optimalWidth;
        out.outputBufferOption.optimalHeight = inputs[0].inputBufferOption.optimalHeight;
        CHI_LOG_INFO("Output PortId: %u, optimal = %u x %u,", out.outputPortId,
                     out.outputBufferOption.optimalWidth, out.outputBufferOption.optimalHeight);
        break;
    }
    return ResultSuccess;
}

CDKResult ZELDependNode::SetZELNodeBufferInfo(ChiNodeSetBufferPropertiesInfo* pSetBufferInfo)
{
    if (pSetBufferInfo == nullptr || pSetBufferInfo->hNodeSession == nullptr) {
        CHI_LOG_ERROR("Invalid argument");
        return ResultInvalidPointer;
    }
    if (pSetBufferInfo->size < MinBufferInfoSize) {
        CHI_LOG_ERROR("CHINODESETBUFFERPROPERTIESINFO is smaller than expected");
        return ResultFailed;
    }
    /* A missing format is as missing as a missing record. */
    if (pSetBufferInfo->pFormat == nullptr) {
        CHI_LOG_ERROR("Invalid argument");
        return ResultInvalidPointer;
    }
    return NodeFromHandle(pSetBufferInfo->hNodeSession)->SetBufferInfo(pSetBufferInfo);
}

CDKResult ZELDependNode::SetBufferInfo(ChiNodeSetBufferPropertiesInfo* pSetBufferInfo)
{
    const ChiBufferFormat& format = *pSetBufferInfo->pFormat;
    if (pSetBufferInfo->portId == 0) {
        m_frameWidth  = static_cast<int32_t>(format.width);
        m_frameHeight = static_cast<int32_t>(format.height);
    }
    CHI_LOG_VERBOSE("W:%d H:%d port:%d", static_cast<int32_t>(format.width),
                    static_cast<int32_t>(format.height), static_cast<int32_t>(pSetBufferInfo->portId));
    return ResultSuccess;
}

CDKResult ZELDependNode::ZELNodeProcRequest(ChiNodeProcessRequestInfo* pProcessRequestInfo)
{
    if (pProcessRequestInfo == nullptr || pProcessRequestInfo->hNodeSession == nullptr) {
        CHI_LOG_ERROR("Invalid argument");
        return ResultInvalidPointer;
    }
    if (pProcessRequestInfo->size < MinProcessRequestInfoSize) {
        CHI_LOG_ERROR("CHINODEPROCESSREQUESTINFO is smaller than expected");
        return ResultFailed;
    }
    NodeFromHandle(pProcessRequestInfo->hNodeSession)->OnProcess(pProcessRequestInfo);
    return ResultSuccess;
}

void ZELDependNode::OnProcess(ChiNodeProcessRequestInfo* /*pProcessRequestInfo*/)
{
    /* Request processing (dependency check, crop update, write-back) is not built yet. */
}

} /* namespace Node */
} /* namespace Adapter */
} /* namespace Zel */

using Zel::Adapter::Node::ZELDependNode;

extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* pTable)
{
    if (pTable == nullptr) {
        CHI_LOG_ERROR("Invalid Argument: %p", static_cast<void*>(pTable));
        return;
    }
    pTable->majorVersion              = 0;
    pTable->minorVersion              = 0;
    pTable->pGetCapabilities          = ZELDependNode::GetZELNodeCaps;
    pTable->pQueryVendorTag           = ZELDependNode::QueryZELNodeVendorTag;
    pTable->pCreate                   = ZELDependNode::CreateZELNode;
    pTable->pDestroy                  = ZELDependNode::DestroyZELNode;
    pTable->pQueryBufferInfo          = ZELDependNode::QueryZELNodeBufferInfo;
    pTable->pSetBufferInfo            = ZELDependNode::SetZELNodeBufferInfo;
    pTable->pProcessRequest           = ZELDependNode::ZELNodeProcRequest;
    pTable->pSetNodeInterface         = ZELDependNode::ZELNodeSetNodeInterface;
    pTable->pQueryMetadataPublishList = ZELDependNode::ZELNodeQueryMetadataPublishList;
    pTable->pFlushRequest             = ZELDependNode::ZELNodeFlushRequest;
    pTable->pGetFlushResponseTime     = ZELDependNode::GetZELNodeFlushResponseTime;
}
