/* SPDX-License-Identifier: Apache-2.0 */
#include "ZELDependNode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "chiboundscheck.h"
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

// Lower bounds for the size field the caller writes into each record. A handler compares size with
// its bound before going on, so a short record is refused while a longer one passes.
// MinBufferInfoSize serves both the buffer query and the buffer set call.
constexpr uint32_t MinCreateInfoSize         = 104;
constexpr uint32_t MinBufferInfoSize         = 56;
constexpr uint32_t MinProcessRequestInfoSize = 112;

// These two section and tag pairs are resolved in QueryMetadataPublishList and again in
// UpdatePipPSMetadata. Sharing the constants keeps the announced tags and the tags written per
// request the same.
constexpr const char* IcaConfigSection    = "org.quic.camera2.ipeicaconfigs";
constexpr const char* IcaTransformTagName = "ICAInPerspectiveTransform";
constexpr const char* StreamCropSection   = "com.qti.camera.streamCropInfo";
constexpr const char* StreamCropTagName   = "StreamCropInfo";

/* 10.2 in single precision: 0x41233333. */
constexpr float MoonZoomThreshold = 10.2f;

/*
 * Marks the steps of a process request. They share one frame: a request runs
 * each step once or twice, and a call apiece would cost more than most steps.
 */
#define ZEL_REQUEST_STEP __attribute__((always_inline)) inline

// The cast holds only because CreateZELNode hands out a ZELDependNode pointer as the session
// handle. It tests nothing, so callers rule out a null handle first.
ZELDependNode* NodeFromHandle(CHIHANDLE hNodeSession)
{
    return static_cast<ZELDependNode*>(hNodeSession);
}

/* Request metadata the node reads, by section and tag name. */
constexpr const char* CaptureSection          = "com.veltra.capture.metadata";
// Read as an int32; exactly 1 makes the EIS offset a required input of the request.
constexpr const char* SatBypassIpeCropTagName = "SATBypassIPECrop";
// The payload is two doubles: x at byte 0 and y at byte 8.
constexpr const char* PreviewEisOffsetTagName = "preview_eis_offset";
constexpr const char* SceneModeTagName        = "cameraSceneMode";
constexpr const char* MoonModeTagName         = "isMoonModeEnable";
constexpr const char* CropRegionsSection      = "com.qti.cropregions";
constexpr const char* ResidualCropTagName     = "SmoothNodeResidualCrop";

// Tags of this section are read with ChiMetadataDeviceCapabilities, unlike the tags above, which
// are read per request.
constexpr const char* CapabilitiesSection     = "com.veltra.device.capabilities";
constexpr const char* PipSupportedTagName     = "moonModeMainCamPipSupported";
// A float zoom ratio that acts as an exclusive upper limit for picture-in-picture.
constexpr const char* PipMaxRatioTagName      = "moonModeMainCamPipSupportedMaxRatio";

/* The scene mode in which the smooth node's residual crop replaces the stream's. */
constexpr int32_t SmoothCropSceneMode = 68;
// Negative, so it can never equal SmoothCropSceneMode; an unreadable mode therefore behaves like
// any other mode that is not 68.
constexpr int32_t SceneModeNotRead    = -1;

// The one output port whose size is remembered, whose optimal size is adjusted and whose metadata
// payloads are edited.
constexpr uint32_t OutputPort0 = 0;
/* Bit 35 of the create flags asks for the create-flag step. */
constexpr uint64_t CreateFlagStepBit = uint64_t{ 1 } << 35;

/* Vendor tag lookups go straight to the host; a missing member counts as a failed lookup. */
CDKResult QueryVendorTagBase(VendorTagBaseQuery* pQuery)
{
    // The stored copy is all zero until set-node-interface has run, so this test also covers a
    // lookup made too early. The caller's record is then left alone and keeps the base of 0 it was
    // built with.
    if (StoredNodeInterface.pQueryVendorTagBase == nullptr) {
        return ResultFailed;
    }
    return StoredNodeInterface.pQueryVendorTagBase(pQuery);
}

// Returns null when the value cannot be had, which callers must test before passing the pointer to
// Load. Callers may OR a ChiTagSelector value into the tag identifier beforehand.
const void* ReadMetadata(uint64_t frameNumber, uint32_t tagId, ChiMetadataType type, CHIHANDLE hChiSession)
{
    return ChiNodeUtils::GetMetaData(frameNumber, tagId, type, &StoredNodeInterface, hChiSession, 0);
}

/* Values are copied out byte-wise: the host owes the node no alignment. */
template <typename T>
T Load(const void* pSource, size_t offset = 0)
{
    // T must be trivially copyable, and the source must hold at least offset + sizeof(T) bytes.
    // Neither null nor length is checked here.
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(pSource) + offset, sizeof(T));
    return value;
}

