/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Declared tags and expectations: the parser's verdicts and exact values,
 * and a node of another team replayed end to end through the built tool.
 */
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/scenario/scenario.h"
#include "hostrun.h"

namespace {

using simtest::readCsv;
using simtest::readFile;
using simtest::runHost;
using simtest::ScratchDir;
using simtest::writeFile;

// This is one member of a JSON object, not a whole document: it has no outer braces and no comma
// on either side, so whatever is spliced around it must supply them. The four tags differ on
// purpose: a float, a device-wide int64, a four-element input on port 0 and a four-element output
// on port 0. The tests below depend on these names, counts and the output flag, so a change here
// alters the expected messages and columns.
const char* const g_tags = R"("tags": {
    "exposureScale": { "section": "com.example.exposure", "name": "exposureScale", "type": "float" },
    "serial":        { "section": "com.example.sensor", "name": "serial", "type": "int64", "device": true },
    "roi":           { "section": "com.example.roi", "name": "RegionOfInterest", "type": "int32", "count": 4, "port": 0 },
    "scaledCrop":    { "section": "com.example.out", "name": "ScaledCrop", "type": "int32", "count": 4, "port": 0,
                       "output": true }
  })";

struct Refusal {
    // Must begin with a comma, because it lands directly behind the closing brace of the tags, and
    // must leave the outer object open, because the test adds the last brace.
    const char* body; /* after "frames": 4 and the tags */
    const char* says; /* in the one line, path included */
};

// Empty because it only binds the parameter type; the name ties the test body to its list of
// cases.
class DeclaredRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(DeclaredRefusal, NamesThePathAndWhatWasExpected)
{
    // With the last case this builds { "frames": 4, "tags": {...}, "plot": ["nobody"]}, so the
    // text is well-formed JSON and the refusal has to come from the scenario rules, not from JSON
    // syntax.
    const std::string text = std::string(R"({ "frames": 4, )") + g_tags + GetParam().body + "}";
    chisim::Scenario  s;
    std::string       error;
    EXPECT_FALSE(chisim::parseScenarioText(text, "t.json", s, error));
    // A substring match, so a case may quote only the part of the message it cares about, such as
    // a bare path. The stream prints the whole message when the match fails.
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

// The numeric cases sit just past a limit: 9223372036854775808 is one more than int64 holds,
// 2147483648 one more than int32 holds, and 1e39 is above the float maximum of about 3.4e38. With
// four frames the last index is 3, so [0, 4] is refused at its second element. The tag roi is
// declared but is not an output, which is why an expectation on it counts as an unknown key.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, DeclaredRefusal,
    testing::Values(
        Refusal{ R"(, "defaults": { "serial": 9223372036854775808 })",
                 "$.defaults.serial: expected an integer from -9223372036854775808 to 9223372036854775807" },
        Refusal{ R"(, "defaults": { "roi": [1, 2, 3] })", "$.defaults.roi: expected an array of 4 numbers" },
        Refusal{ R"(, "defaults": { "roi": [1, 2, 3, 2147483648] })", "$.defaults.roi[3]: expected an integer" },
        Refusal{ R"(, "defaults": { "exposureScale": 1e39 })", "within the range of float" },
        Refusal{ R"(, "defaults": { "nobody": 1 })", "$.defaults.nobody: unknown key" },
        Refusal{ R"(, "expect": [ { "frames": [0, 4], "satisfied": true } ])", "$.expect[0].frames[1]" },
        Refusal{ R"(, "expect": [ { "frames": [0, 1], "roi": [0, 0, 0, 0] } ])", "$.expect[0].roi: unknown key" },
        Refusal{ R"(, "expect": [ { "frames": [0, 1], "dependencies": ["nobody"] } ])",
                 "$.expect[0].dependencies[0]: expected the name of a declared tag or a built-in input" },
        Refusal{ R"(, "plot": ["nobody"])", "$.plot[0]: expected the name of a declared tag" }));

struct BadDeclaration {
    // A complete JSON object with its own braces, unlike the body of a Refusal.
    const char* tags;
    const char* says;
};

class DeclarationRefusal : public testing::TestWithParam<BadDeclaration> {};

