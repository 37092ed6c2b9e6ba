/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The scenario model: how layers, ramps, jitter and lateness give one frame's
 * value, the segment index against the plain overlay, and the parser's verdicts.
 */
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/scenario/scenario.h"
#include "hostrun.h"

namespace {

// Expects rather than asserts, since gtest's fatal assertions need a void function. A text that
// fails to parse marks the test failed, and the caller goes on with whatever the parser left in s.
chisim::Scenario parsed(const std::string& text)
{
    chisim::Scenario s;
    std::string      error;
    EXPECT_TRUE(chisim::parseScenarioText(text, "test.json", s, error)) << error;
    return s;
}

TEST(ScenarioModel, SegmentsOverlayDefaultsAndRampAcrossTheirOwnFrames)
{
    const chisim::Scenario s = parsed(R"({
      "frames": 100,
      "defaults": { "zoomRatio": 1.5, "timestamp": { "value": 7, "after": 1 } },
      "segments": [
        { "frames": [10, 20], "zoomRatio": { "from": 2, "to": 12 } },
        { "frames": [15, 15], "timestamp": { "after": 3 } },
        { "frames": [30, 30], "timestamp": null }
      ]
    })");
    using chisim::Field;
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 9).values[0], 1.5);
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 10).values[0], 2.0);
    // Halfway along the ramp: 2 + (12 - 2) * (15 - 10) / (20 - 10) = 7. Both ends of a segment are
    // inclusive, so frame 10 gives exactly 2 and frame 20 exactly 12, and the default is back at
    // 21.
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 15).values[0], 7.0);
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 20).values[0], 12.0);
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 21).values[0], 1.5);

    /* A segment that only delays keeps the value beneath it. */
    const chisim::FrameValue late = chisim::valueAt(s, Field::Timestamp, 15);
    EXPECT_TRUE(late.present);
    EXPECT_EQ(late.values[0], 7.0);
    EXPECT_EQ(late.after, 3u);
    EXPECT_EQ(chisim::valueAt(s, Field::Timestamp, 14).after, 1u);
    // A null in a segment hides the default beneath it, value and all; it does not mean "not given
    // here".
    EXPECT_FALSE(chisim::valueAt(s, Field::Timestamp, 30).present);
    EXPECT_FALSE(chisim::valueAt(s, Field::SceneMode, 0).present) << "a field given nowhere is absent";
}

TEST(ScenarioModel, JitterIsSeededReproducibleAndBounded)
{
    // Not yet JSON: SEED stands where a number belongs, and withSeed fills it in before parsing.
    const std::string text = R"({ "frames": 1000, "seed": SEED,
      "defaults": { "previewEisOffset": { "value": [1.0, -2.0], "jitter": [0.5, 3.0] }, "sceneMode": { "value": 5, "jitter": 2 } } })";
    auto withSeed = [&](const char* seed) {
        std::string t = text;
        // The search is case-sensitive, so it passes over the "seed" key and finds the four-letter
        // placeholder.
        t.replace(t.find("SEED"), 4, seed);
        return parsed(t);
    };
    // The first two are parsed apart from the same text, so their agreement shows that jitter
    // depends on nothing kept from an earlier parse or lookup.
    const chisim::Scenario a = withSeed("11"), again = withSeed("11"), other = withSeed("12");
    size_t differs = 0;
    for (uint64_t f = 0; f < 1000; ++f) {
        const chisim::Values v = chisim::valueAt(a, chisim::Field::EisOffset, f).values;
        EXPECT_EQ(v, chisim::valueAt(again, chisim::Field::EisOffset, f).values);
        differs += v != chisim::valueAt(other, chisim::Field::EisOffset, f).values;
        // Each component has its own bound: 1.0 ± 0.5 gives 0.5 to 1.5, and -2.0 ± 3.0 gives -5.0
        // to 1.0. The checks assert, so a broken bound stops at its first frame instead of filling
        // the log.
        ASSERT_GE(v[0], 0.5);
        ASSERT_LE(v[0], 1.5);
        ASSERT_GE(v[1], -5.0);
        ASSERT_LE(v[1], 1.0);
        const double mode = chisim::valueAt(a, chisim::Field::SceneMode, f).values[0];
        // The cast drops any fraction, so the two sides are equal just when the jittered value is
        // whole. The bounds below are 5 ± 2.
        ASSERT_EQ(mode, static_cast<int>(mode)) << "integer fields stay integers";
        ASSERT_GE(mode, 3.0);
        ASSERT_LE(mode, 7.0);
    }
    // Two seeds may land on the same value by chance, so up to 9 equal frames in 1000 are let
    // through.
    EXPECT_GT(differs, 990u);
}

