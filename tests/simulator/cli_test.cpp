/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host end to end: the built host loads the built node and replays
 * small scenarios; the expected crops are worked out here by hand.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/scenario/scenario.h"
#include "hostrun.h"

namespace simtest {
namespace {

/* One CSV row by column name. */
using Row = std::map<std::string, std::string>;

// The first line of the table gives the column names for the others. An empty table yields no
// rows, so the row count the callers assert on fails instead of an index running out of range.
std::vector<Row> rowsOf(const std::string& csvPath)
{
    const auto table = readCsv(csvPath);
    std::vector<Row> rows;
    if (table.empty()) {
        return rows;
    }
    for (size_t r = 1; r < table.size(); ++r) {
        Row row;
        // Stops at the shorter of header and line. A column missing from a short line is then
        // absent from the map, and operator[] later reads it as an empty string, which fails the
        // comparison.
        for (size_t c = 0; c < table[0].size() && c < table[r].size(); ++c) {
            row[table[0][c]] = table[r][c];
        }
        rows.push_back(row);
    }
    return rows;
}

/* Output port 0 is 640x480 until frame 7 renegotiates it to 320x240. */
const char* CropScenario = R"({
  "frames": 8,
  "ports": [ { "port": 0, "width": 640, "height": 480 } ],
  "renegotiate": [ { "frame": 7, "port": 0, "width": 320, "height": 240 } ],
  "defaults": {
    "timestamp": 1000, "zoomRatio": 2.0, "SATBypassIPECrop": 1, "previewEisOffset": [10.6, -3.2],
    "sceneMode": 0, "moonMode": 0, "smoothResidualCrop": [-5, 20, 300, 200],
    "pipSupported": 1, "pipMaxRatio": 20.0, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [100, 50, 200, 100], "frameDim": [640, 480] }
  },
  "segments": [
    { "frames": [1, 2], "SATBypassIPECrop": 0, "moonMode": 1, "zoomRatio": 12.0, "previewEisOffset": [10, 5] },
    { "frames": [1, 1], "transform": [2, 0, 0, 0, 2, 0, 0, 0, 1],
      "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [500, 300, 100, 100], "frameDim": [640, 480] } },
    { "frames": [2, 2], "transform": [-1, 0, 3.5, 0, 1, -2.5, 0, 0, 1],
      "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [10, 10, 100, 100], "frameDim": [640, 480] } },
    { "frames": [3, 5], "previewEisOffset": [0, 0] },
    { "frames": [3, 3], "sceneMode": 68 },
    { "frames": [4, 4],
      "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [500, 0, 200, 100], "frameDim": [640, 480] } },
    { "frames": [5, 5],
      "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [0, 0, 700, 100], "frameDim": [640, 480] } },
    { "frames": [6, 6], "SATBypassIPECrop": 0, "moonMode": 1, "zoomRatio": 25.0 },
    { "frames": [7, 7], "previewEisOffset": [0, 0],
      "streamCrop": { "fov": [0, 0, 320, 240], "residualCrop": [200, 50, 200, 100], "frameDim": [320, 240] } }
  ]
})";

// What one frame of the crop scenario must come out as. The position in the table is the frame
// number.
struct CropCase {
    const char* why;
    const char* adjustment;
    // "L" or "R" for the edge that was clamped, "-" for none.
    const char* clamp;
    // True when the smooth crop took the place of the residual crop.
    bool        replaced;
    int         left, top, width, height;
};

// The order is that of frames 0 to 7 in CropScenario, so a frame added there needs its entry at
// the same place here. Where segments overlap, the later one wins for the keys it names: frame 2
// takes its offset and moon mode from the segment for frames 1 and 2, and its transform from its
// own.
const CropCase CropCases[] = {
    /* 100 - 10.6 = 89.4 and 50 + 3.2 = 53.2, truncated */
    { "plain EIS offset", "eis", "-", false, 89, 53, 200, 100 },
    /* moon mode at 12x, below the 20x limit: 500 - 10 * 2, 300 - 5 * 2 */
    { "moon mode scales the offset by the tele-to-wide ratio", "moon", "-", false, 480, 290, 100, 100 },
    /* ratio -1 skips the scaling; 10 + 3.5 = 13.5 and 10 - 2.5 = 7.5, truncated */
    { "moon mode with only the translation", "moon", "-", false, 13, 7, 100, 100 },
    /* scene 68 takes the smooth crop (-5, 20, 300, 200); left -5 clamps to 0 */
    { "scene 68 replaces, then the left edge clamps", "none", "L", true, 0, 20, 300, 200 },
    /* 500 + 200 > 640: left = 640 - 200 */
    { "right edge clamps", "none", "R", false, 440, 0, 200, 100 },
    /* wider than the frame: 640 - 700 = -60, and the clamp runs once */
    { "a crop wider than the frame stays negative", "none", "R", false, -60, 0, 700, 100 },
    /* 25x is not below the 20x limit: no picture-in-picture, the plain offset */
    { "moon mode above the picture-in-picture limit", "eis", "-", false, 89, 53, 200, 100 },
    /* renegotiated to 320 wide: 200 + 200 > 320, left = 120 */
    { "the renegotiated frame size bounds the crop", "none", "R", false, 120, 50, 200, 100 },
};

TEST(HostCli, CropsMatchTheArithmeticWorkedByHand)
{
    const ScratchDir dir;
    writeFile(dir + "/crop.json", CropScenario);
    const HostRun run = runHost({ dir + "/crop.json", "--csv", dir + "/out.csv", "--quiet" });
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<Row> rows = rowsOf(dir + "/out.csv");
    ASSERT_EQ(rows.size(), std::size(CropCases));
    for (size_t i = 0; i < rows.size(); ++i) {
        const CropCase& c = CropCases[i];
        // A copy per frame; looking up a column that does not exist inserts an empty string here
        // and leaves the parsed rows alone.
        Row             r = rows[i];
        SCOPED_TRACE("frame " + std::to_string(i) + ": " + c.why);
        EXPECT_EQ(r["frame"], std::to_string(i));
        EXPECT_EQ(r["calls"], "1");
        EXPECT_EQ(r["status"], "done");
        EXPECT_EQ(r["adjustment"], c.adjustment);
        EXPECT_EQ(r["clamp"], c.clamp);
        EXPECT_EQ(r["scene_replaced"], c.replaced ? "1" : "0");
        EXPECT_EQ(r["after_left"], std::to_string(c.left));
        EXPECT_EQ(r["after_top"], std::to_string(c.top));
        EXPECT_EQ(r["after_width"], std::to_string(c.width));
        EXPECT_EQ(r["after_height"], std::to_string(c.height));
        // Holds one result code per call, joined by semicolons when there are several. A single 0
        // is one successful call.
        EXPECT_EQ(r["results"], "0");
        // This is the host's own comparison of the node's crop with its model, so the hand-worked
        // numbers above test the node and this column tests the model.
        EXPECT_EQ(r["check"], "ok");
    }
    EXPECT_NE(run.out.find("write-backs 8, failures 0, crop mismatches 0"), std::string::npos) << run.out;
}

/* At most three calls a frame. */
const char* DependencyScenario = R"({
  "frames": 4,
  "maxCallsPerFrame": 3,
  "ports": [ { "port": 0, "width": 640, "height": 480 } ],
  "defaults": {
    "timestamp": 1000, "zoomRatio": 2.0, "SATBypassIPECrop": 1, "previewEisOffset": [0, 0],
    "sceneMode": 0, "moonMode": 0, "smoothResidualCrop": [1, 2, 30, 40],
    "pipSupported": 0, "pipMaxRatio": 20.0, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [100, 50, 200, 100], "frameDim": [640, 480] }
  },
  "segments": [
    { "frames": [0, 0], "timestamp": { "after": 2 } },
    { "frames": [1, 1], "timestamp": null },
    { "frames": [2, 2], "sceneMode": 68, "previewEisOffset": { "after": 1 }, "smoothResidualCrop": { "after": 1 } }
  ]
})";