TEST_P(DeclarationRefusal, NamesTheDeclaration)
{
    const std::string text = std::string(R"({ "frames": 2, "tags": )") + GetParam().tags + "}";
    chisim::Scenario  s;
    std::string       error;
    EXPECT_FALSE(chisim::parseScenarioText(text, "t.json", s, error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

// A tag's identity is its section and name, so "b" is refused as a repeat of "a" although the JSON
// keys differ. The last case goes over the per-frame output limit by one byte: two outputs of 4096
// doubles take 2 * 4096 * 8 = 65536 bytes, and the single uint8 brings it to 65537. It also shows
// that a count of 4096 is accepted, while the case before it has 4097 refused.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, DeclarationRefusal,
    testing::Values(
        BadDeclaration{ R"({ "2x": { "androidTag": 5, "type": "int32" } })", "$.tags.2x: expected a name of letters" },
        BadDeclaration{ R"({ "frames": { "androidTag": 5, "type": "int32" } })", "a key of the scenario format" },
        BadDeclaration{ R"({ "zoomRatio": { "androidTag": 5, "type": "int32" } })", "a key of the scenario format" },
        BadDeclaration{ R"({ "a": { "androidTag": 5, "type": "int16" } })", "$.tags.a.type: expected one of uint8" },
        BadDeclaration{ R"({ "a": { "section": "s", "name": "n", "type": "int32" },
                             "b": { "section": "s", "name": "n", "type": "int32" } })",
                        "$.tags.b: expected a tag not declared before; \"a\" declares s/n" },
        BadDeclaration{ R"({ "a": { "section": "s", "type": "int32" } })", "$.tags.a: missing key \"name\"" },
        BadDeclaration{ R"({ "a": { "androidTag": 5, "type": "int32", "output": true } })",
                        "$.tags.a: missing key \"port\"" },
        BadDeclaration{ R"({ "a": { "androidTag": 5, "type": "int32", "device": true, "port": 0 } })",
                        "either \"device\" or \"port\"" },
        BadDeclaration{ R"({ "a": { "androidTag": 5, "type": "double", "count": 4097 } })", "$.tags.a.count" },
        BadDeclaration{ R"({ "a": { "androidTag": 5, "type": "double", "count": 4096, "port": 0, "output": true },
                             "b": { "androidTag": 6, "type": "double", "count": 4096, "port": 0, "output": true },
                             "c": { "androidTag": 7, "type": "uint8", "port": 0, "output": true } })",
                        "expected at most 65536 bytes of declared outputs a frame, got 65537" }));

