/* SPDX-License-Identifier: Apache-2.0 */
/* The host's judgement of observed frames, with no node and no process: the checks, the device column, the totals. */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/model/judge.h"

namespace {

using chisim::Check;
using chisim::DeviceCheck;
using chisim::FrameJudge;
using chisim::FrameResult;
using chisim::ObservedFrame;
using chisim::Summary;

/* Frame 0 has every input at once; frame 1's timestamp comes after one call; frame 2 the device lost. */
const char* const ScenarioText = R"({
  "frames": 3, "firstFrameNumber": 100, "maxCallsPerFrame": 4,
  "ports": [ { "port": 0, "width": 1920, "height": 1080 } ],
  "defaults": {
    "timestamp": 1000, "zoomRatio": 2.0, "SATBypassIPECrop": 1, "previewEisOffset": [3.0, -2.0],
    "sceneMode": 0, "moonMode": 0, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1],
    "streamCrop": { "fov": [0, 0, 4000, 3000], "residualCrop": [96, 54, 1728, 972], "frameDim": [1920, 1080] }
  },
  "segments": [ { "frames": [1, 1], "timestamp": { "after": 1 } } ],
  "device": [
    { "frames": [0, 0], "satisfied": true, "calls": 1 },
    { "frames": [1, 1], "satisfied": true, "calls": 2 },
    { "frames": [2, 2], "lost": true }
  ]
})";

chisim::Scenario scenario()
{
    chisim::Scenario s;
    std::string      error;
    // Not fatal, because an ASSERT cannot be used in a function that returns a value; after a bad
    // parse the test goes on with what was read so far.
    EXPECT_TRUE(chisim::parseScenarioText(ScenarioText, "judge.json", s, error)) << error;
    return s;
}

/* What the child reports of the buffer negotiation before the first frame. */
chisim::ObservedStart negotiated(uint32_t failures = 0)
{
    // The size is the one the scenario text gives for port 0. `failures` goes into the total that
    // JudgeTotals checks.
    chisim::ObservedStart start;
    start.failures    = failures;
    start.port0Served = true;
    start.port0Width  = 1920;
    start.port0Height = 1080;
    return start;
}

/* A frame the node finished in `calls` calls, satisfied, with the crop `after` written back. */
ObservedFrame done(uint64_t index, uint32_t calls, ChiRect after)
{
    ObservedFrame f;
    f.index       = index;
    f.calls       = calls;
    f.satisfied   = true;
    f.cropWritten = true;
    f.hasAfter    = true;
    f.after       = after;
    f.writeBacks  = 1;
    // Each call before the last one ended in a dependency, so two calls mean one. The timestamp is
    // the input named, since it is the one that comes late in this scenario.
    if (calls > 1) {
        f.dependencies = calls - 1;
        f.dependsOn    = chisim::DependsTimestamp;
    }
    return f;
}

/* The crop the model expects of each frame, read from a judge given frames it cannot match. */
struct Expected {
    // Indexed by frame, for the three frames of the scenario text.
    ChiRect crop[3];
    // The frames are judged in order and with the calls the model wants, two for frame 1, because
    // its state follows them. The empty crop may well be a mismatch; just `expected` is read from
    // the result. The cases below therefore test how the judge compares, not how the model
    // computes a crop.
    Expected()
    {
        const chisim::Scenario s = scenario();
        Summary                summary;
        FrameJudge             judge(s, true, summary);
        judge.started(negotiated());
        for (uint64_t i = 0; i < 3; ++i) {
            crop[i] = judge.frame(done(i, i == 1 ? 2 : 1, {})).expected;
        }
    }
};

