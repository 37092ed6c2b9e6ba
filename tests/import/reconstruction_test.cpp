/* SPDX-License-Identifier: Apache-2.0 */
/* The reconstruction rules fed a frame's calls directly: each input and how it was found. */
#include "host/import/reconstruction.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace {

using chimport::CallObs;
using chimport::FrameObs;
using chimport::Source;
using chimport::Value;
using chisim::Field;

// A call that recorded nothing but its outcome. The members it leaves alone keep their defaults,
// so a rule that fires on a row built from it has only what the row adds to go by.
CallObs call(bool satisfied)
{
    CallObs c;
    c.satisfied = satisfied;
    return c;
}

// A call that also read an EIS offset. The reads a row leaves out matter as much as this one: the
// timestamp rows rely on nothing else being marked as missing.
CallObs eisCall(bool satisfied, double x, double y)
{
    CallObs c = call(satisfied);
    c.hasEis  = true;
    c.eis[0]  = x;
    c.eis[1]  = y;
    return c;
}

// One rule in isolation: build fills an empty frame observation, and one field of the result is
// compared. Inputs other than that field may come out of the same frame and are not looked at.
struct RuleCase {
    const char*                         name;
    std::function<void(FrameObs&)>      build;
    bool                                verbose;
    double                              zoomHeld; /* what earlier frames left */
    Field                               field;
    Value::Kind                         kind;
    Source                              source;
    double                              value; /* the first number, when present */
    uint32_t                            after;
};

// Where a row expects a number that could also have been held over, zoomHeld is chosen to tell the
// two apart. The moon mode rows start from 1.0 and 12.0, so neither 10.25 nor 10.2 can be the held
// zoom passed through.
const RuleCase g_rules[] = {
    { "a failed zoom read is an absent zoom ratio",
      [](FrameObs& f) { CallObs c = call(true); c.zoomFailed = true; f.calls = { c }; }, true, 1.0,
      Field::ZoomRatio, Value::Absent, Source::Reconstructed, 0, 0 },
    { "moon mode on with an offset read: the zoom was above the threshold",
      [](FrameObs& f) {
          // The held zoom of 1.0 contradicts the reads of this call, so the expected 10.25 has to
          // come from the moon read and the offset together.
          CallObs c = eisCall(true, 1, 2);
          c.moon = chimport::Read; c.moonValue = 1;
          f.calls = { c };
      }, false, 1.0, Field::ZoomRatio, Value::Present, Source::Inferred, 10.25, 0 },
    { "moon mode on without an offset read: the zoom was not above it",
      [](FrameObs& f) {
          // Here the contradiction runs the other way: a held zoom of 12.0 cannot stand once moon
          // mode is on and no offset was read, and the result drops to 10.2.
          CallObs c = call(true);
          c.moon = chimport::Read; c.moonValue = 1;
          f.calls = { c };
      }, false, 12.0, Field::ZoomRatio, Value::Present, Source::Inferred, 10.2, 0 },
    { "a moon read in the check: SATBypassIPECrop was not 1",
      [](FrameObs& f) { CallObs c = call(true); c.moon = chimport::ReadAbsent; f.calls = { c }; }, true, 1.0,
      Field::SatBypassIpeCrop, Value::Present, Source::Inferred, 0, 0 },
    { "the offset of the first call that read it, late by the calls before",
      [](FrameObs& f) { f.calls = { call(false), eisCall(false, 3, 4), eisCall(true, 5, 6) }; }, true, 1.0,
      Field::EisOffset, Value::Present, Source::Reconstructed, 3, 1 },
    { "an unsatisfied call that read everything else lacked the timestamp",
      [](FrameObs& f) { f.calls = { eisCall(false, 1, 1), eisCall(true, 1, 1) }; }, true, 1.0,
      Field::Timestamp, Value::Present, Source::Inferred, 0, 1 },
    { "a frame never satisfied with everything else read had no timestamp",
      [](FrameObs& f) { f.calls = { eisCall(false, 1, 1), eisCall(false, 1, 1) }; }, true, 1.0,
      Field::Timestamp, Value::Absent, Source::Inferred, 0, 0 },
    { "a smooth crop read: scene mode 68",
      [](FrameObs& f) {
          // The crop's number plays no part in the expected value: that the smooth crop was read
          // at all is what gives 68.
          CallObs c = call(true); c.hasSmooth = true; c.smooth[0] = 10;
          f.calls = { c };
      }, true, 1.0, Field::SceneMode, Value::Present, Source::Inferred, 68, 0 },
    { "a failed ratio test: the maximum at most the zoom",
      [](FrameObs& f) {
          // The result itself stays at its default while the held zoom is 4.0. The expected
          // maximum of 4.0 is therefore that zoom, taken over as the bound.
          f.calls = { call(true) };
          f.update.hasPipResult = true;
      }, true, 4.0, Field::PipMaxRatio, Value::Present, Source::Inferred, 4.0, 0 },
    { "a crop without its redefine line: inferred, fov left 0",
      [](FrameObs& f) {
          // The 30 goes into the crop's left edge, but the number compared is the first of the
          // stream crop, which belongs to the fov and stays 0.
          f.calls = { call(true) };
          f.update.hasBefore = true;
          f.update.before[0] = 30;
      }, true, 1.0, Field::StreamCrop, Value::Present, Source::Inferred, 0, 0 },
    { "an unsatisfied frame said nothing of the transform",
      [](FrameObs& f) { f.calls = { call(false) }; f.update.hasTransform = true; }, true, 1.0,
      Field::Transform, Value::Unknown, Source::Defaulted, 0, 0 },
};

class ReconstructionRule : public testing::TestWithParam<RuleCase> {};

