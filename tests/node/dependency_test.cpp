/* SPDX-License-Identifier: Apache-2.0 */
/* The process-request record checks, the dependency check and the create-flag step. */
#include "requestfixture.h"

namespace nodetest {
namespace {

using chihost::CallKind;

/* Requests that reach the crop update read both port-specific payloads. */
size_t portReads(const chihost::HostPlatform& host)
{
    // The tests expect 2 here when a request got as far as the crop update and 0 when the call
    // ended before it.
    return host.calls(CallKind::GetPSMetadata).size();
}

// Tells whether the bytes from offset up to offset + size still hold the Untouched fill value. It
// works on raw bytes, so gaps between members are covered as well as the members. A size of 0
// gives true.
bool untouched(const void* data, size_t offset, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data) + offset;
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != Untouched) {
            return false;
        }
    }
    return true;
}

class ProcessRequestTest : public RequestTest {};

/* Null record or node beats the size test; a short record is refused before any read. */
TEST_F(ProcessRequestTest, RecordChecks)
{
    enableLevel(chihost::LogEntryError);
    CHIHANDLE handle = createSizedNode(640, 480);
    serve(1, {});

    EXPECT_EQ(node().pProcessRequest(nullptr), ResultInvalidPointer);
    ChiNodeProcessRequestInfo info = {};
    // Both faults are present at once: the node is null and the size is 0. Getting the pointer
    // result rather than ResultFailed proves which test runs first.
    info.size = 0;
    EXPECT_EQ(node().pProcessRequest(&info), ResultInvalidPointer) << "null node, size 0";
    // One byte below the 112 accepted further down, with a valid node and frame number, so the
    // size alone can cause this refusal.
    info.size = 111;
    info.hNodeSession = handle;
    info.frameNum = 1;
    EXPECT_EQ(node().pProcessRequest(&info), ResultFailed);
    // Covers the three refused calls together: none of them may reach the host platform.
    EXPECT_TRUE(m_host->calls().empty());
    // One line for the null record and one for the null node; the short record has its own
    // message.
    EXPECT_EQ(systemLines("Invalid argument").size(), 2u);
    EXPECT_EQ(systemLines("CHINODEPROCESSREQUESTINFO is smaller than expected").size(), 1u);
    EXPECT_EQ(systemLines("CHINODEPROCESSREQUESTINFO is smaller than expected")[0].functionName,
              "ZELNodeProcRequest");

    DependencyRecord dependency = {};
    // Together with the refusal at 111, this pins the limit: 112 is the smallest size accepted,
    // and the two port reads show that the request was really carried out.
    info.size        = 112;
    info.pDependency = &dependency;
    EXPECT_EQ(node().pProcessRequest(&info), ResultSuccess);
    EXPECT_EQ(portReads(*m_host), 2u);
}

// A false flag takes that input out of the request. The bypass and scene mode values stay the same
// in all cases, so both optional tags are required throughout and a removed one has to be
// reported.
struct DependencyCase {
    const char*           name;
    bool                  timestamp;
    bool                  eisOffset;     /* needed (SATBypassIPECrop = 1); present or not */
    bool                  residualCrop;  /* scene mode 68; present or not */
    // Tags in the order the node must report them; an empty list stands for a satisfied request.
    std::vector<uint32_t> expected;
};

// GoogleTest prints the parameter through this operator in failure messages; without it the struct
// would appear as a byte dump.
std::ostream& operator<<(std::ostream& os, const DependencyCase& c)
{
    return os << c.name;
}

class DependencyTest : public RequestTest, public ::testing::WithParamInterface<DependencyCase> {};

