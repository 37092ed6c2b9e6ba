/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A preview request as the platform hands it to the node: vendor tags
 * registered under fixed identifiers, the request's metadata and its two
 * port-specific payloads, and the records of one process-request call.
 */
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "nodefixture.h"

namespace nodetest {

/* Vendor tag identifiers as a run serves them, clear of the selector bits, from the input catalogue. */
using chisim::Field;
constexpr uint32_t SatBypassTag     = chisim::servedTagId(Field::SatBypassIpeCrop);
constexpr uint32_t EisOffsetTag     = chisim::servedTagId(Field::EisOffset);
constexpr uint32_t SceneModeTag     = chisim::servedTagId(Field::SceneMode);
constexpr uint32_t MoonModeTag      = chisim::servedTagId(Field::MoonMode);
constexpr uint32_t ResidualCropTag  = chisim::servedTagId(Field::SmoothResidualCrop);
constexpr uint32_t PipSupportedTag  = chisim::servedTagId(Field::PipSupported);
constexpr uint32_t PipMaxRatioTag   = chisim::servedTagId(Field::PipMaxRatio);
constexpr uint32_t IcaTransformTag  = chisim::servedTagId(Field::Transform);
constexpr uint32_t StreamCropTagId  = chisim::servedTagId(Field::StreamCrop);

/* "GetVendorTagBase icaTransformTag = 80000009 ": a line that prints a tag identifier the fixture serves. */
inline std::string withTagId(const char* head, uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x ", id);
    return head + std::string(text);
}

/* A built-in input's vendor tag name. */
constexpr const char* tagName(Field f)
{
    return chisim::fieldInfo(f).name;
}
constexpr const char* CaptureSection      = chisim::fieldInfo(Field::SatBypassIpeCrop).section;
constexpr const char* CropRegionsSection  = chisim::fieldInfo(Field::SmoothResidualCrop).section;
constexpr const char* CapabilitiesSection = chisim::fieldInfo(Field::PipSupported).section;

/* Every input of one request; an empty optional is an absent value. */
struct RequestInputs {
    bool                   timestamp = true;
    std::optional<float>   zoomRatio = 1.0f;
    std::optional<int32_t> satBypass;
    std::optional<double>  eisOffsetX = 0.0;
    double                 eisOffsetY = 0.0;
    std::optional<int32_t> sceneMode  = 0;
    std::optional<int32_t> moonMode   = 0;
    std::optional<ChiRect> smoothResidualCrop;
    /* Device capabilities. */
    std::optional<int32_t> pipSupported;
    std::optional<float>   pipMaxRatio;
    /* Port 0 payloads. */
    bool    transform         = true;
    float   matrix[9]         = { 1, 0, 0, 0, 1, 0, 0, 0, 1 };
    bool    streamCrop        = true;
    ChiRect fov               = { 0, 0, 4000, 3000 };
    ChiRect residualCrop      = { 0, 0, 0, 0 };
    ChiDimension frameDim     = { 1920, 1080 };
};

/* The byte the fixture fills the platform's records with before each call. */
constexpr uint8_t Untouched = 0xA5;

class RequestTest : public NodeTest {
protected:
    void SetUp() override;

    /* A node whose output port 0 is frameWidth x frameHeight. */
    CHIHANDLE createSizedNode(int32_t frameWidth, int32_t frameHeight, uint64_t flags = 0);
    void      setFrameSize(CHIHANDLE handle, int32_t frameWidth, int32_t frameHeight);

    /* Puts the inputs into the host's stores for `frame`, replacing what was there. */
    void serve(uint64_t frame, const RequestInputs& inputs);

    /* One process-request call with the fixture's records; returns the callback's result. */
    CDKResult process(CHIHANDLE handle, uint64_t frame);

    /* The stream crop payload as the host now holds it. */
    StreamCropInfoPayload streamCrop(uint64_t frame) const;
    ChiRect               residualCrop(uint64_t frame) const { return streamCrop(frame).residualCrop; }

    /* Texts of the system-sink lines with this format. */
    std::vector<std::string> texts(const std::string& format) const;

    /* Filled with a pattern before each call, so untouched bytes show. */
    DependencyRecord         m_dependency = {};
    ChiNodeRequestFlagRecord m_flags      = {};
    ChiNodeProcessRequestInfo m_request   = {};

};

} /* namespace nodetest */
