/* SPDX-License-Identifier: Apache-2.0 */
#include "requestfixture.h"

namespace nodetest {

// Stages one preview request for the node and reads back what the call left behind. SetUp
// registers the catalogue's vendor tags, createSizedNode makes a node and gives its port 0 a size,
// and serve writes one frame's inputs into the host's metadata store. Then process runs the
// callback on records kept in the fixture. Serve a frame before processing it, under the same
// frame number; streamCrop reads that same store afterwards, and texts reads the log.
void RequestTest::SetUp()
{
    NodeTest::SetUp();
    for (size_t f = 0; f < chisim::FieldCount; ++f) {
        const chisim::InputRow& info = chisim::g_inputs[f];
        // A row with a null section is skipped, since a vendor tag is registered by section and
        // name. The index doubles as the Field value, so g_inputs must stay in Field order.
        if (info.section != nullptr) {
            m_host->vendorTags().add(info.section, info.name, chisim::servedTagId(static_cast<Field>(f)));
        }
    }
}

CHIHANDLE RequestTest::createSizedNode(int32_t frameWidth, int32_t frameHeight, uint64_t flags)
{
    CHIHANDLE handle = createNode(7, flags);
    setFrameSize(handle, frameWidth, frameHeight);
    return handle;
}

void RequestTest::setFrameSize(CHIHANDLE handle, int32_t frameWidth, int32_t frameHeight)
{
    // A negative size wraps in the cast: -1 reaches the node as 0xFFFFFFFF.
    ChiBufferFormat format = { static_cast<uint32_t>(frameWidth), static_cast<uint32_t>(frameHeight), 0 };
    ChiNodeSetBufferPropertiesInfo info = {};
    info.size         = sizeof(info);
    info.hNodeSession = handle;
    info.portId       = 0;
    info.pFormat      = &format;
    EXPECT_EQ(node().pSetBufferInfo(&info), ResultSuccess);
}

namespace {

template <typename T>
void put(chihost::HostPlatform::Values& store, uint64_t frame, uint32_t tag, const std::optional<T>& value)
{
    if (value) {
        store.setFrame(frame, tag, chihost::bytesOf(*value));
    } else {
        // Erasing matters when a test serves the same frame twice: the earlier value would
        // otherwise still be found.
        store.eraseFrame(frame, tag);
    }
}

template <typename T>
void putDevice(chihost::HostPlatform::Values& store, uint32_t tag, const std::optional<T>& value)
{
    if (value) {
        store.setDevice(tag, chihost::bytesOf(*value));
    } else {
        store.eraseDevice(tag);
    }
}

} /* namespace */

void RequestTest::serve(uint64_t frame, const RequestInputs& in)
{
    chihost::HostPlatform::Values& store = m_host->metadata();
    // The time differs per frame: frame 5 gets 1000005.
    put(store, frame, ANDROID_SENSOR_TIMESTAMP,
        in.timestamp ? std::optional<uint64_t>(1000000 + frame) : std::nullopt);
    put(store, frame, ANDROID_CONTROL_ZOOM_RATIO, in.zoomRatio);
    put(store, frame, SatBypassTag, in.satBypass);
    std::optional<std::array<double, 2>> offset;
    // Both offsets travel in one payload and X alone decides its presence, so eisOffsetY is
    // ignored when eisOffsetX is empty.
    if (in.eisOffsetX) {
        offset = std::array<double, 2>{ *in.eisOffsetX, in.eisOffsetY };
    }
    put(store, frame, EisOffsetTag, offset);
    put(store, frame, SceneModeTag, in.sceneMode);
    put(store, frame, MoonModeTag, in.moonMode);
    put(store, frame, ResidualCropTag, in.smoothResidualCrop);
    putDevice(store, PipSupportedTag, in.pipSupported);
    putDevice(store, PipMaxRatioTag, in.pipMaxRatio);

    if (in.transform) {
        PerspectiveTransformPayload transform;
        // The pattern marks payload bytes outside the matrix, which would otherwise be
        // uninitialised.
        std::memset(&transform, 0x3C, sizeof(transform));
        std::memcpy(transform.perspectiveTransformArray, in.matrix, sizeof(in.matrix));
        store.setPort(frame, 0, IcaTransformTag, chihost::bytesOf(transform));
    } else {
        store.erasePort(frame, 0, IcaTransformTag);
    }
    if (in.streamCrop) {
        StreamCropInfoPayload crop;
        std::memset(&crop, 0x5A, sizeof(crop));
        crop.fov          = in.fov;
        crop.residualCrop = in.residualCrop;
        crop.frameDim     = in.frameDim;
        store.setPort(frame, 0, StreamCropTagId, chihost::bytesOf(crop));
    } else {
        store.erasePort(frame, 0, StreamCropTagId);
    }
}

CDKResult RequestTest::process(CHIHANDLE handle, uint64_t frame)
{
    std::memset(&m_dependency, Untouched, sizeof(m_dependency));
    std::memset(&m_flags, Untouched, sizeof(m_flags));
    m_request               = {};
    m_request.size          = sizeof(m_request);
    m_request.hNodeSession  = handle;
    m_request.frameNum      = frame;
    m_request.pDependency   = &m_dependency;
    m_request.pRequestFlags = &m_flags;
    return node().pProcessRequest(&m_request);
}

StreamCropInfoPayload RequestTest::streamCrop(uint64_t frame) const
{
    StreamCropInfoPayload crop = {};
    const chihost::Bytes* bytes = m_host->metadata().portBytes(frame, 0, StreamCropTagId);
    EXPECT_NE(bytes, nullptr);
    // A payload of another size is not copied, so the caller then gets the zeroed crop.
    if (bytes != nullptr && bytes->size() == sizeof(crop)) {
        std::memcpy(&crop, bytes->data(), sizeof(crop));
    }
    return crop;
}

std::vector<std::string> RequestTest::texts(const std::string& format) const
{
    std::vector<std::string> out;
    for (const chihost::LogRecord& r : systemLines(format)) {
        out.push_back(r.text);
    }
    return out;
}

} /* namespace nodetest */
