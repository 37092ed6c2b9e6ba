/* SPDX-License-Identifier: Apache-2.0 */
/* chi-node-host compare end to end: builds that agree, a changed clamp, start or end, a crash, recordings, bad
   inputs. */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hostrun.h"

namespace {

using simtest::HostRun;
using simtest::runHost;

// Runs the host on one shared scenario and checks what its compare command reports through exit
// code, text and JSON. The parameterised test walks the Cases table: it records a run first where
// a side asks for one, compares the two sides, then holds the JSON against the expected kinds and
// frames. The other tests look at the side-by-side text, at refused inputs with exit code 2, and
// at recordings with one flipped bit. The table's frames, up to 57, and the equality of frame
// index and frame number both rest on this scenario.
const std::string Scenario = std::string(SOURCE_DIR) + "/examples/scenarios/default.json";

/* The first frame whose crop, as the real node writes it back, ends at the 1920-pixel right edge. */
uint64_t firstFrameAtRightEdge(const std::string& dir)
{
    // Leaves node.csv behind in dir, where ShowsAChangedClampSideBySide reads it again. No
    // COMPARE_VARIANT is passed, so the crops are those of the unchanged node.
    const HostRun run = runHost({ "run", Scenario, "-l", NODE_LIBRARY, "--quiet", "--csv", dir + "/node.csv" });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto rows = simtest::readCsv(dir + "/node.csv");
    for (size_t i = 1; i < rows.size(); ++i) {
        // Columns 12 and 14 hold the crop's left and width, and row 0 is the header. A crop with
        // left 192 and width 1728 matches, as 192 + 1728 = 1920.
        if (std::stol(rows[i][12]) + std::stol(rows[i][14]) == 1920) {
            return std::stoull(rows[i][0]);
        }
    }
    ADD_FAILURE() << "no crop at the right edge in " << Scenario;
    return 0;
}

struct Case {
    const char* name;
    std::string a, b;      /* "@rec" is a recording of `recorded` made first */
    std::string variant;   /* COMPARE_VARIANT for every process */
    std::string recorded;  /* the library recorded for "@rec" */
    int         exitCode;
    /* kinds expected to differ, with where they first differ ("frame 12", "the start"); "edge": the frame at
       the right edge */
    std::map<std::string, std::string> differs;
    std::string recordedVariant = {}; /* COMPARE_VARIANT for the recording instead */
    std::string named           = {}; /* words the first difference is named by, in the text and the JSON */
};

// gtest finds this by argument-dependent lookup and prints the name in failure messages instead of
// the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Compare : public ::testing::TestWithParam<Case> {};

TEST_P(Compare, NamesTheFirstDifferenceOfEachKind)
{
    const Case&       c   = GetParam();
    const simtest::ScratchDir dir;
    simtest::HostSetup setup;
    if (!c.variant.empty()) {
        setup.env.push_back("COMPARE_VARIANT=" + c.variant);
    }
    std::string a = c.a, b = c.b;
    if (a == "@rec" || b == "@rec") {
        simtest::HostSetup recording = setup;
        if (!c.recordedVariant.empty()) {
            recording.env = { "COMPARE_VARIANT=" + c.recordedVariant };
        }
        const HostRun rec =
            runHost({ "run", Scenario, "-l", c.recorded, "--quiet", "--record", dir + "/run.rec" }, recording);
        ASSERT_NE(rec.exitCode, 2) << rec.err;
        (a == "@rec" ? a : b) = dir + "/run.rec";
    }
    const HostRun run = runHost({ "compare", a, b, Scenario, "--json", dir + "/out.json" }, setup);
    ASSERT_EQ(run.exitCode, c.exitCode) << run.out << run.err;

    const nlohmann::json doc = nlohmann::json::parse(simtest::readFile(dir + "/out.json"));
    EXPECT_EQ(doc["identical"], c.differs.empty());
    /* The report names the tool that made it; a recording, the tool that recorded it. */
    const std::string version = simtest::hostVersion();
    EXPECT_EQ(doc["version"], version);
    for (const char* side : { "a", "b" }) {
        EXPECT_EQ(doc[side].value("recorded_by", version), version) << side;
    }
    for (const auto& [kind, entry] : doc["differences"].items()) {
        const auto it = c.differs.find(kind);
        if (it == c.differs.end()) {
            EXPECT_EQ(entry["count"], 0) << kind << "\n" << run.out;
            continue;
        }
        const std::string first =
            it->second == "edge" ? "frame " + std::to_string(firstFrameAtRightEdge(dir)) : it->second;
        ASSERT_GT(entry["count"].get<int>(), 0) << kind << "\n" << run.out;
        EXPECT_EQ(entry["first"], first) << kind;
        /* Shown first, with both sides, as text and in the JSON. */
        const bool        frame = first.rfind("frame ", 0) == 0;
        const std::string title = frame ? first + " (frame number " + first.substr(6) + ")" : first;
        EXPECT_NE(run.out.find("\n" + title + " differs in "), std::string::npos) << run.out;
        const nlohmann::json& shown = doc["shown"].at(0);
        EXPECT_EQ(shown["at"], title);
        if (frame) {
            EXPECT_EQ(shown["frame"], std::stol(first.substr(6)));
        }
        EXPECT_NE(shown["a"], shown["b"]);
    }
    if (!c.named.empty()) {
        const nlohmann::json& details = doc["shown"].at(0)["details"];
        EXPECT_NE(details.dump().find(c.named), std::string::npos) << details.dump();
        const size_t against = c.named.find(" against ");
        EXPECT_NE(run.out.find(c.named.substr(c.named.find(": ") + 2, against - c.named.find(": ") - 2)),
                  std::string::npos)
            << run.out;
    }
}

const Case Cases[] = {
    { "TwoBuildsOfOneSource", NODE_LIBRARY, REBUILT_NODE, "", "", 0, {} },
    { "RecordingAgainstLive", "@rec", NODE_LIBRARY, "", NODE_LIBRARY, 0, {} },
    { "LiveAgainstRecordingOfTheRebuild", NODE_LIBRARY, "@rec", "", REBUILT_NODE, 0, {} },
    { "ChangedClamp", NODE_LIBRARY, VARIANT_NODE, "clamp", "", 1, { { "write-back", "edge" } } },
    { "ChangedClampRecorded", "@rec", NODE_LIBRARY, "clamp", VARIANT_NODE, 1, { { "write-back", "edge" } } },
    { "OneLogLineMore", VARIANT_NODE, NODE_LIBRARY, "log:12", "", 1, { { "log lines", "frame 12" } } },
    /* A message with a line break is one line, kept whole in a recording, never the two lines it holds. */
    { "ALineBreakRecorded", "@rec", VARIANT_NODE, "multiline:12", VARIANT_NODE, 0, {} },
    { "ALineBreakAgainstTwoLines", "@rec", VARIANT_NODE, "multiline:12", VARIANT_NODE, 1,
      { { "log lines", "frame 12" } }, "split:12" },
    { "APublishLeftOut", NODE_LIBRARY, VARIANT_NODE, "publish:33", "", 1, { { "publishes", "frame 33" } } },
    { "CrashOnOneSide", NODE_LIBRARY, VARIANT_NODE, "crash:57", "", 1, { { "end", "frame 57" } } },
    { "CrashRecorded", "@rec", NODE_LIBRARY, "crash:57", VARIANT_NODE, 1, { { "end", "frame 57" } } },
    /* What the start leaves differs, and nothing after it. */
    { "BufferQueryResult", NODE_LIBRARY, VARIANT_NODE, "query:5", "", 1, { { "start", "the start" } } },
    { "BufferRequirement", VARIANT_NODE, NODE_LIBRARY, "minwidth:2", "", 1, { { "start", "the start" } } },
    { "BufferPropertiesResult", NODE_LIBRARY, VARIANT_NODE, "properties:1", "", 1, { { "start", "the start" } } },
    /* Both fail, each with its own result: the count of failures agrees. */
    { "BufferQueryOneAgainstFive", "@rec", VARIANT_NODE, "query:5", VARIANT_NODE, 1, { { "start", "the start" } },
      "query:1" },
    { "BufferPropertiesOneAgainstFive", VARIANT_NODE, "@rec", "properties:5", VARIANT_NODE, 1,
      { { "start", "the start" } }, "properties:1" },
    { "PublishListCount", NODE_LIBRARY, VARIANT_NODE, "listcount:100000", "", 1, { { "start", "the start" } } },
    { "PublishListCountNone", NODE_LIBRARY, VARIANT_NODE, "listcount:0", "", 1, { { "start", "the start" } } },
    { "PublishListOneTagMore", NODE_LIBRARY, VARIANT_NODE, "listtag:0x80000001", "", 1,
      { { "start", "the start" } } },
    { "PublishListRecorded", "@rec", NODE_LIBRARY, "listtag:0x80000001", VARIANT_NODE, 1,
      { { "start", "the start" } } },
    { "DestroyResult", NODE_LIBRARY, VARIANT_NODE, "destroy:5", "", 1, { { "end", "the end" } } },
    { "DestroyResultRecorded", NODE_LIBRARY, "@rec", "destroy:5", VARIANT_NODE, 1, { { "end", "the end" } } },
    /* A node not created differs in its start, whatever the other side did after. */
    { "CreateResult", NODE_LIBRARY, VARIANT_NODE, "create:1", "", 1, { { "start", "the start" } } },
    { "CreateOneAgainstFive", "@rec", VARIANT_NODE, "create:5", VARIANT_NODE, 1, { { "start", "the start" } },
      "create:1" },
    { "CreateOneAgainstItself", "@rec", VARIANT_NODE, "create:1", VARIANT_NODE, 0, {} },
    /* The records a platform reads after each call, beyond the count and the tags. */
    { "RequestFlags", NODE_LIBRARY, VARIANT_NODE, "requestflag:10", "", 1, { { "request flags", "frame 10" } }, "",
      "request flags call 1: flagLow 0, flagHigh 0 against flagLow 0, flagHigh 1" },
    { "RequestFlagsRecorded", "@rec", NODE_LIBRARY, "requestflag:10", VARIANT_NODE, 1,
      { { "request flags", "frame 10" } } },
    { "DependencyEntry", NODE_LIBRARY, VARIANT_NODE, "depentry:124", "", 1, { { "dependencies", "frame 124" } }, "",
      "dependency record call 1: entries[0] 0 against 7" },
    { "DependencyFlagRecorded", "@rec", NODE_LIBRARY, "depflag:124", VARIANT_NODE, 1,
      { { "dependencies", "frame 124" } }, "", "dependency record call 2: dependencyFlag1 1 against 0" },
};

INSTANTIATE_TEST_SUITE_P(HostCompare, Compare, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(HostCompare, ShowsAChangedClampSideBySide)
{
    const simtest::ScratchDir dir;
    const uint64_t    frame = firstFrameAtRightEdge(dir);
    const HostRun     run   = runHost({ "compare", NODE_LIBRARY, VARIANT_NODE, Scenario, "--show", "1" },
                                      simtest::withEnv("COMPARE_VARIANT=clamp"));
    ASSERT_EQ(run.exitCode, 1) << run.err;
    /* The crop row holds both sides: the variant's one pixel to the left. */
    const auto rows = simtest::readCsv(dir + "/node.csv");
    const auto& r   = rows.at(frame + 1);
    const std::string node    = r[12] + "," + r[13] + " " + r[14] + "x" + r[15];
    const std::string variant = std::to_string(std::stol(r[12]) - 1) + "," + r[13] + " " + r[14] + "x" + r[15];
    const size_t      row     = run.out.find("* residual crop held");
    ASSERT_NE(row, std::string::npos) << run.out;
    const std::string line = run.out.substr(row, run.out.find('\n', row) - row);
    EXPECT_NE(line.find(node), std::string::npos) << line;
    EXPECT_NE(line.find(variant), std::string::npos) << line;
    EXPECT_NE(run.out.find("* stream crop @48"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("shown: the first 1"), std::string::npos) << run.out;
}

TEST(HostCompare, RefusesWhatItCannotCompare)
{
    const simtest::ScratchDir dir;
    const std::string rec = dir + "/run.rec";
    ASSERT_EQ(runHost({ "run", Scenario, "-l", NODE_LIBRARY, "--quiet", "--record", rec }).exitCode, 0);
    const std::string bytes = simtest::readFile(rec);
    simtest::writeFile(dir + "/cut.rec", bytes.substr(0, bytes.size() / 2));
    simtest::writeFile(dir + "/text.so", "not a library\n");
    /* The version word follows the magic: a recording of the first layout, whose frames were the child's. */
    std::string old = bytes;
    old[8]          = 1;
    simtest::writeFile(dir + "/old.rec", old);
    const struct {
        std::vector<std::string> args;
        const char*              message;
    } cases[] = {
        { { "compare", NODE_LIBRARY, dir + "/missing.so", Scenario }, "missing.so" },
        { { "compare", NODE_LIBRARY, dir + "/text.so", Scenario }, "neither a node library" },
        { { "compare", rec, NODE_LIBRARY, std::string(SOURCE_DIR) + "/examples/scenarios/long-session.json" },
          "recorded on another scenario" },
        { { "compare", dir + "/cut.rec", NODE_LIBRARY, Scenario }, "cut.rec: the recording stops" },
        { { "compare", dir + "/old.rec", NODE_LIBRARY, Scenario }, "old.rec: a recording of another version" },
        { { "compare", NODE_LIBRARY }, "LIBRARY_B" },
        { { "compare", NODE_LIBRARY, NODE_LIBRARY, Scenario, "--json", dir + "/no/such/dir/out.json" }, "out.json" },
    };
    for (const auto& c : cases) {
        const HostRun run = runHost(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(HostCompare, ADamagedRecordingIsADifferenceOrAnInputErrorNeverACrash)
{
    const simtest::ScratchDir dir;
    const std::string rec = dir + "/run.rec";
    ASSERT_EQ(runHost({ "run", Scenario, "-l", NODE_LIBRARY, "--quiet", "--record", rec }).exitCode, 0);
    const std::string bytes = simtest::readFile(rec);
    for (size_t k = 1; k <= 40; ++k) {
        std::string damaged = bytes;
        const size_t at     = 8 + (bytes.size() - 8) * k / 41; /* past the magic: still taken for a recording */
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (k % 8)));
        simtest::writeFile(dir + "/damaged.rec", damaged);
        const HostRun run = runHost({ "compare", dir + "/damaged.rec", NODE_LIBRARY, Scenario });
        EXPECT_TRUE(run.exitCode == 1 || run.exitCode == 2) << "byte " << at << ": " << run.exitCode << run.err;
    }
}

TEST(HostCompare, TheSummarySaysWhatWasComparedAndHowEachSideEnded)
{
    const struct {
        std::string a, b;
        const char* variant;
        const char* line;
    } cases[] = {
        { VARIANT_NODE, NODE_LIBRARY, "crash:0", "compared 0 frames; A crashed in frame 0, B ran to the end: 1 difference (end)" },
        { NODE_LIBRARY, VARIANT_NODE, "crash:57",
          "compared 57 frames; A ran to the end, B crashed in frame 57: 1 difference (end)" },
        { NODE_LIBRARY, REBUILT_NODE, "", "compared 160 frames; A and B ran to the end: no difference" },
        { NODE_LIBRARY, VARIANT_NODE, "destroy:5",
          "compared 160 frames; A ran to the end, B ran to the end (destroy returned 5): 1 difference (end)" },
        { NODE_LIBRARY, VARIANT_NODE, "query:5", "compared 160 frames; A and B ran to the end: 1 difference (start)" },
        { VARIANT_NODE, NODE_LIBRARY, "log:12",
          "compared 160 frames; A and B ran to the end: 1 difference (log lines)" },
        { NODE_LIBRARY, VARIANT_NODE, "create:1",
          "compared 0 frames; A ran to the end, B was not created (create returned 1): 1 difference (start)" },
        { VARIANT_NODE, VARIANT_NODE, "create:1", "compared 0 frames; A and B were not created (create returned 1): no difference" },
    };
    for (const auto& c : cases) {
        const HostRun run = runHost({ "compare", c.a, c.b, Scenario }, simtest::withEnv(std::string("COMPARE_VARIANT=") + c.variant));
        EXPECT_NE(run.out.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.variant << "\n" << run.out;
    }
}

/* Two libraries run at once, and the one ahead waits for the other: its node, logging more in one callback than
   the pipe between them holds, waits inside that callback while the other side takes 300 ms over each of ten
   frames. That wait is the slower side's time (3 s against a 1 s --call-timeout), never a hang of its own. */
TEST(HostCompare, TheSideAheadWaitsForTheOtherWithoutTimingOut)
{
    const simtest::ScratchDir dir;
    nlohmann::json            s = nlohmann::json::parse(simtest::readFile(Scenario));
    s["frames"]                 = 400;
    simtest::writeFile(dir + "/long.json", s.dump());
    simtest::writeFile(dir + "/slow.so", simtest::readFile(VARIANT_NODE));
    const HostRun run = runHost({ "compare", dir + "/slow.so", VARIANT_NODE, dir + "/long.json", "--call-timeout", "1" },
                                simtest::withEnv("COMPARE_VARIANT=held:20"));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("compared 400 frames; A and B ran to the end: no difference\n"), std::string::npos)
        << run.out;
}

/* A scenario of a few frames: its recording is small enough to damage byte by byte. */
std::string smallScenario(const std::string& dir)
{
    nlohmann::json s = nlohmann::json::parse(simtest::readFile(Scenario));
    s["frames"]      = 3;
    s.erase("segments");
    s.erase("renegotiate");
    simtest::writeFile(dir + "/small.json", s.dump());
    return dir + "/small.json";
}

TEST(HostCompare, ARecordingWithAnyByteChangedCutOrAddedIsRefused)
{
    const simtest::ScratchDir dir;
    const std::string         scenario = smallScenario(dir.path());
    const std::string         rec      = dir + "/run.rec";
    ASSERT_EQ(runHost({ "run", scenario, "-l", NODE_LIBRARY, "--quiet", "--record", rec }).exitCode, 0);
    const std::string bytes = simtest::readFile(rec);
    ASSERT_EQ(runHost({ "compare", rec, rec, scenario }).exitCode, 0);

    auto judged = [&](const std::string& damaged, const std::string& what) {
        simtest::writeFile(dir + "/damaged.rec", damaged);
        const HostRun run = runHost({ "compare", dir + "/damaged.rec", rec, scenario });
        EXPECT_TRUE(run.exitCode == 1 || run.exitCode == 2) << what << ": exit " << run.exitCode << "\n" << run.out;
        EXPECT_TRUE(run.exitCode != 2 || !run.err.empty()) << what;
    };
    /* Every byte of the header, the library path and the tool's line after it (their lengths at bytes 64 and 68);
       past them a sample. A sweep stride thins them, never below every word of the first 80 bytes. */
    uint32_t pathBytes = 0, toolBytes = 0;
    std::memcpy(&pathBytes, bytes.data() + 64, sizeof(pathBytes));
    std::memcpy(&toolBytes, bytes.data() + 68, sizeof(toolBytes));
    const size_t header = 80 + pathBytes + toolBytes;
    ASSERT_LT(header, bytes.size());
    const size_t stride = simtest::sweepStride();
    auto         step   = [&](size_t at, size_t past) {
        return at < 80 ? std::min<size_t>(stride, 4) : (at < header ? 1 : past) * stride;
    };
    for (size_t at = 0; at < bytes.size(); at += step(at, 11)) {
        const size_t bit     = at / stride % 8;
        std::string  damaged = bytes;
        damaged[at]          = static_cast<char>(damaged[at] ^ (1 << bit));
        judged(damaged, "bit " + std::to_string(bit) + " of byte " + std::to_string(at));
    }
    for (size_t keep = 0; keep < bytes.size(); keep += step(keep, 37)) {
        judged(bytes.substr(0, keep), "cut to " + std::to_string(keep) + " bytes");
    }
    judged(bytes.substr(0, bytes.size() - 1), "the last byte cut");
    judged(bytes + '\0', "a byte appended");
    judged(bytes + bytes.substr(bytes.size() / 2), "its second half appended");
}

/* `bytes`, a recording, with its header's version and tool line replaced and its check word made again (FNV-1a over
   the header with the check zero, the library path and the tool line). */
std::string withTool(const std::string& bytes, uint32_t version, const std::string& tool)
{
    uint32_t pathBytes = 0, toolBytes = 0;
    std::memcpy(&pathBytes, bytes.data() + 64, sizeof(pathBytes));
    std::memcpy(&toolBytes, bytes.data() + 68, sizeof(toolBytes));
    std::string header = bytes.substr(0, 80 + pathBytes);
    const uint32_t newBytes = static_cast<uint32_t>(tool.size());
    const uint32_t total    = 80 + pathBytes + newBytes;
    std::memcpy(&header[8], &version, sizeof(version));
    std::memcpy(&header[12], &total, sizeof(total));
    std::memcpy(&header[68], &newBytes, sizeof(newBytes));
    std::memset(&header[72], 0, 8);
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char c : header + tool) {
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    }
    std::memcpy(&header[72], &h, sizeof(h));
    return header + tool + bytes.substr(80 + pathBytes + toolBytes);
}

/* The revision that recorded a run is information: another one, or none (the version before the tool line), still
   compares. */
TEST(HostCompare, ARecordingOfAnotherRevisionOrOfTheVersionBeforeStillCompares)
{
    const simtest::ScratchDir dir;
    const std::string         rec = dir + "/run.rec";
    ASSERT_EQ(runHost({ "run", Scenario, "-l", NODE_LIBRARY, "--quiet", "--record", rec }).exitCode, 0);
    const std::string bytes = simtest::readFile(rec);
    const struct {
        uint32_t       version;
        std::string    tool;
        nlohmann::json recordedBy;
    } cases[] = {
        { 4, "chi-node-host 0.9.1 (v0.9.1-3-gdeadbee-dirty)", "chi-node-host 0.9.1 (v0.9.1-3-gdeadbee-dirty)" },
        { 3, "", nullptr },
    };
    for (const auto& c : cases) {
        simtest::writeFile(dir + "/other.rec", withTool(bytes, c.version, c.tool));
        const HostRun run = runHost({ "compare", dir + "/other.rec", NODE_LIBRARY, Scenario, "--json", dir + "/out.json" });
        EXPECT_EQ(run.exitCode, 0) << c.version << " " << c.tool << "\n" << run.out << run.err;
        const nlohmann::json doc = nlohmann::json::parse(simtest::readFile(dir + "/out.json"));
        EXPECT_EQ(doc["a"]["recorded_by"], c.recordedBy);
        EXPECT_EQ(doc["version"], simtest::hostVersion());
    }
    /* Rewritten as it was, the recording is byte for byte the one made. */
    uint32_t toolBytes = 0;
    std::memcpy(&toolBytes, bytes.data() + 68, sizeof(toolBytes));
    uint32_t pathBytes = 0;
    std::memcpy(&pathBytes, bytes.data() + 64, sizeof(pathBytes));
    EXPECT_EQ(withTool(bytes, 4, bytes.substr(80 + pathBytes, toolBytes)), bytes);
}

uint64_t fnv(uint64_t h, const std::string& bytes)
{
    for (const char c : bytes) {
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    }
    return h;
}

void putVarint(std::string& out, size_t v)
{
    for (; v >= 0x80; v >>= 7) {
        out += static_cast<char>(v | 0x80);
    }
    out += static_cast<char>(v);
}

size_t getVarint(const std::string& in, size_t& at)
{
    size_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t b = static_cast<uint8_t>(in.at(at++));
        v |= static_cast<size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return v;
        }
    }
}

/* `bytes`, a recording, as a release made it before the request-flag and whole dependency records were kept: each
   frame block cut to its first 1672 bytes of 5568, without the flag that said they were observed, under a header of
   `version` (3: no tool line). Blocks are stored as runs (equal bytes, changed bytes, the changed ones xor'ed with
   the block before), each entry behind its kind, size and FNV-1a check. */
std::string olderLayout(const std::string& bytes, uint32_t version)
{
    constexpr size_t FullBlock = 5568, BaseBlock = 1672, FlagsAt = 12, ObservedBit = 1u << 8;
    uint32_t         pathBytes = 0, toolBytes = 0;
    std::memcpy(&pathBytes, bytes.data() + 64, sizeof(pathBytes));
    std::memcpy(&toolBytes, bytes.data() + 68, sizeof(toolBytes));
    std::string header = bytes.substr(0, 80 + pathBytes);
    std::memcpy(&header[8], &version, sizeof(version));
    const std::string tool = version == 3 ? "" : bytes.substr(80 + pathBytes, toolBytes);
    const uint32_t    newTool = static_cast<uint32_t>(tool.size()), total = 80 + pathBytes + newTool;
    const uint32_t    base    = BaseBlock;
    std::memcpy(&header[12], &total, sizeof(total));
    std::memcpy(&header[16], &base, sizeof(base));
    std::memcpy(&header[68], &newTool, sizeof(newTool));
    std::memset(&header[72], 0, 8);
    const uint64_t check = fnv(0xCBF29CE484222325ull, header + tool);
    std::memcpy(&header[72], &check, sizeof(check));
    std::string out = header + tool;

    std::string full(FullBlock, '\0'), cut(BaseBlock, '\0');
    for (size_t at = 80 + pathBytes + toolBytes; at < bytes.size();) {
        uint32_t kind = 0, size = 0;
        std::memcpy(&kind, bytes.data() + at, 4);
        std::memcpy(&size, bytes.data() + at + 4, 4);
        std::string entry = bytes.substr(at + 16, size);
        at += 16 + size;
        if (kind == 2) {
            uint32_t encoded = 0;
            std::memcpy(&encoded, entry.data(), 4);
            for (size_t in = 4, i = 0; in < 4 + encoded;) {
                i += getVarint(entry, in);
                for (size_t changed = getVarint(entry, in); changed > 0; --changed) {
                    full[i++] ^= entry.at(in++);
                }
            }
            std::string block = full.substr(0, BaseBlock);
            uint32_t    flags = 0;
            std::memcpy(&flags, &block[FlagsAt], 4);
            flags &= ~ObservedBit;
            std::memcpy(&block[FlagsAt], &flags, 4);
            std::string runs;
            putVarint(runs, 0);
            putVarint(runs, BaseBlock);
            for (size_t i = 0; i < BaseBlock; ++i) {
                runs += static_cast<char>(block[i] ^ cut[i]);
            }
            cut                     = block;
            const uint32_t newBytes = static_cast<uint32_t>(runs.size());
            entry = std::string(reinterpret_cast<const char*>(&newBytes), 4) + runs + entry.substr(4 + encoded);
        }
        const uint64_t h        = fnv(0xCBF29CE484222325ull ^ kind, entry);
        const uint32_t newSize  = static_cast<uint32_t>(entry.size());
        out += std::string(reinterpret_cast<const char*>(&kind), 4) + std::string(reinterpret_cast<const char*>(&newSize), 4) +
               std::string(reinterpret_cast<const char*>(&h), 8) + entry;
    }
    return out;
}

/* A recording made before the request-flag and whole dependency records were kept says they were not compared,
   in the summary and the JSON, and counts nothing it lacks as equal; what it holds is still judged. */
TEST(HostCompare, WhatAnOlderRecordingLacksIsNamedNotCompared)
{
    const simtest::ScratchDir dir;
    const std::string         rec = dir + "/run.rec";
    ASSERT_EQ(runHost({ "run", Scenario, "-l", NODE_LIBRARY, "--quiet", "--record", rec }).exitCode, 0);
    const std::string bytes = simtest::readFile(rec);
    for (const uint32_t version : { 3u, 4u }) {
        simtest::writeFile(dir + "/v" + std::to_string(version) + ".rec", olderLayout(bytes, version));
    }
    const std::string v3 = dir + "/v3.rec", v4 = dir + "/v4.rec";
    const struct {
        std::string    a, b;
        const char*    variant;
        int            exitCode;
        nlohmann::json identical;
        const char*    format;
        const char*    found; /* the summary's words before what was not compared */
    } cases[] = {
        /* The variant differs only in what the recording lacks. */
        { v4, VARIANT_NODE, "requestflag:10", 0, nullptr, "4", ": no difference in what both sides hold" },
        { VARIANT_NODE, v3, "depflag:124", 0, nullptr, "3", ": no difference in what both sides hold" },
        { v4, v4, "", 0, nullptr, "4", ": no difference in what both sides hold" },
        /* What it holds is compared. */
        { v4, VARIANT_NODE, "clamp", 1, false, "4", " differences (write-back)" },
        { v3, VARIANT_NODE, "crash:57", 1, false, "3", ": 1 difference (end)" },
    };
    for (const auto& c : cases) {
        const std::string what = c.a + " " + c.b + " " + c.variant;
        const HostRun     run  = runHost({ "compare", c.a, c.b, Scenario, "--json", dir + "/out.json" },
                                         simtest::withEnv(std::string("COMPARE_VARIANT=") + c.variant));
        ASSERT_EQ(run.exitCode, c.exitCode) << what << "\n" << run.out << run.err;
        const std::string why = std::string("not in the recording (format ") + c.format + ")";
        EXPECT_NE(run.out.find(std::string(c.found) + "; not compared: request flags, dependency records\n"),
                  std::string::npos)
            << what << "\n" << run.out;
        EXPECT_NE(run.out.find("\n  request flags: " + why + "\n"), std::string::npos) << what << "\n" << run.out;
        EXPECT_NE(run.out.find("\n  dependency records: " + why), std::string::npos) << what << "\n" << run.out;
        EXPECT_EQ(run.out.find("request flags 0"), std::string::npos) << what << "\n" << run.out;

        const nlohmann::json doc = nlohmann::json::parse(simtest::readFile(dir + "/out.json"));
        EXPECT_EQ(doc["identical"], c.identical) << what;
        EXPECT_EQ(doc["differences"]["request flags"]["compared"], false) << what;
        EXPECT_EQ(doc["differences"]["write-back"]["compared"], true) << what;
        const nlohmann::json left = { { { "records", "request flags" }, { "why", why } },
                                      { { "records", "dependency records" }, { "why", why } } };
        EXPECT_EQ(doc["not_compared"], left) << what;
    }
    /* The recording as made holds them all: the same variant differs there. */
    const HostRun run = runHost({ "compare", rec, VARIANT_NODE, Scenario, "--json", dir + "/out.json" },
                                simtest::withEnv("COMPARE_VARIANT=requestflag:10"));
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const nlohmann::json doc = nlohmann::json::parse(simtest::readFile(dir + "/out.json"));
    EXPECT_EQ(doc["identical"], false);
    EXPECT_EQ(doc["not_compared"], nlohmann::json::array());
}

TEST(HostCompare, ALibraryOfAnotherMachineIsNamedSoWithTheWayToCompareIt)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the message names an x86-64 host";
#else
    const simtest::ScratchDir dir;
    /* An AArch64 shared object as far as its ELF header goes. */
    Elf64_Ehdr h = {};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS]   = ELFCLASS64;
    h.e_ident[EI_DATA]    = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type              = ET_DYN;
    h.e_machine           = EM_AARCH64;
    h.e_version           = EV_CURRENT;
    h.e_ehsize            = sizeof(h);
    const std::string library = dir + "/com.qti.node.zel_depend.so";
    simtest::writeFile(library, std::string(reinterpret_cast<const char*>(&h), sizeof(h)));
    simtest::HostSetup inDir;
    inDir.cwd = dir.path();
    const struct {
        std::vector<std::string> args;
        simtest::HostSetup       setup;
        std::string              named;
    } cases[] = {
        { { "compare", library, NODE_LIBRARY, Scenario }, {}, library },
        { { "compare", NODE_LIBRARY, library, Scenario }, {}, library },
        /* A bare file name is the file in the current folder, never one the loader searches for. */
        { { "compare", "com.qti.node.zel_depend.so", NODE_LIBRARY, Scenario }, inDir, "./com.qti.node.zel_depend.so" },
    };
    for (const auto& c : cases) {
        const HostRun run = runHost(c.args, c.setup);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.named + ": built for AArch64; this host is x86-64; record it under qemu-user with "
                                         "run --record and compare the recording"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("cannot open shared object file"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << run.out;
    }
#endif
}

} /* namespace */