// Follows three ways a frame can wait: an input that comes in time, one that never comes, and two
// that are missing at once. The limit of three calls per frame decides between done and stuck.
TEST(HostCli, RecallsUntilDependenciesArriveAndReportsStuckFrames)
{
    const ScratchDir dir;
    writeFile(dir + "/deps.json", DependencyScenario);
    const HostRun run = runHost({ dir + "/deps.json", "--csv", dir + "/out.csv" });
    // A stuck frame alone does not make the run fail.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<Row> rows = rowsOf(dir + "/out.csv");
    ASSERT_EQ(rows.size(), 4u);

    /* The timestamp arrives after two calls: the third call is satisfied. */
    Row late = rows[0];
    // "after": 2 keeps the timestamp away for calls 1 and 2, so the third call is the last one the
    // limit allows. With "after": 3 the frame would be stuck.
    EXPECT_EQ(late["calls"], "3");
    EXPECT_EQ(late["dependencies"], "2");
    EXPECT_EQ(late["depends_on"], "timestamp");
    EXPECT_EQ(late["status"], "done");
    EXPECT_EQ(late["results"], "0;0;0");

    /* Never arrives: three calls, then the host gives up on the frame and goes on. */
    Row stuck = rows[1];
    EXPECT_EQ(stuck["calls"], "3");
    EXPECT_EQ(stuck["dependencies"], "3");
    EXPECT_EQ(stuck["status"], "stuck");
    // Nothing was written back for the stuck frame, so the crop after it is still the residual
    // crop from the defaults.
    EXPECT_EQ(stuck["after_left"], "100");

    /* Both the EIS offset and the smooth crop missing in one call; the second call takes the smooth crop. */
    Row both = rows[2];
    EXPECT_EQ(both["calls"], "2");
    // Missing inputs are counted, not calls that waited: one call lacked two inputs.
    EXPECT_EQ(both["dependencies"], "2");
    EXPECT_EQ(both["depends_on"], "eis+smoothCrop");
    EXPECT_EQ(both["scene_replaced"], "1");
    // The late smooth crop arrives with the value from the defaults, [1, 2, 30, 40], which gives
    // left 1 here and height 40 below.
    EXPECT_EQ(both["after_left"], "1");
    EXPECT_EQ(both["after_height"], "40");

    EXPECT_EQ(rows[3]["calls"], "1");
    EXPECT_EQ(rows[3]["status"], "done");
    // Calls are 3 + 3 + 2 + 1 = 9 and dependencies 2 + 3 + 2 + 0 = 7. Frames 0, 2 and 3 are
    // written back, the stuck frame 1 is not.
    EXPECT_NE(run.out.find("frames 4, calls 9, dependencies 7, stuck frames 1, write-backs 3"), std::string::npos)
        << run.out;
    /* The table names the stuck frame too. */
    EXPECT_NE(run.out.find("stuck"), std::string::npos);
}

