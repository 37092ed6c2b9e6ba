/* SPDX-License-Identifier: Apache-2.0 */
/* The scenario keys an import writes: the device's outcome and per-frame series. */
#include <gtest/gtest.h>

#include "host/scenario/scenario.h"

namespace {

using chisim::Field;

// The scenario comes back by value even when the parse fails, so a caller must look at `ok` before
// it trusts the result. The base text is valid by itself, with six frames, an offset of [1, 2] and
// that offset two calls late in frame 2, so a failure comes from what `extra` adds.
chisim::Scenario parse(const std::string& extra, std::string& error, bool& ok)
{
    // `extra` lands right after the bracket that closes "segments" and before the last brace, so
    // it must begin with a comma or the text is no longer JSON.
    const std::string text = R"({ "frames": 6, "defaults": { "previewEisOffset": [1, 2], "zoomRatio": 2.0 },
        "segments": [ { "frames": [2, 2], "previewEisOffset": { "after": 2 } } ])" + extra + "}";
    chisim::Scenario s;
    ok = chisim::parseScenarioText(text, "s.json", s, error);
    return s;
}

TEST(ImportedScenario, DeviceOutcomesAndSeriesReachTheModel)
{
    std::string error;
    bool        ok = false;
    // The three device entries cover frames 0-1, 2 and 4-5 and leave frame 3 without an outcome.
    // The series starts at frame 1, so its values belong to frames 1, 2 and 3 in turn.
    const chisim::Scenario s = parse(R"(,
        "series": [ { "input": "previewEisOffset", "frames": [1, 3], "values": [[5, 6], [7, 8], null] } ],
        "device": [ { "frames": [0, 1], "satisfied": true, "calls": 2, "after": [1, 2, 30, 40] },
                    { "frames": [2, 2], "satisfied": false },
                    { "frames": [4, 5], "lost": true } ])", error, ok);
    ASSERT_TRUE(ok) << error;

    // Frame 1 is the last frame of the entry [0, 1], so the lookup has to count the end of a range
    // as part of it.
    const chisim::DeviceOutcome* d = chisim::deviceOutcomeAt(s, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->satisfied);
    EXPECT_EQ(d->calls, 2u);
    EXPECT_TRUE(d->hasAfter);
    EXPECT_EQ(d->after, (std::array<int32_t, 4>{ 1, 2, 30, 40 }));
    ASSERT_NE(chisim::deviceOutcomeAt(s, 2), nullptr);
    EXPECT_FALSE(chisim::deviceOutcomeAt(s, 2)->satisfied);
    // A frame that no entry covers gives a null pointer, not an outcome with default members.
    EXPECT_EQ(chisim::deviceOutcomeAt(s, 3), nullptr);
    ASSERT_NE(chisim::deviceOutcomeAt(s, 5), nullptr);
    EXPECT_TRUE(chisim::deviceOutcomeAt(s, 5)->lost);

    /* A crop per frame: each frame is judged by its own. */
    const chisim::Scenario each = parse(R"(,
        "device": [ { "frames": [1, 3], "satisfied": true, "calls": 2,
                      "afterEach": [[1, 2, 30, 40], [3, 4, 30, 40], [-5, 6, 30, 40]] } ])", error, ok);
    ASSERT_TRUE(ok) << error;
    // The range begins at frame 1, so frame i takes the crop at index i - 1; frame 3 reads back
    // left = -5, sign included.
    const int32_t lefts[] = { 1, 3, -5 };
    for (uint64_t i = 1; i <= 3; ++i) {
        const chisim::DeviceOutcome* e = chisim::deviceOutcomeAt(each, i);
        ASSERT_NE(e, nullptr) << "frame " << i;
        EXPECT_TRUE(e->satisfied && e->hasAfter) << "frame " << i;
        EXPECT_EQ(e->calls, 2u);
        EXPECT_EQ(e->after[0], lefts[i - 1]) << "frame " << i;
        EXPECT_EQ(e->after[2], 30);
    }
    // The frames just before and just after [1, 3] stay without an outcome.
    EXPECT_EQ(chisim::deviceOutcomeAt(each, 0), nullptr);
    EXPECT_EQ(chisim::deviceOutcomeAt(each, 4), nullptr);

    /* The series replaces the value where it runs, keeps the lateness beneath, and says absent with null. */
    chisim::FrameCursor cursor(s);
    // Frame 0 has the default, frames 1 and 2 the series, frame 3 its null, and frames 4 and 5 the
    // default again. The row for frame 3 is a filler that is not compared, because the value is
    // absent there.
    const double        expected[6][2] = { { 1, 2 }, { 5, 6 }, { 7, 8 }, { 0, 0 }, { 1, 2 }, { 1, 2 } };
    for (uint64_t i = 0; i < 6; ++i) {
        chisim::FrameValue all[chisim::FieldCount];
        cursor.values(i, all);
        // The same frame is read in two ways, by the cursor that fills all fields and by the
        // lookup of a single field; the two must agree.
        const chisim::FrameValue one = chisim::valueAt(s, Field::EisOffset, i);
        const chisim::FrameValue& eis = all[static_cast<size_t>(Field::EisOffset)];
        EXPECT_EQ(eis.present, i != 3) << "frame " << i;
        EXPECT_EQ(one.present, eis.present) << "frame " << i;
        if (eis.present) {
            EXPECT_EQ(eis.values[0], expected[i][0]) << "frame " << i;
            EXPECT_EQ(eis.values[1], expected[i][1]) << "frame " << i;
            EXPECT_EQ(one.values[0], eis.values[0]) << "frame " << i;
            // Frame 2 is where both layers meet: the series gives the value [7, 8] while the
            // segment beneath still gives the lateness of 2 calls.
            EXPECT_EQ(eis.after, i == 2 ? 2u : 0u) << "frame " << i;
            EXPECT_EQ(one.after, eis.after) << "frame " << i;
        }
    }
}

