/* SPDX-License-Identifier: Apache-2.0 */
/*
 * --trace end to end: the file a trace viewer opens, read back as JSON and
 * held to what it pictures: every call, nested in time, and how the run ended.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostrun.h"

namespace simtest {
namespace {

using nlohmann::json;

/* The trace's events; fails the test when the file is no trace-event JSON. */
json traceEvents(const std::string& path)
{
    // With exceptions switched off, malformed text parses to a discarded value. is_object() is
    // false for it, so a broken file fails the expectation below instead of throwing out of the
    // test.
    const json doc = json::parse(readFile(path), nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.contains("traceEvents")) << path;
    // The failed expectation does not stop the test, so an empty array is returned and the
    // callers' loops simply find nothing. The key is tested again because operator[] on a const
    // json must not be given an absent key.
    return doc.is_object() && doc.contains("traceEvents") ? doc["traceEvents"] : json::array();
}

// Picks events by their trace-event phase: X is a span with a duration, i an instant, M metadata
// such as a track's name. File order is kept, and an event without "ph" matches none of these.
std::vector<json> withPhase(const json& events, const std::string& phase)
{
    std::vector<json> out;
    for (const json& e : events) {
        if (e.value("ph", "") == phase) {
            out.push_back(e);
        }
    }
    return out;
}

// An event without "dur", such as an instant, ends where it starts.
double endOf(const json& e)
{
    return e["ts"].get<double>() + e.value("dur", 0.0);
}

/* Microseconds printed to the nanosecond: containment holds to that. */
bool inside(const json& inner, const json& outer)
{
    // Timestamps are in microseconds, so this is a slack of 1.5 ns. An inner span printed at
    // 10.000 still counts as inside an outer one that starts at 10.001, but not inside one that
    // starts at 10.002.
    constexpr double Ns = 0.0015;
    // The track must match as well: spans that overlap in time on different tracks are not nested.
    return inner["tid"] == outer["tid"] && inner["ts"].get<double>() + Ns >= outer["ts"].get<double>() &&
           endOf(inner) <= endOf(outer) + Ns;
}

TEST(HostCli, TraceHoldsEveryCallbackWithItsPlatformCallsNestedInIt)
{
    const ScratchDir dir;
    const HostRun     run = runHost({ "run", "-q", "--trace", dir + "/t.json" });
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex("frames (\\d+), calls (\\d+)"))) << run.out;
    // The totals the host prints are the expected values for the trace, so the two outputs are
    // checked against each other. The matches point into run.out, which must outlive them.
    const uint64_t frames = std::stoull(m[1]), calls = std::stoull(m[2]);

    const json              events = traceEvents(dir + "/t.json");
    const std::vector<json> spans  = withPhase(events, "X");
    // Whatever is not in the "callback" category lands in platform, so a span of an unexpected
    // category has to pass the nesting check too.
    std::vector<json>       callbacks, platform;
    for (const json& e : spans) {
        EXPECT_GE(e["ts"].get<double>(), 0.0) << e;
        EXPECT_GE(e["dur"].get<double>(), 0.0) << e;
        (e["cat"] == "callback" ? callbacks : platform).push_back(e);
    }
    // Requests are keyed by frame and call number because one frame may be processed by more than
    // one call. The pairs are counted against calls, the distinct frames against frames.
    std::set<std::pair<uint64_t, uint64_t>> requests;
    std::set<uint64_t>                      framesSeen;
    for (const json& e : callbacks) {
        if (e["name"] == "pProcessRequest") {
            ASSERT_TRUE(e.contains("args") && e["args"].contains("frame") && e["args"].contains("call")) << e;
            EXPECT_GE(e["args"]["call"].get<uint64_t>(), 1u) << e;
            // insert() reports false in second when the pair is already there, which catches a
            // callback written to the trace twice.
            EXPECT_TRUE(requests.insert({ e["args"]["frame"].get<uint64_t>(), e["args"]["call"].get<uint64_t>() }).second) << "twice: " << e;
            framesSeen.insert(e["args"]["frame"].get<uint64_t>());
        }
    }
    EXPECT_EQ(requests.size(), calls);
    EXPECT_EQ(framesSeen.size(), frames);

    /* Each platform call inside the one callback that made it; each member the node uses is there. */
    std::set<std::string> members;
    for (const json& p : platform) {
        // Exactly one callback may surround the call. Zero means it was recorded outside any
        // callback, two that callbacks overlap on one track.
        size_t around = 0;
        for (const json& c : callbacks) {
            around += inside(p, c) ? 1 : 0;
        }
        EXPECT_EQ(around, 1u) << "not nested in one callback: " << p;
        members.insert(p["name"].get<std::string>());
        if (p["name"] == "pGetMetadata") {
            EXPECT_TRUE(p["args"].contains("tag")) << p;
        }
    }
    // members is a set, so a count of 1 means called at least once. Names beyond these five are
    // allowed.
    for (const char* name : { "pGetMetadata", "pGetPSMetadata", "pQueryVendorTagBase", "pSetPSMetadata",
                              "pPublishPortMetadata" }) {
        EXPECT_EQ(members.count(name), 1u) << name;
    }
    const std::vector<json> instants = withPhase(events, "i");
    ASSERT_EQ(instants.size(), 1u);
    EXPECT_EQ(instants[0]["name"], "end: the run completed");
    for (const json& e : spans) {
        EXPECT_LE(endOf(e), instants[0]["ts"].get<double>()) << e;
    }
}

