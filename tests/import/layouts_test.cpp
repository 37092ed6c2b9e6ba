/* SPDX-License-Identifier: Apache-2.0 */
/*
 * One capture made by the built chi-node-host, written out as logcat prints
 * it in each layout and with each modifier, imports to the same scenario;
 * where the layout shows no thread, two instances of one process are refused
 * rather than told apart by guess; other writers' chatty lines restore none
 * of the node's.
 */
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostrun.h"

namespace {

using simtest::HostRun;
using simtest::readFile;
using simtest::runHost;
using simtest::ScratchDir;
using simtest::writeFile;

/* Six frames of one instance, each with its EIS read, crop and write-back. */
std::string smallScenario(int instance, int firstFrame)
{
    return R"({
  "frames": 6, "instanceId": )" + std::to_string(instance) + R"(, "firstFrameNumber": )" +
           std::to_string(firstFrame) + R"(, "seed": 5,
  "ports": [ { "port": 0, "width": 1920, "height": 1080 } ],
  "defaults": {
    "timestamp": 1, "zoomRatio": 1.0, "SATBypassIPECrop": 1, "sceneMode": 0, "moonMode": 0,
    "previewEisOffset": { "value": [0, 0], "jitter": [4, 4] },
    "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 4000, 3000], "residualCrop": [96, 54, 1728, 972], "frameDim": [1920, 1080] }
  }
})";
}

/* One entry of the Android sink: what every layout is printed from. */
struct Entry {
    std::string stamp; /* "MM-DD HH:MM:SS.mmm" */
    char        priority = 'I';
    std::string tag;
    std::string text;
    long        pid = 812;
    long        tid = 2301;
};

/* The ChiX lines of a run's log, written by the given thread; with `bothSinks` its CHI lines among them. */
std::vector<Entry> runEntries(int instance, int firstFrame, long tid, bool bothSinks = false)
{
    const ScratchDir dir;
    writeFile(dir + "/s.json", smallScenario(instance, firstFrame));
    const HostRun run =
        runHost({ dir + "/s.json", "--log", dir + "/run.log", "--log-level", "all", "--system-log", "-q" });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<Entry> out;
    std::istringstream in(readFile(dir + "/run.log"));
    for (std::string l; std::getline(in, l);) {
        for (const char* tag : { "ChiX", "CHI" }) {
            char head[16];
            std::snprintf(head, sizeof(head), " %-8s: ", tag);
            const size_t at = l.find(head);
            if (at != std::string::npos && (bothSinks || std::string(tag) == "ChiX")) {
                out.push_back({ l.substr(0, 18), l[at - 1], tag, l.substr(at + 11), 812, tid });
            }
        }
    }
    EXPECT_GT(out.size(), 30u);
    return out;
}

enum class Layout { Threadtime, Time, Brief, Tag, Process, Thread, Raw, Long };
constexpr const char* LayoutNames[] = { "threadtime", "time", "brief", "tag", "process", "thread", "raw", "long" };

bool showsThread(Layout l)
{
    return l == Layout::Threadtime || l == Layout::Thread || l == Layout::Long;
}

bool showsTag(Layout l)
{
    return l != Layout::Thread && l != Layout::Raw;
}

/* Modifiers as `-v` takes them; "uid" alone prints the number, "uidname" a short user name. */
struct Modifiers {
    const char* name;
    bool year, epoch, monotonic, usec, nsec, zone, uid, uidName, color;
};

const Modifiers g_modifiers[] = {
    { "none", false, false, false, false, false, false, false, false, false },
    { "year", true, false, false, false, false, false, false, false, false },
    { "epoch", false, true, false, false, false, false, false, false, false },
    { "monotonic", false, false, true, false, false, false, false, false, false },
    { "usec", false, false, false, true, false, false, false, false, false },
    { "nsec", false, false, false, false, true, false, false, false, false },
    { "zone", false, false, false, false, false, true, false, false, false },
    { "uid", false, false, false, false, false, false, true, false, false },
    { "uidname", false, false, false, false, false, false, true, true, false },
    /* Neither changes an ASCII text line: the table holds that they change nothing else either. */
    { "printable", false, false, false, false, false, false, false, false, false },
    { "descriptive", false, false, false, false, false, false, false, false, false },
    { "color", false, false, false, false, false, false, false, false, true },
    { "year_usec_zone_uid", true, false, false, true, false, true, true, false, false },
    { "epoch_nsec_uid_color", false, true, false, false, true, false, true, false, true },
    { "monotonic_uidname_color", false, false, true, false, false, false, true, true, true },
};

