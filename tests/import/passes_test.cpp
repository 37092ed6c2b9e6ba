/* SPDX-License-Identifier: Apache-2.0 */
/* The passes across frames fed a reconstruction directly, and the report's frame ranges. */
#include "host/import/passes.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "host/import/report.h"

namespace {

using chimport::Source;
using chimport::Value;
using chisim::Field;

/* A reconstruction of `frames` frames from frame number 100, every input unknown, none lost. */
chimport::Reconstruction blank(uint64_t frames)
{
    chimport::Reconstruction rec;
    rec.first  = 100;
    rec.frames = frames;
    for (uint64_t i = 0; i < frames; ++i) {
        rec.at.push_back(i);
    }
    rec.values.assign(frames, {});
    rec.noEffect.assign(frames, {});
    rec.lost.assign(frames, false);
    rec.partial.assign(frames, false);
    rec.outcomes.assign(frames, {});
    return rec;
}

Value& at(chimport::Reconstruction& rec, uint64_t i, Field f)
{
    return rec.values[i][chimport::idx(f)];
}

TEST(HoldNearest, UnknownFramesHoldTheValueBeforeThemAndALostFrameReachesNothing)
{
    chimport::InstanceObs inst;
    for (uint64_t n : { 100, 101, 102, 103 }) {
        inst.frames[n];
    }
    chimport::Reconstruction rec = blank(5); /* frame 104 never seen */
    at(rec, 1, Field::ZoomRatio)    = chimport::present({ 2.0 }, Source::Reconstructed, 3);
    at(rec, 3, Field::ZoomRatio)    = chimport::present({ 4.0 }, Source::Inferred);
    at(rec, 2, Field::PipMaxRatio)  = chimport::present({ 8.0 }, Source::Reconstructed);
    rec.lost[4] = true;
    chimport::holdNearest(inst, rec);

    const double zoom[] = { 2.0, 2.0, 2.0, 4.0 };
    for (uint64_t i = 0; i < 4; ++i) {
        const Value& v = at(rec, i, Field::ZoomRatio);
        ASSERT_EQ(v.kind, Value::Present) << i;
        EXPECT_EQ(v.v[0], zoom[i]) << i;
        EXPECT_EQ(v.source, i == 1 || i == 3 ? (i == 1 ? Source::Reconstructed : Source::Inferred) : Source::Defaulted)
            << i;
        EXPECT_EQ(v.after, i == 1 ? 3u : 0u) << "lateness is the frame's own, never held: " << i;
    }
    /* Nothing of the lost frame reaches the node: a request input absent, a device capability still held. */
    EXPECT_EQ(at(rec, 4, Field::ZoomRatio).kind, Value::Absent);
    EXPECT_EQ(at(rec, 4, Field::PipMaxRatio).kind, Value::Present);
    EXPECT_EQ(at(rec, 4, Field::PipMaxRatio).v[0], 8.0);
    /* An input no frame told of takes the fallback. */
    EXPECT_EQ(at(rec, 0, Field::Transform).v[0], chimport::fallback(Field::Transform).v[0]);
    EXPECT_EQ(at(rec, 0, Field::SmoothResidualCrop).kind, Value::Absent);
}

TEST(ZoomFromLaterDecision, TheFrameThatLeftTheZoomHadIt)
{
    chimport::InstanceObs inst;
    inst.frames[102].update.hasRatio = true;
    inst.frames[102].update.zoom     = 3.5;
    chimport::Reconstruction rec = blank(3);
    at(rec, 0, Field::ZoomRatio) = chimport::present({ 1.0 }, Source::Defaulted);
    at(rec, 1, Field::ZoomRatio) = chimport::absent(Source::Reconstructed);
    at(rec, 2, Field::ZoomRatio) = chimport::absent(Source::Reconstructed);
    rec.noEffect[0][chimport::idx(Field::ZoomRatio)] = true;
    chimport::zoomFromLaterDecision(inst, rec);
    EXPECT_EQ(at(rec, 0, Field::ZoomRatio).v[0], 3.5);
    EXPECT_EQ(at(rec, 0, Field::ZoomRatio).source, Source::Inferred);
    EXPECT_FALSE(rec.noEffect[0][chimport::idx(Field::ZoomRatio)]);
}

TEST(Negotiations, WithoutOneBeforeTheCaptureTheFrameDimStandsIn)
{
    chimport::InstanceObs inst;
    inst.frames[100];
    inst.frames[101].buffersBefore = { { 1, 640, 480 }, { 0, 0, 480 } };
    inst.frames[101].update.hasRedefine = true;
    inst.frames[101].update.dim[0] = 1920;
    inst.frames[101].update.dim[1] = 1080;
    chimport::Reconstruction rec = blank(2);
    chimport::SourceFrames   bySource;
    std::vector<std::string> notes;
    const chimport::Negotiated n = chimport::negotiations(inst, rec, notes);
    chimport::tallySources(rec, n.frameSize, bySource);
    const auto& r = n.renegotiations;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].frame, 0u);
    EXPECT_EQ(r[0].width, 1920u);
    EXPECT_EQ(r[1].frame, 1u);
    EXPECT_EQ(r[1].port, 1u);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("0x480 before frame 101"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("1920x1080"), std::string::npos) << notes[1];
    EXPECT_EQ(bySource[static_cast<int>(Source::Defaulted)][chimport::Inputs].size(), 2u);
}