TEST(DeclaredTags, ServeExactValuesAndTakeABuiltInTagsPlace)
{
    chisim::Scenario s;
    std::string      error;
    // The stamp default is 2^53 + 1, the first whole number a double cannot hold, so a parser that
    // went through double would serve 9007199254740992. The check is an ASSERT because the lines
    // below index into the parsed tags.
    ASSERT_TRUE(chisim::parseScenarioText(R"({ "frames": 3,
      "tags": { "stamp": { "androidTag": "0x000E0010", "type": "int64" },
                "big":   { "section": "x", "name": "y", "type": "uint32", "count": 2 } },
      "defaults": { "stamp": 9007199254740993, "big": [4294967295, 0] },
      "segments": [ { "frames": [1, 2], "big": { "from": [0, 10], "to": [10, 20], "after": 2 } },
                    { "frames": [2, 2], "stamp": null } ] })",
                                          "t.json", s, error))
        << error;
    // Tags keep the order in which the scenario declares them, not alphabetical order: index 0 is
    // "stamp" and index 1 is "big" throughout this test.
    EXPECT_EQ(s.declared.tags[0].replaces, static_cast<int32_t>(chisim::Field::Timestamp));
    EXPECT_FALSE(s.declared.modelCheck);
    /* A row's texts live as long as any copy of the scenario does: the run keeps a copy, not the parse. */
    chisim::Scenario* parsed = new chisim::Scenario();
    // Allocated on the heap so that the parsed scenario can be destroyed while its copy is still
    // in use.
    ASSERT_TRUE(chisim::parseScenarioText(R"({ "frames": 1, "tags": { "kept": { "section": "x.y", "name": "z",
      "type": "int32" } } })", "t.json", *parsed, error)) << error;
    const chisim::Scenario copy = *parsed;
    // Has to come before the copy is read; otherwise texts still owned by the parsed object would
    // go unnoticed.
    delete parsed;
    EXPECT_EQ(chisim::whereOf(copy.declared.tags[0]) + " " + copy.declared.tags[0].key, "x.y/z kept");
    chisim::DeclaredCursor cursor(s);
    // The cursor hands out raw bytes, so the value is copied out with memcpy, which needs neither
    // alignment nor a matching type.
    auto int64At = [&](size_t tag) {
        int64_t v;
        std::memcpy(&v, cursor.bytes(tag), sizeof(v));
        return v;
    };
    // Element k of the array starts 4 * k bytes in, four being the size of a uint32.
    auto uint32At = [&](size_t tag, unsigned k) {
        uint32_t v;
        std::memcpy(&v, cursor.bytes(tag) + 4 * k, sizeof(v));
        return v;
    };
    // Selects the frame that the reads after it refer to. Frame 0 lies outside both segments, so
    // the defaults show through, including the largest uint32.
    cursor.values(0);
    EXPECT_EQ(int64At(0), 9007199254740993);
    EXPECT_EQ(uint32At(1, 0), 4294967295u);
    EXPECT_EQ(cursor.value(1).after, 0u);
    // Jumps over frame 1, so the result cannot rest on having visited it. Here the null removes
    // the stamp, and the ramp over frames 1 to 2 has reached its "to" values, 10 and 20.
    cursor.values(2);
    EXPECT_FALSE(cursor.value(0).present);
    EXPECT_EQ(uint32At(1, 0), 10u);
    EXPECT_EQ(uint32At(1, 1), 20u);
    EXPECT_EQ(cursor.value(1).after, 2u);

    chisim::Scenario refused;
    // Once a declared tag has taken the built-in timestamp's place, a value under the built-in
    // name is refused, and the message names the tag that replaced it.
    EXPECT_FALSE(chisim::parseScenarioText(R"({ "frames": 1,
      "tags": { "stamp": { "androidTag": "0x000E0010", "type": "int64" } }, "defaults": { "timestamp": 1 } })",
                                           "t.json", refused, error));
    EXPECT_NE(error.find("$.defaults.timestamp: expected no value: the declared tag \"stamp\""), std::string::npos)
        << error;
}