// The counterpart of Load. It overwrites just the bytes of one value, so neighbouring fields of a
// payload keep their contents.
template <typename T>
void Store(void* pDestination, size_t offset, const T& value)
{
    std::memcpy(static_cast<uint8_t*>(pDestination) + offset, &value, sizeof(T));
}

/*
 * A coordinate from a floating-point result, truncated toward zero. Metadata
 * can come from outside the camera stack, so a result beyond int32 saturates
 * and a NaN leaves the coordinate as it was.
 */
int32_t ToCoordinate(double value, int32_t current)
{
    // This has to come first: every ordered comparison with a NaN is false, so it would slip past
    // both range tests and reach a cast whose result is undefined.
    if (std::isnan(value)) {
        return current;
    }
    // The bound is 2^31, not 2^31 - 1, because truncation brings 2147483647.5 back to 2147483647,
    // which still fits.
    if (value >= 2147483648.0) {
        return std::numeric_limits<int32_t>::max();
    }
    // One below the int32 minimum for the same reason: -2147483648.5 truncates to -2147483648 and
    // is representable, while -2147483649.0 is not.
    if (value <= -2147483649.0) {
        return std::numeric_limits<int32_t>::min();
    }
    // Both range tests have passed, so the cast is defined. It drops the fraction: 87.5 becomes 87
    // and -3.7 becomes -3.
    return static_cast<int32_t>(value);
}

// Narrows a 64-bit difference without wrapping. With a frame width of 1920 and a crop width of
// -2147483648 the difference is 2147485568, which becomes 2147483647.
int32_t Saturate(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Byte positions inside the stream crop payload. Left and top have offsets of their own so that a
// move of the crop can be stored without rewriting its width and height.
constexpr size_t CropLeftOffset = offsetof(StreamCropInfoPayload, residualCrop) + offsetof(ChiRect, left);
constexpr size_t CropTopOffset  = offsetof(StreamCropInfoPayload, residualCrop) + offsetof(ChiRect, top);
constexpr size_t CropOffset     = offsetof(StreamCropInfoPayload, residualCrop);
constexpr size_t FovOffset      = offsetof(StreamCropInfoPayload, fov);
constexpr size_t FrameDimOffset = offsetof(StreamCropInfoPayload, frameDim);
constexpr size_t TransformArrayOffset = offsetof(PerspectiveTransformPayload, perspectiveTransformArray);

} /* namespace */