TEST(HostCli, WaitingForAnotherInputThanTheMissingOneIsAMismatch)
{
    const ScratchDir dir;
    writeFile(dir + "/deps.json", DependencyScenario);
    HostSetup setup;
    // The faulty library picks its misbehaviour from this environment variable, so one library
    // serves several tests.
    setup.env.push_back("FAULTY_NODE=wrongtag");
    const HostRun run = runHost({ dir + "/deps.json", "-l", FAULTY_NODE_LIBRARY, "--table", "all" }, setup);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::istringstream in(run.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Finds a frame's table line by its number, right-aligned in ten columns: frame "0" is nine
    // spaces, the digit and a space. Matching from the line start keeps numbers in other columns
    // from being taken for the frame. If no line fits, the result is empty and the searches below
    // fail.
    auto frameLine = [&](const std::string& frame) {
        for (const std::string& l : lines) {
            if (l.rfind(std::string(10 - frame.size(), ' ') + frame + " ", 0) == 0) {
                return l;
            }
        }
        return std::string();
    };
    /* The late timestamp: the node waited on "other" twice, the host expected the timestamp. */
    EXPECT_NE(frameLine("0").find("other"), std::string::npos) << run.out;
    // Names the input the host withheld, next to the one the node asked for.
    EXPECT_NE(frameLine("0").find("DIFF, expected to wait for timestamp"), std::string::npos) << run.out;
    /* Everything there: the dependencies agree, but nothing was written back. */
    EXPECT_NE(frameLine("3").find("DIFF, expected 100,50 200x100, nothing written back"), std::string::npos) << run.out;
}

/* Inputs every frame of the two tests below has, unless a segment says otherwise. */
const char* PlainDefaults = R"(
  "ports": [ { "port": 0, "width": 640, "height": 480 } ],
  "defaults": {
    "timestamp": 1000, "zoomRatio": 2.0, "SATBypassIPECrop": 1, "previewEisOffset": [10.6, -3.2],
    "sceneMode": 0, "moonMode": 0, "pipSupported": 0, "pipMaxRatio": 20.0,
    "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [100, 50, 200, 100], "frameDim": [640, 480] }
  })";

// Separates an input that is absent from one whose tag the node cannot resolve. Both leave the
// node without a value, but only the first is worth another call.
TEST(HostCli, AnUnknownTagIsNeverWaitedFor)
{
    const ScratchDir dir;
    /* The EIS offset is needed but absent: with its tag known the frame would be stuck. */
    writeFile(dir + "/unknown.json", std::string(R"({ "frames": 1, "maxCallsPerFrame": 2,
        "unknownTags": ["preview_eis_offset"], "segments": [ { "frames": [0, 0], "previewEisOffset": null } ],)") +
                                         PlainDefaults + "}");
    const HostRun run = runHost({ dir + "/unknown.json", "--csv", dir + "/out.csv" });
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<Row> rows = rowsOf(dir + "/out.csv");
    ASSERT_EQ(rows.size(), 1u);
    // A second call was allowed by the scenario, so a single one shows that the node did not ask
    // to wait.
    EXPECT_EQ(rows[0]["calls"], "1");
    EXPECT_EQ(rows[0]["status"], "done");
    /* A fresh node's offset is 0: nothing moves. */
    EXPECT_EQ(rows[0]["adjustment"], "none");
    // Left and top are exactly the residual crop, 100 and 50. The default offset of 10.6 and -3.2
    // would have given 89 and 53.
    EXPECT_EQ(rows[0]["after_left"], "100");
    EXPECT_EQ(rows[0]["after_top"], "50");
}

// A failing frame must be visible in the exit status, the row and the summary, without keeping the
// next frame from being processed.
TEST(HostCli, AFailedCallIsCountedAndTheRunGoesOn)
{
    const ScratchDir dir;
    /* Frame 0 lacks its stream crop payload, which the node answers with ResultFailed. */
    writeFile(dir + "/fail.json", std::string(R"({ "frames": 2,
        "segments": [ { "frames": [0, 0], "streamCrop": null } ],)") + PlainDefaults + "}");
    const HostRun run = runHost({ dir + "/fail.json", "--csv", dir + "/out.csv" });
    // Unlike a stuck frame, a failed call turns the exit status to 1.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<Row> rows = rowsOf(dir + "/out.csv");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[0]["results"], "1");
    EXPECT_EQ(rows[1]["status"], "done");
    // 100 - 10.6 = 89.4, truncated: the second frame is adjusted as if the first had not failed.
    EXPECT_EQ(rows[1]["after_left"], "89");
    EXPECT_NE(run.out.find("failures 1,"), std::string::npos) << run.out;
}