/* Missing inputs are listed in a fixed order, without selector bits, and the call stops there. */
TEST_P(DependencyTest, ReportsMissingInputs)
{
    const DependencyCase& c = GetParam();
    enableLevel(chihost::LogEntryError);
    CHIHANDLE handle = createSizedNode(640, 480);
    RequestInputs in;
    in.timestamp = c.timestamp;
    in.satBypass = 1;
    in.sceneMode = 68;
    in.smoothResidualCrop = ChiRect{ 1, 2, 3, 4 };
    // Clearing the X half alone is enough for the whole offset tag to count as missing.
    if (!c.eisOffset) {
        in.eisOffsetX.reset();
    }
    if (!c.residualCrop) {
        in.smoothResidualCrop.reset();
    }
    serve(5, in);

    // The result is success whether or not inputs are missing, so it cannot tell the two outcomes
    // apart. The log line and the dependency record have to do that.
    EXPECT_EQ(process(handle, 5), ResultSuccess);
    const size_t count = c.expected.size();
    const std::vector<std::string> satisfied = texts("Request: %lu m_nodeInstanceId %d satisfied %d");
    // Fatal on purpose: the next check indexes element 0.
    ASSERT_EQ(satisfied.size(), 1u);
    EXPECT_EQ(satisfied[0], count == 0 ? "Request: 5 m_nodeInstanceId 7 satisfied 1"
                                       : "Request: 5 m_nodeInstanceId 7 satisfied 0");
    EXPECT_EQ(systemLines("Request: %lu m_nodeInstanceId %d satisfied %d")[0].functionName, "OnProcess");

    // A satisfied call has no report to compare, so the case ends here after showing that the crop
    // update ran.
    if (count == 0) {
        EXPECT_TRUE(untouched(&m_dependency, 0, sizeof(m_dependency))) << "a satisfied call writes nothing";
        EXPECT_EQ(portReads(*m_host), 2u);
        return;
    }
    EXPECT_EQ(m_dependency.count, count);
    EXPECT_EQ(m_dependency.hNodeSession, reinterpret_cast<CHIHANDLE>(ChiSessionValue));
    EXPECT_EQ(m_dependency.dependencyFlag0, 1u);
    EXPECT_EQ(m_dependency.dependencyFlag1, 1u);
    // tags and entries run in parallel: index i of both belongs to the same missing input, and the
    // entry value must be 0.
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(m_dependency.tags[i], c.expected[i]) << "tag " << i;
        EXPECT_EQ(m_dependency.entries[i], 0u) << "entry " << i;
    }
    /* Everything else is the platform's. */
    EXPECT_TRUE(untouched(&m_dependency, 0, 8)) << "size";
    // Slots past the reported ones must keep their fill. With two missing inputs this checks (65 -
    // 2) * 4 = 252 bytes after the last tag and (64 - 2) * 8 = 496 bytes after the last entry. The
    // tag range counts 65 units, one more than the entries.
    EXPECT_TRUE(untouched(&m_dependency.tags[count], 0, (65 - count) * 4));
    EXPECT_TRUE(untouched(&m_dependency.entries[count], 0, (64 - count) * 8));
    // Together with the next check this leaves out bytes 1320 to 1323, the one place from 796 to
    // 1327 where a write is allowed.
    EXPECT_TRUE(untouched(&m_dependency, 796, 1320 - 796));
    EXPECT_TRUE(untouched(&m_dependency, 1324, 4));
    EXPECT_EQ(portReads(*m_host), 0u) << "the crop update must not run";
    EXPECT_TRUE(untouched(&m_flags, 0, sizeof(m_flags)));
}

// AllPresent takes the early return of the test; the others go through the report checks. AllThree
// fixes the complete order: timestamp, EIS offset, residual crop.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DependencyTest,
    ::testing::Values(
        DependencyCase{ "AllPresent", true, true, true, {} },
        DependencyCase{ "TimestampOnly", false, true, true, { ANDROID_SENSOR_TIMESTAMP } },
        DependencyCase{ "EisOffsetOnly", true, false, true, { EisOffsetTag } },
        DependencyCase{ "ResidualCropOnly", true, true, false, { ResidualCropTag } },
        DependencyCase{ "EisOffsetAndResidualCrop", true, false, false, { EisOffsetTag, ResidualCropTag } },
        DependencyCase{ "AllThree", false, false, false,
                        { ANDROID_SENSOR_TIMESTAMP, EisOffsetTag, ResidualCropTag } }),
    [](const ::testing::TestParamInfo<DependencyCase>& p) { return std::string(p.param.name); });