/*
 * The object image behind a node handle, in declaration order after the
 * vtable pointer. Hosts' tests and debuggers read members at these bytes.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct ZELDependNodeLayout {
    // Adding, removing or reordering a member so that the bytes shift stops the build here. A
    // deliberate layout change must update these numbers together with whatever reads the object
    // by offset.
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
    // The crop starts at 64 and takes four 32-bit values, so it ends at 80 and nothing can follow
    // it without failing this check.
    static_assert(sizeof(ZELDependNode) == 80, "ZELDependNode is 80 bytes");
};
#pragma GCC diagnostic pop

// Handle, identifiers and flags are copied from the create info and stay as they are; the
// remaining state is filled by later calls. Zero offsets leave the crop unmoved, a zero zoom keeps
// picture-in-picture off, and the frame size stays 0 x 0 until SetBufferInfo is called for port 0,
// so that call belongs before the first request.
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

// The node keeps no queue of requests between calls, so a flush has nothing to drop.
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
    // The copy is one object shared by all nodes, so a later call replaces the interface for nodes
    // that already exist as well. The utility's result is passed back unchanged.
    return ChiNodeUtils::SetNodeInterface(pNodeInterface, ZELDependNodeName, &StoredNodeInterface,
                                          &StoredNodeInterfaceWord);
}

CDKResult ZELDependNode::CreateZELNode(ChiNodeCreateInfo* pCreateInfo)
{
    if (pCreateInfo == nullptr) {
        CHI_LOG_ERROR("Invalid argument: pCreateInfo is NULL");
        return ResultInvalidPointer;
    }
    // Checked before the constructor reads the handle, identifiers and flags, so that a short
    // record is not read past its end.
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
    // The host owns the node from here on through this handle; DestroyZELNode is where it is
    // released.
    pCreateInfo->phNodeSession = node;
    return ResultSuccess;
}

CDKResult ZELDependNode::DestroyZELNode(ChiNodedestroyInfo* pDestroyInfo)
{
    if (pDestroyInfo == nullptr || pDestroyInfo->hNodeSession == nullptr) {
        CHI_LOG_ERROR("Invalid argument: CHINODEDESTROYINFO is null");
        return ResultInvalidPointer;
    }
    // The cast back to the real type matters: deleting through an untyped pointer would be
    // undefined and would not run the destructor.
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
    // Tested after the size, so a record of another size gets ResultFailed even if its handle is
    // null as well.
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
        // Zero stands for a tag that could not be resolved. Skipping it keeps the array packed: if
        // only the second tag resolves, it lands in tagArray[0] and tagCount is 1.
        if (tag == 0) {
            continue;
        }
        // The counts are written along with each stored tag, so they are correct after either
        // pass. If neither tag resolves, the record is left as the caller filled it and the answer
        // is still ResultSuccess.
        pMetadataPublishList->tagArray[count] = tag;
        pMetadataPublishList->tagCount        = count + 1;
        pMetadataPublishList->auxCount        = 0;
        ++count;
    }
    return ResultSuccess;
}

CDKResult ZELDependNode::QueryZELNodeBufferInfo(ChiNodeQueryBufferInfo* pQueryBufferInfo)
{
    // The order matters: size and handle are read only once the pointer is known to be non-null. A
    // record that is too small gets ResultInvalidPointer here, whereas SetZELNodeBufferInfo
    // answers ResultFailed.
    if (pQueryBufferInfo == nullptr || pQueryBufferInfo->size < MinBufferInfoSize ||
        pQueryBufferInfo->hNodeSession == nullptr) {
        CHI_LOG_ERROR("Invalid argument: pQueryBufferInfo %p", static_cast<void*>(pQueryBufferInfo));
        return ResultInvalidPointer;
    }
    /* Arrays the port-0 copy would read through must exist; such a query is refused untouched. */
    const ChiOutputPortQueryBufferInfo* outputs = pQueryBufferInfo->pOutputPortQueryInfo;
    // A null output array is acceptable when the port count is 0, because no loop will then index
    // it.
    bool arraysValid = outputs != nullptr || pQueryBufferInfo->numOutputPorts == 0;
    // Inputs are required only if some output is port 0, since only that output copies from
    // inputs[0]. A query listing just port 1 passes with no inputs at all; one listing port 0 does
    // not.
    if (arraysValid && (pQueryBufferInfo->pInputOptions == nullptr || pQueryBufferInfo->numInputPorts == 0)) {
        for (uint32_t i = 0; i < pQueryBufferInfo->numOutputPorts; ++i) {
            if (outputs[i].outputPortId == OutputPort0) {
                arraysValid = false;
                break;
            }
        }
    }
    // The refusal happens before the default negotiation runs, which is what keeps the record
    // unmodified.
    if (!arraysValid) {
        CHI_LOG_ERROR("Invalid argument: pQueryBufferInfo %p", static_cast<void*>(pQueryBufferInfo));
        return ResultInvalidPointer;
    }
    return NodeFromHandle(pQueryBufferInfo->hNodeSession)->QueryBufferInfo(pQueryBufferInfo);
}