struct Case {
    const char* name;
    // The frames before this one are judged first with the right answer, so a case changes nothing
    // but this frame.
    uint64_t    frame;
    /* Turns the node's right answer into the one observed. */
    std::function<void(ObservedFrame&)> change;
    // Independent of `device`: this verdict holds the frame against the model, the other against
    // the scenario's device entry.
    Check       check;
    bool        dependencyMismatch;
    DeviceCheck device;
    // A case that sets this to false must use frame 0, since the loop over the earlier frames
    // insists on Check::Match.
    bool        checked = true; /* run with the check on */
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Judge : public ::testing::TestWithParam<Case> {};

TEST_P(Judge, ChecksTheFrameAgainstTheModelAndTheDevice)
{
    const Case&            c = GetParam();
    const chisim::Scenario s = scenario();
    const Expected         expected;
    Summary                summary;
    FrameJudge             judge(s, c.checked, summary);
    judge.started(negotiated());
    /* The frames before, as the model wants them: its state follows every call. */
    for (uint64_t i = 0; i < c.frame; ++i) {
        ASSERT_EQ(judge.frame(done(i, i == 1 ? 2 : 1, expected.crop[i])).check, Check::Match);
    }
    // Begins as the answer that matches in all respects; c.change() then spoils as much of it as
    // the case needs.
    ObservedFrame f = done(c.frame, c.frame == 1 ? 2 : 1, expected.crop[c.frame]);
    c.change(f);
    const FrameResult& r = judge.frame(f);
    // The scenario starts counting at 100, so frame 2 is reported as 102.
    EXPECT_EQ(r.frameNumber, 100 + c.frame);
    EXPECT_EQ(r.check, c.check);
    EXPECT_EQ(r.dependencyMismatch, c.dependencyMismatch);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(summary.frames, c.frame + 1);
    // The earlier frames matched, so the totals hold at most one mismatch, that of the frame under
    // test.
    EXPECT_EQ(summary.mismatches, c.check == Check::Mismatch ? 1u : 0u);
    EXPECT_EQ(summary.deviceMismatches, c.device == DeviceCheck::Mismatch ? 1u : 0u);
    EXPECT_EQ(summary.deviceLost, c.device == DeviceCheck::Lost ? 1u : 0u);
}

// The device verdict follows whether the frame was satisfied, not how many calls it took: frame 0
// done in 2 calls still matches an entry that says 1. A failed callback gives no check against the
// model but a device mismatch, since the device was satisfied there. A frame that ends stuck after
// the right single wait is a mismatch without being a dependency mismatch.
const Case Cases[] = {
    { "TheModelsCrop", 0, [](ObservedFrame&) {}, Check::Match, false, DeviceCheck::Match },
    { "OnePixelOff", 0, [](ObservedFrame& f) { f.after.left += 1; }, Check::Mismatch, false, DeviceCheck::Match },
    { "NothingWrittenBack", 0, [](ObservedFrame& f) { f.cropWritten = false; }, Check::Mismatch, false,
      DeviceCheck::Match },
    { "WaitedForInputsThatWereThere", 0,
      [](ObservedFrame& f) {
          f.calls        = 2;
          f.dependencies = 1;
          f.dependsOn    = chisim::DependsEisOffset;
      },
      Check::Mismatch, true, DeviceCheck::Match },
    { "AFailureIsNotChecked", 0,
      [](ObservedFrame& f) {
          f.satisfied  = false;
          f.failed     = true;
          f.results[0] = 1;
      },
      Check::NotChecked, false, DeviceCheck::Mismatch },
    { "CheckOff", 0, [](ObservedFrame& f) { f.after.left += 1; }, Check::NotChecked, false, DeviceCheck::Match,
      false },
    { "WaitedForTheLateTimestamp", 1, [](ObservedFrame&) {}, Check::Match, false, DeviceCheck::Match },
    { "DidNotWaitForTheLateTimestamp", 1,
      [](ObservedFrame& f) {
          f.calls        = 1;
          f.dependencies = 0;
          f.dependsOn    = 0;
      },
      Check::Mismatch, true, DeviceCheck::Match },
    { "WaitedOnceMoreForTheTimestamp", 1,
      [](ObservedFrame& f) {
          f.calls        = 3;
          f.dependencies = 2;
      },
      Check::Mismatch, true, DeviceCheck::Match },
    { "WaitingWhenTheTimestampCame", 1,
      [](ObservedFrame& f) {
          f.satisfied = false;
          f.stuck     = true;
      },
      Check::Mismatch, false, DeviceCheck::Mismatch },
    { "TheDeviceLostIt", 2, [](ObservedFrame&) {}, Check::Match, false, DeviceCheck::Lost },
};

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Frames, Judge, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

/* Every callback that returned other than success counts once, wherever the run was. */
TEST(JudgeTotals, CountEveryFailedCallbackAndEveryFrame)
{
    const chisim::Scenario s = scenario();
    const Expected         expected;
    Summary                summary;
    FrameJudge             judge(s, true, summary);
    // Two failures before the first frame, the first part of the total checked below.
    judge.started(negotiated(2));
    ObservedFrame first = done(0, 1, expected.crop[0]);
    first.otherFailures = 1;
    EXPECT_EQ(judge.frame(first).check, Check::Match);
    ObservedFrame second = done(1, 2, expected.crop[1]);
    // The value 5 adds one failure, not five; what counts is that it is not success.
    second.results[0]    = 5;
    second.writeBacks    = 3;
    judge.frame(second);
    chisim::ObservedEnd end;
    end.destroyResult = 1;
    judge.ended(end);
    // Two of the three frames were given, and the end of the run adds none for the third.
    EXPECT_EQ(summary.frames, 2u);
    // One call for frame 0 and two for frame 1.
    EXPECT_EQ(summary.calls, 3u);
    EXPECT_EQ(summary.dependencies, 1u);
    EXPECT_EQ(summary.writeBacks, 4u);
    // Two from the negotiation, one from otherFailures, one from the callback result of frame 1
    // and one from the destroy.
    EXPECT_EQ(summary.failures, 2u + 1u + 1u + 1u);
    // Both frames have an entry in the scenario's device list, so both were compared.
    EXPECT_EQ(summary.deviceChecked, 2u);
}

} /* namespace */