/* The other team's node: its crop is the region's left scaled, its top, and the serial's two words. */
std::string nodeScenario(const std::string& frame2Crop)
{
    // The left edge is 100 * 1.5 = 150, and 100 * 2.0 = 200 on frame 2. The serial 2^53 + 1 splits
    // into 2097152 and 1. The second expectation overlaps the first on frame 2 and overrides its
    // crop and dependencies there; the argument is pasted in as a JSON array.
    return std::string(R"({ "name": "another node", "frames": 6, )") + g_tags + R"(,
      "defaults": { "exposureScale": 1.5, "serial": 9007199254740993, "roi": [100, 20, 640, 480] },
      "segments": [ { "frames": [2, 2], "exposureScale": { "value": 2.0, "after": 1 } } ],
      "plot": ["scaledCrop", "exposureScale"],
      "expect": [
        { "frames": [0, 5], "satisfied": true, "published": ["scaledCrop"], "scaledCrop": [150, 20, 2097152, 1],
          "dependencies": [] },
        { "frames": [2, 2], "dependencies": ["exposureScale"], "scaledCrop": )" +
           frame2Crop + R"( } ] })";
}

TEST(DeclaredTags, AnotherTeamsNodeIsServedDecodedAndHeldToItsExpectations)
{
    ScratchDir dir;
    writeFile(dir.path() + "/held.json", nodeScenario("[200, 20, 2097152, 1]"));
    const std::string csv   = dir.path() + "/out.csv";
    const std::string jsonl = dir.path() + "/out.jsonl";
    const auto held = runHost({ "run", dir.path() + "/held.json", "-l", TAG_NODE_LIBRARY, "--csv", csv, "--jsonl", jsonl });
    EXPECT_EQ(held.exitCode, 0) << held.out << held.err;
    EXPECT_NE(held.out.find("expect:   frames held to the scenario's expectations 6, missed 0"), std::string::npos)
        << held.out;
    /* Named once, though every call looks it up. */
    const std::string unserved = "lookups:  the node looked up com.example.stale/oldName: not in the scenario\n";
    const size_t      at       = held.out.find(unserved);
    EXPECT_NE(at, std::string::npos) << held.out;
    EXPECT_EQ(held.out.find(unserved, at + 1), std::string::npos);

    const auto rows = readCsv(csv);
    // A header and six frames, so frame n is in row n + 1. It is an ASSERT because the rows are
    // indexed next.
    ASSERT_EQ(rows.size(), 7u);
    const std::vector<std::string>& head = rows[0];
    // Finds a column by its header, so the checks don't depend on column order. It reads the first
    // run's header and is used again on the later run's rows, which relies on both runs writing
    // the same columns.
    auto column = [&](const std::string& name) {
        const auto it = std::find(head.begin(), head.end(), name);
        EXPECT_NE(it, head.end()) << name;
        return static_cast<size_t>(it - head.begin());
    };
    /* 2^53 + 1 as served: its high word 2^21, its low word 1. */
    EXPECT_EQ(rows[1][column("scaledCrop[2]")], "2097152");
    EXPECT_EQ(rows[1][column("scaledCrop[3]")], "1");
    EXPECT_EQ(rows[1][column("scaledCrop[0]")], "150");
    EXPECT_EQ(rows[3][column("scaledCrop[0]")], "200");
    EXPECT_EQ(rows[3][column("scaledCrop_bytes")], "16");
    /* What the node waited for, by the name the scenario gave it. */
    EXPECT_EQ(rows[3][column("depends_on")], "exposureScale");
    EXPECT_EQ(rows[2][column("depends_on")], "-");
    EXPECT_NE(held.out.find(" exposureScale "), std::string::npos) << held.out;
    /* The table leaves out this node's columns for another node's tags, and shows them when its model is asked for. */
    EXPECT_NE(held.out.find(" status results "), std::string::npos) << held.out;
    std::string modelled = nodeScenario("[200, 20, 2097152, 1]");
    // The 12 is the length of the text being replaced, "frames": 6, with its quotes and comma, and
    // must change along with it.
    modelled.replace(modelled.find(R"("frames": 6,)"), 12, R"("frames": 6, "modelCheck": true,)");
    writeFile(dir.path() + "/modelled.json", modelled);
    const auto model = runHost({ "run", dir.path() + "/modelled.json", "-l", TAG_NODE_LIBRARY });
    EXPECT_NE(model.out.find(" status adjust scene clamp crop before "), std::string::npos) << model.out;
    // The file holds one JSON object per line, so only the text up to the first newline, frame 0,
    // is parsed.
    const nlohmann::json line = nlohmann::json::parse(readFile(jsonl).substr(0, readFile(jsonl).find('\n')));
    EXPECT_EQ(line["scaledCrop[1]"], 20);
    EXPECT_EQ(line["check"], "ok");
    EXPECT_TRUE(line["missed"].is_null());

    // The node still writes 1 as the last number on frame 2, so expecting 2 there makes exactly
    // one frame miss.
    writeFile(dir.path() + "/missed.json", nodeScenario("[200, 20, 2097152, 2]"));
    const std::string plot = dir.path() + "/out.svg";
    const auto missed = runHost({ "run", dir.path() + "/missed.json", "-l", TAG_NODE_LIBRARY, "--csv", csv, "--plot",
                                  plot });
    EXPECT_EQ(missed.exitCode, 1) << missed.out << missed.err;
    const auto missedRows = readCsv(csv);
    ASSERT_EQ(missedRows.size(), 7u);
    for (size_t frame = 0; frame < 6; ++frame) {
        EXPECT_EQ(missedRows[frame + 1][column("check")], frame == 2 ? "DIFF" : "ok") << frame;
    }
    /* The reasons are the last column, quoted: they hold commas. */
    std::string reasons;
    // The split rows cut at commas even inside quotes, so the pieces from this column to the end
    // are joined again with the commas put back.
    for (size_t k = column("missed"); k < missedRows[3].size(); ++k) {
        reasons += (reasons.empty() ? "" : ",") + missedRows[3][k];
    }
    EXPECT_EQ(reasons, "\"scaledCrop[3] 1, expected 2\"");
    EXPECT_NE(missed.out.find("DIFF, scaledCrop[3] 1, expected 2"), std::string::npos) << missed.out;

    /* The scenario's "plot" picks two panels, each with its legend's mark and the missed frame's. */
    const std::string svg = readFile(plot);
    EXPECT_NE(svg.find(">scaledCrop (written back)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">exposureScale</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">roi</text>"), std::string::npos);
    EXPECT_EQ(svg.find("residual crop"), std::string::npos) << "no built-in input was served";
    size_t marks = 0;
    for (size_t m = svg.find("fill=\"#e6550d\""); m != std::string::npos; m = svg.find("fill=\"#e6550d\"", m + 1)) {
        ++marks;
    }
    // Two panels with two marks each.
    EXPECT_EQ(marks, 4u);

    /* --no-check turns the expectations off too. */
    const auto unchecked = runHost({ "run", dir.path() + "/missed.json", "-l", TAG_NODE_LIBRARY, "--no-check" });
    EXPECT_EQ(unchecked.exitCode, 0) << unchecked.out << unchecked.err;
}

struct FaultyWrite {
    // A NAME=value setting handed to the node's process.
    const char* env;
    const char* shown; /* on frame 0's table line */
};

class DeclaredWriteFault : public testing::TestWithParam<FaultyWrite> {};

/* A write-back the host cannot read as the declared output fails every frame, named; what it can show, it shows. */
TEST_P(DeclaredWriteFault, FailsEveryFrameNamed)
{
    ScratchDir dir;
    writeFile(dir.path() + "/s.json", nodeScenario("[200, 20, 2097152, 1]"));
    // The scenario is one the node meets when undisturbed, so the misses come from the setting
    // alone.
    const auto r = runHost({ "run", dir.path() + "/s.json", "-l", TAG_NODE_LIBRARY }, simtest::withEnv(GetParam().env));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(GetParam().shown), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("expect:   frames held to the scenario's expectations 6, missed 6"), std::string::npos) << r.out;
}