std::string timeOf(const Entry& e, const Modifiers& m)
{
    const std::string frac = e.stamp.substr(14) + (m.nsec ? "000000" : m.usec ? "000" : "");
    std::string       t;
    if (m.epoch) {
        t = "1798142462" + frac;
    } else if (m.monotonic) {
        t = "  1234" + frac;
    } else {
        t = (m.year ? "2026-" : "") + e.stamp.substr(0, 14) + frac + (m.zone ? " +0000" : "");
    }
    return t;
}

/* One entry as `logcat -v LAYOUT -v MODIFIERS` prints it, line end included. */
std::string print(const Entry& e, Layout layout, const Modifiers& m)
{
    char uid[16] = "";
    if (m.uid) {
        std::snprintf(uid, sizeof(uid), "%5s:", m.uidName ? "media" : "1047");
    }
    const std::string on  = m.color ? "\x1b[38;5;" + std::to_string(e.priority == 'E' ? 196 : 40) + "m" : "";
    const std::string off = m.color ? "\x1b[0m" : "";
    const std::string t   = timeOf(e, m);
    char              head[160];
    switch (layout) {
    case Layout::Threadtime:
        std::snprintf(head, sizeof(head), "%s %s%5ld %5ld %c %-8s: ", t.c_str(), uid, e.pid, e.tid, e.priority,
                      e.tag.c_str());
        break;
    case Layout::Time:
        std::snprintf(head, sizeof(head), "%s %c/%-8s(%s%5ld): ", t.c_str(), e.priority, e.tag.c_str(), uid, e.pid);
        break;
    case Layout::Brief:
        std::snprintf(head, sizeof(head), "%c/%-8s(%s%5ld): ", e.priority, e.tag.c_str(), uid, e.pid);
        break;
    case Layout::Tag: std::snprintf(head, sizeof(head), "%c/%-8s: ", e.priority, e.tag.c_str()); break;
    case Layout::Process:
        std::snprintf(head, sizeof(head), "%c(%s%5ld) ", e.priority, uid, e.pid);
        return on + head + e.text + "  (" + e.tag + ")" + off + "\n";
    case Layout::Thread: std::snprintf(head, sizeof(head), "%c(%s%5ld:%5ld) ", e.priority, uid, e.pid, e.tid); break;
    case Layout::Raw: head[0] = '\0'; break;
    case Layout::Long:
        std::snprintf(head, sizeof(head), "[ %s %s%5ld:%5ld %c/%-8s ]\n", t.c_str(), uid, e.pid, e.tid, e.priority,
                      e.tag.c_str());
        return on + head + e.text + off + "\n\n";
    }
    return on + head + e.text + off + "\n";
}

/* Entries of two writers in turn, a few at a time. */
std::vector<Entry> interleave(const std::vector<Entry>& a, const std::vector<Entry>& b)
{
    std::vector<Entry> out;
    for (size_t i = 0, j = 0, n = 0; i < a.size() || j < b.size(); ++n) {
        for (size_t k = 0; k < 1 + n % 4 && i < a.size(); ++k) {
            out.push_back(a[i++]);
        }
        for (size_t k = 0; k < 1 + n % 3 && j < b.size(); ++k) {
            out.push_back(b[j++]);
        }
    }
    return out;
}

struct Imported {
    HostRun     run;
    std::string scenario;
};

/* Imports `text` as capture.txt (the scenario names the file) and reads back what it wrote. */
Imported importText(const std::string& text, const std::vector<std::string>& extra = {})
{
    const ScratchDir         dir;
    std::vector<std::string> args = { "import", dir + "/capture.txt", "-o", dir + "/s.json" };
    args.insert(args.end(), extra.begin(), extra.end());
    writeFile(dir + "/capture.txt", text);
    Imported r;
    r.run = runHost(args);
    if (r.run.exitCode == 0) {
        r.scenario = readFile(dir + "/s.json");
    }
    return r;
}

std::string printAll(const std::vector<Entry>& entries, Layout layout, const Modifiers& m)
{
    std::string text = "--------- beginning of main\n";
    for (const Entry& e : entries) {
        text += print(e, layout, m);
    }
    return text;
}

/* The capture every case is made of, and its import in the layout logcat gives by default. */
struct Reference {
    std::vector<Entry> one;   /* instance 1, thread 2301 */
    std::vector<Entry> other; /* instance 2 of the same process, thread 2302 */
    std::vector<Entry> both;  /* instance 1 through both sinks, as run --system-log writes them */
    std::string        scenario;
};

const Reference& reference()
{
    static const Reference r = [] {
        Reference ref;
        ref.one            = runEntries(1, 40, 2301);
        ref.other          = runEntries(2, 900, 2302);
        ref.both           = runEntries(1, 40, 2301, true);
        const Imported imp = importText(printAll(ref.one, Layout::Threadtime, g_modifiers[0]));
        EXPECT_EQ(imp.run.exitCode, 0) << imp.run.err;
        ref.scenario = imp.scenario;
        return ref;
    }();
    return r;
}