// Runs reconstructFrame on one frame with fresh state, so no row depends on another. What earlier
// frames would have left is passed in through held.
TEST_P(ReconstructionRule, FindsTheInputAndHowItCameAbout)
{
    const RuleCase& c = GetParam();
    FrameObs        f;
    c.build(f);
    chimport::Held held;
    held.zoom = c.zoomHeld;
    chimport::FrameInputs   out{};
    chimport::NoEffects     noEffect{};
    std::set<std::string>   tags;
    chimport::reconstructFrame(f, c.verbose, true, held, out, noEffect, tags);
    const Value& v = out[chimport::idx(c.field)];
    ASSERT_EQ(v.kind, c.kind);
    // An input the frame told nothing of has no source or number to compare, so the Defaulted and
    // 0 in such a row are placeholders. Filling unknown inputs is left to a later step.
    if (v.kind == Value::Unknown) {
        return;
    }
    EXPECT_EQ(v.source, c.source);
    EXPECT_EQ(v.after, c.after);
    if (v.kind == Value::Present) {
        // The comparison is exact. A value such as 10.2 must be the very double the literal gives,
        // not one close to it.
        EXPECT_EQ(v.v[0], c.value);
    }
}

void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rules, ReconstructionRule, testing::ValuesIn(g_rules));

/* A frame number without a call, and a capture that ends on an unsatisfied call, are lost frames. */
TEST(ReconstructFrames, GapsAndACutEndAreLost)
{
    // Frames 10, 12 and 13 are seen and 11 is not, which makes four slots counted from 10. Slot 1
    // is the gap, and slot 3 is frame 13, whose single unsatisfied call has nothing after it.
    chimport::InstanceObs inst;
    inst.frames[10].calls = { eisCall(true, 1, 1) };
    inst.frames[10].update.hasRedefine = true;
    inst.frames[10].update.after[2] = 640;
    // Two unsatisfied calls before the satisfied one are an ordinary late frame, not a lost one.
    // They count toward its calls, which makes this frame's 3 the maximum as well.
    inst.frames[12].calls = { call(false), call(false), call(true) };
    inst.frames[13].calls = { call(false) };
    const chimport::Reconstruction rec = chimport::reconstructFrames(inst, true);
    ASSERT_EQ(rec.values.size(), 4u);
    EXPECT_EQ(rec.first, 10u);
    EXPECT_EQ(rec.lost, (std::vector<bool>{ false, true, false, true }));
    EXPECT_TRUE(rec.outcomes[0].hasAfter);
    EXPECT_EQ(rec.outcomes[0].after[2], 640);
    EXPECT_EQ(rec.outcomes[2].calls, 3u);
    EXPECT_TRUE(rec.outcomes[3].lost);
    EXPECT_EQ(rec.maxCalls, 3u);
}

/*
 * A lost stream crop line is taken from the crop written back only where the clamp cannot have moved it:
 * away from the edges of the output size a buffer line gave, not only of the frame dim.
 */
TEST(ReconstructFrames, ALostCropIsRebuiltOnlyAwayFromTheOutputEdges)
{
    // The same frame is read twice, with only the buffer line differing, so the change from kept
    // to lost can come from the output size alone.
    for (const bool resized : { false, true }) {
        SCOPED_TRACE(resized ? "a 1280x720 output" : "no buffer line");
        chimport::InstanceObs inst;
        FrameObs&             f = inst.frames[10];
        // With an offset of 0, 0 the crop written back is not shifted, which is why the rebuilt
        // left edge is expected to be exactly 280. hasBefore stays false: that is the lost stream
        // crop line.
        f.calls                 = { eisCall(true, 0, 0) };
        if (resized) {
            f.buffersBefore = { { 0, 1280, 720 } };
        }
        f.update.verbose      = true;
        f.update.pos          = 13;
        f.update.hasTransform = true;
        f.update.hasRedefine  = true;
        // Left 280 plus width 1000 ends at 1280. That touches the edge of a 1280 wide output,
        // where a clamp may have moved the crop, but lies well inside the 1920 of the frame dim.
        const int32_t after[4] = { 280, 100, 1000, 500 }; /* its right edge on 1280 */
        std::copy(after, after + 4, f.update.after);
        f.update.dim[0] = 1920;
        f.update.dim[1] = 1080;
        const chimport::Reconstruction rec = chimport::reconstructFrames(inst, true);
        EXPECT_EQ(rec.lost[0], resized);
        if (!resized) {
            EXPECT_EQ(rec.values[0][chimport::idx(Field::StreamCrop)].v[chisim::CropLeft], 280.0);
        }
    }
}

/* Frame numbers that jump ahead cost one slot for the whole stretch, however long. */
TEST(ReconstructFrames, AJumpAheadIsOneLostSlot)
{
    // Frames 10 to 1000012 are 1000003 numbers but only five slots. Slot 2 starts at offset 2,
    // frame 12, and spans the 999999 frames up to 1000010, so slot 3 is frame 1000011 again.
    chimport::InstanceObs inst;
    inst.frames[10].calls      = { call(true) };
    inst.frames[11].calls      = { call(true) };
    inst.frames[1000011].calls = { call(true) };
    inst.frames[1000012].calls = { call(true) };
    const chimport::Reconstruction rec = chimport::reconstructFrames(inst, true);
    EXPECT_EQ(rec.frames, 1000003u);
    EXPECT_EQ(rec.at, (std::vector<uint64_t>{ 0, 1, 2, 1000001, 1000002 }));
    EXPECT_EQ(rec.values.size(), 5u);
    EXPECT_EQ(rec.lost, (std::vector<bool>{ false, false, true, false, false }));
    EXPECT_EQ(rec.span(2), 999999u);
    EXPECT_EQ(rec.span(4), 1u);
    EXPECT_EQ(rec.frameNumber(3), 1000011u);
}

} /* namespace */