// Twelve bytes are three of the four int32 values, so three can still be shown; with a foreign
// buffer nothing is read and a dash stands in.
INSTANTIATE_TEST_SUITE_P(
    Nodes, DeclaredWriteFault,
    testing::Values(FaultyWrite{ "TAG_NODE_OWN_BUFFER=1",
                                 "DIFF, scaledCrop: not the buffer the host handed out scaledCrop=-" },
                    FaultyWrite{ "TAG_NODE_SHORT_WRITE=1",
                                 "DIFF, scaledCrop: 12 bytes written back, expected 16 scaledCrop=150,20,2097152 (12 bytes)" }));

TEST(DeclaredTags, AGoldenRecordingCatchesOneFramesChangedOutput)
{
    ScratchDir dir;
    writeFile(dir.path() + "/s.json", nodeScenario("[200, 20, 2097152, 1]"));
    const std::string golden = dir.path() + "/golden.rec";
    const auto        recorded = runHost({ "run", dir.path() + "/s.json", "-l", TAG_NODE_LIBRARY, "--quiet", "--record",
                                           golden });
    // The comparisons below need this recording, so the test stops if it was not made.
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;

    const auto rebuilt = runHost({ "compare", golden, TAG_NODE_LIBRARY, dir.path() + "/s.json" });
    EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.out << rebuilt.err;
    // Same library and scenario as the matching comparison above, so the environment setting is
    // the only difference.
    const auto changed = runHost({ "compare", golden, TAG_NODE_LIBRARY, dir.path() + "/s.json" },
                                 simtest::withEnv("TAG_NODE_SHIFT_FRAME=4"));
    EXPECT_EQ(changed.exitCode, 1) << changed.out << changed.err;
    EXPECT_NE(changed.out.find("frame 4 (frame number 4) differs in write-back"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("* scaledCrop"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("150,20,2097152,2"), std::string::npos) << changed.out;
    // Frames 3 and 5 surround the changed one; their absence shows the difference is pinned to a
    // single frame.
    EXPECT_EQ(changed.out.find("frame 3 (frame number 3) differs"), std::string::npos) << changed.out;
    EXPECT_EQ(changed.out.find("frame 5 (frame number 5) differs"), std::string::npos) << changed.out;

    /* Against a scenario without its declarations, the recording is named as another scenario's. */
    writeFile(dir.path() + "/plain.json", R"({ "frames": 6 })");
    const auto plain = runHost({ "compare", golden, TAG_NODE_LIBRARY, dir.path() + "/plain.json" });
    // Exit code 2 keeps a recording that doesn't belong to the scenario apart from code 1, where
    // frames were compared and differed.
    EXPECT_EQ(plain.exitCode, 2) << plain.out << plain.err;
}

} /* namespace */