// Reads both outputs of one run side by side. No scenario is given, so the host replays its
// built-in session.
TEST(HostCli, CsvAndJsonlCarryTheSameColumnsForEveryFrame)
{
    const ScratchDir dir;
    const HostRun run = runHost({ "--quiet", "--csv", dir + "/s.csv", "--jsonl", dir + "/s.jsonl" });
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const auto csv = readCsv(dir + "/s.csv");
    // The order matters as well as the names: the fixed indices into the CSV row below (0, 1, 4
    // and 12) rely on it.
    const std::vector<std::string> columns = {
        "frame", "calls", "dependencies", "depends_on", "status", "adjustment", "scene_replaced",
        "clamp", "before_left", "before_top", "before_width", "before_height", "after_left",
        "after_top", "after_width", "after_height", "results", "check", "device",
    };
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv[0], columns);

    std::istringstream jsonl(readFile(dir + "/s.jsonl"));
    std::string        line;
    size_t             n = 0;
    while (std::getline(jsonl, line)) {
        ++n;
        ASSERT_LT(n, csv.size());
        const std::vector<std::string>& row = csv[n];
        ASSERT_EQ(row.size(), columns.size()) << "CSV row " << n;
        // The ordered variant keeps the keys as written; the plain json type would sort them and
        // the order could not be compared. With exceptions off, a bad line gives a discarded value
        // and the test can print it.
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) {
            keys.push_back(it.key());
        }
        ASSERT_EQ(keys, columns) << line;
        // Numbers are typed in JSON and text in CSV, so they are turned into text before
        // comparing.
        EXPECT_EQ(std::to_string(j["frame"].get<uint64_t>()), row[0]);
        EXPECT_EQ(j["status"].get<std::string>(), row[4]);
        EXPECT_EQ(std::to_string(j["after_left"].get<int>()), row[12]);
        // The results are an array with one entry per call, so its length must equal the calls
        // column.
        EXPECT_EQ(j["results"].size(), std::stoul(row[1]));
    }
    // The extra one is the CSV heading. Together with the check inside the loop, this rules out
    // missing lines on either side.
    EXPECT_EQ(n + 1, csv.size());
    // Without a lower bound, a session of no frames would pass the comparisons above.
    EXPECT_GT(n, 100u);
}

TEST(HostCli, AMissingLibraryIsAUsageError)
{
    const HostRun run = runHost({ "--library", "/nonexistent/com.qti.node.zel_depend.so" });
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("/nonexistent/com.qti.node.zel_depend.so"), std::string::npos) << run.err;
    // The library is refused before the heading is printed, so stdout stays empty for whoever
    // pipes it.
    EXPECT_TRUE(run.out.empty());
}

/* The check is the host's own: a node that does nothing, or moves the crop wrongly, gets DIFF. */
struct CheckCase {
    const char* name;
    const char* fault;   /* FAULTY_NODE; null: the real node */
    bool        noCheck;
    int         exitCode;
    const char* check;   /* every frame's check column */
};

// The first and last entries are the controls: a correct node passes the check, and a node that
// does nothing passes once the check is off. In the two DIFF entries exit status 1 also means that
// each frame mismatches, which the test uses to work out the expected count.
const CheckCase CheckCases[] = {
    { "RealNode", nullptr, false, 0, "ok" },
    { "NoOpNode", "noop", false, 1, "DIFF" },
    { "WrongCrop", "shift", false, 1, "DIFF" },
    { "NoOpNodeUnchecked", "noop", true, 0, "-" },
};

/* By name: gtest would print the padding bytes of a struct otherwise. */
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostCliCheck : public ::testing::TestWithParam<CheckCase> {};

// Replays the crop scenario with a correct or a faulty node. The check column has to follow the
// node's behaviour, while the adjustment and clamp columns, which come from the host's model, have
// to stay the same.
TEST_P(HostCliCheck, ComesFromWhatTheHostServed)
{
    const CheckCase&  c   = GetParam();
    const ScratchDir  dir;
    writeFile(dir + "/crop.json", CropScenario);
    std::vector<std::string> args = { dir + "/crop.json", "--csv", dir + "/out.csv", "-q" };
    HostSetup                setup;
    // Without a fault no library is named, and the host loads its default node.
    if (c.fault != nullptr) {
        args.insert(args.end(), { "-l", FAULTY_NODE_LIBRARY });
        setup.env.push_back(std::string("FAULTY_NODE=") + c.fault);
    }
    if (c.noCheck) {
        args.push_back("--no-check");
    }
    const HostRun run = runHost(args, setup);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const std::vector<Row> rows = rowsOf(dir + "/out.csv");
    ASSERT_EQ(rows.size(), std::size(CropCases));
    for (size_t i = 0; i < rows.size(); ++i) {
        Row r = rows[i];
        EXPECT_EQ(r["check"], c.check) << "frame " << i;
        /* The columns of the host's model do not depend on the node. */
        EXPECT_EQ(r["adjustment"], CropCases[i].adjustment) << "frame " << i;
        EXPECT_EQ(r["clamp"], CropCases[i].clamp) << "frame " << i;
    }
    // With exit status 1 the count is the number of rows, so the text sought is "crop mismatches
    // 8"; otherwise it is "crop mismatches 0". The unchecked run reports 0 as well, as nothing was
    // compared.
    const std::string mismatches = "crop mismatches " + std::to_string(c.exitCode == 1 ? rows.size() : 0);
    EXPECT_NE(run.out.find(mismatches), std::string::npos) << run.out;
}

