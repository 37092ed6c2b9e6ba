/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The depend node of the multi-camera zoom preview pipeline.
 *
 * The platform reaches the node only through the static callbacks that
 * ChiNodeEntry installs. Each callback checks its record, then forwards to
 * the object that the record's node handle names. The object belongs to the
 * platform, through that handle, from create until destroy.
 */
#pragma once

#include "chinode.h"

namespace Zel {
namespace Adapter {
namespace Node {

/* Name under which the node gives itself to the platform. */
constexpr const char* ZELDependNodeName = "com.qti.node.zel_depend";

class ZELDependNode {
public:
    /* Callbacks of the table; each takes one platform record. */
    static CDKResult GetZELNodeCaps(ChiNodeCapsInfo* pCapsInfo);
    static CDKResult QueryZELNodeVendorTag(ChiQueryVendorTag* pQueryVendorTag);
    static CDKResult CreateZELNode(ChiNodeCreateInfo* pCreateInfo);
    static CDKResult DestroyZELNode(ChiNodedestroyInfo* pDestroyInfo);
    static CDKResult QueryZELNodeBufferInfo(ChiNodeQueryBufferInfo* pQueryBufferInfo);
    static CDKResult SetZELNodeBufferInfo(ChiNodeSetBufferPropertiesInfo* pSetBufferInfo);
    static CDKResult ZELNodeProcRequest(ChiNodeProcessRequestInfo* pProcessRequestInfo);
    static CDKResult ZELNodeSetNodeInterface(ChiNodeInterface* pNodeInterface);
    static CDKResult ZELNodeQueryMetadataPublishList(ChiNodeMetadataList* pMetadataPublishList);
    static CDKResult ZELNodeFlushRequest(ChiNodeFlushRequestInfo* pFlushRequestInfo);
    static CDKResult GetZELNodeFlushResponseTime(ChiNodeResponseInfo* pResponseInfo);

    /* Announces the two port-specific tags that every request writes back. */
    virtual CDKResult QueryMetadataPublishList(ChiNodeMetadataList* pMetadataPublishList);
    virtual ~ZELDependNode() = default;

    ZELDependNode(const ZELDependNode&)            = delete;
    ZELDependNode& operator=(const ZELDependNode&) = delete;

private:
    friend struct ZELDependNodeLayout;

    explicit ZELDependNode(const ChiNodeCreateInfo& createInfo);

    CDKResult QueryBufferInfo(ChiNodeQueryBufferInfo* pQueryBufferInfo);
    CDKResult SetBufferInfo(ChiNodeSetBufferPropertiesInfo* pSetBufferInfo);

    /* One process-request call, from the dependency check to the write-back. */
    CDKResult OnProcess(ChiNodeProcessRequestInfo* pProcessRequestInfo);
    /* Reads the request's inputs; true when none is missing. */
    bool      CheckDependency(ChiNodeProcessRequestInfo* pProcessRequestInfo);
    /* The request's camera scene mode, or SceneModeNotRead. */
    int32_t   GetSceneMode(ChiNodeProcessRequestInfo* pProcessRequestInfo);
    /* The request's moon-mode value as read; 0 when absent. */
    int32_t   IsEnableMoonMode(ChiNodeProcessRequestInfo* pProcessRequestInfo);
    /* The main camera's picture-in-picture support at the current zoom ratio; 0 when it does not apply. */
    int32_t   GetMoonModeMainCamPip(ChiNodeProcessRequestInfo* pProcessRequestInfo);
    /* Adjusts the stream's residual crop, then writes both payloads back and publishes them. */
    CDKResult UpdatePipPSMetadata(ChiNodeProcessRequestInfo* pProcessRequestInfo);
    /* Hands both payloads back to the request and publishes their tags downstream. */
    void      WritePortMetadata(uint64_t frameNumber, uint32_t icaTransformTag, void* pTransform,
                                uint32_t tagSatStreamcrop, void* pStreamCrop);

    CHIHANDLE m_hChiHandle;            /* the platform's handle for this node */
    [[maybe_unused]] uint32_t m_nodeId;  /* kept for the platform and debuggers; the node never reads it */
    uint32_t  m_nodeInstanceId;
    uint64_t  m_nodeFlags;
    double    m_iEisCropOffsetX;       /* preview EIS offset of the latest request that needed it */
    double    m_iEisCropOffsetY;
    float     m_fMoonZoomThreshold;    /* zoom ratio above which moon mode needs the EIS offset */
    float     m_fZoomRatio;            /* zoom ratio of the latest request that carried one */
    int32_t   m_frameWidth;            /* output port 0 buffer; bounds the residual crop */
    int32_t   m_frameHeight;
    ChiRect   m_residualCrop;          /* latest smooth-node residual crop */
};

} /* namespace Node */
} /* namespace Adapter */
} /* namespace Zel */
