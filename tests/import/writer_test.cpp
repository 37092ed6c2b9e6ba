/* SPDX-License-Identifier: Apache-2.0 */
/* The writer of per-frame values as a scenario's layers: read back frame by frame, every value is the one given. */
#include "host/scenario/writer.h"

#include <functional>

#include <gtest/gtest.h>

#include "host/import/scenario_text.h"

namespace {

using chisim::Field;
using chisim::FrameValue;

// The second component is the negative of the first, so components that are swapped or copied from
// one another show up as soon as v is not 0. For v = 0 it is -0.0, which compares equal to 0.
FrameValue held(double v, uint32_t after = 0)
{
    FrameValue out;
    out.present   = true;
    out.after     = after;
    out.values[0] = v;
    out.values[1] = -v;
    return out;
}

FrameValue none()
{
    return FrameValue();
}

// Besides the values, a case fixes how many layers the writer may use for them, so a change in its
// choice between default, segments and series fails here even when the values still read back
// right.
struct WriterCase {
    const char*                              name;
    std::function<FrameValue(uint64_t)>      value; /* the offset's value in a frame */
    // Segment fields of the offset alone; those the timestamp needs are not counted.
    size_t                                   segments;
    // Series of the whole scenario, so a 0 also says that the timestamp got none.
    size_t                                   series;
};

constexpr uint64_t Frames = 40;

// The counts follow from the 40 frames. i % 13 == 5 holds for frames 5, 18 and 31, so three
// segments. i / 3 takes 14 values, one of them the default, so 13 segments. i / 2 takes 20 values
// in runs of two, and there one series is expected instead. In the last case the series itself
// says the absence in frame 7, so just the late frames 9 and 20 need segments.
const WriterCase g_cases[] = {
    { "one value throughout", [](uint64_t) { return held(1); }, 0, 0 },
    { "a run of another value", [](uint64_t i) { return held(i >= 10 && i < 14 ? 2 : 1); }, 1, 0 },
    { "absent in a few frames", [](uint64_t i) { return i % 13 == 5 ? none() : held(1); }, 3, 0 },
    { "late in a run, over an on-time default", [](uint64_t i) { return held(1, i >= 30 ? 2 : 0); }, 1, 0 },
    { "mostly late: the default is late", [](uint64_t i) { return held(1, i == 3 ? 0 : 1); }, 1, 0 },
    { "a new value every third frame: segments still", [](uint64_t i) { return held(double(i / 3)); }, 13, 0 },
    { "a new value nearly every frame", [](uint64_t i) { return held(double(i / 2) * 0.5); }, 0, 1 },
    { "changing values over a late default, one on time",
      [](uint64_t i) { return held(double(i), i == 5 ? 0 : 1); }, 1, 1 },
    { "changing values, some late or absent",
      [](uint64_t i) { return i == 7 ? none() : held(double(i), i == 9 || i == 20 ? 3 : 0); }, 2, 1 },
};

/* The case's offsets, and a timestamp only by presence and lateness: late in one frame, absent in another. */
chisim::FieldFrames frameValues(const WriterCase& c)
{
    chisim::FieldFrames values;
    for (size_t f = 0; f < chisim::FieldCount; ++f) {
        // The fields not under test hold one on-time value throughout, so they need nothing beyond
        // a default.
        values[f].assign(Frames, held(0));
    }
    for (uint64_t i = 0; i < Frames; ++i) {
        values[static_cast<size_t>(Field::EisOffset)][i] = c.value(i);
    }
    // Field 0 is the timestamp. Its values stay 0 here, because expectFrames() expects them from
    // the ramp of the layout and not from these frames.
    values[0][4] = held(0, 2);
    values[0][6] = none();
    return values;
}

chisim::Scenario written(const chisim::FieldFrames& values)
{
    std::array<chisim::FieldLayout, chisim::FieldCount> layout;
    // With `timing` set the timestamp is written as a ramp that ends at 1000 * 39 = 39000 in the
    // last frame, so frame i reads back as 1000 * i.
    layout[0].timing = true;
    layout[0].to     = 1000 * (Frames - 1);
    chisim::Scenario s;
    s.frames = Frames;
    chisim::writeFrameValues(values, layout, Frames, s);
    return s;
}

void expectFrames(const chisim::Scenario& s, const chisim::FieldFrames& values)
{
    chisim::FrameCursor cursor(s);
    for (uint64_t i = 0; i < Frames; ++i) {
        chisim::FrameValue all[chisim::FieldCount];
        cursor.values(i, all);
        const FrameValue& want = values[static_cast<size_t>(Field::EisOffset)][i];
        const FrameValue& got  = all[static_cast<size_t>(Field::EisOffset)];
        // A fatal failure leaves just this helper; the test that called it goes on.
        ASSERT_EQ(got.present, want.present) << "frame " << i;
        // The lateness is compared for absent frames too: none() has a lateness of 0, so an absent
        // frame must not read back as late.
        EXPECT_EQ(got.after, want.after) << "frame " << i;
        if (want.present) {
            EXPECT_EQ(got.values[0], want.values[0]) << "frame " << i;
            EXPECT_EQ(got.values[1], want.values[1]) << "frame " << i;
        }
        const FrameValue& ts = all[0];
        // The two exceptions are the ones frameValues() put in: absent in frame 6, two calls late
        // in frame 4.
        EXPECT_EQ(ts.present, i != 6) << "frame " << i;
        EXPECT_EQ(ts.after, i == 4 ? 2u : 0u) << "frame " << i;
        if (ts.present) {
            EXPECT_EQ(ts.values[0], 1000.0 * static_cast<double>(i)) << "the timestamp ramps: frame " << i;
        }
    }
}

class FrameValueWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(FrameValueWriter, LayersGiveBackEveryFramesValue)
{
    const WriterCase&         c      = GetParam();
    const chisim::FieldFrames values = frameValues(c);
    const chisim::Scenario    s      = written(values);
    // The scenario lists the segment fields of all inputs together, so the offset's share has to
    // be counted out.
    size_t eisSegments = 0;
    for (const chisim::SegmentField& sf : s.segmentFields) {
        eisSegments += sf.field == Field::EisOffset ? 1 : 0;
    }
    EXPECT_EQ(eisSegments, c.segments);
    EXPECT_EQ(s.series.size(), c.series);
    expectFrames(s, values);
}

/* The same values given one per stretch of frames write the same layers. */
TEST_P(FrameValueWriter, StretchesOfFramesWriteTheSameLayers)
{
    const chisim::FieldFrames values = frameValues(GetParam());
    // The first frame of each stretch. stretches[f][k] holds from at[k] until the next entry, or
    // until the last frame, so each field's list must be as long as this one.
    std::vector<uint64_t>     at;
    chisim::FieldFrames       stretches;
    for (uint64_t i = 0; i < Frames; ++i) {
        // Frame 0 starts a stretch in any case, which also keeps i - 1 below from wrapping.
        bool same = i > 0;
        for (size_t f = 0; f < chisim::FieldCount && same; ++f) {
            const FrameValue &a = values[f][i], &b = values[f][i - 1];
            // A change in a single field starts a new stretch for all of them. With a constant
            // offset the timestamp alone gives at = { 0, 4, 5, 6, 7 }: late in 4, on time in 5,
            // absent in 6, on time from 7.
            same = a.present == b.present && a.after == b.after && a.values == b.values;
        }
        if (!same) {
            at.push_back(i);
            for (size_t f = 0; f < chisim::FieldCount; ++f) {
                stretches[f].push_back(values[f][i]);
            }
        }
    }
    // Must be the layout that written() uses, or the comparison with the dense form would compare
    // two different ramps.
    std::array<chisim::FieldLayout, chisim::FieldCount> layout;
    layout[0].timing = true;
    layout[0].to     = 1000 * (Frames - 1);
    chisim::Scenario s;
    s.frames = Frames;
    chisim::writeFrameValues(stretches, layout, Frames, s, &at);
    const chisim::Scenario dense = written(values);
    // The layers are compared by their counts and by the pool of numbers; expectFrames() then
    // checks what they mean frame by frame.
    EXPECT_EQ(s.segments.size(), dense.segments.size());
    EXPECT_EQ(s.series.size(), dense.series.size());
    EXPECT_EQ(s.numbers, dense.numbers);
    expectFrames(s, values);
}

/* Import's text of the layers parses to the same values. */
TEST_P(FrameValueWriter, ImportsTextOfThemParsesToTheSameValues)
{
    const chisim::FieldFrames values = frameValues(GetParam());
    chisim::Scenario          s      = written(values);
    // One satisfied outcome without a crop for the whole run, so that the text also has a device
    // part to parse.
    s.device.push_back({ 0, Frames - 1, false, true, 1, false, {} });
    const std::string text = chimport::importedScenarioText(s, 3);
    chisim::Scenario  parsed;
    std::string       error;
    ASSERT_TRUE(chisim::parseScenarioText(text, "written", parsed, error)) << error << "\n" << text;
    EXPECT_EQ(parsed.instanceId, 3u);
    expectFrames(parsed, values);
}

/* A crop that moves at every frame is written one per frame in one entry, and reads back frame by frame. */
TEST(ImportedDeviceText, AStretchOfMovingCropsIsWrittenCompactly)
{
    struct Stretch {
        uint64_t moving; /* frames whose crop moves, after two frames of one crop */
        bool     compact;
    };
    // The two lengths sit on either side of the limit: one moving crop fewer than SeriesLength is
    // still written as separate entries, SeriesLength of them become one "afterEach".
    for (const Stretch& c : { Stretch{ chisim::SeriesLength - 1, false }, Stretch{ chisim::SeriesLength, true } }) {
        chisim::Scenario s = written(frameValues(g_cases[0]));
        s.device.push_back({ 0, 1, false, true, 1, true, { 7, 7, 100, 50 } });
        for (uint64_t i = 2; i < 2 + c.moving; ++i) {
            // Left and top differ from frame to frame, so no two of these entries could share one
            // crop.
            s.device.push_back({ i, i, false, true, 1, true, { int32_t(i), -int32_t(i), 100, 50 } });
        }
        // The rest of the run is lost by the device. This needs 2 + moving to be at most 39, so
        // SeriesLength must stay at 37 or below while Frames is 40.
        s.device.push_back({ 2 + c.moving, Frames - 1, true, false, 0, false, {} });
        const std::string text = chimport::importedScenarioText(s, 3);
        // The searched text opens the array with the crop of frame 2, so it also fails if the two
        // frames of one crop before it were drawn into the entry.
        EXPECT_EQ(text.find("\"afterEach\":[[2,-2,100,50],[3,-3,100,50]") != std::string::npos, c.compact) << text;
        chisim::Scenario parsed;
        std::string      error;
        ASSERT_TRUE(chisim::parseScenarioText(text, "written", parsed, error)) << error << "\n" << text;
        for (uint64_t i = 0; i < Frames; ++i) {
            // `want` is used without a null check because the entries above cover all 40 frames
            // without a gap.
            const chisim::DeviceOutcome* want = chisim::deviceOutcomeAt(s, i);
            const chisim::DeviceOutcome* got  = chisim::deviceOutcomeAt(parsed, i);
            ASSERT_NE(got, nullptr) << "frame " << i;
            EXPECT_EQ(got->lost, want->lost) << "frame " << i;
            EXPECT_EQ(got->satisfied, want->satisfied) << "frame " << i;
            EXPECT_EQ(got->calls, want->calls) << "frame " << i;
            EXPECT_EQ(got->hasAfter, want->hasAfter) << "frame " << i;
            EXPECT_EQ(got->after, want->after) << "frame " << i;
        }
    }
}

void PrintTo(const WriterCase& c, std::ostream* os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Values, FrameValueWriter, testing::ValuesIn(g_cases));

} /* namespace */