// The name becomes part of the test name, where gtest accepts only letters, digits and underscores
// and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Nodes, HostCliCheck, ::testing::ValuesIn(CheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& p) { return p.param.name; });

/*
 * The host's model against the real node on seeded scenarios: absent and late inputs, unresolvable tags,
 * moon mode around both thresholds, picture-in-picture values, renegotiation. Every frame the model
 * checks must be ok, and each adjustment must occur.
 */
TEST(HostCli, TheHostsModelAgreesWithTheNodeOnSeededScenarios)
{
    using nlohmann::json;
    const std::vector<std::string>& tags = chisim::vendorTagNames();
    // The keys come from the host's own field list, so a new input is drawn here without a change;
    // value() then fails the test until it is given values for it.
    std::vector<std::string>        keys;
    for (size_t f = 0; f < chisim::FieldCount; ++f) {
        keys.push_back(chisim::fieldInfo(static_cast<chisim::Field>(f)).key);
    }
    // Counts the check results and the adjustments over the whole set of seeds, for the totals at
    // the end.
    std::map<std::string, size_t> seen;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // The standard fixes this generator's sequence, and the helpers reduce it with % instead
        // of a library distribution, whose results may differ between implementations. A seed
        // therefore names the same scenario everywhere. Adding or moving a draw changes what
        // follows it in that seed.
        std::mt19937 rng(seed);
        auto pick = [&](std::initializer_list<json> options) { return *(options.begin() + rng() % options.size()); };
        // Both ends are included: any(1, 3) gives 1, 2 or 3.
        auto any = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
        auto value = [&](const std::string& k) -> json {
            // Of ten draws on average two are absent, one is late and seven have a value.
            const unsigned c = rng() % 10;
            if (c <= 1) {
                return nullptr;
            }
            if (c == 2) {
                // A late input needs one call more than its "after". With "after": 2 and a limit
                // of 3 calls the frame finishes; with a limit of 2 it is stuck. Both happen, as
                // the limit is drawn from 1 to 4.
                return json{ { "after", any(1, 3) } };
            }
            if (k == "timestamp") return 1000;
            // Includes values that equal a maximum ratio drawn for pipMaxRatio, such as 10.0 and
            // 20.0, so that "below" and "not above" would give different results.
            if (k == "zoomRatio") return pick({ 0.0, 1.0, 3.0, 10.0, 10.2, 10.21, 12.0, 20.0, 25.0 });
            if (k == "SATBypassIPECrop") return pick({ 0, 1, 2 });
            if (k == "previewEisOffset") return json{ pick({ 0, 10.6, -3.5, 40.25 }), pick({ 0, 5, -3.2 }) };
            if (k == "sceneMode") return pick({ 0, 68, 68, 5 });
            if (k == "moonMode") return pick({ 0, 1, 5 });
            if (k == "smoothResidualCrop") return json{ any(-50, 100), any(-50, 100), any(0, 700), any(0, 500) };
            /* 1092616192 is the float 10.0 read as an integer, as the node reads it when the ratio tag is unknown. */
            if (k == "pipSupported") return pick({ 0, 1, 2, 1092616192 });
            if (k == "pipMaxRatio") return pick({ 0.0, 10.0, 20.0, 30.0 });
            if (k == "transform") return json{ pick({ 0, 1, 2, -1, 0.5 }), 0, pick({ 0, 3.5, -2 }), 0, 1, pick({ 0, 4, -2.5 }), 0, 0, 1 };
            // The rectangles may start left of or above the frame and reach past its right and
            // bottom edges, which brings the clamps into play: left 600 with width 700 ends at
            // 1300 in a 640 wide frame.
            if (k == "streamCrop") {
                return json{ { "fov", { 0, 0, 640, 480 } },
                             { "residualCrop", { any(-20, 600), any(-20, 400), any(0, 700), any(0, 500) } },
                             { "frameDim", { 640, 480 } } };
            }
            // Reached by a key that none of the branches above handles. ADD_FAILURE is used
            // because the ASSERT macros return without a value, which a lambda returning json does
            // not allow.
            ADD_FAILURE() << "no values for the input " << k;
            return nullptr;
        };
        json sc = { { "frames", 200 }, { "maxCallsPerFrame", any(1, 4) } };
        // About one scenario in five names no ports, which leaves the output size to the host's
        // default.
        if (rng() % 5 != 0) {
            sc["ports"] = json::array({ { { "port", 0 }, { "width", 640 }, { "height", 480 } } });
        }
        if (rng() % 3 == 0) {
            sc["renegotiate"] = json::array({ { { "frame", any(0, 199) }, { "width", 320 }, { "height", 240 } } });
        }
        /* Every tag is unknown in a few seeds, alone and with another. */
        if (seed % 2 == 0) {
            // Even seeds 2 to 40 give the indices 1 to 20 before the remainder, so the list is
            // walked in order. Every fourth seed adds the tag four places further on: seed 8 takes
            // indices 4 and 8, each modulo the list's length.
            sc["unknownTags"] = json::array({ tags[seed / 2 % tags.size()] });
            if (seed % 4 == 0) {
                sc["unknownTags"].push_back(tags[(seed / 2 + 4) % tags.size()]);
            }
        }
        json defaults = json::object();
        for (const std::string& k : keys) {
            // A null from value() means absent, and in the defaults that is expressed by leaving
            // the key out. In the segments below the null is written, as it has to override a
            // default.
            if (json v = value(k); !v.is_null()) {
                defaults[k] = v;
            }
        }
        sc["defaults"] = defaults;
        sc["segments"] = json::array();
        for (int i = any(4, 40); i > 0; --i) {
            const int first = any(0, 199);
            // A segment covers at most 21 frames and ends no later than frame 199, the last of the
            // session; a larger end would be refused as a scenario error. Segments may overlap.
            json      seg   = { { "frames", { first, any(first, std::min(first + 20, 199)) } } };
            for (int j = any(1, 4); j > 0; --j) {
                const std::string& k = keys[rng() % keys.size()];
                // A key drawn twice replaces its earlier value, so the file never holds a repeated
                // key, which the host refuses.
                seg[k]               = value(k);
            }
            sc["segments"].push_back(seg);
        }
        const ScratchDir dir;
        writeFile(dir + "/s.json", sc.dump());
        const HostRun run = runHost({ dir + "/s.json", "--csv", dir + "/out.csv", "-q" });
        // Status 1 is allowed because an absent stream crop makes calls fail. Status 2 would mean
        // that the generated scenario itself was refused.
        ASSERT_LE(run.exitCode, 1) << "seed " << seed << ": " << run.err;
        // The line end is part of the text, so the zero must be the whole number. The scenario is
        // printed on failure to replay it by hand.
        EXPECT_NE(run.out.find("crop mismatches 0\n"), std::string::npos) << "seed " << seed << ": " << sc.dump();
        for (Row r : rowsOf(dir + "/out.csv")) {
            ++seen[r["check"]];
            ++seen[r["adjustment"]];
        }
    }
    // These floors keep the test from passing without having compared much: the 40 seeds make 8000
    // frames, many of them stuck, failed or left unchanged.
    EXPECT_GT(seen["ok"], 500u);
    EXPECT_EQ(seen["DIFF"], 0u);
    EXPECT_GT(seen["moon"], 20u);
    EXPECT_GT(seen["eis"], 100u);
}