TEST(HostCli, TraceOfACrashEndsWithTheUnfinishedCallbackAndHowTheRunEnded)
{
    /* Past the first batch of frames: events come through the pipe and from the shared page. */
    const ScratchDir dir;
    // The scenario is longer than the 300 frames that finish, so the crash cuts the run short
    // rather than falling on its last frame.
    writeFile(dir + "/s.json", R"({ "frames": 400 })");
    const HostRun run = runHost({ dir + "/s.json", "-l", FAULTY_NODE_LIBRARY, "-q", "--trace", dir + "/t.json" },
                                withEnv("FAULTY_NODE=crash:process:300"));
    ASSERT_EQ(run.exitCode, 1) << run.err;
    const json        events = traceEvents(dir + "/t.json");
    std::set<uint64_t> finished;
    std::vector<json>  unfinished;
    for (const json& e : withPhase(events, "X")) {
        if (e["name"] != "pProcessRequest") {
            continue;
        }
        // The callback that was running at the crash is still written as a span, marked by
        // "unfinished" in its args, so it must not be counted with the finished ones.
        if (e["args"].contains("unfinished")) {
            unfinished.push_back(e);
        } else {
            finished.insert(e["args"]["frame"].get<uint64_t>());
        }
    }
    // Together with the next check this proves that no frame is missing: 300 distinct unsigned
    // numbers whose largest is 299 can only be 0 to 299.
    EXPECT_EQ(finished.size(), 300u);
    // rbegin() of an empty set must not be dereferenced, and a failed size check above does not
    // stop the test.
    EXPECT_EQ(finished.empty() ? 0 : *finished.rbegin(), 299u);
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0]["args"]["frame"], 300);
    EXPECT_EQ(unfinished[0]["args"]["call"], 1);
    const std::vector<json> instants = withPhase(events, "i");
    ASSERT_EQ(instants.size(), 1u);
    const std::string end = instants[0]["name"];
    EXPECT_NE(end.find("SIGSEGV"), std::string::npos) << end;
    EXPECT_NE(end.find("frame 300, call 1"), std::string::npos) << end;
    // The same 1.5 ns slack as in inside(), since the end is a sum of two printed numbers.
    EXPECT_LE(endOf(unfinished[0]), instants[0]["ts"].get<double>() + 0.0015);
}

