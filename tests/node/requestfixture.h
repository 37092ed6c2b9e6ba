/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A preview request as the platform hands it to the node: vendor tags
 * registered under fixed identifiers, the request's metadata and its two
 * port-specific payloads, and the records of one process-request call.
 */
#pragma once

#include <optional>

#include "nodefixture.h"

namespace nodetest {

/* Fixed vendor tag identifiers, clear of the selector bits. */
constexpr uint32_t SatBypassTag     = 0x80000101;
constexpr uint32_t EisOffsetTag     = 0x80000102;
constexpr uint32_t SceneModeTag     = 0x80000103;
constexpr uint32_t MoonModeTag      = 0x80000104;
constexpr uint32_t ResidualCropTag  = 0x80000201;
constexpr uint32_t PipSupportedTag  = 0x80000301;
constexpr uint32_t PipMaxRatioTag   = 0x80000302;
constexpr uint32_t IcaTransformTag  = 0x80000401;
constexpr uint32_t StreamCropTagId  = 0x80000501;

constexpr const char* CaptureSection      = "com.veltra.capture.metadata";
constexpr const char* CropRegionsSection  = "com.qti.cropregions";
constexpr const char* CapabilitiesSection = "com.veltra.device.capabilities";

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