/* The picture-in-picture decision at its edges, worked by hand. */
struct PipCase {
    const char* name;
    // Ends with a comma, since the defaults are appended directly behind it.
    const char* scenario; /* keys besides the defaults below */
    const char* adjustment;
    int         left, top;
};

/* Moon mode on, EIS offset (10, 5), tele-to-wide ratio 2, residual crop at (500, 300). */
const char* PipDefaults = R"("ports": [ { "port": 0, "width": 640, "height": 480 } ],
  "defaults": { "timestamp": 1, "SATBypassIPECrop": 1, "previewEisOffset": [10, 5], "moonMode": 1,
    "pipSupported": 1, "pipMaxRatio": 20.0, "transform": [2, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 640, 480], "residualCrop": [500, 300, 100, 100], "frameDim": [640, 480] } })";

// The first two entries differ in the zoom ratio alone, 19.5 against 20, and so pin the comparison
// as strictly below. The last two make one tag each unresolvable at zoom ratio 3, well below the
// limit of 20, so their outcome depends on the tag.
const PipCase PipCases[] = {
    /* 19.5 < 20: 500 - 10 * 2, 300 - 5 * 2 */
    { "BelowTheMaximumRatio", R"("segments": [ { "frames": [0, 0], "zoomRatio": 19.5 } ],)", "moon", 480, 290 },
    /* 20 is not below 20: the plain offset */
    { "AtTheMaximumRatio", R"("segments": [ { "frames": [0, 0], "zoomRatio": 20 } ],)", "eis", 490, 295 },
    /* The ratio tag does not resolve: the node reads the support value's bytes, 0x41200000, as the float 10. */
    { "UnknownRatioTagReadsTheSupportValue", R"("unknownTags": ["moonModeMainCamPipSupportedMaxRatio"],
        "segments": [ { "frames": [0, 0], "zoomRatio": 3, "pipSupported": 1092616192 } ],)", "moon", 480, 290 },
    /* The support tag does not resolve: no picture-in-picture */
    { "UnknownSupportTag", R"("unknownTags": ["moonModeMainCamPipSupported"],
        "segments": [ { "frames": [0, 0], "zoomRatio": 3 } ],)", "eis", 490, 295 },
};