/* Each kept frame counts once for the frame size, however many buffer lines came before the first. */
TEST(Negotiations, TwoBufferLinesBeforeTheFirstFrameTallyOnce)
{
    chimport::InstanceObs inst;
    inst.frames[100].buffersBefore = { { 0, 640, 480 }, { 0, 1280, 720 } };
    inst.frames[101];
    chimport::Reconstruction rec = blank(2);
    std::vector<std::string> notes;
    const chimport::Negotiated n = chimport::negotiations(inst, rec, notes);
    EXPECT_EQ(n.renegotiations.size(), 2u);
    EXPECT_EQ(n.frameSize, Source::Reconstructed);
    EXPECT_TRUE(notes.empty());
    chimport::SourceFrames bySource;
    chimport::tallySources(rec, n.frameSize, bySource);
    EXPECT_EQ(bySource[static_cast<int>(Source::Reconstructed)][chimport::Inputs].size(), 2u);
}

/*
 * Frame 102 writes back a crop clamped into a 1000-wide frame while the buffer
 * lines give 1920x1080: a lost buffer line only where the capture may have
 * lost one, the node's crop elsewhere.
 */
TEST(SizeNoBufferLineGives, ClaimsALostBufferLineOnlyWhereTheCaptureShowsALoss)
{
    struct Case {
        const char* name;
        bool        negotiated; /* a port 0 buffer line before the first frame */
        int         lostFrame;  /* a frame lost to a loss the capture shows, or -1 */
        bool        bufferAt1;  /* a port 0 buffer line of 1920x1080 again before frame 101 */
        bool        notChecked;
    };
    const Case cases[] = {
        { "every line there", true, -1, false, false },
        { "a frame lost before it", true, 1, false, true },
        { "a frame lost before the last buffer line", true, 0, true, false },
        { "the size negotiated before the capture", false, -1, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chimport::InstanceObs inst;
        inst.frames[100].calls = { chimport::CallObs() };
        inst.frames[101].calls = { chimport::CallObs() };
        if (c.negotiated) {
            inst.frames[100].buffersBefore = { { 0, 1920, 1080 } };
        }
        if (c.bufferAt1) {
            inst.frames[101].buffersBefore = { { 0, 1920, 1080 } };
        }
        chimport::FrameObs& f = inst.frames[102];
        f.calls               = { chimport::CallObs() };
        f.calls[0].satisfied  = true;
        f.update.hasBefore = f.update.hasRedefine = true;
        const int32_t before[4] = { 300, 50, 800, 600 }, after[4] = { 200, 50, 800, 600 };
        std::copy(before, before + 4, f.update.before);
        std::copy(after, after + 4, f.update.after); /* ends at 1000: the clamp of a 1000-wide frame */
        f.update.dim[0] = 1920;
        f.update.dim[1] = 1080;
        chimport::Reconstruction rec = blank(3);
        at(rec, 2, Field::SceneMode) = chimport::present({ 0 }, Source::Inferred);
        if (c.lostFrame >= 0) {
            rec.lost[static_cast<size_t>(c.lostFrame)] = true;
        }
        std::vector<std::string>   notes;
        const chimport::Negotiated n = chimport::negotiations(inst, rec, notes);
        chimport::sizeNoBufferLineGives(inst, n, rec, notes);
        EXPECT_EQ(rec.lost[2], c.notChecked);
        EXPECT_EQ(rec.outcomes[2].lost, c.notChecked);
    }
}

TEST(FrameRanges, RunsOfFrameNumbersTheNinthOnCounted)
{
    EXPECT_EQ(chimport::frameRanges({ 0, 1, 2, 4, 6, 7 }, 10), "10-12, 14, 16-17");
    std::vector<uint64_t> many;
    for (uint64_t i = 0; i < 24; i += 2) {
        many.push_back(i);
    }
    EXPECT_EQ(chimport::frameRanges(many, 0), "0, 2, 4, 6, 8, 10, 12, 14, and 4 more runs");
}

} /* namespace */
