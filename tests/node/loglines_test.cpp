/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Every line the node can print: level, function-name text, format and,
 * where the inputs fix them, the values. Log filters and readers of a capture
 * key on all three, so the table is checked against both sinks' records and
 * against the Android formats compiled into the library: a line missing
 * here, or one whose level, function or text changed, fails.
 */
#include <set>

#include "compiledformats.h"
#include "fillfailure.h"
#include "requestfixture.h"

namespace nodetest {
namespace {

using chihost::LogRecord;
using chihost::LogSink;

// Drives the node library into each of its log statements and compares what it prints with a
// table. A LogCase pairs a driver function with the lines it must produce; ReachBothSinksAsListed
// runs the driver, finds each line among the platform sink's records and checks the Android record
// just before it. ListsEveryLineOfTheLibrary then scans the library binary for format strings and
// requires the same set as the table. A log statement that is added, removed or reworded therefore
// needs a matching change in g_cases, and a new one needs a driver that reaches it.
enum class Level { Error, Warning, Info, Verbose };

// The tag opens the Android text and is also the platform record's levelTag; the priority is
// checked on the Android record alone.
struct LevelInfo {
    const char* tag;
    int         priority;
};

LevelInfo infoOf(Level level)
{
    switch (level) {
    case Level::Error:   return { "[ERROR]", 6 };
    case Level::Warning: return { "[ WARN]", 5 };
    case Level::Info:    return { "[ INFO]", 4 };
    // Verbose is expected at the same Android priority as Info, so on that sink only the tag tells
    // the two apart.
    case Level::Verbose: return { "[VERBOSE]", 4 };
    }
    // Reached only for a value outside the enum; it keeps the function from ending without a
    // return.
    return { "?", -1 };
}

// Function and format are compared exactly, spaces and punctuation included. A null text skips the
// search by value, but the Android copy must still agree with whatever the platform record says.
struct Line {
    Level       level;
    const char* function;
    const char* format;
    const char* text; /* null where the values are not fixed by the case */
};

// Declared ahead because Drive takes the fixture by reference, while the fixture itself is
// parameterized on LogCase, which holds a Drive.
class LogLinesTest;
using Drive = void (*)(LogLinesTest&);

// The lines are those that must appear, in no particular order. Other lines logged by the same
// driver are ignored, so a row need only name the ones it is there to cover.
struct LogCase {
    const char*       name;
    Drive             drive;
    std::vector<Line> lines;
};

std::ostream& operator<<(std::ostream& os, const LogCase& c)
{
    return os << c.name;
}

// This number is part of the expected texts ("Request: 5 ..."), so changing it means changing the
// table.
constexpr uint64_t Frame = 5;

/* A satisfied request on the EIS path: offset (2, -3) moves the crop (100, 50) to (98, 53). */
RequestInputs eisRequest()
{
    RequestInputs in;
    in.satBypass    = 1;
    in.eisOffsetX   = 2.0;
    in.eisOffsetY   = -3.0;
    in.residualCrop = { 100, 50, 640, 360 };
    return in;
}

/* Moon mode with picture-in-picture at zoom 12 below a maximum of 20; tele-to-wide ratio 2. */
RequestInputs moonRequest()
{
    RequestInputs in = eisRequest();
    in.satBypass     = 0;
    in.moonMode      = 1;
    in.zoomRatio     = 12.0f;
    in.pipSupported  = 1;
    in.pipMaxRatio   = 20.0f;
    // The table's residual crop (96 56) is the EIS offset (2, -3) scaled by this ratio and taken
    // from (100, 50): 100 - 2 * 2 = 96 and 50 + 3 * 2 = 56.
    in.matrix[0]     = 2.0f;
    return in;
}

class LogLinesTest : public RequestTest, public ::testing::WithParamInterface<LogCase> {
public:
    using RequestTest::process;
    using RequestTest::serve;

    void SetUp() override
    {
        RequestTest::SetUp();
        // Each level is switched on before the driver runs, because one row may mix levels and a
        // line that is filtered out could not be told from one that is missing.
        for (chihost::LogLevelEntry e : { chihost::LogEntryError, chihost::LogEntryWarning, chihost::LogEntryInfo,
                                          chihost::LogEntryVerbose }) {
            chihost::setNodeLogLevel(e, true);
        }
        g_enableSystemLog = 1;
    }