/* Whether the EIS offset is needed: SATBypassIPECrop == 1, else moon mode above the threshold. */
struct EisNeedCase {
    const char*            name;
    // Empty optionals leave the value out of the request, which differs from sending 0.
    std::optional<int32_t> satBypass;
    // When false, the tag name is removed from the host's table, so a bypass value in the request
    // cannot be found and moon mode has to decide.
    bool                   bypassResolvable;
    std::optional<int32_t> moonMode;
    std::optional<float>   zoomRatio;
    bool                   needed;
    // False where a bypass of 1 settles the question and moon mode must not even be looked up.
    bool                   moonModeRead;
};

std::ostream& operator<<(std::ostream& os, const EisNeedCase& c)
{
    return os << c.name;
}

class EisNeedTest : public RequestTest, public ::testing::WithParamInterface<EisNeedCase> {};

TEST_P(EisNeedTest, DecidesWhetherTheOffsetIsRequired)
{
    const EisNeedCase& c = GetParam();
    CHIHANDLE handle = createSizedNode(640, 480);
    if (!c.bypassResolvable) {
        m_host->vendorTags().remove(CaptureSection, tagName(Field::SatBypassIpeCrop));
    }
    RequestInputs in;
    in.timestamp = false; /* stop after the check */
    in.satBypass = c.satBypass;
    in.moonMode  = c.moonMode;
    in.zoomRatio = c.zoomRatio;
    in.eisOffsetX.reset();
    serve(9, in);

    EXPECT_EQ(process(handle, 9), ResultSuccess);
    ASSERT_GE(m_dependency.count, 1u);
    EXPECT_EQ(m_dependency.count, c.needed ? 2u : 1u);
    if (c.needed) {
        EXPECT_EQ(m_dependency.tags[1], EisOffsetTag);
    }
    size_t moonQueries = 0;
    for (const chihost::PlatformCall& call : m_host->calls(CallKind::QueryVendorTagBase)) {
        moonQueries += call.tagName == tagName(Field::MoonMode) ? 1 : 0;
    }
    EXPECT_EQ(moonQueries, c.moonModeRead ? 1u : 0u);
}

// The threshold is strict: 10.2f is not enough while 10.3f is. A bypass of 2 does not count as 1,
// but any moon mode tried other than 0 counts as on, 5 included. NaN fails the comparison, and a
// zoom ratio that was never read also leaves the offset unneeded.
INSTANTIATE_TEST_SUITE_P(
    Decision, EisNeedTest,
    ::testing::Values(
        EisNeedCase{ "BypassOneSkipsMoonTest", 1, true, 1, 20.0f, true, false },
        EisNeedCase{ "BypassOneMoonOff", 1, true, 0, 1.0f, true, false },
        EisNeedCase{ "BypassTwoMoonDecides", 2, true, 0, 20.0f, false, true },
        EisNeedCase{ "BypassAbsentMoonAbove", std::nullopt, true, 1, 10.3f, true, true },
        EisNeedCase{ "BypassUnresolvedMoonAbove", 1, false, 1, 10.3f, true, true },
        EisNeedCase{ "MoonAtThreshold", std::nullopt, true, 1, 10.2f, false, true },
        EisNeedCase{ "MoonFiveCountsAsOn", std::nullopt, true, 5, 11.0f, true, true },
        EisNeedCase{ "MoonOffAbove", std::nullopt, true, 0, 11.0f, false, true },
        EisNeedCase{ "MoonAbsent", std::nullopt, true, std::nullopt, 11.0f, false, true },
        EisNeedCase{ "ZoomNaN", std::nullopt, true, 1, std::numeric_limits<float>::quiet_NaN(), false, true },
        EisNeedCase{ "ZoomNeverRead", std::nullopt, true, 1, std::nullopt, false, true }),
    [](const ::testing::TestParamInfo<EisNeedCase>& p) { return std::string(p.param.name); });