TEST(ScenarioModel, TheFrameCursorAgreesWithTheLayersOnOverlappingSegments)
{
    /* Out of order, nested, touching and one-frame segments; later ones win where they overlap. */
    const chisim::Scenario s = parsed(R"({
      "frames": 60,
      "defaults": { "sceneMode": 1, "zoomRatio": { "from": 1, "to": 3, "jitter": 0.1 } },
      "segments": [
        { "frames": [30, 50], "sceneMode": 2 },
        { "frames": [5, 40], "sceneMode": { "value": 3, "after": 2 } },
        { "frames": [10, 10], "sceneMode": null },
        { "frames": [40, 41], "zoomRatio": { "from": 8, "to": 9 } },
        { "frames": [0, 4], "sceneMode": 4 },
        { "frames": [35, 59], "zoomRatio": { "jitter": 0 } }
      ]
    })");
    // One cursor serves the whole loop, so whatever it carries from one frame to the next is
    // tested as segments begin and end; valueAt, asked afresh for each field and frame, is the
    // reference.
    chisim::FrameCursor cursor(s);
    for (uint64_t f = 0; f < s.frames; ++f) {
        chisim::FrameValue all[chisim::FieldCount];
        cursor.values(f, all);
        for (size_t k = 0; k < chisim::FieldCount; ++k) {
            const chisim::FrameValue one = chisim::valueAt(s, static_cast<chisim::Field>(k), f);
            ASSERT_EQ(all[k].present, one.present) << "frame " << f << " field " << k;
            ASSERT_EQ(all[k].after, one.after) << "frame " << f << " field " << k;
            ASSERT_EQ(all[k].values, one.values) << "frame " << f << " field " << k;
        }
    }
    // Frame 35 lies in both [30, 50] and [5, 40]. The second is listed later and wins with 3,
    // though it starts earlier; by frame 45 it has ended and the first shows again with 2.
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::SceneMode, 35).values[0], 3.0);
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::SceneMode, 45).values[0], 2.0);
    // The one-frame null is listed after [5, 40], so it hides that segment's 3 as well as the
    // default.
    EXPECT_FALSE(chisim::valueAt(s, chisim::Field::SceneMode, 10).present);
}

/* A random layer's word on a field: each member given or not, apart. */
chisim::FieldRule randomRule(std::mt19937_64& rng, chisim::Scenario& s, chisim::Field field, uint64_t first,
                             uint64_t last)
{
    const chisim::InputRow& info = chisim::fieldInfo(field);
    chisim::FieldRule        rule;
    // True about once in the given number of draws.
    auto                     coin    = [&](unsigned in) { return rng() % in == 0; };
    // Draws one number per component of the field, from lo up to but not including hi, and stores
    // them in the scenario's own number table. The rule keeps only what addNumbers returns, so it
    // is meaningful just with the scenario it was made for.
    auto                     numbers = [&](double lo, double hi) {
        chisim::Values v = {};
        for (unsigned k = 0; k < info.count; ++k) {
            v[k] = lo + (hi - lo) * static_cast<double>(rng() % 1000) / 1000.0;
        }
        return s.addNumbers(v.data(), info.count);
    };
    // Fields with a very wide range are drawn from -1000 to 1000 at most; narrower ones keep their
    // own limits.
    const double lo = std::max(info.min, -1000.0), hi = std::min(info.max, 1000.0);
    switch (rng() % 4) {
    // Leaves the kind a new rule starts with, so the layer may still bring jitter or lateness
    // without choosing a kind.
    case 0: break;
    case 1: rule.kind = chisim::FieldRule::Kind::Absent; break;
    case 2: rule.kind = chisim::FieldRule::Kind::Hold; break;
    default: rule.kind = chisim::FieldRule::Kind::Ramp; break;
    }
    rule.from      = numbers(lo, hi);
    rule.to        = numbers(lo, hi);
    // A ramp runs over the frames of the layer that gives it: the segment's own, or the whole
    // session for a default.
    rule.rampFirst = first;
    rule.rampLast  = last;
    if (coin(3)) {
        rule.hasJitter = true;
        // A quarter of the jitters given are zero. A jitter of zero that is given differs from one
        // that is not, since it must replace the jitter of the layers below.
        rule.jitter    = numbers(0.0, coin(4) ? 0.0 : 50.0);
    }
    if (coin(3)) {
        rule.hasAfter = true;
        // Zero is among the draws, so a layer can also take back a lateness given beneath it.
        rule.after    = static_cast<uint32_t>(rng() % 5);
    }
    return rule;
}