// `extra` is one faulty addition to the base text of parse(), and `said` is a part of the message
// it must cause, not the whole of it.
struct BadKey {
    const char* extra;
    const char* said;
};

// The ranges in the messages follow from the entries before. A device entry that ends at frame 3
// lets the next one start at 4 at the earliest, and the last of six frames is 5, hence "from 4 to
// 5". In the same way a series over [0, 2] needs three values, and the next series of that input
// starts from 3.
const BadKey g_bad[] = {
    { R"(, "device": [ { "frames": [0, 1] } ])", "$.device[0]: missing key \"satisfied\"" },
    { R"(, "device": [ { "frames": [2, 3], "satisfied": true }, { "frames": [3, 4], "satisfied": true } ])",
      "$.device[1].frames[0]: expected an integer from 4 to 5" },
    { R"(, "device": [ { "frames": [0, 0], "lost": true, "satisfied": true } ])", "\"lost\" stands alone" },
    { R"(, "device": [ { "frames": [0, 0], "satisfied": false, "after": [0, 0, 1, 1] } ])",
      "$.device[0].after: expected no crop" },
    { R"(, "device": [ { "frames": [0, 9], "satisfied": true } ])", "$.device[0].frames[1]: expected an integer from 0 to 5" },
    { R"(, "device": [ { "frames": [0, 0], "satisfied": true, "calls": 0 } ])", "$.device[0].calls" },
    { R"(, "device": [ { "frames": [0, 2], "satisfied": true, "afterEach": [[0, 0, 1, 1], [1, 0, 1, 1]] } ])",
      "$.device[0].afterEach: expected an array of 3 crops, one per frame, got 2" },
    { R"(, "device": [ { "frames": [0, 0], "satisfied": true, "after": [0, 0, 1, 1], "afterEach": [[0, 0, 1, 1]] } ])",
      "\"after\" and \"afterEach\" exclude each other" },
    { R"(, "device": [ { "frames": [0, 0], "satisfied": false, "afterEach": [[0, 0, 1, 1]] } ])",
      "$.device[0].afterEach: expected no crop" },
    { R"(, "device": [ { "frames": [0, 0], "satisfied": true, "afterEach": [[0, 0, 1]] } ])", "$.device[0].afterEach[0]" },
    { R"(, "series": [ { "input": "eis", "frames": [0, 0], "values": [[1, 2]] } ])",
      "$.series[0].input: expected an input key" },
    { R"(, "series": [ { "input": "zoomRatio", "frames": [0, 2], "values": [1, 2] } ])",
      "$.series[0].values: expected an array of 3 values" },
    { R"(, "series": [ { "input": "zoomRatio", "frames": [0, 0], "values": [5000] } ])",
      "$.series[0].values[0]: expected a number from 0 to 1000" },
    { R"(, "series": [ { "input": "zoomRatio", "frames": [0, 2], "values": [1, 2, 3] },
                      { "input": "zoomRatio", "frames": [2, 3], "values": [1, 2] } ])",
      "$.series[1].frames[0]: expected an integer from 3 to 5" },
    { R"(, "series": [ { "input": "zoomRatio", "frames": [0, 0], "values": [1] },
                      { "input": "timestamp", "frames": [0, 0], "values": [1] } ])",
      "$.series[1].input: expected the series ordered by input" },
};

class ImportedScenarioError : public testing::TestWithParam<BadKey> {};

TEST_P(ImportedScenarioError, NamesThePathAndWhatWasExpected)
{
    std::string error;
    // Starts as true, so a false afterwards can only come from the parse.
    bool        ok = true;
    parse(GetParam().extra, error, ok);
    EXPECT_FALSE(ok);
    // The path in the message is searched for as plain text, so a case may give just the part that
    // tells its error apart.
    EXPECT_NE(error.find(GetParam().said), std::string::npos) << error;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadKey;
// without it a failing case is shown as raw bytes.
void PrintTo(const BadKey& c, std::ostream* os)
{
    *os << c.extra;
}

INSTANTIATE_TEST_SUITE_P(Keys, ImportedScenarioError, testing::ValuesIn(g_bad));

} /* namespace */