CDKResult ZELDependNode::QueryBufferInfo(ChiNodeQueryBufferInfo* pQueryBufferInfo)
{
    /* The node adjusts the default answer; whether the default succeeded does not matter. */
    (void)ChiNodeUtils::DefaultBufferNegotiation(pQueryBufferInfo);

    /* Read again: the default negotiation had the record first. */
    ChiOutputPortQueryBufferInfo* outputs = pQueryBufferInfo->pOutputPortQueryInfo;
    const ChiInputPortQueryBufferInfo* inputs = pQueryBufferInfo->pInputOptions;
    for (uint32_t i = 0; i < pQueryBufferInfo->numOutputPorts; ++i) {
        ChiOutputPortQueryBufferInfo& out = outputs[i];
        if (out.outputPortId != OutputPort0) {
            continue;
        }
        // The output takes the optimal size of the first input: an input of 4000 x 3000 makes port
        // 0 ask for 4000 x 3000. Other fields of the option stay as the default negotiation left
        // them.
        out.outputBufferOption.optimalWidth  = inputs[0].inputBufferOption.optimalWidth;
        out.outputBufferOption.optimalHeight = inputs[0].inputBufferOption.optimalHeight;
        CHI_LOG_INFO("Output PortId: %u, optimal = %u x %u,", out.outputPortId,
                     out.outputBufferOption.optimalWidth, out.outputBufferOption.optimalHeight);
        // Only the first port 0 entry is adjusted; a later duplicate would keep its default
        // answer.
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
    // The size is checked before pFormat is read, and pFormat before SetBufferInfo dereferences
    // it.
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
    // Only the size of port 0 is kept. It becomes the frame that UpdatePipPSMetadata holds the
    // crop within; a call for any other port is just logged and still succeeds.
    if (pSetBufferInfo->portId == OutputPort0) {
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
    // Comes before OnProcess, whose steps read the record without checking its size again.
    if (pProcessRequestInfo->size < MinProcessRequestInfoSize) {
        CHI_LOG_ERROR("CHINODEPROCESSREQUESTINFO is smaller than expected");
        return ResultFailed;
    }
    return NodeFromHandle(pProcessRequestInfo->hNodeSession)->OnProcess(pProcessRequestInfo);
}

ZEL_REQUEST_STEP CDKResult ZELDependNode::OnProcess(ChiNodeProcessRequestInfo* pProcessRequestInfo)
{
    // Must run before the crop update: besides testing for missing inputs it refreshes the zoom
    // ratio, EIS offsets and residual crop that UpdatePipPSMetadata works from.
    const bool satisfied = CheckDependency(pProcessRequestInfo);
    CHI_LOG_ERROR("Request: %lu m_nodeInstanceId %d satisfied %d", pProcessRequestInfo->frameNum,
                  static_cast<int32_t>(m_nodeInstanceId), satisfied ? 1 : 0);
    if (!satisfied) {
        /* The platform waits for the listed tags; without a record it would wait for nothing. */
        return pProcessRequestInfo->pDependency != nullptr ? ResultSuccess : ResultInvalidPointer;
    }

    if ((m_nodeFlags & CreateFlagStepBit) != 0) {
        ChiNodeRequestFlagRecord* pFlags = pProcessRequestInfo->pRequestFlags;
        // The flag record is optional; without it the step is skipped and the request carries on.
        if (pFlags != nullptr) {
            /* One 64-bit 1 at byte 4, as two words. */
            pFlags->flagLow  = 1;
            pFlags->flagHigh = 0;
        }
    }
    // The request's result is that of the crop update, so a missing transform or stream crop
    // payload fails the request.
    return UpdatePipPSMetadata(pProcessRequestInfo);
}

// Returns true when no input has to be waited for; otherwise it lists the missing tags in the
// dependency record and returns false. Values that are found are stored in members even if another
// input is missing. A member whose value is not read this time keeps what an earlier request left
// in it.
ZEL_REQUEST_STEP bool ZELDependNode::CheckDependency(ChiNodeProcessRequestInfo* pProcessRequestInfo)
{
    const uint64_t frameNumber = pProcessRequestInfo->frameNum;
    /* At most three inputs can be missing: timestamp, EIS offset, residual crop. */
    uint32_t missing[3];
    uint32_t count = 0;

    // Only the presence of the timestamp counts; its value is not used.
    if (ReadMetadata(frameNumber, ANDROID_SENSOR_TIMESTAMP, ChiMetadataPerRequest, m_hChiHandle) == nullptr) {
        missing[count++] = ANDROID_SENSOR_TIMESTAMP;
    }

    const void* pZoomRatio =
        ReadMetadata(frameNumber, ANDROID_CONTROL_ZOOM_RATIO | ChiTagSelector08, ChiMetadataPerRequest, m_hChiHandle);
    // A missing zoom ratio is logged but not waited for, and the previous ratio stays in force.
    // This read has to precede the moon mode test below, which compares the member with the
    // threshold.
    if (pZoomRatio != nullptr) {
        m_fZoomRatio = Load<float>(pZoomRatio);
    } else {
        CHI_LOG_ERROR("GetZoomRatio Failed.");
    }

    bool needEisOffset = false;
    // The fields are the record size, the base to be filled in, the section and the tag name.
    // Starting the base at 0 lets a lookup that writes nothing be recognised.
    VendorTagBaseQuery bypassQuery = { sizeof(VendorTagBaseQuery), 0, CaptureSection, SatBypassIpeCropTagName };
    if (QueryVendorTagBase(&bypassQuery) == ResultSuccess) {
        const void* pBypass = ReadMetadata(frameNumber, bypassQuery.vendorTagBase | ChiTagSelector08,
                                           ChiMetadataPerRequest, m_hChiHandle);
        needEisOffset = pBypass != nullptr && Load<int32_t>(pBypass) == 1;
    }
    // The second way to need the offset, tried only if the bypass tag did not already ask for it.
    // The comparison is strict: with moon mode on, a zoom of 10.2 does not need the offset and
    // 10.3 does.
    if (!needEisOffset) {
        needEisOffset = IsEnableMoonMode(pProcessRequestInfo) != 0 && m_fZoomRatio > m_fMoonZoomThreshold;
    }

    if (needEisOffset) {
        VendorTagBaseQuery eisQuery = { sizeof(VendorTagBaseQuery), 0, CaptureSection, PreviewEisOffsetTagName };
        // If the tag cannot be resolved there is no identifier to wait for, so the offset is not
        // reported as missing and the stored values remain.
        if (QueryVendorTagBase(&eisQuery) == ResultSuccess) {
            const void* pOffset =
                ReadMetadata(frameNumber, eisQuery.vendorTagBase, ChiMetadataPerRequest, m_hChiHandle);
            if (pOffset != nullptr) {
                m_iEisCropOffsetX = Load<double>(pOffset, 0);
                m_iEisCropOffsetY = Load<double>(pOffset, sizeof(double));
                CHI_LOG_ERROR(" Request: %lu preview_eis_offset[%f, %f]", frameNumber, m_iEisCropOffsetX,
                              m_iEisCropOffsetY);
            } else {
                missing[count++] = eisQuery.vendorTagBase;
            }
        }
    }

    // The same test in UpdatePipPSMetadata decides whether m_residualCrop is used, so the two
    // conditions must stay in step; otherwise a crop could be applied that this request never
    // waited for.
    if (GetSceneMode(pProcessRequestInfo) == SmoothCropSceneMode) {
        VendorTagBaseQuery cropQuery = { sizeof(VendorTagBaseQuery), 0, CropRegionsSection, ResidualCropTagName };
        if (QueryVendorTagBase(&cropQuery) == ResultSuccess) {
            const void* pCrop = ReadMetadata(frameNumber, cropQuery.vendorTagBase, ChiMetadataPerRequest, m_hChiHandle);
            if (pCrop != nullptr) {
                m_residualCrop = Load<ChiRect>(pCrop);
                CHI_LOG_INFO("Request: %lu preview_eis_offset[%d, %d %d %d ]", frameNumber, m_residualCrop.left,
                             m_residualCrop.top, m_residualCrop.width, m_residualCrop.height);
            } else {
                missing[count++] = cropQuery.vendorTagBase;
            }
        }
    }

    if (count == 0) {
        return true;
    }
    DependencyRecord* pDependency = pProcessRequestInfo->pDependency;
    // Returning false without having filled a record is what makes OnProcess answer
    // ResultInvalidPointer instead of ResultSuccess.
    if (pDependency == nullptr) {
        CHI_LOG_ERROR("Invalid argument: pDependency is NULL, %u dependencies not reported", count);
        return false;
    }
    // The two arrays run in parallel and are packed from index 0. If the timestamp is present but
    // the offset and crop are not, tags[0] is the offset tag, tags[1] the crop tag and count is 2.
    for (uint32_t i = 0; i < count; ++i) {
        pDependency->tags[i]    = missing[i];
        pDependency->entries[i] = 0;
    }
    pDependency->count           = count;
    // This is the host's session handle saved at creation, not the pointer to this node.
    pDependency->hNodeSession    = m_hChiHandle;
    pDependency->dependencyFlag0 = 1;
    pDependency->dependencyFlag1 = 1;
    return false;
}

// Returns the mode as read, or SceneModeNotRead if there is none. It runs once while dependencies
// are checked and again during the crop update.
ZEL_REQUEST_STEP int32_t ZELDependNode::GetSceneMode(ChiNodeProcessRequestInfo* pProcessRequestInfo)
{
    /* The lookup's result is not consulted: a failed one leaves base 0, which is read all the same. */
    VendorTagBaseQuery query = { sizeof(VendorTagBaseQuery), 0, CaptureSection, SceneModeTagName };
    (void)QueryVendorTagBase(&query);
    const void* pMode = ReadMetadata(pProcessRequestInfo->frameNum, query.vendorTagBase | ChiTagSelector20,
                                     ChiMetadataPerRequest, m_hChiHandle);
    if (pMode == nullptr) {
        CHI_LOG_INFO("Cannot get cameraSceneMode tag");
        return SceneModeNotRead;
    }
    return Load<int32_t>(pMode);
}

// Returns the raw tag value, with 0 when it is absent, so a missing tag means moon mode is off.
// Callers test for non-zero, not for 1.
ZEL_REQUEST_STEP int32_t ZELDependNode::IsEnableMoonMode(ChiNodeProcessRequestInfo* pProcessRequestInfo)
{
    VendorTagBaseQuery query = { sizeof(VendorTagBaseQuery), 0, CaptureSection, MoonModeTagName };
    (void)QueryVendorTagBase(&query);
    const void* pMoon =
        ReadMetadata(pProcessRequestInfo->frameNum, query.vendorTagBase, ChiMetadataPerRequest, m_hChiHandle);
    int32_t moonMode = 0;
    if (pMoon != nullptr) {
        moonMode = Load<int32_t>(pMoon);
    } else {
        CHI_LOG_ERROR("[VL_SAT] Cannot get moon tag");
    }
    CHI_LOG_VERBOSE("[VL_SAT] is enableMoonMode = %d", moonMode);
    return moonMode;
}

// Gives the capability's value only while the zoom lies strictly between 0 and the supported
// maximum, otherwise 0. With a maximum of 20.0, a zoom of 12.5 returns the capability and a zoom
// of 20.0 returns 0. It relies on the zoom ratio CheckDependency stored earlier in the request.
ZEL_REQUEST_STEP int32_t ZELDependNode::GetMoonModeMainCamPip(ChiNodeProcessRequestInfo* pProcessRequestInfo)
{
    const uint64_t frameNumber = pProcessRequestInfo->frameNum;
    const float    zoomRatio   = m_fZoomRatio;
    int32_t        result      = 0;

    /* One record for both lookups: the second replaces only the tag name. */
    VendorTagBaseQuery query = { sizeof(VendorTagBaseQuery), 0, CapabilitiesSection, PipSupportedTagName };
    (void)QueryVendorTagBase(&query);
    // The base is tested in place of the lookup's result: it began at 0, so 0 here means nothing
    // was resolved.
    if (query.vendorTagBase == 0) {
        CHI_LOG_ERROR("[VL_SAT] Cannot get GetMoonModeMainCamPip tag");
    } else {
        const void* pSupported = ReadMetadata(frameNumber, query.vendorTagBase | ChiTagSelector70,
                                              ChiMetadataDeviceCapabilities, m_hChiHandle);
        if (pSupported == nullptr) {
            CHI_LOG_ERROR("[VL_SAT] PhysicalCameraInputConfig metadata is nullptr");
        } else {
            query.pTagName = PipMaxRatioTagName;
            (void)QueryVendorTagBase(&query);
            const void* pMaxRatio = ReadMetadata(frameNumber, query.vendorTagBase | ChiTagSelector08,
                                                 ChiMetadataDeviceCapabilities, m_hChiHandle);
            // With the maximum left at 0, no zoom can be both below it and above 0, so an
            // unreadable limit turns picture-in-picture off.
            float maxRatio = 0.0f;
            if (pMaxRatio != nullptr) {
                maxRatio = Load<float>(pMaxRatio);
            } else {
                CHI_LOG_ERROR("[VL_SAT] Cannot get moonModeMainCamPipSupported tag");
            }
            /* Ordered comparisons: a NaN on either side means no picture-in-picture. */
            if (zoomRatio < maxRatio && zoomRatio > 0.0f) {
                // The capability itself may be 0, so even a zoom inside the range can report no
                // support.
                result = Load<int32_t>(pSupported);
                CHI_LOG_VERBOSE("[VL_SAT] supportMaxRatio %f m_fZoomRatio %f", static_cast<double>(maxRatio),
                                static_cast<double>(zoomRatio));
            }
        }
    }
    CHI_LOG_VERBOSE("[VL_SAT] is moonModeMainCamPipSupported = %d", result);
    return result;
}

// Fetches the transform and stream crop payloads of port 0, moves the crop in place, keeps it
// within the frame and hands both payloads back. The local crop and the payload must agree, so
// each change to one is followed by a Store to the other.
ZEL_REQUEST_STEP CDKResult ZELDependNode::UpdatePipPSMetadata(ChiNodeProcessRequestInfo* pProcessRequestInfo)
{
    const uint64_t frameNumber = pProcessRequestInfo->frameNum;

    const uint32_t icaTransformTag =
        ChiNodeUtils::GetVendorTagBase(IcaConfigSection, IcaTransformTagName, &StoredNodeInterface);
    CHI_LOG_VERBOSE("GetVendorTagBase icaTransformTag = %x ", icaTransformTag);
    void* pTransform =
        ChiNodeUtils::GetPSMetaData(frameNumber, icaTransformTag, OutputPort0, &StoredNodeInterface, m_hChiHandle);
    // Both payloads are fetched before anything is modified, so either failure return leaves the
    // metadata as it was.
    if (pTransform == nullptr) {
        CHI_LOG_ERROR("Request: %lu no ICAInPerspectiveTransform payload on port 0, crop not updated",
                      frameNumber);
        return ResultFailed;
    }
    const auto matrix = Load<std::array<float, 9>>(pTransform, TransformArrayOffset);
    CHI_LOG_VERBOSE("ZELDependNode outputPortId = %d, perspectiveTransformArray {%f,%f,%f,%f,%f,%f,%f,%f,%f}", 0,
                    matrix[0], matrix[1], matrix[2], matrix[3], matrix[4], matrix[5], matrix[6], matrix[7],
                    matrix[8]);
    // The nine floats are used as a 3 x 3 matrix in row order: element 0 is the horizontal scale,
    // and elements 2 and 5 end the first two rows and hold the x and y translation.
    const float teleToWideBufRatio = matrix[0];
    const float translationX       = matrix[2];
    const float translationY       = matrix[5];

    const uint32_t tagSatStreamcrop =
        ChiNodeUtils::GetVendorTagBase(StreamCropSection, StreamCropTagName, &StoredNodeInterface);
    CHI_LOG_VERBOSE("GetVendorTagBase tagSatStreamcrop = %x ", tagSatStreamcrop);
    void* pStreamCrop =
        ChiNodeUtils::GetPSMetaData(frameNumber, tagSatStreamcrop, OutputPort0, &StoredNodeInterface, m_hChiHandle);
    if (pStreamCrop == nullptr) {
        CHI_LOG_ERROR("Request: %lu no StreamCropInfo payload on port 0, crop not updated", frameNumber);
        return ResultFailed;
    }
    ChiRect crop = Load<ChiRect>(pStreamCrop, CropOffset);
    CHI_LOG_VERBOSE("Request: %lu cropWRTOutput residual crop [(%d %d) %d %d", frameNumber, crop.left, crop.top,
                    crop.width, crop.height);

    // Evaluated left to right, so the capability lookups are skipped when moon mode is off.
    const bool moonModePip = IsEnableMoonMode(pProcessRequestInfo) != 0 &&
                             GetMoonModeMainCamPip(pProcessRequestInfo) != 0;
    if (moonModePip) {
        // A zero, negative or NaN ratio skips the scaled offset but not the translation below.
        // Example: left 100, x offset 10 and ratio 2.0 give 100 - 20 = 80.
        if (teleToWideBufRatio > 0.0f) {
            const double ratio = static_cast<double>(teleToWideBufRatio);
            /* left - offset * ratio with a single rounding. */
            crop.left = ToCoordinate(std::fma(-m_iEisCropOffsetX, ratio, static_cast<double>(crop.left)), crop.left);
            crop.top  = ToCoordinate(std::fma(-m_iEisCropOffsetY, ratio, static_cast<double>(crop.top)), crop.top);
            Store(pStreamCrop, CropLeftOffset, crop.left);
            Store(pStreamCrop, CropTopOffset, crop.top);
            CHI_LOG_VERBOSE("Request: %luteleToWideBufRatio %f residual crop (%d %d)", frameNumber, ratio, crop.left,
                            crop.top);
        }
        // Works on the crop as the scaled offset left it, so the two shifts add up: left 80 with a
        // translation of 5.5 gives 85.5, stored as 85.
        if (translationX != 0.0f || translationY != 0.0f) {
            const float left = static_cast<float>(crop.left) + translationX;
            const float top  = static_cast<float>(crop.top) + translationY;
            crop.left        = ToCoordinate(static_cast<double>(left), crop.left);
            crop.top         = ToCoordinate(static_cast<double>(top), crop.top);
            Store(pStreamCrop, CropLeftOffset, crop.left);
            Store(pStreamCrop, CropTopOffset, crop.top);
        }
    } else if (m_iEisCropOffsetX != 0.0 || m_iEisCropOffsetY != 0.0) {
        // Outside picture-in-picture the offset is subtracted unscaled and the transform plays no
        // part: left 100 with an x offset of 12.5 gives 87.5, stored as 87.
        crop.left = ToCoordinate(static_cast<double>(crop.left) - m_iEisCropOffsetX, crop.left);
        crop.top  = ToCoordinate(static_cast<double>(crop.top) - m_iEisCropOffsetY, crop.top);
        Store(pStreamCrop, CropLeftOffset, crop.left);
        Store(pStreamCrop, CropTopOffset, crop.top);
        CHI_LOG_VERBOSE("Request: %lu m_iEisCropOffsetX left top[%f %f]", frameNumber, m_iEisCropOffsetX,
                        m_iEisCropOffsetY);
    }

    // Replaces the whole rectangle, width and height included, and so discards the shifts made
    // above. It has to stay ahead of the bounds tests, so that the replacement is checked against
    // the frame too.
    if (GetSceneMode(pProcessRequestInfo) == SmoothCropSceneMode) {
        crop = m_residualCrop;
        Store(pStreamCrop, CropOffset, crop);
    }

    /* Sums in 64 bits: hostile widths must not overflow the bound test. */
    if (crop.left < 0) {
        crop.left = 0;
        Store(pStreamCrop, CropLeftOffset, crop.left);
    }
    if (crop.top < 0) {
        crop.top = 0;
        Store(pStreamCrop, CropTopOffset, crop.top);
    }
    // Moves the crop left until its right edge meets the frame edge; the width is not changed.
    // With a frame width of 1920, a crop of width 1000 at left 1200 would end at 2200, so left
    // becomes 920.
    if (int64_t{ crop.left } + crop.width > m_frameWidth) {
        crop.left = Saturate(int64_t{ m_frameWidth } - crop.width);
        Store(pStreamCrop, CropLeftOffset, crop.left);
    }
    // The same for the bottom edge: frame height 1080, crop height 800 and top 400 would end at
    // 1200, so top becomes 280.
    if (int64_t{ crop.top } + crop.height > m_frameHeight) {
        crop.top = Saturate(int64_t{ m_frameHeight } - crop.height);
        Store(pStreamCrop, CropTopOffset, crop.top);
    }
    // The field of view and frame dimensions are read from the payload just for this line; the
    // update does not alter them.
    CHI_LOG_VERBOSE("redefine Request: %lu InputPortID:%d SAT_PSM FOV wrt input frame w.r.t Active array "
                    "[(%d %d), %d,%d]residual crop [(%d %d) %d %d  frame dim (%d %d)",
                    frameNumber, 0, Load<ChiRect>(pStreamCrop, FovOffset).left,
                    Load<ChiRect>(pStreamCrop, FovOffset).top, Load<ChiRect>(pStreamCrop, FovOffset).width,
                    Load<ChiRect>(pStreamCrop, FovOffset).height, crop.left, crop.top, crop.width, crop.height,
                    Load<ChiDimension>(pStreamCrop, FrameDimOffset).width,
                    Load<ChiDimension>(pStreamCrop, FrameDimOffset).height);

    // Both payloads are handed back, although only the stream crop was edited. The write-back
    // returns nothing, so a failed write does not change the request's ResultSuccess.
    WritePortMetadata(frameNumber, icaTransformTag, pTransform, tagSatStreamcrop, pStreamCrop);
    return ResultSuccess;
}

ZEL_REQUEST_STEP void ZELDependNode::WritePortMetadata(uint64_t frameNumber, uint32_t icaTransformTag, void* pTransform,
                                      uint32_t tagSatStreamcrop, void* pStreamCrop)
{
    /* The write-back is the second half of the crop update: its lines carry that name for log filters. */
    static constexpr const char Update[] = "UpdatePipPSMetadata";

    // Index i of this array belongs to index i of entries; the order must match in both.
    const uint32_t tags[2] = { icaTransformTag, tagSatStreamcrop };
    PortMetadataEntry entries[2] = {};
    entries[0].size        = sizeof(PortMetadataEntry);
    entries[0].frameNumber = frameNumber;
    entries[0].pPayload    = pTransform;
    // Must be the size of the structure pPayload points to; the two entries carry different
    // payload types.
    entries[0].payloadSize = sizeof(PerspectiveTransformPayload);
    entries[1].size        = sizeof(PortMetadataEntry);
    entries[1].frameNumber = frameNumber;
    entries[1].pPayload    = pStreamCrop;
    entries[1].payloadSize = sizeof(StreamCropInfoPayload);

    PortMetadataWrite write = {};
    // The record is already cleared by its initializer, so a failure here is only worth a warning
    // and the fields are filled in regardless.
    if (memset_s(&write, sizeof(write), 0, sizeof(write)) != 0) {
        CHI_LOG_STATEMENT_IN(WARN, Update, "Check memset_s failed");
    }
    write.size        = sizeof(PortMetadataWrite);
    write.hChiSession = m_hChiHandle;
    write.reserved1   = 0;
    // Must equal the length of both arrays. They live on this stack frame, so the pointers in the
    // record are good only until this function returns.
    write.count       = 2;
    write.pTags       = tags;
    write.pEntries    = entries;
    // A missing member is treated as a failed write. The result goes to the log alone, and
    // publishing follows either way.
    const CDKResult writeResult = StoredNodeInterface.pSetPSMetadata != nullptr
                                      ? StoredNodeInterface.pSetPSMetadata(&write)
                                      : ResultFailed;
    CHI_LOG_STATEMENT_IN(VERBOSE, Update, "pSetPSMetadata res = %d", static_cast<int32_t>(writeResult));

    PortMetadataPublish publish = {};
    if (memset_s(&publish, sizeof(publish), 0, sizeof(publish)) != 0) {
        CHI_LOG_STATEMENT_IN(WARN, Update, "Check memset_s failed");
    }
    publish.size        = sizeof(PortMetadataPublish);
    publish.hChiSession = m_hChiHandle;
    // Publishing comes after the write and is done once per tag with the same record. Without the
    // member it is skipped silently.
    if (StoredNodeInterface.pPublishPortMetadata != nullptr) {
        (void)StoredNodeInterface.pPublishPortMetadata(icaTransformTag, &publish);
        (void)StoredNodeInterface.pPublishPortMetadata(tagSatStreamcrop, &publish);
    }
}

} /* namespace Node */
} /* namespace Adapter */
} /* namespace Zel */

using Zel::Adapter::Node::ZELDependNode;

// C linkage keeps the exported name unmangled so that it can be looked up by name. The handlers
// are static members, which fit plain function pointers; those that need a node find it through
// the handle in their record.
extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* pTable)
{
    // There is no return value to carry an error, so a null table is only logged.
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
    // Requests depend on this entry having been called: until then the stored interface is zero,
    // and vendor tag queries through it fail.
    pTable->pSetNodeInterface         = ZELDependNode::ZELNodeSetNodeInterface;
    pTable->pQueryMetadataPublishList = ZELDependNode::ZELNodeQueryMetadataPublishList;
    pTable->pFlushRequest             = ZELDependNode::ZELNodeFlushRequest;
    pTable->pGetFlushResponseTime     = ZELDependNode::GetZELNodeFlushResponseTime;
}