    /* A node of 1920x1080, its setup lines dropped, processing one request. */
    CDKResult request(const RequestInputs& in, uint64_t frame = Frame)
    {
        // The size comes back in the table as "frame dim (1920 1080)". The log is cleared after
        // the node exists and before the request, so only the request's lines remain.
        CHIHANDLE handle = createSizedNode(1920, 1080);
        m_log->clear();
        serve(frame, in);
        return process(handle, frame);
    }

    CHIHANDLE create() { return createNode(); }
    CHIHANDLE sized() { return createSizedNode(1920, 1080); }
    chihost::HostPlatform& host() { return *m_host; }
    void clearLog() { m_log->clear(); }
};

void entryNullTable(LogLinesTest&)
{
    NodeTest::library().entry()(nullptr);
}

void createRefusals(LogLinesTest&)
{
    const NodeCallbackTable& n = NodeTest::node();
    EXPECT_EQ(n.pCreate(nullptr), ResultInvalidPointer);
    ChiNodeCreateInfo info = {};
    info.size              = 103;
    EXPECT_EQ(n.pCreate(&info), ResultFailed);
    info.size = sizeof(info);
    // Declared after the two refusals so that they run with allocation working. It lives to the
    // end of the function and so covers just the final create, whose size is now valid and lets it
    // get as far as allocating.
    AllocationFailure noMemory;
    EXPECT_NE(n.pCreate(&info), ResultSuccess);
}

void destroyNull(LogLinesTest&)
{
    EXPECT_EQ(NodeTest::node().pDestroy(nullptr), ResultInvalidPointer);
}

void publishListNull(LogLinesTest&)
{
    EXPECT_EQ(NodeTest::node().pQueryMetadataPublishList(nullptr), ResultInvalidPointer);
}

void bufferQuery(LogLinesTest& t)
{
    EXPECT_EQ(NodeTest::node().pQueryBufferInfo(nullptr), ResultInvalidPointer);
    ChiOutputPortQueryBufferInfo output = {};
    output.outputPortId                 = 0;
    // The last pair, 1280 and 720, is what the Info line must report as the optimal size.
    output.outputBufferOption           = { 0, 0, 8192, 8192, 1280, 720 };
    ChiInputPortQueryBufferInfo input   = {};
    ChiNodeQueryBufferInfo query        = {};
    query.size                          = sizeof(query);
    query.hNodeSession                  = t.create();
    query.numOutputPorts                = 1;
    query.pOutputPortQueryInfo          = &output;
    query.numInputPorts                 = 1;
    query.pInputOptions                 = &input;
    EXPECT_EQ(NodeTest::node().pQueryBufferInfo(&query), ResultSuccess);
}

void bufferProperties(LogLinesTest& t)
{
    const NodeCallbackTable& n = NodeTest::node();
    EXPECT_EQ(n.pSetBufferInfo(nullptr), ResultInvalidPointer);
    ChiBufferFormat format              = { 640, 480, 0 };
    ChiNodeSetBufferPropertiesInfo info = {};
    // The handle and format are already valid here, which leaves the size as the reason for the
    // refusal. Raising it to the full size below makes the same record succeed and print W:640
    // H:480.
    info.size                           = 8;
    info.hNodeSession                   = t.create();
    info.pFormat                        = &format;
    EXPECT_EQ(n.pSetBufferInfo(&info), ResultFailed);
    info.size = sizeof(info);
    EXPECT_EQ(n.pSetBufferInfo(&info), ResultSuccess);
}

void processRefusals(LogLinesTest& t)
{
    EXPECT_EQ(NodeTest::node().pProcessRequest(nullptr), ResultInvalidPointer);
    ChiNodeProcessRequestInfo info = {};
    // Too small a size. The handle belongs to a real node, so the refusal comes from the size and
    // not from a missing session.
    info.size                      = 111;
    info.hNodeSession              = t.create();
    EXPECT_EQ(NodeTest::node().pProcessRequest(&info), ResultFailed);
}

void satisfiedEis(LogLinesTest& t)
{
    EXPECT_EQ(t.request(eisRequest()), ResultSuccess);
}

void satisfiedMoonPip(LogLinesTest& t)
{
    EXPECT_EQ(t.request(moonRequest()), ResultSuccess);
}

void sceneMode68(LogLinesTest& t)
{
    RequestInputs in      = eisRequest();
    in.sceneMode          = 68;
    // In this scene mode the node prints these four integers, "[10, 20 300 200 ]", in place of the
    // two floating-point offsets the plain EIS request logs.
    in.smoothResidualCrop = ChiRect{ 10, 20, 300, 200 };
    EXPECT_EQ(t.request(in), ResultSuccess);
}

void inputsAbsent(LogLinesTest& t)
{
    // With the timestamp missing the request is not satisfied, yet processing still returns
    // success. The missing moon tag gives two lines, the error and then the mode reported as 0.
    // Frame 6 replaces the usual 5 and shows up in the expected text.
    RequestInputs in;
    in.timestamp = false;
    in.zoomRatio.reset();
    in.moonMode.reset();
    in.sceneMode.reset();
    EXPECT_EQ(t.request(in, 6), ResultSuccess);
}

void noDependencyRecord(LogLinesTest& t)
{
    RequestInputs in;
    in.timestamp = false;
    CHIHANDLE handle = t.sized();
    t.serve(Frame, in);
    t.clearLog();
    // The request is filled in by hand instead of through process(), so its pDependency stays null
    // from the zero initialization. The missing timestamp is the one dependency the node has to
    // report and cannot, which gives the "1" in the text.
    ChiNodeProcessRequestInfo info = {};
    info.size                      = sizeof(info);
    info.hNodeSession              = handle;
    info.frameNum                  = Frame;
    EXPECT_EQ(NodeTest::node().pProcessRequest(&info), ResultInvalidPointer);
}

void pipTagUnknown(LogLinesTest& t)
{
    t.host().vendorTags().remove(CapabilitiesSection, tagName(Field::PipSupported));
    EXPECT_EQ(t.request(moonRequest()), ResultSuccess);
}

void pipSupportAbsent(LogLinesTest& t)
{
    RequestInputs in = moonRequest();
    // The tag is still known but has no value in this request, which is a different line from the
    // unknown tag above. Both end in NoPip.
    in.pipSupported.reset();
    EXPECT_EQ(t.request(in), ResultSuccess);
}

void pipMaxRatioAbsent(LogLinesTest& t)
{
    RequestInputs in = moonRequest();
    // Support is present here and only its zoom limit is missing. That alone is enough for the
    // node to report 0 and carry on.
    in.pipMaxRatio.reset();
    EXPECT_EQ(t.request(in), ResultSuccess);
}

void transformAbsent(LogLinesTest& t)
{
    RequestInputs in = eisRequest();
    // Unlike the missing picture-in-picture values, a missing transform fails the request, and the
    // crop is not updated.
    in.transform     = false;
    EXPECT_EQ(t.request(in), ResultFailed);
}

void streamCropAbsent(LogLinesTest& t)
{
    RequestInputs in = eisRequest();
    // The transform stays present, so the node gets past that check and stops at the stream crop
    // instead.
    in.streamCrop    = false;
    EXPECT_EQ(t.request(in), ResultFailed);
}

/* A failing bounds-checked fill is only a Warning: both records are still filled and both tags published. */
void fillFails(LogLinesTest& t)
{
    CHIHANDLE handle = t.sized();
    t.serve(Frame, eisRequest());
    t.clearLog();
    // Host calls made during setup are dropped along with the log, so the counts below belong to
    // this one request.
    t.host().clearCalls();
    CDKResult result;
    unsigned  fills;
    {
        // Lives only for the call, so that later fills reach the real library again.
        FillFailure failing;
        result = t.process(handle, Frame);
        fills  = failing.calls();
    }
    EXPECT_EQ(result, ResultSuccess);
    // Two fills, although the host sees three calls below: one write and two publishes. A count of
    // 0 would mean the library had not bound to the test's own fill at all.
    EXPECT_EQ(fills, 2u);

    const auto writes = t.host().calls(chihost::CallKind::SetPSMetadata);
    ASSERT_EQ(writes.size(), 1u);
    // A failed fill leaves the record's old bytes in place, so the fields checked here are right
    // only if the node assigns each of them itself.
    EXPECT_EQ(writes[0].write.size, sizeof(PortMetadataWrite));
    EXPECT_EQ(writes[0].write.hChiSession, imageOf(handle).m_hChiHandle);
    EXPECT_EQ(writes[0].write.count, 2u);
    // The order counts as well: the transform comes before the stream crop, in the write and in
    // the two publishes.
    EXPECT_EQ(writes[0].writeTags, (std::vector<uint32_t>{ IcaTransformTag, StreamCropTagId }));
    const auto publishes = t.host().calls(chihost::CallKind::PublishPortMetadata);
    ASSERT_EQ(publishes.size(), 2u);
    for (const chihost::PlatformCall& p : publishes) {
        EXPECT_EQ(p.publish.size, sizeof(PortMetadataPublish));
        EXPECT_EQ(p.publish.hChiSession, imageOf(handle).m_hChiHandle);
    }
    EXPECT_EQ(publishes[0].publishTag, IcaTransformTag);
    EXPECT_EQ(publishes[1].publishTag, StreamCropTagId);
}

constexpr const char* Update = "UpdatePipPSMetadata";
constexpr const char* Pip    = "GetMoonModeMainCamPip";

const Line SatisfiedLine = { Level::Error, "OnProcess", "Request: %lu m_nodeInstanceId %d satisfied %d",
                             "Request: 5 m_nodeInstanceId 7 satisfied 1" };
const Line MoonOff = { Level::Verbose, "IsEnableMoonMode", "[VL_SAT] is enableMoonMode = %d",
                       "[VL_SAT] is enableMoonMode = 0" };
const Line MoonOn = { Level::Verbose, "IsEnableMoonMode", "[VL_SAT] is enableMoonMode = %d",
                      "[VL_SAT] is enableMoonMode = 1" };
const Line NoPip = { Level::Verbose, Pip, "[VL_SAT] is moonModeMainCamPipSupported = %d",
                     "[VL_SAT] is moonModeMainCamPipSupported = 0" };
const std::string IcaTagText  = withTagId("GetVendorTagBase icaTransformTag = ", IcaTransformTag);
const std::string CropTagText = withTagId("GetVendorTagBase tagSatStreamcrop = ", StreamCropTagId);
const Line IcaTagLine = { Level::Verbose, Update, "GetVendorTagBase icaTransformTag = %x ", IcaTagText.c_str() };
const Line CropTagLine = { Level::Verbose, Update, "GetVendorTagBase tagSatStreamcrop = %x ", CropTagText.c_str() };
const Line WriteLine = { Level::Verbose, Update, "pSetPSMetadata res = %d", "pSetPSMetadata res = 0" };
const Line FillLine  = { Level::Warning, Update, "Check memset_s failed", "Check memset_s failed" };
const char* const RedefineFormat =
    "redefine Request: %lu InputPortID:%d SAT_PSM FOV wrt input frame w.r.t Active array [(%d %d), %d,%d]residual "
    "crop [(%d %d) %d %d  frame dim (%d %d)";

// A row's name becomes its test's name, so it must be unique and hold only letters, digits and
// underscores. Rows for similar requests list just the lines that set them apart: SatisfiedMoonPip
// leaves out the lines SatisfiedEis already covers.
const LogCase g_cases[] = {
    { "EntryNullTable", entryNullTable,
      { { Level::Error, "ChiNodeEntry", "Invalid Argument: %p", "Invalid Argument: (nil)" } } },
    { "CreateRefusals", createRefusals,
      { { Level::Error, "CreateZELNode", "Invalid argument: pCreateInfo is NULL",
          "Invalid argument: pCreateInfo is NULL" },
        { Level::Error, "CreateZELNode", "CHINODECREATEINFO is smaller than expected",
          "CHINODECREATEINFO is smaller than expected" },
        { Level::Error, "CreateZELNode", "Out of memory: cannot allocate ZELDependNode",
          "Out of memory: cannot allocate ZELDependNode" } } },
    { "DestroyNull", destroyNull,
      { { Level::Error, "DestroyZELNode", "Invalid argument: CHINODEDESTROYINFO is null",
          "Invalid argument: CHINODEDESTROYINFO is null" } } },
    { "PublishListNull", publishListNull,
      { { Level::Error, "ZELNodeQueryMetadataPublishList", "Invalid argument", "Invalid argument" } } },
    { "BufferQuery", bufferQuery,
      { { Level::Error, "QueryZELNodeBufferInfo", "Invalid argument: pQueryBufferInfo %p",
          "Invalid argument: pQueryBufferInfo (nil)" },
        { Level::Info, "QueryBufferInfo", "Output PortId: %u, optimal = %u x %u,",
          "Output PortId: 0, optimal = 1280 x 720," } } },
    { "BufferProperties", bufferProperties,
      { { Level::Error, "SetZELNodeBufferInfo", "Invalid argument", "Invalid argument" },
        { Level::Error, "SetZELNodeBufferInfo", "CHINODESETBUFFERPROPERTIESINFO is smaller than expected",
          "CHINODESETBUFFERPROPERTIESINFO is smaller than expected" },
        { Level::Verbose, "SetBufferInfo", "W:%d H:%d port:%d", "W:640 H:480 port:0" } } },
    { "ProcessRefusals", processRefusals,
      { { Level::Error, "ZELNodeProcRequest", "Invalid argument", "Invalid argument" },
        { Level::Error, "ZELNodeProcRequest", "CHINODEPROCESSREQUESTINFO is smaller than expected",
          "CHINODEPROCESSREQUESTINFO is smaller than expected" } } },
    { "SatisfiedEis", satisfiedEis,
      { SatisfiedLine,
        { Level::Error, "CheckDependency", " Request: %lu preview_eis_offset[%f, %f]",
          " Request: 5 preview_eis_offset[2.000000, -3.000000]" },
        MoonOff, IcaTagLine,
        { Level::Verbose, Update,
          "ZELDependNode outputPortId = %d, perspectiveTransformArray {%f,%f,%f,%f,%f,%f,%f,%f,%f}",
          "ZELDependNode outputPortId = 0, perspectiveTransformArray "
          "{1.000000,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,0.000000,1.000000}" },
        CropTagLine,
        { Level::Verbose, Update, "Request: %lu cropWRTOutput residual crop [(%d %d) %d %d",
          "Request: 5 cropWRTOutput residual crop [(100 50) 640 360" },
        { Level::Verbose, Update, "Request: %lu m_iEisCropOffsetX left top[%f %f]",
          "Request: 5 m_iEisCropOffsetX left top[2.000000 -3.000000]" },
        { Level::Verbose, Update, RedefineFormat,
          "redefine Request: 5 InputPortID:0 SAT_PSM FOV wrt input frame w.r.t Active array [(0 0), 4000,3000]"
          "residual crop [(98 53) 640 360  frame dim (1920 1080)" },
        WriteLine } },
    { "SatisfiedMoonPip", satisfiedMoonPip,
      { MoonOn,
        { Level::Verbose, Pip, "[VL_SAT] supportMaxRatio %f m_fZoomRatio %f",
          "[VL_SAT] supportMaxRatio 20.000000 m_fZoomRatio 12.000000" },
        { Level::Verbose, Pip, "[VL_SAT] is moonModeMainCamPipSupported = %d",
          "[VL_SAT] is moonModeMainCamPipSupported = 1" },
        { Level::Verbose, Update, "Request: %luteleToWideBufRatio %f residual crop (%d %d)",
          "Request: 5teleToWideBufRatio 2.000000 residual crop (96 56)" } } },
    { "SceneMode68", sceneMode68,
      { { Level::Info, "CheckDependency", "Request: %lu preview_eis_offset[%d, %d %d %d ]",
          "Request: 5 preview_eis_offset[10, 20 300 200 ]" } } },
    { "InputsAbsent", inputsAbsent,
      { { Level::Error, "CheckDependency", "GetZoomRatio Failed.", "GetZoomRatio Failed." },
        { Level::Error, "IsEnableMoonMode", "[VL_SAT] Cannot get moon tag", "[VL_SAT] Cannot get moon tag" },
        MoonOff,
        { Level::Info, "GetSceneMode", "Cannot get cameraSceneMode tag", "Cannot get cameraSceneMode tag" },
        { Level::Error, "OnProcess", "Request: %lu m_nodeInstanceId %d satisfied %d",
          "Request: 6 m_nodeInstanceId 7 satisfied 0" } } },
    { "NoDependencyRecord", noDependencyRecord,
      { { Level::Error, "CheckDependency", "Invalid argument: pDependency is NULL, %u dependencies not reported",
          "Invalid argument: pDependency is NULL, 1 dependencies not reported" } } },
    { "PipTagUnknown", pipTagUnknown,
      { { Level::Error, Pip, "[VL_SAT] Cannot get GetMoonModeMainCamPip tag",
          "[VL_SAT] Cannot get GetMoonModeMainCamPip tag" },
        NoPip } },
    { "PipSupportAbsent", pipSupportAbsent,
      { { Level::Error, Pip, "[VL_SAT] PhysicalCameraInputConfig metadata is nullptr",
          "[VL_SAT] PhysicalCameraInputConfig metadata is nullptr" },
        NoPip } },
    { "PipMaxRatioAbsent", pipMaxRatioAbsent,
      { { Level::Error, Pip, "[VL_SAT] Cannot get moonModeMainCamPipSupported tag",
          "[VL_SAT] Cannot get moonModeMainCamPipSupported tag" },
        NoPip } },
    { "TransformAbsent", transformAbsent,
      { { Level::Error, Update, "Request: %lu no ICAInPerspectiveTransform payload on port 0, crop not updated",
          "Request: 5 no ICAInPerspectiveTransform payload on port 0, crop not updated" } } },
    { "StreamCropAbsent", streamCropAbsent,
      { { Level::Error, Update, "Request: %lu no StreamCropInfo payload on port 0, crop not updated",
          "Request: 5 no StreamCropInfo payload on port 0, crop not updated" } } },
    { "FillFails", fillFails, { FillLine, WriteLine } },
};

/* The case drives the library into its lines; each reaches both sinks with the table's level, function and text. */
TEST_P(LogLinesTest, ReachBothSinksAsListed)
{
    const LogCase& c = GetParam();
    c.drive(*this);
    // Read once after the driver returns, so drivers that make several calls leave all their lines
    // here, in the order they were logged.
    const std::vector<LogRecord> records = m_log->records();

    for (const Line& line : c.lines) {
        const LevelInfo level = infoOf(line.level);
        SCOPED_TRACE(std::string(line.function) + "() \"" + line.format + "\"");
        // The record count doubles as "not found": the loop runs while at still holds it, and so
        // stops at the first match.
        size_t at = records.size();
        for (size_t i = 0; i < records.size() && at == records.size(); ++i) {
            const LogRecord& r = records[i];
            // Text takes part in the search, not in a later check, because one format can be
            // logged several times with different values; the first record with the right format
            // might be the wrong one.
            if (r.sink == LogSink::System && r.format == line.format && r.functionName == line.function &&
                r.levelTag == level.tag && (line.text == nullptr || r.text == line.text)) {
                at = i;
            }
        }
        // ASSERT rather than EXPECT, since records[at] would be out of range when nothing matched.
        ASSERT_LT(at, records.size()) << "no such line on the platform sink";
        const LogRecord& system = records[at];
        EXPECT_EQ(system.group, "[ChiNode]");
        EXPECT_EQ(system.fileName, "ZELDependNode.cpp");

        /* The Android copy comes just before, with the same call site and values. */
        ASSERT_GT(at, 0u);
        const LogRecord& android = records[at - 1];
        EXPECT_EQ(android.sink, LogSink::Android);
        EXPECT_EQ(android.priority, level.priority);
        EXPECT_EQ(android.androidTag, "ChiX");
        // For WriteLine this gives "[VERBOSE]%s %s:%d %s() pSetPSMetadata res = %d\n": the level
        // tag is fused into the format, while group, file, line and function are arguments.
        EXPECT_EQ(android.format, std::string(level.tag) + "%s %s:%d %s() " + line.format + "\n");
        // The line number is borrowed from the platform record, so the two sinks must agree on it
        // but the table need not follow edits to the library source.
        EXPECT_EQ(android.text, std::string(level.tag) + "[ChiNode] ZELDependNode.cpp:" +
                                    std::to_string(system.line) + " " + line.function + "() " + system.text + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLine, LogLinesTest, ::testing::ValuesIn(g_cases),
                         [](const auto& p) { return std::string(p.param.name); });

/* No line of the library is missing from the table, and the table lists none the library lacks. */
TEST(LogLinesTable, ListsEveryLineOfTheLibrary)
{
    std::set<std::pair<std::string, std::string>> listed;
    for (const LogCase& c : g_cases) {
        for (const Line& line : c.lines) {
            listed.emplace(infoOf(line.level).tag, line.format);
        }
    }
    const auto compiled = compiledFormats(nodeLibraryPath());
    EXPECT_FALSE(compiled.empty()) << nodeLibraryPath();
    EXPECT_EQ(compiled, listed);
}

} /* namespace */
} /* namespace nodetest */