TEST(HostCli, PictureInPictureAtItsEdges)
{
    for (const PipCase& c : PipCases) {
        SCOPED_TRACE(c.name);
        const ScratchDir dir;
        // The case's keys go between the frame count and the defaults. PipDefaults closes its own
        // object, and the last brace closes the document.
        writeFile(dir + "/s.json", std::string("{ \"frames\": 1, ") + c.scenario + PipDefaults + "}");
        const HostRun run = runHost({ dir + "/s.json", "--csv", dir + "/out.csv", "-q" });
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Row> rows = rowsOf(dir + "/out.csv");
        ASSERT_EQ(rows.size(), 1u);
        Row r = rows[0];
        EXPECT_EQ(r["adjustment"], c.adjustment);
        EXPECT_EQ(r["after_left"], std::to_string(c.left));
        EXPECT_EQ(r["after_top"], std::to_string(c.top));
        EXPECT_EQ(r["check"], "ok");
    }
}

/* The node's lines travel from its process to the log file, only at the levels asked for. */
TEST(HostCli, NodeLogLinesReachTheLogFileAtTheLevelsAskedFor)
{
    const ScratchDir dir;
    // Both rounds write the same file, so the second has to replace the first: lines left over
    // would make the count larger than the calls of that run.
    for (const char* level : { "error", "all" }) {
        SCOPED_TRACE(level);
        const HostRun run = runHost({ "-q", "--log", dir + "/node.log", "--log-level", level });
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::istringstream in(readFile(dir + "/node.log"));
        size_t             satisfied = 0, verbose = 0;
        for (std::string line; std::getline(in, line);) {
            // These lines are expected at the "error" level too, as their count must match the
            // calls in both rounds.
            satisfied += line.find("OnProcess() Request: ") != std::string::npos ? 1 : 0;
            verbose += line.find("[VERBOSE]") != std::string::npos ? 1 : 0;
        }
        /* One "satisfied" line per process-request call. */
        EXPECT_NE(run.out.find("calls " + std::to_string(satisfied) + ","), std::string::npos) << run.out;
        // Has to hold both ways: verbose lines present at "all" and absent at "error".
        EXPECT_EQ(verbose > 0, std::string(level) == "all");
    }
}

/* Arguments and libraries a user gets wrong: one line that says what is wrong. */
struct ArgumentCase {
    const char*              name;
    std::vector<std::string> args; /* NODE is a copy of the node library in the run's folder */
    // The value for FAULTY_NODE, or null to leave the variable unset.
    const char*              fault;
    int                      exitCode;
    const char*              message; /* on stderr */
};