/* Every read of the check, in order, with its identifier, selector bit and metadata type. */
TEST_F(ProcessRequestTest, CheckReadsExactIdentifiers)
{
    CHIHANDLE handle = createSizedNode(640, 480);
    RequestInputs in;
    // Ends the call after the check, so the crop update adds no reads to the list compared below.
    in.timestamp = false;
    // A bypass other than 1 is read and then passed over, which brings the moon mode read into the
    // sequence; zoom 12 then makes the offset read follow.
    in.satBypass = 2;
    in.moonMode  = 1;
    in.zoomRatio = 12.0f;
    in.sceneMode = 68;
    in.smoothResidualCrop = ChiRect{ 1, 2, 3, 4 };
    // The frame number needs 36 bits. Cut to 32 bits it would become 0xFFFFFFF0, and the
    // frameNumber comparison below would fail.
    serve(0xFFFFFFFF0ull, in);
    EXPECT_EQ(process(handle, 0xFFFFFFFF0ull), ResultSuccess);

    const std::vector<uint32_t> expected = {
        ANDROID_SENSOR_TIMESTAMP,
        ANDROID_CONTROL_ZOOM_RATIO | 0x08000000,
        SatBypassTag | 0x08000000,
        MoonModeTag,
        EisOffsetTag,
        SceneModeTag | 0x20000000,
        ResidualCropTag,
    };
    const auto reads = m_host->calls(CallKind::GetMetadata);
    ASSERT_EQ(reads.size(), expected.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        const MetadataQuery& q = reads[i].metadataQuery;
        EXPECT_EQ(q.tagId, expected[i]) << "read " << i;
        EXPECT_EQ(q.size, 40u);
        EXPECT_EQ(q.metadataType, 2u);
        EXPECT_EQ(q.frameNumber, 0xFFFFFFFF0ull);
        EXPECT_EQ(q.frameDelay, 0u);
        EXPECT_EQ(q.hChiSession, reinterpret_cast<CHIHANDLE>(ChiSessionValue));
    }
    /* Each vendor lookup is a fresh record. */
    for (const chihost::PlatformCall& call : m_host->calls(CallKind::QueryVendorTagBase)) {
        EXPECT_EQ(call.vendorTagQuery.size, 24u);
        // A base left over from an earlier lookup would show here as a nonzero value.
        EXPECT_EQ(call.vendorTagQuery.vendorTagBase, 0u) << call.tagName;
    }
    // Values read during the check are stored in the node even though this request is not
    // satisfied.
    EXPECT_EQ(imageOf(handle).m_fZoomRatio, 12.0f);
    EXPECT_EQ(imageOf(handle).m_residualCrop.height, 4);
    EXPECT_EQ(m_dependency.count, 1u) << "only the timestamp is missing";
}

/* Unresolvable tags are neither read nor required; the scene mode is read with base 0. */
TEST_F(ProcessRequestTest, UnresolvableTagsAreNotRequired)
{
    CHIHANDLE handle = createSizedNode(640, 480);
    for (const char* tag : { tagName(Field::EisOffset), tagName(Field::SceneMode) }) {
        m_host->vendorTags().remove(CaptureSection, tag);
    }
    m_host->vendorTags().remove(CropRegionsSection, tagName(Field::SmoothResidualCrop));
    RequestInputs in;
    in.satBypass = 1;
    in.eisOffsetX.reset();
    serve(3, in);
    /* A scene mode stored under identifier 0 is what a failed lookup reads. */
    m_host->metadata().setFrame(3, 0, chihost::bytesOf(int32_t{ 68 }));

    EXPECT_EQ(process(handle, 3), ResultSuccess);
    EXPECT_TRUE(untouched(&m_dependency, 0, sizeof(m_dependency)));
    std::vector<uint32_t> ids;
    for (const chihost::PlatformCall& call : m_host->calls(CallKind::GetMetadata)) {
        ids.push_back(call.metadataQuery.tagId);
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x20000000u), 2) << "scene mode, in the check and the crop update";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), EisOffsetTag), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ResidualCropTag), 0);
    EXPECT_EQ(imageOf(handle).m_residualCrop.width, 0) << "kept from creation";
}