/*
 * Random tables of segments (nested, touching, one-frame, whole-session, many over one frame): the
 * index must give what laying every covering segment over the defaults gives, frames in order or not.
 */
TEST(SegmentIndex, AgreesWithThePlainOverlayOnRandomOverlappingSegments)
{
    // A fixed seed, so a failure comes back on the next run with the same table and frame numbers.
    std::mt19937_64 rng(20261224);
    size_t          mostCovering = 0;
    for (int table = 0; table < 40; ++table) {
        chisim::Scenario s;
        // At least one frame, which the remainders by s.frames and the s.frames - 1 below depend
        // on.
        s.frames = 1 + rng() % 200;
        s.seed   = rng();
        for (size_t f = 0; f < chisim::FieldCount; ++f) {
            s.defaults[f] = randomRule(rng, s, static_cast<chisim::Field>(f), 0, s.frames - 1);
        }
        // From 0 to 79, so a table may also consist of the defaults alone.
        const size_t segments = rng() % 80;
        for (size_t i = 0; i < segments; ++i) {
            chisim::Segment seg;
            const uint64_t  a = rng() % s.frames, b = rng() % s.frames;
            seg.first         = rng() % 8 == 0 ? 0 : std::min(a, b);
            // About one in eight runs to the last frame, and a quarter of the rest cover one
            // frame. In each branch last is at least first, because max(a, b) is never below
            // min(a, b) or 0.
            seg.last          = rng() % 8 == 0 ? s.frames - 1 : (rng() % 4 == 0 ? seg.first : std::max(a, b));
            // A segment owns an unbroken run of segmentFields, given by its start and count. The
            // start must be taken before the segment's first push, and no other segment may push
            // until this one is done.
            seg.fieldsBegin = static_cast<uint32_t>(s.segmentFields.size());
            for (size_t f = 0; f < chisim::FieldCount; ++f) {
                if (rng() % 3 == 0) {
                    const chisim::Field field = static_cast<chisim::Field>(f);
                    s.segmentFields.push_back({ field, randomRule(rng, s, field, seg.first, seg.last) });
                    ++seg.fieldCount;
                }
            }
            s.segments.push_back(seg);
        }
        std::vector<uint64_t> order(s.frames);
        for (uint64_t f = 0; f < s.frames; ++f) {
            order[f] = f;
            size_t covering = 0;
            for (const chisim::Segment& seg : s.segments) {
                // Both ends count, as in the scenario format, so a segment with first equal to
                // last covers one frame.
                covering += f >= seg.first && f <= seg.last;
            }
            mostCovering = std::max(mostCovering, covering);
        }
        std::vector<uint64_t> shuffled = order;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        for (const std::vector<uint64_t>* frames : { &order, &shuffled }) {
            // A new cursor for each order, made once the table is complete, so the shuffled pass
            // starts with nothing left from the ordered one and has to cope with jumps both ways.
            chisim::FrameCursor cursor(s);
            for (const uint64_t f : *frames) {
                chisim::FrameValue all[chisim::FieldCount];
                cursor.values(f, all);
                for (size_t k = 0; k < chisim::FieldCount; ++k) {
                    const chisim::FrameValue one = chisim::valueAt(s, static_cast<chisim::Field>(k), f);
                    ASSERT_EQ(all[k].present, one.present) << "table " << table << " frame " << f << " field " << k;
                    ASSERT_EQ(all[k].after, one.after) << "table " << table << " frame " << f << " field " << k;
                    ASSERT_EQ(all[k].values, one.values) << "table " << table << " frame " << f << " field " << k;
                }
            }
        }
    }
    // Guards the test itself: if the generator were changed so that segments seldom overlap, the
    // comparisons above would still pass while proving little.
    EXPECT_GE(mostCovering, 20u) << "the tables should pile many segments on some frames";
}

/* Rules of the text itself and of the format the command-line table leaves out; each names its path. */
struct ParseCase {
    // Also becomes the gtest case name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    const char* path;
    // A part of the message, found anywhere after the path; it need not be the whole text.
    const char* expected;
};

/* Without it the test framework prints the case's bytes, padding included. */
std::ostream& operator<<(std::ostream& os, const ParseCase& c)
{
    return os << c.name;
}

