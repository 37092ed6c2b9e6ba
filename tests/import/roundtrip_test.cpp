/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A capture made by the built chi-node-host, imported and replayed, writes
 * back every crop of the original run; the same lines as a device's logcat
 * would show them, mixed with other writers, import alike; odd captures are
 * reported without stopping.
 */
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/import/capture.h"
#include "host/scenario/scenario.h"
#include "hostrun.h"

namespace {

using simtest::HostRun;
using simtest::readCsv;
using simtest::readFile;
using simtest::runHost;
using simtest::ScratchDir;
using simtest::writeFile;

using Rows = std::vector<std::vector<std::string>>;

// The index of a column by its header name. A name the header lacks gives the header's size, so
// callers that index with [] depend on the name being there, while those using at() get an
// exception.
size_t column(const Rows& rows, const std::string& name)
{
    const auto& h = rows.at(0);
    return static_cast<size_t>(std::find(h.begin(), h.end(), name) - h.begin());
}

/* A run's capture: both sinks, every level. */
struct Capture {
    // log and csv are paths inside this directory, so a caller that reads them needs the whole
    // Capture kept, not just a copy of the strings.
    ScratchDir  dir;
    std::string log;
    std::string csv;
    int         exitCode = -1;
};

// Runs the host on a scenario and keeps what it wrote. Exit status 1 is accepted because a session
// with stuck frames ends that way and is still a usable capture. The check is an EXPECT since a
// gtest ASSERT cannot be used in a function that returns a value.
Capture capture(const std::string& scenario)
{
    Capture c;
    c.log = c.dir + "/run.log";
    c.csv = c.dir + "/run.csv";
    const HostRun run = runHost({ scenario, "--log", c.log, "--log-level", "all", "--system-log", "--csv", c.csv, "-q" });
    c.exitCode        = run.exitCode;
    EXPECT_LE(run.exitCode, 1) << run.err;
    return c;
}

// Splits at line feeds and drops them. A last line without one still counts, empty text gives no
// lines, and a carriage return would stay on its line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream       in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

/* The platform sink's lines of a host log: one sink, as a device's capture of tag CHI holds them. */
std::vector<std::string> chiLines(const std::string& log)
{
    std::vector<std::string> out;
    for (const std::string& line : lines(readFile(log))) {
        // The tag is padded to eight characters as logcat pads it, and the surrounding blank and
        // colon keep the match to the head's tag field. The same messages under ChiX are left out,
        // so each one appears once.
        if (line.find(" CHI     : ") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

/* Lines as a capture file holds them. */
std::string captureText(const std::vector<std::string>& l)
{
    std::string text;
    for (const std::string& line : l) {
        text += line + "\n";
    }
    return text;
}

class HostImportRoundTrip : public testing::TestWithParam<std::string> {};

// One run of the host is the original and its log the only thing import sees. The written scenario
// is run again, then checked from two sides: the replay's rows against the original's, and the
// device outcomes stored in the scenario against the original's.
TEST_P(HostImportRoundTrip, ReplayWritesBackEveryCropAndTheDeviceOutcomeIsRecorded)
{
    const Capture c = capture(GetParam());
    const std::string imported = c.dir + "/imported.json";
    const HostRun imp = runHost({ "import", c.log, "-o", imported });
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    EXPECT_NE(imp.out.find("malformed 0)"), std::string::npos) << imp.out;

    const std::string replayCsv = c.dir + "/replay.csv";
    const HostRun     replay    = runHost({ imported, "--csv", replayCsv, "-q" });
    // Compared with the original's status rather than with 0, because a scenario with stuck frames
    // ends with 1 both times.
    EXPECT_EQ(replay.exitCode, c.exitCode) << replay.err;

    const Rows original = readCsv(c.csv);
    const Rows replayed = readCsv(replayCsv);
    ASSERT_EQ(original.size(), replayed.size());
    chisim::Scenario scenario;
    std::string      error;
    ASSERT_TRUE(chisim::parseScenarioFile(imported, scenario, error)) << error;
    ASSERT_FALSE(scenario.device.empty());

    const size_t status = column(original, "status"), calls = column(original, "calls");
    const size_t left = column(original, "after_left");
    // Row 0 is the header, so row r holds frame index r - 1. deviceOutcomeAt takes that index, not
    // the frame number in the row's first column.
    for (size_t row = 1; row < original.size(); ++row) {
        const auto& o = original[row];
        const auto& r = replayed[row];
        ASSERT_EQ(o[0], r[0]);
        EXPECT_EQ(o[status], r[status]) << "frame " << o[0];
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(o[left + k], r[left + k]) << "frame " << o[0] << ", after column " << k;
        }
        const chisim::DeviceOutcome* d = chisim::deviceOutcomeAt(scenario, row - 1);
        ASSERT_NE(d, nullptr) << "frame " << o[0];
        EXPECT_FALSE(d->lost) << "frame " << o[0];
        EXPECT_EQ(std::to_string(d->calls), o[calls]) << "frame " << o[0];
        // Late frames count as satisfied: a status of stuck is the one that stands for a frame
        // whose request was not satisfied.
        EXPECT_EQ(d->satisfied, o[status] != "stuck") << "frame " << o[0];
        // A crop was written back only for frames that are done, so for other statuses there is no
        // stored crop to require.
        if (o[status] == "done") {
            ASSERT_TRUE(d->hasAfter) << "frame " << o[0];
            for (size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(std::to_string(d->after[k]), o[left + k]) << "frame " << o[0];
            }
        }
    }
    /* The replay's second check column agrees with the device on every frame. */
    const size_t device = column(replayed, "device");
    for (size_t row = 1; row < replayed.size(); ++row) {
        EXPECT_EQ(replayed[row].at(device), "ok") << "frame " << replayed[row][0];
    }
    // The totals are checked besides the rows, so a replay that skipped frames cannot pass: the
    // number checked must equal the number of frames in the scenario.
    EXPECT_NE(replay.out.find("device:   frames checked " + std::to_string(scenario.frames) + ", as the device " +
                              std::to_string(scenario.frames) + ", differing 0"),
              std::string::npos)
        << replay.out;
    /* Values held over runs of frames: far fewer segments than frames times inputs. */
    EXPECT_LT(scenario.segments.size(), scenario.frames * 2);
}

/* A device that wrote back another crop is a DIFF on exactly its frames, and fails the run. */
TEST(HostImportDeviceCheck, ADifferentDeviceCropFailsItsFrames)
{
    // The scenario file is altered, not the log. The inputs therefore replay unchanged, and only
    // the recorded device outcome disagrees.
    const Capture c = capture(DEFAULT_SCENARIO);
    const std::string imported = c.dir + "/imported.json";
    ASSERT_EQ(runHost({ "import", c.log, "-o", imported }).exitCode, 0);
    nlohmann::json doc = nlohmann::json::parse(readFile(imported));
    uint64_t first = 0, last = 0;
    for (auto& entry : doc.at("device")) {
        if (entry.contains("after")) {
            // A shift of one pixel in a single entry is enough. The entry may stand for a run of
            // frames with equal outcomes, which is why the frames expected to differ are taken
            // from its range.
            entry["after"][1] = entry["after"][1].get<int>() + 1;
            first = entry["frames"][0];
            last  = entry["frames"][1];
            break;
        }
    }
    ASSERT_GT(last + 1, first);
    const std::string tampered = c.dir + "/tampered.json";
    writeFile(tampered, doc.dump());

    const std::string csv = c.dir + "/tampered.csv";
    const HostRun     run = runHost({ tampered, "--csv", csv, "-q" });
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // Both ends of the range belong to it: an entry for frames 3 to 5 must give 3 differing
    // frames.
    EXPECT_NE(run.out.find(", differing " + std::to_string(last - first + 1) + ","), std::string::npos) << run.out;
    const Rows   rows   = readCsv(csv);
    const size_t device = column(rows, "device"), check = column(rows, "check");
    for (size_t row = 1; row < rows.size(); ++row) {
        // row - 1 is the frame index, the same counting as the entry's range, so the comparison
        // with first and last needs no frame numbers.
        const bool changed = row - 1 >= first && row - 1 <= last;
        EXPECT_EQ(rows[row].at(device), changed ? "DIFF" : "ok") << "frame index " << row - 1;
        EXPECT_NE(rows[row].at(check), "DIFF") << "the host's own check is the host's: frame index " << row - 1;
    }
}

// gtest takes only letters, digits and underscores in a parameter's name. The directory and
// everything from the first dot are cut and hyphens replaced: ".../moon-pip.json" becomes
// moon_pip. A path without a slash also works, since npos + 1 is 0.
std::string scenarioName(const testing::TestParamInfo<std::string>& param)
{
    const std::string& p = param.param;
    std::string        n = p.substr(p.rfind('/') + 1);
    n                    = n.substr(0, n.find('.'));
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostImportRoundTrip,
                         testing::Values(DEFAULT_SCENARIO, IMPORT_SCENARIOS "/moon-pip.json",
                                         IMPORT_SCENARIOS "/late-missing.json"),
                         scenarioName);

/* One node line of the host's log, taken apart into what a device's logcat shows. */
struct NodeLine {
    std::string stamp;   /* "MM-DD HH:MM:SS.mmm" */
    char        priority = 'I';
    std::string body;    /* "[LEVEL][ChiNode] ..." */
};

/* The Android sink's lines of a host log. */
std::vector<NodeLine> androidLines(const std::string& log)
{
    std::vector<NodeLine> out;
    for (const std::string& l : lines(readFile(log))) {
        const size_t tag = l.find(" ChiX    : ");
        if (tag == std::string::npos) {
            continue;
        }
        NodeLine n;
        // The stamp has a fixed width: "12-24 10:00:00.000" is 18 characters. The priority is the
        // letter just before the blank that starts the matched tag.
        n.stamp    = l.substr(0, 18);
        n.priority = l[tag - 1];
        // The matched text is 11 characters long: a blank, the tag padded to 8, a colon and a
        // blank. What follows is the message itself.
        n.body     = l.substr(tag + 11);
        out.push_back(n);
    }
    return out;
}

// formatName picks a test's name by these values, so a format added or moved here needs its name
// at the same place there.
enum class Format { ThreadtimeCrlf, Brief, Time, Thread };

// Writes one line as logcat would in the given format. The formats differ in what they keep: Brief
// and Thread have no time stamp, Brief and Time no thread id, and Thread no tag, so some arguments
// go unused.
std::string format(Format f, const NodeLine& n, long pid, long tid, const std::string& tag)
{
    // Only the head goes through the buffer. The body is appended as a string, so a long node
    // message is not cut to its size.
    char head[96];
    switch (f) {
    case Format::ThreadtimeCrlf:
        std::snprintf(head, sizeof(head), "%s %5ld %5ld %c %-8s: ", n.stamp.c_str(), pid, tid, n.priority, tag.c_str());
        // The line ends in a carriage return and line feed, and import must read the message as if
        // the carriage return were not there.
        return head + n.body + "\r\n";
    case Format::Brief:
        std::snprintf(head, sizeof(head), "%c/%-8s(%5ld): ", n.priority, tag.c_str(), pid);
        return head + n.body + "\n";
    case Format::Time:
        std::snprintf(head, sizeof(head), "%s %c/%-8s(%5ld): ", n.stamp.c_str(), n.priority, tag.c_str(), pid);
        return head + n.body + "\n";
    case Format::Thread:
        std::snprintf(head, sizeof(head), "%c(%5ld:%5ld) ", n.priority, pid, tid);
        return head + n.body + "\n";
    }
    return {};
}

class HostImportDeviceCapture : public testing::TestWithParam<Format> {};

// Two instances and some foreign writers are mixed into one text, and import must pick instance 2
// out of it. The yardstick is a plain import of that instance's own log: the two scenario files
// must be the same byte for byte.
TEST_P(HostImportDeviceCapture, AndroidSinkAmongOtherWritersImportsAsTheHostsOwnLog)
{
    const Format  f      = GetParam();
    const Capture chosen = capture(IMPORT_SCENARIOS "/moon-pip.json");     /* instance 2 */
    const Capture other  = capture(IMPORT_SCENARIOS "/late-missing.json"); /* instance 9 */

    /* The reference: the host's own log, imported. */
    const ScratchDir refDir;
    // The copy has the same file name as the mixed capture further down, so nothing taken from
    // that name could make the two scenario files differ.
    writeFile(refDir + "/capture.txt", readFile(chosen.log));
    const HostRun ref = runHost({ "import", refDir + "/capture.txt", "--instance", "2", "-o", refDir + "/s.json" });
    ASSERT_EQ(ref.exitCode, 0) << ref.err;

    /* Brief and time carry no thread: the instances then run in two processes. */
    const bool  threads = f == Format::ThreadtimeCrlf || f == Format::Thread;
    // Lines must stay attributable to their writer. Where the format prints a thread id, both
    // instances share process 812 and differ by thread; otherwise the second one gets process 813.
    const long  pidA = 812, tidA = 2301, pidB = threads ? 812 : 813, tidB = 2302;
    const auto  a    = androidLines(chosen.log);
    const auto  b    = androidLines(other.log);
    ASSERT_FALSE(a.empty());
    NodeLine other1{ "12-24 10:00:00.000", 'I', "CameraService: Connect call for camera ID 0" };
    NodeLine noise{ "12-24 10:00:00.001", 'D', "Camera3-Device: flush" };
    std::string text = "--------- beginning of main\n";
    size_t      i = 0, j = 0, n = 0;
    // i and j only move forward, so each instance's lines keep their own order however they are
    // mixed. The loop ends when both are used up, and the bounds in the inner loops cover the one
    // that runs out first.
    while (i < a.size() || j < b.size()) {
        /* Runs of a few lines from each instance, in turn, with other writers between. */
        for (size_t k = 0; k < 1 + n % 5 && i < a.size(); ++k) {
            // The run lengths change with n, so the switches fall at varying places within a
            // frame. For n = 7 up to 3 lines of the first instance are followed by up to 2 of the
            // second and then by the camera service's line.
            text += format(f, a[i++], pidA, tidA, "ChiX");
        }
        for (size_t k = 0; k < 1 + n % 3 && j < b.size(); ++k) {
            text += format(f, b[j++], pidB, tidB, "ChiX");
        }
        if (n % 7 == 0) {
            NodeLine cs = other1;
            text += format(f, cs, 640, 700, "CameraService");
        }
        if (n % 11 == 0) {
            text += format(f, noise, 640, 701, "Camera3");
            // A chatty line on the thread of another writer. It speaks of that writer's repeated
            // lines, so import must not repeat a node line for it; if it did, the call counts
            // would no longer match the reference.
            NodeLine chatty{ "12-24 10:00:00.002", 'I', "uid=1047(cameraserver) Camera3 identical 4 lines" };
            text += format(f, chatty, 640, 701, "chatty");
        }
        if (n == 40) {
            text += "--------- beginning of system\n";
        }
        ++n;
    }
    const ScratchDir dir;
    writeFile(dir + "/capture.txt", text);
    const HostRun imp = runHost({ "import", dir + "/capture.txt", "--instance", "2", "-o", dir + "/s.json" });
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    // Equal files mean that neither the other instance nor the noise left a mark on any input,
    // outcome or frame number.
    EXPECT_EQ(readFile(dir + "/s.json"), readFile(refDir + "/s.json"));
    EXPECT_NE(imp.out.find(" 9 (30 frames"), std::string::npos) << imp.out;

    /* Without --instance: both are named, the one with the most frames is imported. */
    const HostRun any = runHost({ "import", dir + "/capture.txt", "-o", dir + "/any.json" });
    ASSERT_EQ(any.exitCode, 0) << any.err;
    EXPECT_NE(any.out.find(" 2 (40 frames"), std::string::npos) << any.out;
    EXPECT_NE(any.out.find("--instance N picks another"), std::string::npos) << any.out;
    // Instance 2 has 40 frames against 30, so the default choice must give the very scenario that
    // asking for it gave.
    EXPECT_EQ(readFile(dir + "/any.json"), readFile(refDir + "/s.json"));
}

std::string formatName(const testing::TestParamInfo<Format>& param)
{
    static const char* const names[] = { "threadtime_crlf", "brief", "time", "thread" };
    return names[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Formats, HostImportDeviceCapture,
                         testing::Values(Format::ThreadtimeCrlf, Format::Brief, Format::Time, Format::Thread),
                         formatName);

} /* namespace */

namespace {

// Frames 40 to 45, small enough to import again for each edited line. The tests look for frame
// numbers in this range and replace pieces of this text by exact match, so a change of its
// wording, spacing or numbers must be carried into them.
constexpr const char* SmallScenario = R"({
  "frames": 6, "instanceId": 1, "firstFrameNumber": 40, "seed": 5,
  "ports": [ { "port": 0, "width": 1920, "height": 1080 } ],
  "defaults": {
    "timestamp": 1, "zoomRatio": 1.0, "SATBypassIPECrop": 1, "sceneMode": 0, "moonMode": 0,
    "previewEisOffset": { "value": [0, 0], "jitter": [4, 4] },
    "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 4000, 3000], "residualCrop": [96, 54, 1728, 972], "frameDim": [1920, 1080] }
  }
})";

using Lines = std::vector<std::string>;

// The index of the first line containing the text. A miss fails the test but does not stop it, and
// the index is then one past the last line, which a caller must not dereference.
size_t find(const Lines& l, const std::string& needle)
{
    for (size_t i = 0; i < l.size(); ++i) {
        if (l[i].find(needle) != std::string::npos) {
            return i;
        }
    }
    ADD_FAILURE() << "no line with " << needle;
    return l.size();
}

// Heads a message as a CHI line of process 812, thread 2301. Lines made here therefore have one
// writer, the one a chatty notice must name to speak for them.
std::string nodeLine(const std::string& body)
{
    return "12-24 10:00:00.000   812  2301 E CHI     : " + body;
}

struct OddCase {
    const char*                  name;
    std::function<void(Lines&)>  edit; /* of the small scenario's log; null: the lines are `text` */
    // When both edit and text are null, the test builds the capture itself; the chatty case uses
    // that.
    const char*                  text;
    std::vector<std::string>     args;
    int                          exitCode;
    // Searched for in standard output and error joined, so a case need not say which of the two
    // carries the text.
    std::vector<std::string>     said; /* in the report or the error */
    int                          lost; /* frames marked lost; -1: not looked at */
};

// The unsatisfied request line of the chatty case. It is written once, and the notice after it
// stands for three more of the same.
const std::string Sat0 = "[ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 4 satisfied 0";

const OddCase g_odd[] = {
    { "garbage", [](Lines& l) { l.insert(l.begin() + 2, "@@@ not a log line"); }, nullptr, {}, 0,
      { "malformed: line 3: no logcat format" }, 0 },
    { "bad_numbers",
      [](Lines& l) {
          const size_t at = find(l, "Request: 42 m_nodeInstanceId");
          // The replacement has the same 11 characters, so only the frame number stops being one.
          // The text around it is still a known message, which makes this a line with broken
          // numbers and costs frame 42.
          l[at].replace(l[at].find("Request: 42"), 11, "Request: x2");
      },
      nullptr, {}, 0, { "values do not parse", "1 lost" }, 1 },
    { "unknown_message",
      [](Lines& l) { l.insert(l.begin() + 4, nodeLine("[ERROR][ChiNode] ZELDependNode.cpp:1 Foo() something new")); },
      nullptr, {}, 0, { "malformed: line 5: a node message of no known text" }, 0 },
    { "gap",
      [](Lines& l) {
          // Erases from the first line of frame 43 up to the first line of frame 44, which relies
          // on the offset being the first thing a frame's check prints. With no line of it left,
          // frame 43 shows up only as a missing number.
          l.erase(l.begin() + static_cast<long>(find(l, "Request: 43 preview_eis_offset")),
                  l.begin() + static_cast<long>(find(l, "Request: 44 preview_eis_offset")));
      },
      nullptr, {}, 0, { "1 lost" }, 1 },
    { "cut_mid_frame", [](Lines& l) { l.resize(find(l, "Request: 45 cropWRTOutput") + 1); }, nullptr, {}, 0,
      { "1 lost" }, 1 },
    { "loss_notice",
      [](Lines& l) { l.insert(l.begin() + static_cast<long>(find(l, "Request: 42 m_nodeInstanceId") + 1),
                              "--------- 12 lines lost"); },
      nullptr, {}, 0, { "2 lost" }, 2 }, /* the request under way and the next one */
    { "lost_offset_line",
      [](Lines& l) { l.erase(l.begin() + static_cast<long>(find(l, "Request: 42 preview_eis_offset"))); }, nullptr, {},
      0, { "frame 42: the EIS offset's check line is missing; the crop update's line holds it", "0 lost" }, 0 },
    { "lost_crop_line",
      [](Lines& l) { l.erase(l.begin() + static_cast<long>(find(l, "Request: 42 cropWRTOutput"))); }, nullptr, {}, 0,
      { "frame 42: not checked: its stream crop line is missing", "1 lost" }, 1 },
    { "chatty_node_line", nullptr, nullptr, {}, 0, { "3 restored from chatty" }, -1 },
    { "empty", nullptr, "", {}, 2, { "no line of the node" }, -1 },
    { "other_tags_only", nullptr,
      "--------- beginning of main\n12-24 10:00:00.000   640   700 I CameraService: open\n", {}, 2,
      { "no line of the node" }, -1 },
    { "no_request_line", nullptr,
      "12-24 10:00:00.000   812  2301 I ChiX    : [VERBOSE][ChiNode] ZELDependNode.cpp:344 SetBufferInfo() W:1920 H:1080 port:0\n",
      {}, 2, { "no request line" }, -1 },
    { "no_such_instance", [](Lines&) {}, nullptr, { "--instance", "5" }, 2, { "no node instance 5; instances found: 1" },
      -1 },
};

void PrintTo(const OddCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostImportOddCapture : public testing::TestWithParam<OddCase> {};

// Writes the damaged capture, imports it and looks for the expected words. For a successful import
// it then loads the scenario, counts the lost frames and replays it, so damage must neither stop
// the import nor turn up as a difference.
TEST_P(HostImportOddCapture, IsReportedAndImportsWhatItCan)
{
    const OddCase&    c   = GetParam();
    const ScratchDir  dir;
    std::string       text;
    if (c.edit) {
        writeFile(dir + "/small.json", SmallScenario);
        const Capture base = capture(dir + "/small.json");
        Lines         l = chiLines(base.log);
        // The edit works on this case's own copy of the lines from a fresh run, so it may erase
        // and resize freely.
        c.edit(l);
        for (const std::string& line : l) {
            text += line + "\n";
        }
    } else if (c.text != nullptr) {
        text = c.text;
    } else {
        /* A stuck frame logged at the Error level only: its identical satisfied lines, collapsed by chatty. */
        text = nodeLine(Sat0) + "\n12-24 10:00:00.000   812  2301 I chatty  : uid=1047(cameraserver) "
                                "CamX identical 3 lines\n" +
               nodeLine("[ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 8 m_nodeInstanceId 4 satisfied 1") +
               "\n";
    }
    writeFile(dir + "/capture.txt", text);
    std::vector<std::string> args = { "import", dir + "/capture.txt", "-o", dir + "/s.json" };
    // The case's options come after the common ones, so a row can ask for an instance without
    // repeating the paths.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun run = runHost(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    for (const std::string& s : c.said) {
        EXPECT_NE((run.out + run.err).find(s), std::string::npos) << "expected \"" << s << "\" in:\n" << run.out << run.err;
    }
    // A refused capture is judged by its status and message alone; there is no scenario to load.
    if (c.exitCode != 0) {
        return;
    }
    chisim::Scenario s;
    std::string      error;
    ASSERT_TRUE(chisim::parseScenarioFile(dir + "/s.json", s, error)) << error;
    if (c.lost >= 0) {
        int lost = 0;
        for (uint64_t i = 0; i < s.frames; ++i) {
            const chisim::DeviceOutcome* d = chisim::deviceOutcomeAt(s, i);
            // A frame without a recorded outcome counts as not lost here. The loop over the
            // replay's rows requires an outcome for each frame.
            lost += d != nullptr && d->lost ? 1 : 0;
        }
        EXPECT_EQ(lost, c.lost);
        /* The frames kept replay to the device's crops. */
        const HostRun replay = runHost({ dir + "/s.json", "--csv", dir + "/r.csv", "-q" });
        EXPECT_EQ(replay.exitCode, 0) << replay.err;
        const Rows   rows = readCsv(dir + "/r.csv");
        const size_t left = column(rows, "after_left"), device = column(rows, "device");
        for (size_t row = 1; row < rows.size(); ++row) {
            const chisim::DeviceOutcome* d = chisim::deviceOutcomeAt(s, row - 1);
            ASSERT_NE(d, nullptr);
            // A lost frame must be reported as lost and not as ok, otherwise the replay would
            // claim a check it could not make.
            EXPECT_EQ(rows[row].at(device), d->lost ? "lost" : "ok") << c.name << " frame " << rows[row][0];
            // The replay must reproduce the crop itself too, not just the verdict. Frames without
            // a crop written back have nothing to compare.
            if (!d->lost && d->hasAfter) {
                for (size_t k = 0; k < 4; ++k) {
                    EXPECT_EQ(rows[row][left + k], std::to_string(d->after[k])) << c.name << " frame " << rows[row][0];
                }
            }
        }
    } else if (std::string(c.name) == "chatty_node_line") {
        const chisim::DeviceOutcome* d = chisim::deviceOutcomeAt(s, 0);
        ASSERT_NE(d, nullptr);
        // One line printed plus three restored from the notice make four calls. The satisfied line
        // after them belongs to frame 8, so frame 7 stays unsatisfied.
        EXPECT_EQ(d->calls, 4u);
        EXPECT_FALSE(d->satisfied);
    }
}

std::string oddName(const testing::TestParamInfo<OddCase>& param)
{
    // Used as a gtest name as it stands, so the rows' names must be unique and made of letters,
    // digits and underscores.
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Captures, HostImportOddCapture, testing::ValuesIn(g_odd), oddName);

/* Standard input closed: the reason is that, not what a descriptor opened later in its place says. */
TEST(HostImportStandardInput, ClosedIsSaidSo)
{
    const ScratchDir           dir;
    const std::string          err  = dir + "/err.txt";
    const std::string          out  = dir + "/s.json";
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    // With descriptor 0 closed, the next file the program opens would get that number. A late
    // check of standard input would then look at the wrong file and report a different reason.
    posix_spawn_file_actions_addclose(&acts, STDIN_FILENO);
    // Standard error goes to a file because the message is compared in full. The file is opened
    // onto descriptor 2, which leaves descriptor 0 closed in the child.
    posix_spawn_file_actions_addopen(&acts, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = { CHI_NODE_HOST, "import", "-", "-o", out };
    // The pointers lead into the strings of args, so args must not be changed or go away before
    // the spawn. posix_spawn finds the end of the list by the null pointer.
    std::vector<char*>       argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, CHI_NODE_HOST, &acts, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&acts);
    int status = 0;
    // Waits with a limit, so a program that hangs fails the test and does not block the whole run.
    ASSERT_TRUE(simtest::waitWithDeadline(pid, status, "chi-node-host import - with standard input closed"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(readFile(err), "chi-node-host import: cannot read standard input: Bad file descriptor\n");
}

/* The node lines of the small scenario's capture, its frame numbers from `first`. */
Lines smallCapture(const ScratchDir& dir, int first)
{
    std::string text = SmallScenario;
    // The text replaced is exactly 22 characters long, digits included. The frame number in the
    // scenario must therefore stay 40 and keep its spacing for this to work.
    text.replace(text.find("\"firstFrameNumber\": 40"), 22, "\"firstFrameNumber\": " + std::to_string(first));
    writeFile(dir + "/small.json", text);
    // The Capture is a temporary that lasts to the end of this statement, long enough for chiLines
    // to read the log into strings of its own.
    return chiLines(capture(dir + "/small.json").log);
}

/* The instance started again: each session is listed and one is imported, never the two merged. */
TEST(HostImportRestart, SessionsAreListedAndOneIsImported)
{
    // The second session is numbered 20 to 25 after one numbered 40 to 45. Frame numbers that go
    // back are what tells import that the instance started again.
    const ScratchDir dir;
    Lines            l = smallCapture(dir, 40);
    const Lines      again = smallCapture(dir, 20);
    l.insert(l.end(), again.begin(), again.end());
    std::string text = captureText(l);
    writeFile(dir + "/capture.txt", text);
    struct Pick {
        std::vector<std::string> args;
        int                      exitCode;
        uint64_t                 first; /* of the scenario written */
        std::string              said;
    };
    // Without an option the last session is taken, so the scenario starts at 20. Session 1 starts
    // at 40, and a session past the last is refused with the range that exists.
    const Pick picks[] = {
        { {}, 0, 20, "the last session was imported; --session N picks another" },
        { { "--session", "1" }, 0, 40, " 1 (6 frames, 40 to 45) imported 2 (6 frames, 20 to 25)\n" },
        { { "--session", "2" }, 0, 20, " 1 (6 frames, 40 to 45) 2 (6 frames, 20 to 25) imported\n" },
        { { "--session", "3" }, 2, 0, "no session 3 of node instance 1; sessions found: 1 to 2" },
    };
    for (const Pick& p : picks) {
        // Each pick writes to the same scenario file. The first frame number checked below shows
        // that this pick's session replaced the one before.
        std::vector<std::string> args = { "import", dir + "/capture.txt", "-o", dir + "/s.json" };
        args.insert(args.end(), p.args.begin(), p.args.end());
        const HostRun imp = runHost(args);
        ASSERT_EQ(imp.exitCode, p.exitCode) << imp.out << imp.err;
        EXPECT_NE((imp.out + imp.err).find(p.said), std::string::npos) << imp.out << imp.err;
        if (p.exitCode != 0) {
            continue;
        }
        chisim::Scenario s;
        std::string      error;
        ASSERT_TRUE(chisim::parseScenarioFile(dir + "/s.json", s, error)) << error;
        EXPECT_EQ(s.firstFrameNumber, p.first);
        EXPECT_EQ(s.frames, 6u);
        // The replay shows the sessions were kept apart: frames of one judged with inputs held
        // from the other could differ.
        const HostRun replay = runHost({ dir + "/s.json", "-q" });
        EXPECT_EQ(replay.exitCode, 0) << replay.out << replay.err;
        EXPECT_NE(replay.out.find("frames checked 6, as the device 6, differing 0, lost in the capture 0"),
                  std::string::npos)
            << replay.out;
    }
}

/*
 * The first session ends with an offset held and a check cut after its moon
 * line; the second repeats its frames. Its negotiation starts it, else the
 * line cut may be either session's: nothing of the first reaches the second.
 */
TEST(HostImportRestart, TheLastSessionsCutLinesStayOutOfTheNext)
{
    const ScratchDir dir;
    const Lines      first = smallCapture(dir, 40);
    std::string      moon  = first.at(find(first, "is enableMoonMode = 0"));
    // The moon line is a copy with its value changed from 0 to 1. If it leaked into the next
    // session, that session's first frame would replay with moon mode on.
    moon.replace(moon.find("= 0"), 3, "= 1");
    struct Case {
        bool        negotiation; /* the second session's buffer lines kept */
        const char* said;
        const char* replayed;
    };
    const Case cases[] = {
        { true, "frames:      6 (40 to 45): 0 stuck, 0 lost",
          "frames checked 6, as the device 6, differing 0, lost in the capture 0" },
        { false, "started again at frame 40, and this line before its request may be the last session's",
          "frames checked 5, as the device 5, differing 0, lost in the capture 1" },
    };
    for (const Case& c : cases) {
        std::string text = captureText(first);
        text += moon + "\n";
        for (const std::string& line : first) {
            // Without the buffer lines the stray moon line stands directly before frame 40's
            // check, and it could be part of either. That frame is given up as lost and the other
            // 5 are checked.
            if (c.negotiation || line.find("BufferInfo()") == std::string::npos) {
                text += line + "\n";
            }
        }
        writeFile(dir + "/capture.txt", text);
        const HostRun imp = runHost({ "import", dir + "/capture.txt", "-o", dir + "/s.json" });
        ASSERT_EQ(imp.exitCode, 0) << imp.err;
        EXPECT_NE(imp.out.find(" 1 (6 frames, 40 to 45) 2 (6 frames, 40 to 45) imported\n"), std::string::npos)
            << imp.out;
        EXPECT_NE(imp.out.find(c.said), std::string::npos) << imp.out;
        const HostRun replay = runHost({ dir + "/s.json", "-q" });
        EXPECT_EQ(replay.exitCode, 0) << imp.out << replay.out;
        EXPECT_NE(replay.out.find(c.replayed), std::string::npos) << imp.out << replay.out;
    }
}

/* Frame numbers that jump ahead are the same session, the frames between lost. */
TEST(HostImportRestart, AJumpForwardIsOneSessionWithFramesLost)
{
    // Frames 40 to 42 are kept from one run and 1046 to 1048 from another. From 40 to 1048 are
    // 1009 frames, of which 6 were seen, which leaves the 1003 lost ones expected below.
    const ScratchDir dir;
    Lines            l    = smallCapture(dir, 40);
    const Lines      late = smallCapture(dir, 1043);
    const size_t     cut  = find(l, "Request: 43 preview_eis_offset");
    l.resize(cut);
    l.insert(l.end(), late.begin() + static_cast<long>(find(late, "Request: 1046 preview_eis_offset")), late.end());
    std::string text = captureText(l);
    writeFile(dir + "/capture.txt", text);
    const HostRun imp = runHost({ "import", dir + "/capture.txt", "-o", dir + "/s.json" });
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    // The list of sessions is printed only when there is more than one, so its absence shows that
    // the jump did not split the capture.
    EXPECT_EQ(imp.out.find("sessions:"), std::string::npos) << imp.out;
    EXPECT_NE(imp.out.find("frames:      1009 (40 to 1048): 0 stuck, 1003 lost"), std::string::npos) << imp.out;
    const HostRun replay = runHost({ dir + "/s.json", "-q" });
    EXPECT_EQ(replay.exitCode, 0) << replay.out << replay.err;
    EXPECT_NE(replay.out.find("frames checked 6, as the device 6, differing 0, lost in the capture 1003"),
              std::string::npos)
        << replay.out;
}

/* Logd's word, on the line's own writer, that it dropped lines there. */
std::string expireOnWriter(const std::string& line)
{
    // Keeps the line's stamp, process and thread and puts a chatty notice after them. The cut is 2
    // before the matched tag, which drops the priority letter and the blank ahead of it; the line
    // must carry the CHI tag.
    return line.substr(0, line.find(" CHI     : ") - 2) + " I chatty  : uid=1047(cameraserver) expire 1 line";
}

/* The lines the node prints only as it reads a value or is handed a size: nothing else shows them gone. */
bool leavesNoTrace(const std::string& line)
{
    // The offset also appears in the lines of the crop update. Only the one printed by the
    // dependency check goes without a trace, hence the test for the function's name as well.
    const bool read = line.find("CheckDependency()") != std::string::npos &&
                      line.find("preview_eis_offset[") != std::string::npos;
    return read || line.find("SetBufferInfo() W:") != std::string::npos;
}

/*
 * Whichever one node line the capture shows it lost, the replay never blames
 * the node for it: on EIS crops, on moon mode's picture-in-picture, whose crop
 * applies the offset an earlier frame read, and across renegotiations, whose
 * buffer lines give the size the crop is clamped into. A line gone without a
 * word is told by the lines around it, or it is one that leaves no trace: then
 * the crop is the node's, and may differ.
 */
class HostImportLostLine : public testing::TestWithParam<std::string> {};

// Takes the lines away one at a time and asks that the replay end as it does for the whole
// capture, with no DIFF. A line that leaves no trace is exempt when it vanishes silently, but not
// when a notice tells of it.
TEST_P(HostImportLostLine, NoSingleLostLineIsADifference)
{
    const ScratchDir dir;
    const Lines      l = GetParam() == "small" ? smallCapture(dir, 40) : chiLines(capture(GetParam()).log);
    // A capture with almost no lines would let the sweep below pass without testing much.
    ASSERT_GT(l.size(), 30u);
    /* Imports the capture with line `gone` (none past the end) replaced by `instead`, and replays it. */
    auto replayWithout = [&](size_t gone, const std::string& instead) {
        // Passing l.size() as gone leaves the capture whole, which gives the status to compare
        // with. An empty instead drops the line without a word; otherwise the notice takes its
        // place.
        std::string text;
        for (size_t k = 0; k < l.size(); ++k) {
            text += k != gone ? l[k] + "\n" : instead.empty() ? "" : instead + "\n";
        }
        writeFile(dir + "/capture.txt", text);
        const HostRun imp = runHost({ "import", dir + "/capture.txt", "-o", dir + "/s.json" });
        EXPECT_EQ(imp.exitCode, 0) << imp.err;
        return runHost({ dir + "/s.json", "--csv", dir + "/r.csv", "-q" });
    };
    // Reads the CSV of the latest replay, which the next one overwrites. It has to be called after
    // the replay it is meant to judge and before another one starts.
    auto differs = [&]() {
        const Rows   rows   = readCsv(dir + "/r.csv");
        const size_t device = column(rows, "device");
        for (size_t row = 1; row < rows.size(); ++row) {
            if (rows[row].at(device) == "DIFF") {
                return true;
            }
        }
        return false;
    };
    /* Stuck frames and failed callbacks of the session itself end its replay with 1, whole or not. */
    const int whole = replayWithout(l.size(), "").exitCode;
    ASSERT_LE(whole, 1);
    // Every step imports and replays in new processes, so the stride sets how long the sweep
    // takes: with a stride above 1, lines in between are passed over.
    for (size_t gone = 0; gone < l.size(); gone += simtest::sweepStride()) {
        const bool    traceless = leavesNoTrace(l[gone]);
        const HostRun replay    = replayWithout(gone, "");
        // For a traceless line lost in silence the crop is counted as the node's and may differ,
        // so nothing is asserted about it here.
        if (!traceless) {
            EXPECT_EQ(replay.exitCode, whole) << "without line " << gone + 1 << ": " << l[gone] << "\n" << replay.out;
            EXPECT_FALSE(differs()) << "without line " << gone + 1 << ": " << l[gone];
        }
        // The second round replaces the line by a notice. On the small capture it is made for each
        // line swept, on the larger ones just for the traceless lines, where the notice is the
        // only sign of the loss.
        if (traceless || GetParam() == "small") {
            const HostRun told = replayWithout(gone, expireOnWriter(l[gone]));
            EXPECT_EQ(told.exitCode, whole) << "line " << gone + 1 << " expired: " << l[gone] << "\n" << told.out;
            EXPECT_FALSE(differs()) << "line " << gone + 1 << " expired: " << l[gone];
        }
    }
}

/* Two lines of one frame lost: neither may stand in for the other where the one lost could have moved the crop. */
TEST(HostImportLostLine, NoLostPairOfAFrameIsADifference)
{
    const ScratchDir dir;
    const Lines      l = smallCapture(dir, 40);
    // Each pair takes away two lines that could otherwise stand in for one another, such as the
    // offset read in the check and the offset repeated by the crop update.
    const std::pair<const char*, const char*> pairs[] = {
        { "Request: 42 cropWRTOutput", "Request: 42 m_iEisCropOffsetX" },
        { "Request: 42 preview_eis_offset", "Request: 42 cropWRTOutput" },
        { "Request: 42 preview_eis_offset", "Request: 42 m_iEisCropOffsetX" },
        { "Request: 43 cropWRTOutput", "redefine Request: 43" },
    };
    for (const auto& [a, b] : pairs) {
        const size_t ka = find(l, a), kb = find(l, b);
        std::string  text;
        for (size_t k = 0; k < l.size(); ++k) {
            // Both indices were found in the complete list and the lines are skipped while
            // copying, so dropping one does not shift the other.
            text += k == ka || k == kb ? "" : l[k] + "\n";
        }
        writeFile(dir + "/capture.txt", text);
        const HostRun imp = runHost({ "import", dir + "/capture.txt", "-o", dir + "/s.json" });
        ASSERT_EQ(imp.exitCode, 0) << imp.err;
        const HostRun replay = runHost({ dir + "/s.json", "--csv", dir + "/r.csv", "-q" });
        // Status 0 and no DIFF leave two outcomes for the damaged frame: rebuilt correctly or
        // marked as lost. Either is accepted.
        EXPECT_EQ(replay.exitCode, 0) << "without " << a << " and " << b << "\n" << imp.out << replay.out;
        const Rows   rows   = readCsv(dir + "/r.csv");
        const size_t device = column(rows, "device");
        for (size_t row = 1; row < rows.size(); ++row) {
            EXPECT_NE(rows[row].at(device), "DIFF") << "without " << a << " and " << b << ", frame " << rows[row][0];
        }
    }
}

/*
 * A frame is marked lost only where the capture shows a loss. Port 0 shrinks
 * to 1600x900 before frame 43, which clamps the crop to the frame's right and
 * bottom edges from there on.
 */
TEST(HostImportEvidence, ALineIsLostOnlyWhereTheCaptureShowsIt)
{
    const ScratchDir dir;
    std::string      text = SmallScenario;
    // Inserts the renegotiation in front of the ports key, with a comma at its end so that the
    // JSON stays valid. Its frame 3 is an index: with the first frame at 40 it is frame 43.
    text.replace(text.find("\"ports\""), 0,
                 R"("renegotiate": [ { "frame": 3, "port": 0, "width": 1600, "height": 900 } ], )");
    writeFile(dir + "/small.json", text);
    const Capture base = capture(dir + "/small.json");
    Lines         l = chiLines(base.log);
    // Found in the unedited lines and captured by reference. It holds for every case because each
    // one edits a new copy, where the line is still at the same index.
    const size_t buffer = find(l, "W:1600 H:900 port:0");
    struct Case {
        const char*                 name;
        std::function<void(Lines&)> edit;
        int                         lost;    /* frames marked lost */
        // Frame indices from 0, so 5 is frame 45.
        std::vector<int>            differ;  /* session frames whose device column is DIFF */
        int                         replayed; /* the replay's exit status */
    };
    const Case cases[] = {
        { "the last frame's crop one pixel clear of the clamped edge",
          [](Lines& c) {
              std::string& line = c[find(c, "redefine Request: 45")];
              // A 1728 wide crop clamped to the right edge of 1600 starts at 1600 - 1728 = -128.
              // At -127 it would end at 1601, which no clamp gives. Since nothing in the capture
              // is missing, the frame is a DIFF and not lost.
              line.replace(line.find("residual crop [(-128 "), 21, "residual crop [(-127 ");
          },
          0, { 5 }, 1 },
        { "the buffer line gone without a word", [&](Lines& c) { c.erase(c.begin() + static_cast<long>(buffer)); }, 0,
          { 3, 4, 5 }, 1 },
        { "the buffer line expired on its writer", [&](Lines& c) { c[buffer] = expireOnWriter(c[buffer]); }, 3, {},
          0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lines are copied for each case, so one case's damage does not carry into the next.
        Lines edited = l;
        c.edit(edited);
        writeFile(dir + "/capture.txt", captureText(edited));
        const HostRun imp = runHost({ "import", dir + "/capture.txt", "-o", dir + "/s.json" });
        ASSERT_EQ(imp.exitCode, 0) << imp.err;
        EXPECT_NE(imp.out.find(", " + std::to_string(c.lost) + " lost"), std::string::npos) << imp.out;
        const HostRun replay = runHost({ dir + "/s.json", "--csv", dir + "/r.csv", "-q" });
        EXPECT_EQ(replay.exitCode, c.replayed) << imp.out << replay.out;
        const Rows   rows   = readCsv(dir + "/r.csv");
        const size_t device = column(rows, "device");
        // The header and six frames. The fixed indices below depend on this count.
        ASSERT_EQ(rows.size(), 7u);
        for (int frame = 0; frame < 6; ++frame) {
            const bool diff = std::find(c.differ.begin(), c.differ.end(), frame) != c.differ.end();
            // In the one case that loses frames, the loss starts at the buffer line before index 3
            // and lasts to the end, as no later line gives the size again.
            const bool lost = c.lost > 0 && frame >= 3;
            EXPECT_EQ(rows[static_cast<size_t>(frame) + 1].at(device), diff ? "DIFF" : lost ? "lost" : "ok")
                << "frame " << frame << "\n" << imp.out;
        }
    }
}

/* A capture begun in the middle of a session: the offset the node held came before it, and no frame is blamed. */
TEST(HostImportEvidence, ACaptureBegunMidSessionDoesNotKnowTheOffsetHeld)
{
    const Capture c = capture(IMPORT_SCENARIOS "/moon-pip.json");
    Lines         l = chiLines(c.log);
    // The capture starts just after the request line of frame 5014, so that frame is cut and the
    // offset read earlier in the session is gone. Frame 5015 is whole but applies that offset, so
    // it cannot be checked either.
    const Lines begun(l.begin() + static_cast<long>(find(l, "Request: 5014 m_nodeInstanceId") + 1), l.end());
    writeFile(c.dir + "/capture.txt", captureText(begun));
    const HostRun imp = runHost({ "import", c.dir + "/capture.txt", "-o", c.dir + "/s.json" });
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    EXPECT_NE(imp.out.find("frame 5015: not checked: its crop applies the EIS offset last read, before the capture "
                           "began"),
              std::string::npos)
        << imp.out;
    const HostRun replay = runHost({ c.dir + "/s.json", "-q" });
    EXPECT_EQ(replay.exitCode, 0) << imp.out << replay.out;
    // The replay must not differ anywhere: frames that depend on what came before the capture are
    // counted as lost, and the rest agree with the device.
    EXPECT_NE(replay.out.find(", differing 0, lost in the capture 2"), std::string::npos) << replay.out;
}

#ifdef VARIANT_NODE
/*
 * A node message with a line break: the --log file writes each of its lines
 * under the message's head, as logcat does, and import reads them back as one
 * message, leaving the rest of the capture as it reads without it.
 */
TEST(HostImportLineBreak, AMessageOverTwoLinesIsWrittenAndReadAsOne)
{
    // The same scenario is run twice, once with the variant node that adds a message of two lines
    // and once with the default node. The second import shows what the first should give if the
    // message disturbs nothing.
    const ScratchDir broken, plain;
    writeFile(broken + "/small.json", SmallScenario);
    const std::string log = broken + "/run.log";
    const HostRun     run = runHost({ broken + "/small.json", "-l", VARIANT_NODE, "--log", log, "--log-level", "all",
                                      "--system-log", "-q" },
                                    simtest::withEnv("COMPARE_VARIANT=multiline:2"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const HostRun reference =
        runHost({ broken + "/small.json", "--log", plain + "/run.log", "--log-level", "all", "--system-log", "-q" });
    ASSERT_EQ(reference.exitCode, 0) << reference.err;

    const Lines l         = lines(readFile(log));
    size_t      continued = 0;
    for (size_t k = 0; k < l.size(); ++k) {
        const chimport::CaptureLine c = chimport::parseCaptureLine(l[k]);
        // No line may be malformed by itself. A continuation has a proper head but does not start
        // like a node message, so it is read as Other.
        ASSERT_TRUE(c.kind == chimport::LineKind::Node || c.kind == chimport::LineKind::Other) << l[k];
        if (c.kind == chimport::LineKind::Other) {
            ++continued;
            // The line before is looked up next, so a continuation at the very start must stop the
            // test first.
            ASSERT_GT(k, 0u);
            const chimport::CaptureLine first = chimport::parseCaptureLine(l[k - 1]);
            EXPECT_EQ(c.message, "in frame 2");
            EXPECT_EQ(first.message, "two lines");
            // The equal head is what ties the two lines together: import can join a continuation
            // to its message because both carry the same one.
            EXPECT_EQ(first.head, c.head) << l[k - 1] << "\n" << l[k];
        }
    }
    EXPECT_EQ(continued, 2u) << "one line under each sink's head";

    const HostRun imp = runHost({ "import", log, "-o", broken + "/s.json" });
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    ASSERT_EQ(runHost({ "import", plain + "/run.log", "-o", plain + "/s.json" }).exitCode, 0);
    EXPECT_EQ(readFile(broken + "/s.json"), readFile(plain + "/s.json"));
    // The log holds the message twice, once under each sink's tag, yet it is reported as one
    // malformed message. Its continuation lines are not counted under other tags.
    EXPECT_NE(imp.out.find("other tags 0, logcat's own 0, malformed 1)"), std::string::npos) << imp.out;
    // The report shows the line break as a backslash and an n, so a message of two lines still
    // takes one line of the report.
    EXPECT_NE(imp.out.find(": a node message of no known text: \"two lines\\nin frame 2\"\n"), std::string::npos)
        << imp.out;
}

/* A message longer than the channel takes is cut at one of its own lines: no line of the --log file lacks a head. */
TEST(HostImportLineBreak, AMessageCutForLengthKeepsAHeadOnEveryLine)
{
    const ScratchDir dir;
    writeFile(dir + "/small.json", SmallScenario);
    const std::string log = dir + "/run.log";
    // Run without the system log, so the message is written by one sink and its lines are counted
    // once.
    const HostRun     run =
        runHost({ dir + "/small.json", "-l", VARIANT_NODE, "--log", log, "--log-level", "all", "-q" },
                simtest::withEnv("COMPARE_VARIANT=manylines:2"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    size_t kept = 0;
    for (const std::string& line : lines(readFile(log))) {
        const chimport::CaptureLine c = chimport::parseCaptureLine(line);
        // parseCaptureLine finds the message by the head, so a line that had lost its head would
        // fail here: it would neither be a node line nor have its message start with "line ".
        EXPECT_TRUE(c.kind == chimport::LineKind::Node || c.message.rfind("line ", 0) == 0) << line;
        // Each whole line of the long message has 9 characters. A shorter one would mean the cut
        // fell inside a line and not between two.
        EXPECT_TRUE(c.message.rfind("line ", 0) != 0 || c.message.size() == 9) << "a line cut short: " << line;
        kept += c.message.rfind("line ", 0) == 0 ? 1 : 0;
    }
    // The two bounds show that the cut took place and was not too early: a good part of the
    // message got through, but not the whole of it.
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, 4000u) << "the message was not long enough to be cut";
}
#endif

/* The renegotiating capture: a buffer-size line lost with a word leaves the frames after it to a size nothing
   gives. */
INSTANTIATE_TEST_SUITE_P(Captures, HostImportLostLine,
                         testing::Values("small", IMPORT_SCENARIOS "/moon-pip.json",
                                         IMPORT_SCENARIOS "/late-missing.json"),
                         [](const testing::TestParamInfo<std::string>& p) {
                             if (p.param == "small") {
                                 return std::string("small");
                             }
                             // Any value without "moon" in its path gets the name late_missing. A
                             // further capture added to the list needs a name of its own here,
                             // since gtest does not accept the same name twice.
                             return p.param.find("moon") != std::string::npos ? std::string("moon_pip")
                                                                              : std::string("late_missing");
                         });

} /* namespace */