/* Values outlive the request that carried them; absent ones keep the last. */
TEST_F(ProcessRequestTest, StateCarriesAcrossRequests)
{
    enableLevel(chihost::LogEntryError);
    enableLevel(chihost::LogEntryInfo);
    CHIHANDLE handle = createSizedNode(640, 480);
    RequestInputs in;
    in.zoomRatio  = 11.0f;
    in.satBypass  = 1;
    in.eisOffsetX = 4.5;
    in.eisOffsetY = -2.25;
    in.sceneMode  = 68;
    in.smoothResidualCrop = ChiRect{ 10, 20, 300, 200 };
    serve(1, in);
    EXPECT_EQ(process(handle, 1), ResultSuccess);

    RequestInputs later;
    // Request 2 has no zoom ratio, so the 11.0 expected below can come from request 1 alone.
    later.zoomRatio.reset();
    serve(2, later);
    EXPECT_EQ(process(handle, 2), ResultSuccess);

    const NodeObjectImage image = imageOf(handle);
    EXPECT_EQ(image.m_fZoomRatio, 11.0f);
    EXPECT_EQ(image.m_iEisCropOffsetX, 4.5);
    EXPECT_EQ(image.m_iEisCropOffsetY, -2.25);
    EXPECT_EQ(image.m_residualCrop.left, 10);
    EXPECT_EQ(image.m_residualCrop.height, 200);
    // A single line from request 1 shows that request 2 logs no offset, although the stored values
    // are still in place.
    EXPECT_EQ(texts(" Request: %lu preview_eis_offset[%f, %f]"),
              std::vector<std::string>{ " Request: 1 preview_eis_offset[4.500000, -2.250000]" });
    EXPECT_EQ(texts("Request: %lu preview_eis_offset[%d, %d %d %d ]"),
              std::vector<std::string>{ "Request: 1 preview_eis_offset[10, 20 300 200 ]" });
    // The one line comes from request 2, and a missing zoom ratio does not make the call fail.
    const auto zoomFailed = systemLines("GetZoomRatio Failed.");
    ASSERT_EQ(zoomFailed.size(), 1u);
    EXPECT_EQ(zoomFailed[0].functionName, "CheckDependency");
    EXPECT_EQ(zoomFailed[0].levelTag, "[ERROR]");
}

/* A request whose inputs arrive later is checked from the start on the next call. */
TEST_F(ProcessRequestTest, RecallAfterDependenciesArrive)
{
    CHIHANDLE handle = createSizedNode(640, 480);
    RequestInputs in;
    in.timestamp = false;
    in.satBypass = 1;
    in.eisOffsetX.reset();
    serve(4, in);
    EXPECT_EQ(process(handle, 4), ResultSuccess);
    EXPECT_EQ(m_dependency.count, 2u);

    in.eisOffsetX = 1.0;
    serve(4, in);
    EXPECT_EQ(process(handle, 4), ResultSuccess);
    EXPECT_EQ(m_dependency.count, 1u);
    EXPECT_EQ(m_dependency.tags[0], ANDROID_SENSOR_TIMESTAMP);

    in.timestamp = true;
    serve(4, in);
    EXPECT_EQ(process(handle, 4), ResultSuccess);
    // The previous call wrote a count of 1 into this record, so the check relies on process()
    // restoring the fill before it calls the node.
    EXPECT_TRUE(untouched(&m_dependency, 0, sizeof(m_dependency)));
    EXPECT_EQ(m_host->calls(CallKind::SetPSMetadata).size(), 1u);
}

/* Bit 35 writes a 64-bit 1 at byte 4 of the flag record, only in a satisfied call. */
TEST_F(ProcessRequestTest, CreateFlagStep)
{
    CHIHANDLE flagged = createSizedNode(640, 480, uint64_t{ 1 } << 35);
    // Sets all bits but 35, so no other create flag can trigger the step.
    CHIHANDLE plain   = createSizedNode(640, 480, ~(uint64_t{ 1 } << 35));
    serve(1, {});
    EXPECT_EQ(process(flagged, 1), ResultSuccess);
    // The 64-bit 1 covers bytes 4 to 11 and is read here as two 32-bit halves, low half first.
    // Bytes 0 to 3 and 12 to 15 around it must keep their fill.
    EXPECT_EQ(m_flags.flagLow, 1u);
    EXPECT_EQ(m_flags.flagHigh, 0u);
    EXPECT_TRUE(untouched(&m_flags, 0, 4));
    EXPECT_TRUE(untouched(&m_flags, 12, 4));

    EXPECT_EQ(process(plain, 1), ResultSuccess);
    EXPECT_TRUE(untouched(&m_flags, 0, sizeof(m_flags)));

    // The node has the flag bit, but the missing timestamp leaves the request unsatisfied and the
    // step must not run.
    RequestInputs missing;
    missing.timestamp = false;
    serve(2, missing);
    EXPECT_EQ(process(flagged, 2), ResultSuccess);
    EXPECT_TRUE(untouched(&m_flags, 0, sizeof(m_flags)));
}