TEST(HostCli, ValidateTracesEachCheckOnATrackNamedAfterIt)
{
    const ScratchDir dir;
    const HostRun     run = runHost({ "validate", NODE_LIBRARY, "--include", "^(entry\\.load|requests\\.steady)$",
                                      "--requests", "50", "--trace", dir + "/t.json" });
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const json                      events = traceEvents(dir + "/t.json");
    std::map<std::string, uint64_t> tracks;
    for (const json& e : withPhase(events, "M")) {
        // Maps each track's name to its tid, by which the spans below are assigned to their check.
        tracks[e["args"]["name"].get<std::string>()] = e["tid"].get<uint64_t>();
    }
    // These stop the test on failure because tracks[...] would insert a missing name with tid 0
    // and the later checks would look at the wrong track.
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_EQ(tracks.count("entry.load"), 1u);
    ASSERT_EQ(tracks.count("requests.steady"), 1u);
    EXPECT_NE(tracks["entry.load"], tracks["requests.steady"]);

    // Names are gathered in a set per track, so a callback counts once however many requests the
    // check makes.
    std::map<uint64_t, std::set<std::string>> names;
    for (const json& e : withPhase(events, "X")) {
        EXPECT_GE(e["dur"].get<double>(), 0.0) << e;
        names[e["tid"].get<uint64_t>()].insert(e["name"].get<std::string>());
    }
    EXPECT_EQ(names[tracks["entry.load"]].count("ChiNodeEntry"), 1u);
    for (const char* name : { "pCreate", "pProcessRequest", "pGetMetadata", "pDestroy" }) {
        EXPECT_EQ(names[tracks["requests.steady"]].count(name), 1u) << name;
    }
    // Each of the two selected checks ends with its own verdict, where a plain run has a single
    // end event.
    size_t verdicts = 0;
    for (const json& e : withPhase(events, "i")) {
        EXPECT_EQ(e["name"], "end: passed") << e;
        ++verdicts;
    }
    EXPECT_EQ(verdicts, 2u);
}

struct TraceOutputCase {
    const char*              name;
    std::vector<std::string> args;  /* "DIR" is the test's folder */
    const char*              error; /* on stderr */
};

// Writes to /dev/full fail although it can be opened, while a missing folder already fails the
// opening, so both moments of failure are covered.
const TraceOutputCase TraceOutputCases[] = {
    { "FullDevice", { "run", "-q", "--trace", "/dev/full" },
      "cannot write the trace /dev/full: No space left on device" },
    { "NoFolder", { "run", "-q", "--trace", "DIR/none/t.json" },
      "cannot write the trace DIR/none/t.json: No such file or directory" },
    { "SameFileAsCsv", { "run", "-q", "--csv", "DIR/x", "--trace", "DIR/x" }, "--csv and --trace name the same file" },
    { "ValidateFullDevice", { "validate", NODE_LIBRARY, "--include", "^entry\\.load$", "--trace", "/dev/full" },
      "cannot write the trace /dev/full: No space left on device" },
};

class HostCliTraceOutput : public ::testing::TestWithParam<TraceOutputCase> {};

TEST_P(HostCliTraceOutput, IsAnOutputErrorThatNamesTheFileAndTheReason)
{
    const ScratchDir dir;
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        for (size_t at = a.find("DIR"); at != std::string::npos; at = a.find("DIR")) {
            a.replace(at, 3, dir);
        }
        args.push_back(a);
    }
    // The message quotes the path as it was given, so the expected text needs the same folder put
    // in: "DIR/none/t.json" becomes the scratch folder followed by "/none/t.json".
    std::string error = GetParam().error;
    for (size_t at = error.find("DIR"); at != std::string::npos; at = error.find("DIR")) {
        error.replace(at, 3, dir);
    }
    const HostRun run = runHost(args);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostCliTraceOutput, ::testing::ValuesIn(TraceOutputCases),
                         [](const ::testing::TestParamInfo<TraceOutputCase>& p) { return p.param.name; });

} /* namespace */
} /* namespace simtest */