// The bare library name would be found by the dynamic loader's own search, so the message with
// "./" shows that the host looks in the current folder instead. /dev/zero opens and reads well but
// yields zeros, which are no ELF header. The one entry with status 1 gets as far as calling the
// node; the others stop earlier.
const ArgumentCase ArgumentCases[] = {
    { "EmptyScenario", { "" }, nullptr, 2, "the scenario argument is empty" },
    { "BareLibraryNameIsTheCurrentFolder", { "-l", "libc.so.6" }, nullptr, 2, "./libc.so.6: No such file or directory" },
    { "LibraryIsAFolder", { "-l", "/tmp" }, nullptr, 2, "/tmp: is a directory" },
    { "LibraryIsNotELF", { "-l", "/dev/zero" }, nullptr, 2, "/dev/zero: not a shared library" },
    { "EmptySlots", { "-l", FAULTY_NODE_LIBRARY }, "emptyslots", 2,
      "ChiNodeEntry left callbacks empty: pDestroy, pFlushRequest" },
    { "CreateWithoutHandle", { "-l", FAULTY_NODE_LIBRARY }, "nohandle", 1,
      "create callback returned success but no node handle" },
    { "UnknownOption", { "--frobnicate" }, nullptr, 2, "--frobnicate" },
    { "EmptyOptionValue", { "--csv", "" }, nullptr, 2, "option --csv needs a value" },
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgumentCase.
void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostCliArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(HostCliArguments, AreRefusedWithOneClearLine)
{
    const ArgumentCase& c = GetParam();
    const ScratchDir    cwd;
    HostSetup           setup;
    // An empty folder of its own, so a relative library name cannot match a file that happens to
    // lie where the tests are started.
    setup.cwd = cwd;
    if (c.fault != nullptr) {
        setup.env.push_back(std::string("FAULTY_NODE=") + c.fault);
    }
    const HostRun run = runHost(c.args, setup);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The node was loaded and its create callback called, so a summary is still printed, with no
    // finished frames and the reason for stopping.
    if (c.exitCode == 1) {
        EXPECT_NE(run.out.find("summary: frames 0,"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("stopped:  after 0 finished frames: the node's create callback"), std::string::npos)
            << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCliArguments, ::testing::ValuesIn(ArgumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase>& p) { return p.param.name; });

TEST(HostCli, ABareLibraryNameLoadsTheFileInTheCurrentFolder)
{
    const ScratchDir dir;
    // A copy under a new name, so that a successful load can have come from this folder alone.
    writeFile(dir + "/node.so", readFile(NODE_LIBRARY));
    HostSetup setup;
    setup.cwd = dir;
    // The second form spells out the "run" command and moves the option to the end; both must mean
    // the same.
    for (const std::vector<std::string>& args :
         { std::vector<std::string>{ "-l", "node.so", "-q" }, std::vector<std::string>{ "run", "-q", "-l", "node.so" } }) {
        const HostRun run = runHost(args, setup);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The path is shown with "./" because a name without a slash would send the loader to its
        // search path, not to the current folder.
        EXPECT_NE(run.out.find("library:  ./node.so"), std::string::npos) << run.out;
    }
}

TEST(HostCli, HeadingShowsTheDescriptionAndEscapesControlCharacters)
{
    const ScratchDir dir;
    writeFile(dir + "/s.json", R"({ "frames": 1, "name": "bell\u0007 and \u001b[31mred",
                                    "description": "two\nlines" })");
    // The JSON escapes are decoded by the parser, so the host holds real control bytes when it
    // prints the heading.
    const HostRun run = runHost({ dir + "/s.json", "-q", "--no-check" });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("scenario: bell\\x07 and \\x1b[31mred"), std::string::npos) << run.out;
    // The line break is escaped like the others, which keeps the description on one line.
    EXPECT_NE(run.out.find("two\\x0alines"), std::string::npos) << run.out;
    // Raw bytes must not appear next to the escaped form either, as a terminal would act on them.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\x07'), std::string::npos);
}

TEST(HostCli, HelpIsPerCommand)
{
    const HostRun top = runHost({ "--help" });
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("run"), std::string::npos) << top.out;
    const HostRun run = runHost({ "run", "--help" });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("--call-timeout"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Exit status"), std::string::npos) << run.out;
}

/* Every class of scenario error stops before anything runs: exit 2, one line naming file, path and expectation. */
struct ErrorCase {
    const char* name;
    const char* text; /* null: the file does not exist */
    // What follows the file name in the message: the place in the JSON document, with "$" for its
    // root. For a missing file it is the reason.
    const char* path;
    const char* expected;
};

// Several entries sit one step past a limit: 65 calls against 64, 10000001 frames against
// 10000000, and frame 3 in a session whose last index is 2. The repeated key needs a check of its
// own in the host, as the JSON parser by default accepts it and keeps the last value.
const ErrorCase ErrorCases[] = {
    { "BadJson", R"({ "frames": 3, })", "$", "expected valid JSON: parse error at line 1" },
    { "UnknownKey", R"({ "frames": 3, "segments": [ { "frames": [0, 1], "zoomRatoi": 2 } ] })",
      "$.segments[0].zoomRatoi", "did you mean \"zoomRatio\"" },
    { "WrongType", R"({ "frames": 3, "segments": [ {"frames": [0, 0]}, {"frames": [0, 1]},
        { "frames": [1, 2], "zoomRatio": { "from": 1, "to": "ten" } } ] })",
      "$.segments[2].zoomRatio.to", "expected a number from 0 to 1000, got a string \"ten\"" },
    { "OutOfRange", R"({ "frames": 3, "maxCallsPerFrame": 65 })", "$.maxCallsPerFrame",
      "expected an integer from 1 to 64, got 65" },
    { "TooManyFrames", R"({ "frames": 10000001 })", "$.frames", "from 1 to 10000000" },
    { "SegmentBeyondSession", R"({ "frames": 3, "segments": [ { "frames": [1, 3] } ] })",
      "$.segments[0].frames[1]", "from 1 to 2, got 3" },
    { "WrongArrayLength", R"({ "frames": 3, "defaults": { "transform": [1, 0, 0] } })", "$.defaults.transform",
      "expected an array of 9 numbers" },
    { "UnknownTagName", R"({ "frames": 3, "unknownTags": ["StreamCrop"] })", "$.unknownTags[0]",
      "expected a vendor tag name" },
    { "RepeatedKey", R"({ "frames": 3, "segments": [ { "frames": [0, 1] }, { "frames": [1, 2], "moonMode": 1,
        "moonMode": 0 } ] })", "$.segments[1].moonMode", "given twice" },
    { "TooDeep", R"({ "frames": 3, "comment": [[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]] })", "$",
      "nested at most 16 levels" },
    { "MissingFile", nullptr, "cannot be opened", "expected a readable scenario file" },
};

class ScenarioError : public ::testing::TestWithParam<ErrorCase> {};

// Checks the whole contract at once: status 2, silence on stdout, no rows, and a single line on
// stderr that starts its complaint with the file and the place.
TEST_P(ScenarioError, StopsWithOneMessageAndExitTwo)
{
    const ErrorCase&  c    = GetParam();
    const ScratchDir  dir;
    const std::string file = dir + "/bad.json";
    // A null text leaves the file uncreated, which is the missing-file case.
    if (c.text != nullptr) {
        writeFile(file, c.text);
    }
    const std::string csv = dir + "/out.csv";
    const HostRun     run = runHost({ file, "--csv", csv });
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(readFile(csv), "") << "nothing ran";
    // Exactly one line end, so neither a second message nor a usage text may follow.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(file + ": " + c.path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(EveryClass, ScenarioError, ::testing::ValuesIn(ErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& p) { return p.param.name; });

} /* namespace */
} /* namespace simtest */