// Builds n valid one-frame segments, so their number is the one thing the parser can object to.
std::string manySegments(size_t n)
{
    std::string text = R"({"frames": 1, "segments": [)";
    for (size_t i = 0; i < n; ++i) {
        text += i == 0 ? R"({"frames":[0,0]})" : R"(,{"frames":[0,0]})";
    }
    return text + "]}";
}

// Faults in the JSON text itself are reported at "$" with a position, faults in a value at that
// value's own path. Columns count from 1: in {"frames": 3,} the closing brace is the 14th
// character. The last case needs an exact integer comparison, as 9000000000000000001 would round
// to the permitted 9000000000000000000 in a double.
const ParseCase ParseCases[] = {
    { "HugeNumber", R"({"frames": 3, "defaults": {"zoomRatio": 1e400}})", "$.defaults.zoomRatio",
      "expected a number from 0 to 1000, got 1e400 (line 1, column 41)" },
    { "HugeInteger", R"({"frames": 99999999999999999999})", "$.frames",
      "expected an integer from 1 to 10000000, got 99999999999999999999" },
    { "Null", R"({"frames": 3, "name": null})", "$.name", "expected a string, got null (line 1" },
    { "PositionOnALaterLine", "{\n  \"frames\": 3,\n  \"seed\": true\n}", "$.seed",
      "got a boolean true (line 3, column 11)" },
    { "FirstFrameNumberLimit", R"({"frames": 3, "firstFrameNumber": 4611686018427387905})", "$.firstFrameNumber",
      "from 0 to 4611686018427387904, got 4611686018427387905" },
    { "KeysCompareDecoded", R"({"frames": 3, "fr\u0061mes": 4})", "$.frames", "given twice" },
    { "UnknownKeyBeforeMissingFrames", R"({"frames": 3, "segments": [{"zoomRatoi": 1}]})",
      "$.segments[0].zoomRatoi", "did you mean \"zoomRatio\"" },
    { "TooManySegments", manySegments(10001), "$.segments", "expected at most 10000 entries, got 10001" },
    { "StreamCropPartMissing", R"({"frames": 3, "defaults": {"streamCrop": {"fov": [0, 0, 8, 8]}}})",
      "$.defaults.streamCrop", "missing key \"residualCrop\"" },
    { "TrailingComma", R"({"frames": 3,})", "$", "parse error at line 1, column 14: expected a member name" },
    { "LeadingZero", R"({"frames": 03})", "$", "column 13: expected ',' or '}'" },
    { "LoneSurrogate", R"({"frames": 3, "name": "\udc00"})", "$", "column 24: expected a high surrogate" },
    { "BrokenUtf8", "{\"frames\": 3, \"name\": \"\xC3\x28\"}", "$", "column 24: expected UTF-8 text" },
    { "RawControlCharacter", "{\"frames\": 3, \"name\": \"a\tb\"}", "$", "got control character U+0009" },
    { "TextAfterTheValue", R"({"frames": 3} {})", "$", "column 15: expected the end of the text" },
    { "Empty", "", "$", "expected a value, got the end of the text" },
    { "TimestampPastItsRangeByOne", R"({"frames": 3, "defaults": {"timestamp": 9000000000000000001}})",
      "$.defaults.timestamp", "expected an integer from 0 to 9000000000000000000, got 9000000000000000001" },
};