class CaptureLayouts : public testing::TestWithParam<std::tuple<Layout, Modifiers>> {};

TEST_P(CaptureLayouts, OneInstanceImportsToTheSameScenario)
{
    const auto [layout, m] = GetParam();
    const Reference& ref   = reference();
    ASSERT_FALSE(ref.scenario.empty());
    const Imported imp = importText(printAll(ref.one, layout, m));
    ASSERT_EQ(imp.run.exitCode, 0) << imp.run.out << imp.run.err;
    EXPECT_NE(imp.run.out.find("malformed 0)"), std::string::npos) << imp.run.out;
    EXPECT_EQ(imp.scenario, ref.scenario);
    /* The writer as the layout names it: no process id passes for a thread. */
    const bool        shown  = layout != Layout::Tag && layout != Layout::Raw;
    const std::string writer = showsThread(layout) ? ", thread 2301)" : shown ? ", process 812)" : ", thread)";
    EXPECT_NE(imp.run.out.find("(6 frames, 40 to 45" + writer + " imported"), std::string::npos) << imp.run.out;
}

std::string layoutCaseName(const testing::TestParamInfo<std::tuple<Layout, Modifiers>>& info)
{
    return std::string(LayoutNames[static_cast<int>(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
}

const Layout g_layouts[] = { Layout::Threadtime, Layout::Time,   Layout::Brief, Layout::Tag,
                             Layout::Process,    Layout::Thread, Layout::Raw,   Layout::Long };

/* Two instances of one process on two threads: told apart by the thread, or refused where none shows. */
TEST_P(CaptureLayouts, TwoInstancesAreToldApartByThreadOrRefused)
{
    const auto [layout, m] = GetParam();
    const Reference& ref   = reference();
    const Imported   imp   = importText(printAll(interleave(ref.one, ref.other), layout, m), { "--instance", "1" });
    if (showsThread(layout)) {
        ASSERT_EQ(imp.run.exitCode, 0) << imp.run.out << imp.run.err;
        EXPECT_NE(imp.run.out.find(" 2 (6 frames"), std::string::npos) << imp.run.out;
        EXPECT_EQ(imp.scenario, ref.scenario);
        return;
    }
    EXPECT_EQ(imp.run.exitCode, 2) << imp.run.out << imp.run.err;
    EXPECT_NE(imp.run.err.find("instances 1 and 2 both write"), std::string::npos) << imp.run.err;
    EXPECT_NE(imp.run.err.find("capture with -v threadtime"), std::string::npos) << imp.run.err;
    EXPECT_EQ(imp.run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Logcat, CaptureLayouts,
                         testing::Combine(testing::ValuesIn(g_layouts), testing::ValuesIn(g_modifiers)),
                         layoutCaseName);

/*
 * Both sinks: the tag tells their lines apart. Where none shows, every line
 * comes twice, and a repeat is no restart: the capture is refused.
 */
class CaptureBothSinks : public testing::TestWithParam<Layout> {};

TEST_P(CaptureBothSinks, AreToldApartByTagOrRefused)
{
    const Layout     layout = GetParam();
    const Reference& ref    = reference();
    ASSERT_GT(ref.both.size(), ref.one.size());
    const Imported imp = importText(printAll(ref.both, layout, g_modifiers[0]));
    if (showsTag(layout)) {
        ASSERT_EQ(imp.run.exitCode, 0) << imp.run.out << imp.run.err;
        EXPECT_NE(imp.run.out.find("node lines of a second sink repeat them and were not used"), std::string::npos)
            << imp.run.out;
        EXPECT_EQ(imp.scenario, ref.scenario);
        return;
    }
    EXPECT_EQ(imp.run.exitCode, 2) << imp.run.out << imp.run.err;
    EXPECT_NE(imp.run.err.find("holds each node line twice, from both of the node's sinks"), std::string::npos)
        << imp.run.err;
    EXPECT_NE(imp.run.err.find("capture with -v threadtime, or from one sink"), std::string::npos) << imp.run.err;
    EXPECT_EQ(imp.run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Logcat, CaptureBothSinks, testing::ValuesIn(g_layouts),
                         [](const testing::TestParamInfo<Layout>& p) {
                             return std::string(LayoutNames[static_cast<int>(p.param)]);
                         });

/*
 * A node message with a line break, put after the request line of frame 42
 * as logcat prints one: each line under the message's head, or the lines of
 * one entry in -v long. It is read as one message and changes nothing else;
 * raw text has no head to join its lines by.
 */
class CaptureLineBreak : public testing::TestWithParam<Layout> {};

TEST_P(CaptureLineBreak, IsOneMessage)
{
    const Layout     layout = GetParam();
    const Reference& ref    = reference();
    std::string      text   = "--------- beginning of main\n";
    for (const Entry& e : ref.one) {
        text += print(e, layout, g_modifiers[0]);
        if (e.text.find("Request: 42 m_nodeInstanceId") == std::string::npos) {
            continue;
        }
        Entry message = e;
        message.text  = "[ INFO][ChiNode] ZELDependNode.cpp:7 OnProcess() two lines\nin one message";
        if (layout == Layout::Long) {
            text += print(message, layout, g_modifiers[0]);
            continue;
        }
        for (const char* line : { "[ INFO][ChiNode] ZELDependNode.cpp:7 OnProcess() two lines", "in one message" }) {
            message.text = line;
            text += print(message, layout, g_modifiers[0]);
        }
    }
    const Imported imp = importText(text);
    ASSERT_EQ(imp.run.exitCode, 0) << imp.run.out << imp.run.err;
    EXPECT_EQ(imp.scenario, ref.scenario);
    if (layout == Layout::Raw) {
        EXPECT_NE(imp.run.out.find("malformed 2)"), std::string::npos) << imp.run.out;
        return;
    }
    EXPECT_NE(imp.run.out.find("other tags 0, logcat's own 1, malformed 1)"), std::string::npos) << imp.run.out;
    EXPECT_NE(imp.run.out.find("no known text: \"two lines\\nin one message\"\n"), std::string::npos) << imp.run.out;
}

INSTANTIATE_TEST_SUITE_P(Logcat, CaptureLineBreak, testing::ValuesIn(g_layouts),
                         [](const testing::TestParamInfo<Layout>& p) {
                             return std::string(LayoutNames[static_cast<int>(p.param)]);
                         });

/* A line logd wrote for another writer's repeats, put after the node's request line of frame 42. */
struct ChattyCase {
    const char* name;
    Layout      layout;
    long        pid, tid;
    bool        afterOther; /* the same writer's line of another tag comes between */
    const char* said;       /* in the report */
};

const ChattyCase g_chatty[] = {
    /* Another process's repeats, right after a node line. */
    { "other_process", Layout::Threadtime, 640, 700, false, "frames:      6 (40 to 45): 0 stuck, 0 lost" },
    { "other_thread_of_the_process", Layout::Threadtime, 812, 2399, false, "0 stuck, 0 lost" },
    { "other_process_without_thread", Layout::Brief, 640, -1, false, "0 stuck, 0 lost" },
    /* Whose lines they are the layout cannot say: the request under way and the next are not checked. */
    { "our_process_without_thread", Layout::Brief, 812, -1, true, "0 stuck, 2 lost" },
    { "nobody_known", Layout::Tag, -1, -1, false, "0 stuck, 2 lost" },
};

class CaptureChatty : public testing::TestWithParam<ChattyCase> {};

TEST_P(CaptureChatty, OtherWritersRepeatsAreNoNodeLines)
{
    const ChattyCase& c   = GetParam();
    const Reference&  ref = reference();
    std::string       text;
    bool              put = false;
    for (const Entry& e : ref.one) {
        text += print(e, c.layout, g_modifiers[0]);
        if (!put && e.text.find("Request: 42 m_nodeInstanceId") != std::string::npos) {
            if (c.afterOther) {
                text += print({ e.stamp, 'D', "Camera3", "flush", c.pid, 2399 }, c.layout, g_modifiers[0]);
            }
            Entry chatty{ e.stamp, 'I', "chatty", "uid=1000(system) SurfaceFlinger identical 39 lines", c.pid, c.tid };
            text += print(chatty, c.layout, g_modifiers[0]);
            put = true;
        }
    }
    ASSERT_TRUE(put);
    const Imported imp = importText(text);
    ASSERT_EQ(imp.run.exitCode, 0) << imp.run.err;
    EXPECT_EQ(imp.run.out.find("restored from chatty"), std::string::npos) << imp.run.out;
    EXPECT_NE(imp.run.out.find("logcat's own 1, malformed 0)"), std::string::npos) << imp.run.out;
    EXPECT_NE(imp.run.out.find(c.said), std::string::npos) << imp.run.out;
    if (std::string(c.said).find(" 0 lost") != std::string::npos) {
        EXPECT_EQ(imp.scenario, ref.scenario);
    }
}

std::string chattyName(const testing::TestParamInfo<ChattyCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Logcat, CaptureChatty, testing::ValuesIn(g_chatty), chattyName);

TEST(CaptureByteOrderMark, IsNoMalformedLine)
{
    const Reference& ref = reference();
    const Imported   imp = importText("\xEF\xBB\xBF" + printAll(ref.one, Layout::Threadtime, g_modifiers[0]));
    ASSERT_EQ(imp.run.exitCode, 0) << imp.run.err;
    EXPECT_NE(imp.run.out.find("logcat's own 1, malformed 0)"), std::string::npos) << imp.run.out;
    EXPECT_EQ(imp.scenario, ref.scenario);
}

} /* namespace */
