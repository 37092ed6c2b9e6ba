/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The cost of one process request, next to its floor.
 *
 * The node library is loaded with dlopen and driven through its callback
 * table against FastPlatform. Each kind of request runs twice: through the
 * node, and as the floor (the node's platform calls made directly). Before
 * anything is timed, each floor is checked call by call against the node.
 *
 *   zel_bench [benchmark flags]          time node and floor, print the ratios
 *   zel_bench --count=KIND:PATH [--requests=N]
 *                                        N requests of one kind through the node or
 *                                        the floor, between callgrind's start and stop
 *   zel_bench --sizes                    the node object: as declared, and as created
 *
 * This executable provides the log sinks and switches the node resolves at
 * load; the sinks count the line and drop it.
 */
#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ZELDependNode.h"
#include "chi/chiboundscheck.h"
#include "chi/chilog.h"
#include "chi/chinode.h"
#include "fastplatform.h"
#include "floor.h"
#include "host/platform/countingnew.h"

/* ------------------------------------------------------------------------- */
/* The host's log switches and sinks                                         */
/* ------------------------------------------------------------------------- */

uint32_t g_enableChxLogs[8] = {};
// Both switches start off. setLogs() changes them together, and the NodeSession destructor puts
// them back to off.
int32_t  g_enableSystemLog  = 0;

namespace {
// Raised by both sinks and never reset, so a reader must take the difference between two readings,
// as NodeRequests does.
uint64_t g_logLines = 0;
}

// The format and its arguments are ignored, so the logs_on kind times what the node spends to
// reach a sink, not the formatting or writing of text.
extern "C" int __android_log_print(int, const char*, const char*, ...)
{
    ++g_logLines;
    return 0;
}

void ChiLog::LogSystem(const char*, const char*, const char*, const char*, const char*, int32_t, const char*, ...)
{
    ++g_logLines;
}

namespace {

using namespace zelbench;
using chihost::allocationCount;
using chihost::lastAllocationSize;

/* ------------------------------------------------------------------------- */
/* The node library                                                          */
/* ------------------------------------------------------------------------- */

NodeCallbackTable g_node = {};

// Fills g_node and must succeed before any NodeSession is built. On failure it returns false with
// the reason in *error, and the table may be only partly filled.
bool loadNode(std::string* error)
{
    // The environment variable wins over the path compiled in; set but empty, it counts as unset.
    const char* overridePath = std::getenv("ZEL_NODE_LIBRARY");
    const char* path         = overridePath != nullptr && *overridePath != '\0' ? overridePath : ZEL_NODE_LIBRARY;
    /* Kept open for the life of the process. */
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // With RTLD_NOW, a function the node cannot resolve makes the load fail here instead of in the
    // middle of a timed request.
    if (handle == nullptr) {
        *error = dlerror();
        return false;
    }
    auto entry = reinterpret_cast<PFNCHINODEENTRY>(dlsym(handle, "ChiNodeEntry"));
    if (entry == nullptr) {
        *error = std::string(path) + ": no ChiNodeEntry";
        return false;
    }
    g_node.size = sizeof(g_node);
    entry(&g_node);
    // These five callbacks are the ones NodeSession calls, and it calls them without a null test.
    // A new use of another callback needs its own test here.
    if (g_node.pCreate == nullptr || g_node.pProcessRequest == nullptr || g_node.pSetNodeInterface == nullptr ||
        g_node.pSetBufferInfo == nullptr || g_node.pDestroy == nullptr) {
        *error = std::string(path) + ": incomplete callback table";
        return false;
    }
    return true;
}

/* ------------------------------------------------------------------------- */
/* Kinds of request                                                          */
/* ------------------------------------------------------------------------- */

/* The values requests find; each kind points FrameValues at the ones it needs. */
struct Storage {
    uint64_t                    timestamp    = 1234567;
    float                       zoomRatio    = 3.0f;
    float                       moonZoom     = 12.0f;
    // One zero serves as bypass, scene mode and moon mode at once, so changing it would change all
    // three inputs for several kinds.
    int32_t                     zero         = 0;
    int32_t                     one          = 1;
    int32_t                     smoothScene  = 68;
    double                      eisOffset[2] = { 2.5, -1.5 };
    ChiRect                     residual     = { 8, 8, 1904, 1064 };
    float                       pipMaxRatio  = 20.0f;
    PerspectiveTransformPayload transform    = {};
    StreamCropInfoPayload       streamCrop   = {};
};
// Static storage, because FastPlatform keeps the pointers long after the function that built the
// FrameValues has returned.
Storage g_storage;

using FloorFunction = void (*)(const ChiNodeInterface&, CHIHANDLE, uint64_t);

// One row of the table that drives everything: the start-up check, the registered benchmarks, the
// ratio table and --count all loop over or search these.
struct Kind {
    // Also the first half of the benchmark names, as in moon_mode/node, and the KIND that --count
    // accepts.
    const char*   name;
    const char*   what;
    bool          logsOn;
    FloorFunction floor;
    FloorFunction floorWithFill;  /* the floor plus the write-back's two clears; null without a write-back */
    // checkFloor compares this with the count in the node's dependency record, which shows that
    // the values really lead to the intended kind of request.
    uint32_t      dependencies;  /* reported by each request */
    // A function and not a stored value, because it also writes the payloads in g_storage that a
    // node may have changed in place. It is called again before each run.
    FrameValues (*values)();
};

// Writes shared storage as well as building the result: ones go to elements 0, 4 and 8, the
// diagonal of the 3x3 transform. A kind that wants other payload contents must write them after
// this call.
FrameValues commonValues()
{
    Storage& s = g_storage;
    s.transform.perspectiveTransformArray[0] = 1.0f;
    s.transform.perspectiveTransformArray[4] = 1.0f;
    s.transform.perspectiveTransformArray[8] = 1.0f;
    s.streamCrop.fov      = { 0, 0, 4000, 3000 };
    s.streamCrop.frameDim = { 1920, 1080 };

    FrameValues v;
    v.timestamp          = &s.timestamp;
    v.zoomRatio          = &s.zoomRatio;
    v.bypass             = &s.zero;
    v.eisOffset          = s.eisOffset;
    v.sceneMode          = &s.zero;
    v.moonMode           = &s.zero;
    v.residual           = &s.residual;
    v.pipSupport         = &s.one;
    v.pipMaxRatio        = &s.pipMaxRatio;
    v.transform          = &s.transform;
    v.streamCrop         = &s.streamCrop;
    // Kept apart from the payload because FastPlatform copies it in at each stream-crop query; a
    // value written to the payload's own residualCrop would be overwritten.
    v.streamCropResidual = { 100, 60, 1280, 720 };
    return v;
}

FrameValues satisfiedValues()
{
    return commonValues();
}

// Starts from a full set and takes three inputs away. Bypass is 1 and the scene mode is 68 here,
// unlike in the other kinds, and both stay present.
FrameValues threeDependencyValues()
{
    FrameValues v = commonValues();
    v.timestamp   = nullptr;
    v.bypass      = &g_storage.one;
    v.eisOffset   = nullptr;
    v.sceneMode   = &g_storage.smoothScene;
    v.residual    = nullptr;
    return v;
}

FrameValues moonModeValues()
{
    FrameValues v = commonValues();
    /* A tele-to-wide ratio and a translation, so both crop moves run. */
    g_storage.transform.perspectiveTransformArray[0] = 2.0f;
    // Elements 2 and 5 are the last column of the first two rows, so the translation is (3, -2).
    // These writes must follow commonValues(), which sets element 0 back to 1.
    g_storage.transform.perspectiveTransformArray[2] = 3.0f;
    g_storage.transform.perspectiveTransformArray[5] = -2.0f;
    v.zoomRatio = &g_storage.moonZoom;
    v.moonMode  = &g_storage.one;
    return v;
}

// logs_on shares floor and values with satisfied, since logging adds no platform call; the gap
// between their node times is the cost of logging. The first row is also the set-up that
// printSizes uses.
const Kind Kinds[] = {
    { "satisfied", "satisfied request, logs gated off", false, FloorSatisfied, FloorSatisfiedWithFill, 0,
      satisfiedValues },
    { "logs_on", "satisfied request, every level on, both sinks dropping the line", true, FloorSatisfied,
      FloorSatisfiedWithFill, 0, satisfiedValues },
    { "three_deps", "request reporting three dependencies, logs gated off", false, FloorThreeDependencies,
      nullptr, 3, threeDependencyValues },
    { "moon_mode", "moon mode with picture-in-picture: EIS offset read, crop moved, logs gated off", false,
      FloorMoonMode, FloorMoonModeWithFill, 0, moonModeValues },
};

// Takes an exact name and returns null for anything else, which runCounted turns into the usage
// message.
const Kind* findKind(const std::string& name)
{
    for (const Kind& k : Kinds) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

void setLogs(bool on)
{
    // Only these four of the eight entries are ever switched; the others keep their initial zero.
    for (unsigned entry : { 0u, 1u, 4u, 6u }) {
        g_enableChxLogs[entry] = on ? CHI_LOG_GROUP_BIT : 0u;
    }
    g_enableSystemLog = on ? 1 : 0;
}

/* The platform's handle for the node; its value is all the node keeps of it. */
int g_sessionToken;
// Node and floor pass the same handle, so their query records agree in this member too, although
// the trace does not store it.
CHIHANDLE const Session = &g_sessionToken;

/* One node instance set up as a preview pipeline sets it up, plus its request record. */
class NodeSession {
public:
    // The order matters: the platform's values must be in place before the node can query them,
    // and the interface is set before the create. The final reset() also empties the address
    // cache, so the first request resolves its tag names by content again. Callers must test ok()
    // before process().
    explicit NodeSession(const Kind& kind)
    {
        FastPlatform::reset(kind.values());
        setLogs(kind.logsOn);
        ChiNodeInterface iface = FastPlatform::interface();
        m_ok = g_node.pSetNodeInterface(&iface) == ResultSuccess;

        ChiNodeCreateInfo create = {};
        create.size        = sizeof(create);
        create.hChiSession = Session;
        create.nodeId      = 255;
        create.nodeFlags   = uint64_t{ 1 } << 35;
        // The && skips the remaining callbacks once one has failed, so a broken set-up goes no
        // further.
        m_ok = m_ok && g_node.pCreate(&create) == ResultSuccess;
        // The create record was zeroed, so if pCreate is skipped or leaves this member alone the
        // handle stays null and the destructor destroys nothing.
        m_handle = create.phNodeSession;

        ChiBufferFormat                format     = { 1920, 1080, 0 };
        ChiNodeSetBufferPropertiesInfo properties = {};
        properties.size         = sizeof(properties);
        properties.hNodeSession = m_handle;
        properties.portId       = 0;
        properties.pFormat      = &format;
        m_ok = m_ok && g_node.pSetBufferInfo(&properties) == ResultSuccess;

        m_request.size          = sizeof(m_request);
        m_request.hNodeSession  = m_handle;
        m_request.pDependency   = &m_dependency;
        m_request.pRequestFlags = &m_flags;
        /* Platform calls of the set-up are not the request's. */
        FastPlatform::reset(kind.values());
    }
    ~NodeSession()
    {
        if (m_handle != nullptr) {
            ChiNodedestroyInfo destroy = { sizeof(destroy), 0, m_handle };
            (void)g_node.pDestroy(&destroy);
        }
        // Done even after a failed set-up, so that one kind's logging does not leak into the next.
        setLogs(false);
    }
    // m_request holds the addresses of m_dependency and m_flags. A copy would still point into the
    // original object.
    NodeSession(const NodeSession&)            = delete;
    NodeSession& operator=(const NodeSession&) = delete;

    bool ok() const { return m_ok; }

    // The same record is sent each time with only the frame number changed, so nothing is built
    // inside the timed loop beyond this one store.
    CDKResult process(uint64_t frame)
    {
        m_request.frameNum = frame;
        return g_node.pProcessRequest(&m_request);
    }

    // Meaningful after process(), and overwritten through the request's pointer by later ones;
    // copy what must outlast the session.
    const DependencyRecord& dependency() const { return m_dependency; }

private:
    bool                      m_ok     = false;
    CHIHANDLE                 m_handle = nullptr;
    DependencyRecord          m_dependency = {};
    ChiNodeRequestFlagRecord  m_flags      = {};
    ChiNodeProcessRequestInfo m_request    = {};
};

/* ------------------------------------------------------------------------- */
/* The floor must make exactly the node's calls                              */
/* ------------------------------------------------------------------------- */

constexpr size_t TraceCapacity = 64;

// 64 slots leave ample room, as the longest floor makes 25 calls. For the node, `kinds` is tallied
// from the stored calls; a floor's own totals are read from the platform's counters.
struct Trace {
    Call                                calls[TraceCapacity];
    size_t                              count = 0;
    std::array<uint64_t, CallKindCount> kinds = {};
};

/* Compares one floor's calls with the node's; prints what differs. */
bool sameCalls(const Kind& kind, const char* label, FloorFunction floorFunction, const Trace& node, uint64_t frame)
{
    Trace floor;
    // Must come before startTrace(), because reset() also ends a running trace. It empties the
    // address cache as well, so the floor begins as the node's request did.
    FastPlatform::reset(kind.values());
    const ChiNodeInterface iface = FastPlatform::interface();
    FastPlatform::startTrace(floor.calls, TraceCapacity);
    // The frame must be the one the node was given, since it is part of each recorded call.
    floorFunction(iface, Session, frame);
    floor.count = FastPlatform::stopTrace();

    bool ok = true;
    for (size_t k = 0; k < CallKindCount; ++k) {
        const uint64_t floorKind = FastPlatform::count(static_cast<CallKind>(k));
        if (floorKind != node.kinds[k]) {
            std::fprintf(stderr, "floor check %s %s: %s node %lu floor %lu\n", kind.name, label,
                         callKindName(static_cast<CallKind>(k)), static_cast<unsigned long>(node.kinds[k]),
                         static_cast<unsigned long>(floorKind));
            ok = false;
        }
    }
    // Calls are compared one by one only when the totals agree, so index i is valid on both sides.
    ok = ok && node.count == floor.count;
    // Stops at the first difference, as later ones usually just follow from it.
    for (size_t i = 0; ok && i < node.count; ++i) {
        if (node.calls[i] != floor.calls[i]) {
            // The frame is compared but not printed: if both sides of this message look the same,
            // the frame numbers differ.
            std::fprintf(stderr, "floor check %s %s: call %zu differs: node %s tag 0x%x/%u, floor %s tag 0x%x/%u\n",
                         kind.name, label, i, callKindName(node.calls[i].kind), node.calls[i].tag,
                         node.calls[i].detail, callKindName(floor.calls[i].kind), floor.calls[i].tag,
                         floor.calls[i].detail);
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "floor check %s %s: FAILED (node %zu calls, floor %zu)\n", kind.name, label, node.count,
                     floor.count);
    }
    return ok;
}

/* One request through the node, traced, against each floor of its kind. */
bool checkFloor(const Kind& kind, bool quiet)
{
    // Not zero, so that a record whose frame number was left unset shows up as a difference.
    constexpr uint64_t Frame = 7;

    Trace     node;
    CDKResult result;
    uint32_t  dependencies;
    {
        // The block ends the session, and with it the node, before the floors reset the platform
        // and run. What is needed later is copied out first.
        NodeSession session(kind);
        if (!session.ok()) {
            std::fprintf(stderr, "floor check %s: node set-up failed\n", kind.name);
            return false;
        }
        // Started after the set-up, so the trace holds this one request and nothing else.
        FastPlatform::startTrace(node.calls, TraceCapacity);
        result       = session.process(Frame);
        node.count   = FastPlatform::stopTrace();
        dependencies = session.dependency().count;
    }
    for (size_t i = 0; i < node.count; ++i) {
        ++node.kinds[static_cast<size_t>(node.calls[i].kind)];
    }

    bool ok = true;
    if (result != ResultSuccess || dependencies != kind.dependencies) {
        std::fprintf(stderr, "floor check %s: node answered %u with %u dependencies, expected 0 with %u\n",
                     kind.name, result, dependencies, kind.dependencies);
        ok = false;
    }
    // The call stands to the left of && so that it runs even after an earlier failure and every
    // mismatch gets printed.
    ok = sameCalls(kind, "floor", kind.floor, node, Frame) && ok;
    if (kind.floorWithFill != nullptr) {
        ok = sameCalls(kind, "floor+fill", kind.floorWithFill, node, Frame) && ok;
    }
    // Quiet drops only the success line. Failures go to stderr in either mode, and a counted run
    // keeps its single line of output.
    if (ok && !quiet) {
        std::printf("floor check %-10s %2zu calls, same kinds, order and arguments as the node:", kind.name,
                    node.count);
        for (size_t k = 0; k < CallKindCount; ++k) {
            std::printf(" %s %lu", callKindName(static_cast<CallKind>(k)), static_cast<unsigned long>(node.kinds[k]));
        }
        std::printf("\n");
    }
    return ok;
}

/* ------------------------------------------------------------------------- */
/* Timed runs                                                                */
/* ------------------------------------------------------------------------- */

void NodeRequests(benchmark::State& state, const Kind* kind)
{
    // The library may call this function several times with growing iteration counts. Each call
    // sets up a fresh node, outside the timed loop.
    NodeSession session(*kind);
    if (!session.ok()) {
        state.SkipWithError("node set-up failed");
        return;
    }
    const uint64_t linesBefore       = g_logLines;
    uint64_t       frame             = 0;
    uint32_t       failures          = 0;
    for (auto _ : state) {
        // The comparison adds 1 for a failed request and 0 otherwise, which keeps error handling
        // out of the loop.
        failures += session.process(++frame) != ResultSuccess;
    }
    if (failures != 0) {
        state.SkipWithError("a request failed");
    }
    // The frame starts at 0 and rises by one per request, so it ends as the number of requests.
    const double n = static_cast<double>(frame);
    // The constructor's last reset() left the counters at zero, so the total covers the requests
    // alone: 19 per request for the satisfied kind.
    state.counters["calls/req"]  = static_cast<double>(FastPlatform::totalCalls()) / n;
    state.counters["lines/req"]  = static_cast<double>(g_logLines - linesBefore) / n;
}

/*
 * The two bounds-checked clears of a write-back, alone. The node must make
 * them and the floor does not, so they are part of node-floor; this shows how
 * much. In the node more stores are pending when they run, so it is a floor.
 */
void FillRequests(benchmark::State& state)
{
    for (auto _ : state) {
        PortMetadataWrite write = {};
        // Passing the result and then the record's address to DoNotOptimize keeps the compiler
        // from dropping a clear of bytes that are zero already.
        benchmark::DoNotOptimize(memset_s(&write, sizeof(write), 0, sizeof(write)));
        benchmark::DoNotOptimize(&write);
        PortMetadataPublish publish = {};
        benchmark::DoNotOptimize(memset_s(&publish, sizeof(publish), 0, sizeof(publish)));
        benchmark::DoNotOptimize(&publish);
    }
}

// Runs either floor of a kind through the same interface table the node gets, so both sides pay
// for the same indirect calls. Tag names are resolved by content in the first iteration and by
// address afterwards.
void FloorRequests(benchmark::State& state, const Kind* kind, FloorFunction floorFunction)
{
    FastPlatform::reset(kind->values());
    const ChiNodeInterface iface = FastPlatform::interface();
    uint64_t               frame = 0;
    for (auto _ : state) {
        floorFunction(iface, Session, ++frame);
    }
    state.counters["calls/req"] = static_cast<double>(FastPlatform::totalCalls()) / static_cast<double>(frame);
}

/* Keeps each benchmark's time per request (the median when repeated) for the ratio table. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // A run that ended in an error has no usable time. It is left out of the table and
            // makes the program return 1.
            if (run.error_occurred) {
                m_failed = true;
                continue;
            }
            // This is the name given at registration, without additions for repeats or aggregates,
            // so time() can look it up by kind and path.
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    m_median[name] = run.GetAdjustedRealTime();
                }
            } else {
                // Each repeat overwrites the one before. The last stays, and is used only when no
                // median was reported.
                m_single[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    bool failed() const { return m_failed; }

    // Prefers the median. Returns false and leaves *ns alone if the benchmark did not run, for
    // example because a filter excluded it. The value is in nanoseconds because every benchmark
    // here is registered with that unit.
    bool time(const std::string& name, double* ns) const
    {
        auto m = m_median.find(name);
        if (m != m_median.end()) {
            *ns = m->second;
            return true;
        }
        auto s = m_single.find(name);
        if (s != m_single.end()) {
            *ns = s->second;
            return true;
        }
        return false;
    }

private:
    std::map<std::string, double> m_median;
    std::map<std::string, double> m_single;
    bool                          m_failed = false;
};

int runBenchmarks(int argc, char** argv)
{
    for (const Kind& kind : Kinds) {
        // The pointer to the row is kept until the run, which works because Kinds is a static
        // array.
        benchmark::RegisterBenchmark((std::string(kind.name) + "/node").c_str(), NodeRequests, &kind)
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark((std::string(kind.name) + "/floor").c_str(), FloorRequests, &kind, kind.floor)
            ->Unit(benchmark::kNanosecond);
        if (kind.floorWithFill != nullptr) {
            benchmark::RegisterBenchmark((std::string(kind.name) + "/floor+fill").c_str(), FloorRequests, &kind,
                                         kind.floorWithFill)
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::RegisterBenchmark("write_back_fill/memset_s_x2", FillRequests)->Unit(benchmark::kNanosecond);
    benchmark::Initialize(&argc, argv);
    // Initialize() has removed the flags it knows; whatever is left ends the program with 2. That
    // includes --requests when it is given without --count.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    /* Tabular counters, and no colour codes in a log. */
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-11s %9s %9s %11s %11s %14s %20s\n", "request", "node ns", "floor ns", "node/floor", "node-floor",
                "floor+fill ns", "node-(floor+fill)");
    for (const Kind& kind : Kinds) {
        double node  = 0.0;
        double floor = 0.0;
        // A kind with a missing time loses its row, so a filtered run prints only the ratios it
        // can form.
        if (!reporter.time(std::string(kind.name) + "/node", &node) ||
            !reporter.time(std::string(kind.name) + "/floor", &floor)) {
            continue;
        }
        /* Without a write-back there are no clears: floor+fill is the floor. */
        double withFill = floor;
        if (kind.floorWithFill != nullptr && !reporter.time(std::string(kind.name) + "/floor+fill", &withFill)) {
            continue;
        }
        // For example, node 300 ns, floor 120 ns and floor+fill 140 ns print a ratio of 2.50 and
        // differences of 180.0 and 160.0.
        std::printf("%-11s %9.1f %9.1f %11.2f %11.1f %14.1f %20.1f   %s\n", kind.name, node, floor, node / floor,
                    node - floor, withFill, node - withFill, kind.what);
    }
    double fill = 0.0;
    if (reporter.time("write_back_fill/memset_s_x2", &fill)) {
        std::printf("the write-back's two memset_s clears alone: %.1f ns\n", fill);
    }
    // The table is printed even after an error; the exit code tells a script that some benchmark
    // failed.
    return reporter.failed() ? 1 : 0;
}

/* ------------------------------------------------------------------------- */
/* Counted runs, for callgrind and memcheck                                  */
/* ------------------------------------------------------------------------- */

/* Not inlined, so that a profile shows the driver apart from what it drives. */
__attribute__((noinline)) void DriveNode(NodeSession& session, uint64_t first, uint64_t count)
{
    // Covers the frames from first to first + count - 1, so a second call can carry on where the
    // warm-up stopped.
    for (uint64_t frame = first; frame < first + count; ++frame) {
        benchmark::DoNotOptimize(session.process(frame));
    }
}

__attribute__((noinline)) void DriveFloor(const Kind& kind, const ChiNodeInterface& iface, uint64_t first,
                                          uint64_t count)
{
    for (uint64_t frame = first; frame < first + count; ++frame) {
        kind.floor(iface, Session, frame);
    }
}

int runCounted(const std::string& kindAndPath, uint64_t requests)
{
    const size_t colon = kindAndPath.find(':');
    // "moon_mode:floor" gives the kind moon_mode and the path floor. Without a colon, substr()
    // takes the whole text as the kind and the path is empty, which the test below refuses.
    const Kind*  kind  = findKind(kindAndPath.substr(0, colon));
    const std::string path = colon == std::string::npos ? "" : kindAndPath.substr(colon + 1);
    if (kind == nullptr || (path != "node" && path != "floor")) {
        std::fprintf(stderr, "--count wants KIND:node or KIND:floor, KIND one of:");
        for (const Kind& k : Kinds) {
            std::fprintf(stderr, " %s", k.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    /* Warm-up requests resolve the platform's tag cache before the count starts. */
    constexpr uint64_t WarmUp = 16;
    uint64_t           allocations;
    uint64_t           calls;
    if (path == "node") {
        NodeSession session(*kind);
        if (!session.ok()) {
            std::fprintf(stderr, "node set-up failed\n");
            return 1;
        }
        // Frames 1 to 16 warm up, and the counted part goes on from 17.
        DriveNode(session, 1, WarmUp);
        // Both baselines are read after the warm-up and just before instrumentation starts, so the
        // printed counts and the profile cover the same requests.
        const uint64_t before = allocationCount();
        const uint64_t callsBefore = FastPlatform::totalCalls();
        // Outside valgrind this request has no effect, so the counts can also be had from a plain
        // run.
        CALLGRIND_START_INSTRUMENTATION;
        DriveNode(session, WarmUp + 1, requests);
        CALLGRIND_STOP_INSTRUMENTATION;
        // Read while the session is still alive, so the work of destroying the node is not
        // counted.
        allocations = allocationCount() - before;
        calls       = FastPlatform::totalCalls() - callsBefore;
    } else {
        // Takes the same steps as the node's path but needs no session, as the floor talks to the
        // platform directly.
        FastPlatform::reset(kind->values());
        const ChiNodeInterface iface = FastPlatform::interface();
        DriveFloor(*kind, iface, 1, WarmUp);
        const uint64_t before = allocationCount();
        const uint64_t callsBefore = FastPlatform::totalCalls();
        CALLGRIND_START_INSTRUMENTATION;
        DriveFloor(*kind, iface, WarmUp + 1, requests);
        CALLGRIND_STOP_INSTRUMENTATION;
        allocations = allocationCount() - before;
        calls       = FastPlatform::totalCalls() - callsBefore;
    }
    // The default 10,000 requests of satisfied:floor give 190,000 platform calls, 19 for each.
    std::printf("%s:%s requests %lu platform-calls %lu operator-new %lu\n", kind->name, path.c_str(),
                static_cast<unsigned long>(requests), static_cast<unsigned long>(calls),
                static_cast<unsigned long>(allocations));
    return 0;
}

int printSizes()
{
    const Kind&    kind   = Kinds[0];
    const uint64_t before = allocationCount();
    size_t         created;
    {
        NodeSession session(kind);
        if (!session.ok()) {
            std::fprintf(stderr, "node set-up failed\n");
            return 1;
        }
        // Must be read straight after the set-up, before anything else allocates and replaces the
        // recorded size.
        created = lastAllocationSize();
    }
    // Taken after the session has ended, so it covers set-up and destruction. Nothing that
    // allocates may be added between the two readings.
    const uint64_t allocations = allocationCount() - before;
    std::printf("node object: sizeof(ZELDependNode) %zu bytes; create allocates %lu object(s) of %zu bytes\n",
                sizeof(Zel::Adapter::Node::ZELDependNode), static_cast<unsigned long>(allocations), created);
    // Returns 0 only if the whole session made one allocation, of exactly the declared size; a
    // script can use it as a test.
    return allocations == 1 && created == sizeof(Zel::Adapter::Node::ZELDependNode) ? 0 : 1;
}

} /* namespace */

int main(int argc, char** argv)
{
    std::string error;
    if (!loadNode(&error)) {
        std::fprintf(stderr, "zel_bench: %s\n", error.c_str());
        return 1;
    }

    std::string counted; /* --count=kind:path */
    uint64_t    requests = 10000;
    bool        sizes    = false;
    // Arguments not matched here are passed over without a message and left for the benchmark
    // library to accept or refuse.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // rfind() with position 0 can match only at the start, so it is a prefix test. The 8 and
        // 11 used below are the lengths of the two prefixes.
        if (arg.rfind("--count=", 0) == 0) {
            counted = arg.substr(8);
        } else if (arg.rfind("--requests=", 0) == 0) {
            // Text that is not a number gives 0 requests.
            requests = std::strtoull(arg.c_str() + 11, nullptr, 10);
        } else if (arg == "--sizes") {
            sizes = true;
        }
    }
    // Takes precedence over --count and skips the floor check, since no floor is used.
    if (sizes) {
        return printSizes();
    }

    bool floorsHold = true;
    for (const Kind& kind : Kinds) {
        // checkFloor() comes first in the expression so that all kinds are checked and reported,
        // even after one has failed.
        floorsHold = checkFloor(kind, !counted.empty()) && floorsHold;
    }
    // No figure is printed from a floor that differs from the node, as the ratios and differences
    // would then mean nothing.
    if (!floorsHold) {
        std::fprintf(stderr, "zel_bench: a floor no longer makes the node's calls; fix bench/floor.cpp\n");
        return 1;
    }
    if (!counted.empty()) {
        return runCounted(counted, requests);
    }
    return runBenchmarks(argc, argv);
}