class ParseError : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseError, NamesThePathAndWhatWasExpected)
{
    const ParseCase& c = GetParam();
    chisim::Scenario s;
    std::string      error;
    ASSERT_FALSE(chisim::parseScenarioText(c.text, "t.json", s, error));
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the file name and the path.
    EXPECT_EQ(error.rfind(std::string("t.json: ") + c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // The message stays on one line even when the text it is about spans several.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Rules, ParseError, ::testing::ValuesIn(ParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& p) { return p.param.name; });

/* The edges of what is valid keep their exact values; an editor's byte order mark is no part of the JSON. */
TEST(ScenarioParser, KeepsValuesAtTheEdgesExactly)
{
    // Joins the names as quoted JSON strings with commas between them, to fill unknownTags right
    // up to MaxUnknownTags.
    std::string everyTag;
    for (const std::string& tag : chisim::vendorTagNames()) {
        everyTag += (everyTag.empty() ? "\"" : ", \"") + tag + "\"";
    }
    const chisim::Scenario s = parsed("\xEF\xBB\xBF" R"({
      "$schema": "../../docs/scenario.schema.json",
      "frames": 10000000, "firstFrameNumber": 4611686018427387904,
      "seed": 18446744073709551615, "nodeFlags": "0xFFFFFFFFFFFFFFFF", "instanceId": -0,
      "name": "caf\u00e9 \ud83d\ude00\n",
      "unknownTags": [)" + everyTag + R"(],
      "defaults": { "timestamp": 9000000000000000000, "pipMaxRatio": -1e3, "zoomRatio": 1E-400 },
      "segments": [ { "frames": [9999999, 9999999] } ]
    })");
    EXPECT_EQ(s.frames, 10000000u);
    // 4611686018427387904 is 2^62, the highest first frame number accepted; the error cases above
    // try one more.
    EXPECT_EQ(s.firstFrameNumber, uint64_t(1) << 62);
    EXPECT_EQ(s.seed, UINT64_MAX);
    EXPECT_EQ(s.nodeFlags, UINT64_MAX);
    EXPECT_EQ(s.instanceId, 0u);
    EXPECT_EQ(s.name, "caf\xC3\xA9 \xF0\x9F\x98\x80\n");
    EXPECT_EQ(s.unknownTags.size(), chisim::MaxUnknownTags);
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::Timestamp, 0).values[0], 9.0e18);
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::PipMaxRatio, 0).values[0], -1000.0);
    // 1E-400 is too small for a double and comes out as 0, which zoomRatio allows; 1e400, too
    // large, is refused in the table above.
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::ZoomRatio, 0).values[0], 0.0);
    EXPECT_EQ(s.segments.at(0).last, 9999999u);
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::Timestamp, 0).exact, 9000000000000000000);
}

/* A held int64 input is served as written past 2^53; a ramp is worked out as before. */
TEST(ScenarioParser, ServesAHeldTimestampExactlyPastTwoToTheFiftyThree)
{
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; it would round to
    // 9007199254740992. So the check fails if the value passes through a double anywhere on its
    // way.
    const chisim::Scenario s = parsed(R"({ "frames": 3,
      "defaults": { "timestamp": 9007199254740993 },
      "segments": [ { "frames": [1, 2], "timestamp": { "from": 10, "to": 20 } } ] })");
    chisim::FrameCursor cursor(s);
    chisim::FrameValue  values[chisim::FieldCount];
    const auto          at = static_cast<size_t>(chisim::Field::Timestamp);
    cursor.values(0, values);
    EXPECT_EQ(values[at].exact, 9007199254740993);
    // Skips frame 1 and lands on the end of the ramp, where exact has to follow the worked-out 20
    // and not keep the default's integer.
    cursor.values(2, values);
    EXPECT_EQ(values[at].exact, 20);
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::Timestamp, 0).exact, 9007199254740993);
}

/* "-" is standard input; an empty path or a folder is an error, not some other scenario. */
TEST(ScenarioFile, ReadsStandardInputAndRefusesEmptyPathsAndFolders)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text = R"({ "frames": 4, "name": "piped" })";
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the write end closed, the reader meets the end of input after the text; left open, a
    // read to the end would wait for ever.
    close(fds[1]);
    // Keeps the real standard input, so that it can be put back after the pipe has taken its
    // place.
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    chisim::Scenario s;
    std::string      error;
    const bool       fromStdin = chisim::parseScenarioFile("-", s, error);
    // Restored before the result is checked: a failed ASSERT leaves the function at once, and
    // later tests would then inherit the pipe as their standard input.
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    ASSERT_TRUE(fromStdin) << error;
    EXPECT_EQ(s.name, "piped");
    EXPECT_EQ(s.frames, 4u);

    ASSERT_EQ(pipe(fds), 0);
    // The text is 13 bytes long. It is sound JSON with a frame count below the minimum of 1, so
    // the error comes from the scenario rules.
    ASSERT_EQ(write(fds[1], "{\"frames\": 0}", 13), 13);
    close(fds[1]);
    const int again = dup(STDIN_FILENO);
    // Standard input is read a second time in the same process, and must give the new pipe's text
    // although the first read came to its end.
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    const bool bad = chisim::parseScenarioFile("-", s, error);
    dup2(again, STDIN_FILENO);
    close(again);
    EXPECT_FALSE(bad);
    // Messages call the source "stdin", not "-".
    EXPECT_EQ(error.rfind("stdin: $.frames: ", 0), 0u) << error;

    EXPECT_FALSE(chisim::parseScenarioFile("", s, error));
    EXPECT_NE(error.find("empty scenario path"), std::string::npos) << error;
    const simtest::ScratchDir dir;
    EXPECT_FALSE(chisim::parseScenarioFile(dir, s, error));
    EXPECT_NE(error.find("a directory"), std::string::npos) << error;
}

} /* namespace */
