/* SPDX-License-Identifier: Apache-2.0 */
/* The moon-mode picture-in-picture decision and the stream crop adjustment. */
#include <cmath>
#include <limits>

#include "requestfixture.h"

namespace nodetest {
namespace {

using chihost::CallKind;

// NaN is needed in both widths because the offsets of a case are double while its ratio and
// translations are float.
constexpr float   NaNf   = std::numeric_limits<float>::quiet_NaN();
constexpr double  NaN    = std::numeric_limits<double>::quiet_NaN();
constexpr float   Inff   = std::numeric_limits<float>::infinity();
constexpr int32_t MaxS32 = std::numeric_limits<int32_t>::max();
constexpr int32_t MinS32 = std::numeric_limits<int32_t>::min();

// One satisfied request: the inputs it is served and the residual crop that must come back. The
// steps run in the order of the members: the offset or the moon-mode scaling and translation, then
// the smooth-node crop if there is one, then the clamp to the frame.
struct CropCase {
    const char* name;
    /* Moon mode and picture-in-picture: support value (0 = not supported), max ratio 10, zoom ratio. */
    int32_t moonMode;
    // Counts just while moonMode is on and the zoom ratio is below the maximum of 10; otherwise
    // the ratio and the translations have no effect and the plain offset applies.
    int32_t pipSupported;
    float   zoomRatio;
    /* Transform elements 0, 2 and 5. */
    float ratio;
    // Added after the scaled offset has been applied and truncated. With ratio 2 and offset 10,
    // left 500 becomes 480, then 480 + 1.5 = 481.5 gives 481.
    float translationX;
    float translationY;
    // Subtracted from the coordinate, so a negative offset moves the crop right or down. For the
    // crop at (100, 50), 100 - 10.6 = 89.4 gives 89 and 50 + 3.2 = 53.2 gives 53.
    double  offsetX;
    double  offsetY;
    ChiRect in;
    // The size the node is set up with, which is the limit of the clamp. A size of 0 stands for a
    // frame that was not negotiated, and pushes the crop out to minus its own width and height.
    int32_t frameWidth;
    int32_t frameHeight;
    // Width and height equal those of `in`, or of smoothCrop where that is set, as no step changes
    // the size of a crop.
    ChiRect expected;
    /* Scene mode 68 with this smooth-node crop, when set. */
    std::optional<ChiRect> smoothCrop = std::nullopt;
};

// Lets GoogleTest name the case in a failure instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const CropCase& c)
{
    return os << c.name;
}

// The node and platform set-up comes from RequestTest. The parameter interface is mixed in
// separately, so run() takes its case as an argument and also serves tests that have no parameter.
class CropTest : public RequestTest, public ::testing::WithParamInterface<CropCase> {
protected:
    /* Serves frame 1 for the case and runs one satisfied request. */
    CDKResult run(const CropCase& c, CHIHANDLE* pHandle = nullptr)
    {
        CHIHANDLE handle = createSizedNode(c.frameWidth, c.frameHeight);
        if (pHandle != nullptr) {
            *pHandle = handle;
        }
        RequestInputs in;
        in.satBypass    = 1; /* the offset is read whatever the zoom ratio */
        in.zoomRatio    = c.zoomRatio;
        in.moonMode     = c.moonMode;
        in.pipSupported = c.pipSupported;
        // Fixed for all crop cases, so a zoom ratio of 10 is exactly at the limit and one of 3
        // well below it.
        in.pipMaxRatio  = 10.0f;
        // Just these three elements differ from the identity matrix; the log test below shows the
        // other six as 1 on the diagonal and 0 elsewhere.
        in.matrix[0]    = c.ratio;
        in.matrix[2]    = c.translationX;
        in.matrix[5]    = c.translationY;
        in.eisOffsetX   = c.offsetX;
        in.eisOffsetY   = c.offsetY;
        in.residualCrop = c.in;
        // The scene mode and its crop are set together, so a case without a smooth crop never
        // enters that step.
        if (c.smoothCrop) {
            in.sceneMode          = 68;
            in.smoothResidualCrop = c.smoothCrop;
        }
        // All inputs of frame 1 are there before the request is made, so a single call is enough
        // to satisfy it.
        serve(1, in);
        return process(handle, 1);
    }
};

TEST_P(CropTest, AdjustsResidualCrop)
{
    const CropCase& c = GetParam();
    ASSERT_EQ(run(c), ResultSuccess);
    // Read back from the platform's payload for frame 1, so the test sees what a later reader of
    // the port would see.
    const ChiRect out = residualCrop(1);
    EXPECT_EQ(out.left, c.expected.left);
    EXPECT_EQ(out.top, c.expected.top);
    EXPECT_EQ(out.width, c.expected.width);
    EXPECT_EQ(out.height, c.expected.height);
}

const ChiRect Crop100x50 = { 100, 50, 200, 100 };

// The clamp first raises a negative left to 0 and then pulls in the far edge, without a second
// look at the sign. For 640x480, left 500 with width 200 ends at 700, so it becomes 640 - 200 =
// 440. Width 700 at left 0 becomes 640 - 700 = -60 and stays there. SceneCropIsClamped goes
// through both: left -3 becomes 0, then -60, while top 100 with height 400 becomes 480 - 400 = 80.
INSTANTIATE_TEST_SUITE_P(
    Steps, CropTest,
    ::testing::Values(
        /* Plain EIS: left - x and top - y in double, truncated toward zero. */
        CropCase{ "PlainEis", 0, 0, 1.0f, 1, 0, 0, 10.6, -3.2, Crop100x50, 4000, 3000, { 89, 53, 200, 100 } },
        CropCase{ "PlainEisTruncatesNotRounds", 0, 0, 1.0f, 1, 0, 0, 10.4, -3.7, Crop100x50, 4000, 3000,
                  { 89, 53, 200, 100 } },
        CropCase{ "ZeroOffsetsLeaveCrop", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, Crop100x50, 4000, 3000, Crop100x50 },
        CropCase{ "NegativeResultClampsToZero", 0, 0, 1.0f, 1, 0, 0, 1.5, 0.5, { 0, 0, 10, 10 }, 4000, 3000,
                  { 0, 0, 10, 10 } },
        CropCase{ "MoonWithoutPipIsPlainEis", 1, 0, 3.0f, 2, 7, 7, 10.6, -3.2, Crop100x50, 4000, 3000,
                  { 89, 53, 200, 100 } },
        CropCase{ "PipAtMaxRatioIsPlainEis", 1, 1, 10.0f, 2, 7, 7, 10.6, -3.2, Crop100x50, 4000, 3000,
                  { 89, 53, 200, 100 } },
        /* Moon mode with picture-in-picture: scaled offset, then translation; no plain step. */
        CropCase{ "MoonRatio", 1, 1, 3.0f, 2.0f, 0, 0, 10.0, 5.0, { 500, 300, 200, 100 }, 4000, 3000,
                  { 480, 290, 200, 100 } },
        CropCase{ "MoonRatioZeroDoesNotMove", 1, 1, 3.0f, 0.0f, 0, 0, 10.0, 5.0, { 500, 300, 200, 100 }, 4000,
                  3000, { 500, 300, 200, 100 } },
        CropCase{ "MoonRatioNegativeDoesNotMove", 1, 1, 3.0f, -1.0f, 0, 0, 10.0, 5.0, { 500, 300, 200, 100 }, 4000,
                  3000, { 500, 300, 200, 100 } },
        CropCase{ "MoonTranslationOnly", 1, 1, 3.0f, -1.0f, 3.5f, -2.5f, 10.0, 5.0, { 10, 10, 20, 20 }, 4000, 3000,
                  { 13, 7, 20, 20 } },
        CropCase{ "MoonOneTranslation", 1, 1, 3.0f, 0.0f, 0.0f, 4.0f, 10.0, 5.0, { 10, 10, 20, 20 }, 4000, 3000,
                  { 10, 14, 20, 20 } },
        CropCase{ "MoonRatioThenTranslation", 1, 2, 3.0f, 2.0f, 1.5f, -0.5f, 10.0, 5.0, { 500, 300, 200, 100 },
                  4000, 3000, { 481, 289, 200, 100 } },
        /* 4 - 0.1 * 30 is just below 1 with one rounding; two roundings would give exactly 1. */
        CropCase{ "MoonRatioIsFused", 1, 1, 3.0f, 30.0f, 0, 0, 0.1, 0.0, { 4, 4, 10, 10 }, 4000, 3000,
                  { 0, 4, 10, 10 } },
        /* 2^24 + 1 is not a float: the sum is formed in single precision. */
        CropCase{ "TranslationInSinglePrecision", 1, 1, 3.0f, 0.0f, 1.0f, 0.0f, 0.0, 0.0,
                  { 16777217, 0, 1, 1 }, 1 << 30, 3000, { 16777216, 0, 1, 1 } },
        /* Scene mode 68 replaces the whole crop, whatever the steps before did. */
        CropCase{ "SceneReplacesCrop", 0, 0, 1.0f, 1, 0, 0, 10.6, -3.2, Crop100x50, 4000, 3000,
                  { 7, 8, 900, 700 }, ChiRect{ 7, 8, 900, 700 } },
        CropCase{ "SceneCropIsClamped", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, Crop100x50, 640, 480, { -60, 80, 700, 400 },
                  ChiRect{ -3, 100, 700, 400 } },
        /* The clamp, once, in order; width and height never change. */
        CropCase{ "ClampNegativeLeft", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, { -5, -7, 200, 100 }, 640, 480,
                  { 0, 0, 200, 100 } },
        CropCase{ "ClampRightEdge", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, { 500, 400, 200, 100 }, 640, 480,
                  { 440, 380, 200, 100 } },
        CropCase{ "ClampExactFit", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, { 440, 380, 200, 100 }, 640, 480,
                  { 440, 380, 200, 100 } },
        CropCase{ "ClampWiderThanFrame", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, { 0, 0, 700, 500 }, 640, 480,
                  { -60, -20, 700, 500 } },
        CropCase{ "ClampFrameNotNegotiated", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, { 30, 40, 200, 100 }, 0, 0,
                  { -200, -100, 200, 100 } },
        /* Hostile values: saturate to int32, NaN leaves the coordinate, the clamp cannot overflow. */
        CropCase{ "HugeOffsetSaturates", 0, 0, 1.0f, 1, 0, 0, -1e300, -1e300, { 0, 0, 0, 0 }, MaxS32, MaxS32,
                  { MaxS32, MaxS32, 0, 0 } },
        CropCase{ "NaNOffsetKeepsCoordinate", 0, 0, 1.0f, 1, 0, 0, NaN, 2.0, Crop100x50, 4000, 3000,
                  { 100, 48, 200, 100 } },
        CropCase{ "InfiniteRatioTimesZeroKeeps", 1, 1, 3.0f, Inff, 0, 0, 0.0, -1.0, Crop100x50, MaxS32, MaxS32,
                  { 100, MaxS32 - 100, 200, 100 } },
        CropCase{ "NaNTranslationKeepsLeft", 1, 1, 3.0f, 0.0f, NaNf, 4.0f, 0.0, 0.0, Crop100x50, 4000, 3000,
                  { 100, 54, 200, 100 } },
        CropCase{ "ClampSumDoesNotOverflow", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, { 100, 100, MaxS32, MaxS32 }, 640, 480,
                  { 640 - MaxS32, 480 - MaxS32, MaxS32, MaxS32 } },
        CropCase{ "ClampAssignmentSaturates", 0, 0, 1.0f, 1, 0, 0, 0.0, 0.0, { 0, 0, 1, 1 }, MinS32, MinS32,
                  { MinS32, MinS32, 1, 1 } }),
    [](const ::testing::TestParamInfo<CropCase>& p) { return std::string(p.param.name); });

// Reuses run() with cases built in the tests. These are TEST_F tests without a parameter, so
// GetParam() must not be called in them.
class CropLogTest : public CropTest {};

/* The adjustment's lines show the values before the clamp; truncation is toward zero. */
TEST_F(CropLogTest, LinesOfTheAdjustment)
{
    // Switched on before the request, because the lines are written while it runs.
    enableLevel(chihost::LogEntryVerbose);
    // Chosen so that truncation and rounding down differ: 0 - 0.5 = -0.5 gives 0 where rounding
    // down would give -1, and 7 + 0.5 = 7.5 gives 7. The crop fits into 640x480, so the clamp
    // leaves it alone. The `expected` member is left empty since run() does not read it.
    const CropCase moon = { "", 1, 1, 3.0f, 1.0f, 0, 0, 0.5, -0.5, { 0, 7, 20, 10 }, 640, 480, {} };
    ASSERT_EQ(run(moon), ResultSuccess);
    // texts() is asked by the format and gives back the filled-in lines. This format has no space
    // after the number, so "1" runs into the next word.
    EXPECT_EQ(texts("Request: %luteleToWideBufRatio %f residual crop (%d %d)"),
              std::vector<std::string>{ "Request: 1teleToWideBufRatio 1.000000 residual crop (0 7)" });
    EXPECT_EQ(texts("GetVendorTagBase icaTransformTag = %x "),
              std::vector<std::string>{ withTagId("GetVendorTagBase icaTransformTag = ", IcaTransformTag) });
    EXPECT_EQ(texts("GetVendorTagBase tagSatStreamcrop = %x "),
              std::vector<std::string>{ withTagId("GetVendorTagBase tagSatStreamcrop = ", StreamCropTagId) });
    EXPECT_EQ(texts("ZELDependNode outputPortId = %d, perspectiveTransformArray {%f,%f,%f,%f,%f,%f,%f,%f,%f}"),
              std::vector<std::string>{ "ZELDependNode outputPortId = 0, perspectiveTransformArray "
                                        "{1.000000,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,"
                                        "0.000000,1.000000}" });
    EXPECT_EQ(texts("Request: %lu cropWRTOutput residual crop [(%d %d) %d %d"),
              std::vector<std::string>{ "Request: 1 cropWRTOutput residual crop [(0 7) 20 10" });
    // With picture-in-picture active the plain offset step is skipped, and its line with it.
    EXPECT_TRUE(texts("Request: %lu m_iEisCropOffsetX left top[%f %f]").empty());
    const auto final = systemLines("redefine Request: %lu InputPortID:%d SAT_PSM FOV wrt input frame w.r.t Active "
                                   "array [(%d %d), %d,%d]residual crop [(%d %d) %d %d  frame dim (%d %d)");
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(final[0].text, "redefine Request: 1 InputPortID:0 SAT_PSM FOV wrt input frame w.r.t Active array "
                             "[(0 0), 4000,3000]residual crop [(0 7) 20 10  frame dim (1920 1080)");
    EXPECT_EQ(final[0].functionName, "UpdatePipPSMetadata");
    EXPECT_EQ(final[0].levelTag, "[VERBOSE]");
}

TEST_F(CropLogTest, PlainEisLineShowsOffsets)
{
    enableLevel(chihost::LogEntryVerbose);
    const CropCase plain = { "", 0, 0, 1.0f, 1, 0, 0, 10.6, -3.2, Crop100x50, 4000, 3000, {} };
    ASSERT_EQ(run(plain), ResultSuccess);
    // The offsets are logged as they were read, with their fractions; just the coordinates are
    // truncated.
    EXPECT_EQ(texts("Request: %lu m_iEisCropOffsetX left top[%f %f]"),
              std::vector<std::string>{ "Request: 1 m_iEisCropOffsetX left top[10.600000 -3.200000]" });
    EXPECT_TRUE(texts("[VL_SAT] is moonModeMainCamPipSupported = %d").empty()) << "moon off: no decision";
}

/* Both payloads are the platform's: bytes the node does not own pass through unchanged. */
TEST_F(CropLogTest, PayloadBytesOutsideTheCropStay)
{
    const CropCase moon = { "", 1, 1, 3.0f, 2.0f, 1.0f, 1.0f, 10.0, 5.0, { 500, 300, 200, 100 }, 4000, 3000, {} };
    ASSERT_EQ(run(moon), ResultSuccess);
    // The raw bytes of frame 1 on port 0 are compared, so a change outside the matrix shows too.
    const chihost::Bytes* transform = m_host->metadata().portBytes(1, 0, IcaTransformTag);
    ASSERT_NE(transform, nullptr);
    // The whole record is filled first and the matrix copied over its start member, so any byte
    // beyond the nine floats, padding included, has a known value when the bytes are compared.
    PerspectiveTransformPayload expected;
    std::memset(&expected, 0x3C, sizeof(expected));
    // Elements 0, 2 and 5 are the ratio and the translations of the case: the node reads the
    // matrix but must leave it as served.
    const float matrix[9] = { 2.0f, 0, 1.0f, 0, 1, 1.0f, 0, 0, 1 };
    std::memcpy(expected.perspectiveTransformArray, matrix, sizeof(matrix));
    EXPECT_EQ(*transform, bytes(expected));

    const StreamCropInfoPayload crop = streamCrop(1);
    for (uint8_t b : crop.platformData0) {
        EXPECT_EQ(b, 0x5A);
    }
    for (uint8_t b : crop.platformData1) {
        EXPECT_EQ(b, 0x5A);
    }
    // The neighbours of the residual crop in the same payload keep their served values as well.
    EXPECT_EQ(crop.fov.width, 4000);
    EXPECT_EQ(crop.frameDim.width, 1920);
}

/* A missing payload: nothing changes, nothing is written back, and the platform hears of it. */
TEST_F(CropLogTest, MissingPayloadFailsTheRequest)
{
    enableLevel(chihost::LogEntryError);
    for (bool transformMissing : { true, false }) {
        SCOPED_TRACE(transformMissing ? "transform missing" : "stream crop missing");
        // Both passes share one platform and one log, so what the first one recorded must go
        // before the second is counted.
        m_host->clearCalls();
        m_log->clear();
        CHIHANDLE handle = createSizedNode(4000, 3000);
        RequestInputs in;
        in.eisOffsetX   = 10.0;
        in.satBypass    = 1;
        in.residualCrop = { 100, 100, 10, 10 };
        in.transform    = !transformMissing;
        serve(1, in);
        // serve() puts the stream crop in place with the other inputs, so it is taken away again
        // afterwards, before the request is made.
        if (!transformMissing) {
            m_host->metadata().erasePort(1, 0, StreamCropTagId);
        }
        EXPECT_EQ(process(handle, 1), ResultFailed);
        // Neither the write-back nor the publishing may happen once a payload is missing, so
        // nobody downstream sees a half-done crop.
        EXPECT_TRUE(m_host->calls(CallKind::SetPSMetadata).empty());
        EXPECT_TRUE(m_host->calls(CallKind::PublishPortMetadata).empty());
        const std::string format = transformMissing
                                       ? "Request: %lu no ICAInPerspectiveTransform payload on port 0, crop not updated"
                                       : "Request: %lu no StreamCropInfo payload on port 0, crop not updated";
        ASSERT_EQ(systemLines(format).size(), 1u);
        EXPECT_EQ(systemLines(format)[0].functionName, "UpdatePipPSMetadata");
        // The crop can be read back in this pass alone, as the other one removed its payload. Had
        // the offset of 10 been applied, left would be 90.
        if (transformMissing) {
            EXPECT_EQ(residualCrop(1).left, 100) << "crop untouched";
        }
    }
}

// The two capabilities can each fail in two ways that must be told apart: the tag's name is not
// known to the platform, or the tag is known but no value is there.
struct PipCase {
    const char*            name;
    // The value the device reports, absent when empty. It is passed on as read, so 2 gives a
    // decision of 2 and not 1.
    std::optional<int32_t> supported;
    std::optional<float>   maxRatio;
    float                  zoomRatio;
    // False takes the name out of the platform's tag list while the value itself is still served.
    bool                   supportTagKnown;
    bool                   maxRatioTagKnown;
    // The number in the decision line; 0 means no picture-in-picture, whatever the reason.
    int32_t                result;
    const char*            errorLine;  /* or null */
};

std::ostream& operator<<(std::ostream& os, const PipCase& c)
{
    return os << c.name;
}

class PipDecisionTest : public RequestTest, public ::testing::WithParamInterface<PipCase> {};

TEST_P(PipDecisionTest, DecidesFromDeviceCapabilities)
{
    const PipCase& c = GetParam();
    // Both levels are needed: the missing tags and values are reported as errors, the decision and
    // the ratios as verbose lines.
    enableLevel(chihost::LogEntryError);
    enableLevel(chihost::LogEntryVerbose);
    // The names are removed before the node is created, so it cannot have looked them up already.
    if (!c.supportTagKnown) {
        m_host->vendorTags().remove(CapabilitiesSection, tagName(Field::PipSupported));
    }
    if (!c.maxRatioTagKnown) {
        m_host->vendorTags().remove(CapabilitiesSection, tagName(Field::PipMaxRatio));
    }
    CHIHANDLE handle = createSizedNode(4000, 3000);
    RequestInputs in;
    // Without moon mode the decision is not taken and its line is not written.
    in.moonMode     = 1;
    in.zoomRatio    = c.zoomRatio;
    in.pipSupported = c.supported;
    in.pipMaxRatio  = c.maxRatio;
    serve(1, in);
    // The request succeeds in all of these cases: a capability that cannot be read decides against
    // picture-in-picture but does not fail the frame.
    ASSERT_EQ(process(handle, 1), ResultSuccess);

    const auto result = systemLines("[VL_SAT] is moonModeMainCamPipSupported = %d");
    // Exactly one line, so the decision is taken once per request.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].text, "[VL_SAT] is moonModeMainCamPipSupported = " + std::to_string(c.result));
    EXPECT_EQ(result[0].functionName, "GetMoonModeMainCamPip");
    // The ratio line appears when both values were read and the zoom ratio lies strictly between 0
    // and the maximum. A NaN maximum fails the comparison. A support value of 0 does not matter
    // here, so that case still logs the ratios. c.maxRatio is tested before it is dereferenced, so
    // the order of the terms counts.
    const bool inRange = c.zoomRatio > 0.0f && c.maxRatio && c.zoomRatio < *c.maxRatio && c.supported &&
                         c.supportTagKnown && c.maxRatioTagKnown;
    EXPECT_EQ(systemLines("[VL_SAT] supportMaxRatio %f m_fZoomRatio %f").size(), inRange ? 1u : 0u);

    for (const char* line : { "[VL_SAT] Cannot get GetMoonModeMainCamPip tag",
                              "[VL_SAT] PhysicalCameraInputConfig metadata is nullptr",
                              "[VL_SAT] Cannot get moonModeMainCamPipSupported tag" }) {
        // Compared as strings, since equal literals need not share an address, and after the null
        // test, since a std::string cannot be made from a null pointer. The two other lines must
        // be missing, so a case also fails on an error too many.
        const bool expected = c.errorLine != nullptr && std::string(c.errorLine) == line;
        EXPECT_EQ(systemLines(line).size(), expected ? 1u : 0u) << line;
    }
}

// The limits are strict: a zoom ratio of 10 against a maximum of 10 gives 0, and so does a ratio
// of 0. With the maximum's tag unknown, the support value 1 stands in as the ratio; 3 is not below
// 1, so the result is 0 and no error line is written.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, PipDecisionTest,
    ::testing::Values(
        PipCase{ "Supported", 1, 10.0f, 3.0f, true, true, 1, nullptr },
        PipCase{ "SupportValueAsRead", 2, 10.0f, 3.0f, true, true, 2, nullptr },
        PipCase{ "SupportZeroStillLogsRatios", 0, 10.0f, 3.0f, true, true, 0, nullptr },
        PipCase{ "ZoomAtMax", 1, 10.0f, 10.0f, true, true, 0, nullptr },
        PipCase{ "ZoomAboveMax", 1, 10.0f, 12.0f, true, true, 0, nullptr },
        PipCase{ "ZoomZero", 1, 10.0f, 0.0f, true, true, 0, nullptr },
        PipCase{ "MaxRatioNaN", 1, NaNf, 3.0f, true, true, 0, nullptr },
        PipCase{ "MaxRatioAbsent", 1, std::nullopt, 3.0f, true, true, 0,
                 "[VL_SAT] Cannot get moonModeMainCamPipSupported tag" },
        PipCase{ "SupportTagUnknown", 1, 10.0f, 3.0f, false, true, 0, "[VL_SAT] Cannot get GetMoonModeMainCamPip tag" },
        PipCase{ "SupportValueAbsent", std::nullopt, 10.0f, 3.0f, true, true, 0,
                 "[VL_SAT] PhysicalCameraInputConfig metadata is nullptr" },
        /* The shared record still holds the support tag's base: its value is read as the ratio. */
        PipCase{ "MaxRatioTagUnknown", 1, 10.0f, 3.0f, true, false, 0, nullptr }),
    [](const ::testing::TestParamInfo<PipCase>& p) { return std::string(p.param.name); });

/* One lookup record for both capabilities; device reads with their selector bits. */
TEST_F(PipDecisionTest, CapabilityReadsShareOneRecord)
{
    CHIHANDLE handle = createSizedNode(4000, 3000);
    RequestInputs in;
    in.moonMode     = 1;
    in.zoomRatio    = 3.0f;
    in.pipSupported = 1;
    in.pipMaxRatio  = 10.0f;
    serve(1, in);
    ASSERT_EQ(process(handle, 1), ResultSuccess);

    // The node looks up tags of other sections too, so the queries are filtered down to the
    // capabilities.
    std::vector<VendorTagBaseQuery> queries;
    for (const chihost::PlatformCall& call : m_host->calls(CallKind::QueryVendorTagBase)) {
        if (call.section == CapabilitiesSection) {
            queries.push_back(call.vendorTagQuery);
        }
    }
    ASSERT_EQ(queries.size(), 2u);
    // Each query is recorded as it was when the call came in: the first starts from 0, the second
    // still carries the answer to the first.
    EXPECT_EQ(queries[0].vendorTagBase, 0u);
    EXPECT_EQ(queries[1].vendorTagBase, PipSupportedTag) << "the base stays from the first lookup";
    // This compares the pointers and not the text: both lookups pass the very same section string.
    // The tag name below is compared as text, since there just the content matters.
    EXPECT_EQ(queries[0].pSectionName, queries[1].pSectionName);
    EXPECT_STREQ(queries[1].pTagName, tagName(Field::PipMaxRatio));

    std::vector<uint32_t> deviceReads;
    for (const chihost::PlatformCall& call : m_host->calls(CallKind::GetMetadata)) {
        if (call.metadataQuery.metadataType == 1) {
            deviceReads.push_back(call.metadataQuery.tagId);
        }
    }
    // The order is part of the check: the support value is read before the maximum ratio, and each
    // tag carries its own selector bits.
    EXPECT_EQ(deviceReads, (std::vector<uint32_t>{ PipSupportedTag | 0x70000000, PipMaxRatioTag | 0x08000000 }));
}

} /* namespace */
} /* namespace nodetest */
