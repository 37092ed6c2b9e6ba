/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A capture made by the built chi-node-host, imported and replayed, writes
 * back every crop of the original run; the same lines as a device's logcat
 * would show them, mixed with other writers, import alike; odd captures are
 * reported without stopping.
 */
#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "hostrun.h"
#include "scenario.h"

namespace {

using simtest::HostRun;
using simtest::readCsv;
using simtest::readFile;
using simtest::runHost;
using simtest::scratchDir;
using simtest::writeFile;

using Rows = std::vector<std::vector<std::string>>;

size_t column(const Rows& rows, const std::string& name)
{
    const auto& h = rows.at(0);
    return static_cast<size_t>(std::find(h.begin(), h.end(), name) - h.begin());
}

/* A run's capture: both sinks, every level. */
struct Capture {
    std::string dir;
    std::string log;
    std::string csv;
    int         exitCode = -1;
};

Capture capture(const std::string& scenario)
{
    Capture c;
    c.dir = scratchDir();
    c.log = c.dir + "/run.log";
    c.csv = c.dir + "/run.csv";
    const HostRun run = runHost({ scenario, "--log", c.log, "--log-level", "all", "--system-log", "--csv", c.csv, "-q" });
    c.exitCode        = run.exitCode;
    EXPECT_LE(run.exitCode, 1) << run.err;
    return c;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream       in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

class RoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, ReplayWritesBackEveryCropAndTheDeviceOutcomeIsRecorded)
{
    const Capture c = capture(GetParam());
    const std::string imported = c.dir + "/imported.json";
    const HostRun imp = runHost({ "import", c.log, "-o", imported });
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    EXPECT_NE(imp.out.find("malformed 0)"), std::string::npos) << imp.out;

    const std::string replayCsv = c.dir + "/replay.csv";
    const HostRun     replay    = runHost({ imported, "--csv", replayCsv, "-q" });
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
        EXPECT_EQ(d->satisfied, o[status] != "stuck") << "frame " << o[0];
        if (o[status] == "done") {
            ASSERT_TRUE(d->hasAfter) << "frame " << o[0];
            for (size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(std::to_string(d->after[k]), o[left + k]) << "frame " << o[0];
            }
        }
    }
    /* Values held over runs of frames: far fewer segments than frames times inputs. */
    EXPECT_LT(scenario.segments.size(), scenario.frames * 2);
}

std::string scenarioName(const testing::TestParamInfo<std::string>& param)
{
    const std::string& p = param.param;
    std::string        n = p.substr(p.rfind('/') + 1);
    n                    = n.substr(0, n.find('.'));
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RoundTrip,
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
        n.stamp    = l.substr(0, 18);
        n.priority = l[tag - 1];
        n.body     = l.substr(tag + 11);
        out.push_back(n);
    }
    return out;
}

enum class Format { ThreadtimeCrlf, Brief, Time, Thread };

std::string format(Format f, const NodeLine& n, long pid, long tid, const std::string& tag)
{
    char head[96];
    switch (f) {
    case Format::ThreadtimeCrlf:
        std::snprintf(head, sizeof(head), "%s %5ld %5ld %c %-8s: ", n.stamp.c_str(), pid, tid, n.priority, tag.c_str());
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

class DeviceCapture : public testing::TestWithParam<Format> {};

TEST_P(DeviceCapture, AndroidSinkAmongOtherWritersImportsAsTheHostsOwnLog)
{
    const Format  f      = GetParam();
    const Capture chosen = capture(IMPORT_SCENARIOS "/moon-pip.json");     /* instance 2 */
    const Capture other  = capture(IMPORT_SCENARIOS "/late-missing.json"); /* instance 9 */

    /* The reference: the host's own log, imported. */
    const std::string refDir = scratchDir();
    writeFile(refDir + "/capture.txt", readFile(chosen.log));
    const HostRun ref = runHost({ "import", refDir + "/capture.txt", "--instance", "2", "-o", refDir + "/s.json" });
    ASSERT_EQ(ref.exitCode, 0) << ref.err;

    /* Brief and time carry no thread: the instances then run in two processes. */
    const bool  threads = f == Format::ThreadtimeCrlf || f == Format::Thread;
    const long  pidA = 812, tidA = 2301, pidB = threads ? 812 : 813, tidB = 2302;
    const auto  a    = androidLines(chosen.log);
    const auto  b    = androidLines(other.log);
    ASSERT_FALSE(a.empty());
    NodeLine other1{ "12-24 10:00:00.000", 'I', "CameraService: Connect call for camera ID 0" };
    NodeLine noise{ "12-24 10:00:00.001", 'D', "Camera3-Device: flush" };
    std::string text = "--------- beginning of main\n";
    size_t      i = 0, j = 0, n = 0;
    while (i < a.size() || j < b.size()) {
        /* Runs of a few lines from each instance, in turn, with other writers between. */
        for (size_t k = 0; k < 1 + n % 5 && i < a.size(); ++k) {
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
            NodeLine chatty{ "12-24 10:00:00.002", 'I', "uid=1047(cameraserver) Camera3 identical 4 lines" };
            text += format(f, chatty, 640, 701, "chatty");
        }
        if (n == 40) {
            text += "--------- beginning of system\n";
        }
        ++n;
    }
    const std::string dir = scratchDir();
    writeFile(dir + "/capture.txt", text);
    const HostRun imp = runHost({ "import", dir + "/capture.txt", "--instance", "2", "-o", dir + "/s.json" });
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    EXPECT_EQ(readFile(dir + "/s.json"), readFile(refDir + "/s.json"));
    EXPECT_NE(imp.out.find(" 9 (30 frames"), std::string::npos) << imp.out;

    /* Without --instance: both are named, the one with the most frames is imported. */
    const HostRun any = runHost({ "import", dir + "/capture.txt", "-o", dir + "/any.json" });
    ASSERT_EQ(any.exitCode, 0) << any.err;
    EXPECT_NE(any.out.find(" 2 (40 frames"), std::string::npos) << any.out;
    EXPECT_NE(any.out.find("--instance N picks another"), std::string::npos) << any.out;
    EXPECT_EQ(readFile(dir + "/any.json"), readFile(refDir + "/s.json"));
}

std::string formatName(const testing::TestParamInfo<Format>& param)
{
    static const char* const names[] = { "threadtime_crlf", "brief", "time", "thread" };
    return names[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Formats, DeviceCapture,
                         testing::Values(Format::ThreadtimeCrlf, Format::Brief, Format::Time, Format::Thread),
                         formatName);

} /* namespace */