/* Null records inside the request: no write through them, and the platform is told. */
TEST_F(ProcessRequestTest, NullRecordsInsideTheRequest)
{
    enableLevel(chihost::LogEntryError);
    CHIHANDLE handle = createSizedNode(640, 480, uint64_t{ 1 } << 35);
    serve(1, {});

    ChiNodeProcessRequestInfo info = {};
    info.size         = sizeof(info);
    info.hNodeSession = handle;
    info.frameNum     = 1;
    EXPECT_EQ(node().pProcessRequest(&info), ResultSuccess) << "null flag record: the step is skipped";
    // Skipping the flag step must not cost the request its crop update.
    EXPECT_EQ(m_host->calls(CallKind::SetPSMetadata).size(), 1u);

    RequestInputs missing;
    missing.timestamp = false;
    serve(2, missing);
    info.frameNum = 2;
    // Drops the calls of the first request, so the port read count below belongs to the second
    // one.
    m_host->clearCalls();
    // Missing inputs normally return success with a report. With no record to hold the report,
    // success would leave the host unaware that the request is waiting.
    EXPECT_EQ(node().pProcessRequest(&info), ResultInvalidPointer) << "a dependency with nowhere to go";
    EXPECT_EQ(portReads(*m_host), 0u);
    const auto lines = systemLines("Invalid argument: pDependency is NULL, %u dependencies not reported");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Invalid argument: pDependency is NULL, 1 dependencies not reported");
    EXPECT_EQ(texts("Request: %lu m_nodeInstanceId %d satisfied %d").back(),
              "Request: 2 m_nodeInstanceId 7 satisfied 0");
}

/* The readers' own lines, with their levels and function names. */
TEST_F(ProcessRequestTest, ReaderLogLines)
{
    for (chihost::LogLevelEntry e : { chihost::LogEntryError, chihost::LogEntryInfo, chihost::LogEntryVerbose }) {
        enableLevel(e);
    }
    CHIHANDLE handle = createSizedNode(640, 480);
    RequestInputs in;
    // Keeps the scene mode line to one: a satisfied request reads the scene mode a second time in
    // the crop update.
    in.timestamp = false;
    in.sceneMode.reset();
    in.moonMode.reset();
    serve(1, in);
    EXPECT_EQ(process(handle, 1), ResultSuccess);

    const auto scene = systemLines("Cannot get cameraSceneMode tag");
    ASSERT_EQ(scene.size(), 1u);
    EXPECT_EQ(scene[0].functionName, "GetSceneMode");
    EXPECT_EQ(scene[0].levelTag, "[ INFO]");
    const auto moon = systemLines("[VL_SAT] Cannot get moon tag");
    ASSERT_EQ(moon.size(), 1u);
    EXPECT_EQ(moon[0].functionName, "IsEnableMoonMode");
    EXPECT_EQ(moon[0].levelTag, "[ERROR]");
    const auto value = systemLines("[VL_SAT] is enableMoonMode = %d");
    ASSERT_EQ(value.size(), 1u);
    // An absent moon tag gives 0, and the value line still follows the error line.
    EXPECT_EQ(value[0].text, "[VL_SAT] is enableMoonMode = 0");
    EXPECT_EQ(value[0].levelTag, "[VERBOSE]");

    in.moonMode = 5;
    serve(2, in);
    EXPECT_EQ(process(handle, 2), ResultSuccess);
    // The logged value is the raw 5, not reduced to 1, and back() picks the line of the second
    // request.
    EXPECT_EQ(texts("[VL_SAT] is enableMoonMode = %d").back(), "[VL_SAT] is enableMoonMode = 5");
}

} /* namespace */
} /* namespace nodetest */
