/* SPDX-License-Identifier: Apache-2.0 */
/* The follower of calls fed lines directly: which request and instance each line belongs to. */
#include "host/import/follower.h"

#include <gtest/gtest.h>

namespace {

using chimport::CallFollower;
using chimport::FrameObs;
using chimport::InstanceObs;

// Feeds made-up log lines to a CallFollower and checks which request, instance and session it
// files them under. The helper builds each line as threadtime text and passes it through
// parseCaptureLine, so the tests cover the reader and the follower together. Its feeding methods
// return the helper itself, so a chain of calls reads as the log does, from top to bottom. Most
// tests then call finish() before they look at the counts and at the frames of each instance.
struct Follow {
    chimport::LineCounts     counts;
    std::vector<std::string> notes;
    // Declared after counts and notes because members are constructed in order of declaration and
    // this one is handed both. The tests read its tallies back from counts.
    CallFollower             follower{ counts, notes, "ChiX" };
    uint64_t                 number = 0;

    /* A node line of thread `tid` at a level of 'E', 'W', 'I' or 'V'. */
    Follow& node(long tid, char level, const std::string& message)
    {
        const char* tag = level == 'E' ? "[ERROR]" : level == 'W' ? "[ WARN]" : level == 'I' ? "[ INFO]" : "[VERBOSE]";
        // A verbose message goes out with priority I, so its level can be learned only from the
        // bracket tag. Stamp and process id are the same on each line; only the thread id tells
        // writers apart.
        return raw("12-24 10:00:00.000   812 " + std::to_string(tid) + " " + (level == 'V' ? 'I' : level) +
                   " ChiX    : " + tag + "[ChiNode] ZELDependNode.cpp:1 F() " + message);
    }
    Follow& raw(const std::string& text)
    {
        // Counts before passing the number on, so the first line is number 1.
        follower.line(chimport::parseCaptureLine(text), ++number);
        return *this;
    }
    /* A whole satisfied request of frame `n` of instance `id`, at the Verbose level. */
    Follow& request(long tid, int id, uint64_t n)
    {
        const std::string f = std::to_string(n);
        // The order matters: the offset line comes before the request line that names the
        // instance, and the crop lines after it. One request makes seven lines.
        return node(tid, 'E', " Request: " + f + " preview_eis_offset[1.500000, -2.000000]")
            .node(tid, 'V', "[VL_SAT] is enableMoonMode = 0")
            .node(tid, 'E', "Request: " + f + " m_nodeInstanceId " + std::to_string(id) + " satisfied 1")
            .node(tid, 'V', "Request: " + f + " cropWRTOutput residual crop [(100 50) 640 360")
            .node(tid, 'V', "[VL_SAT] is enableMoonMode = 0")
            .node(tid, 'V', "redefine Request: " + f + " InputPortID:0 SAT_PSM FOV wrt input frame w.r.t Active "
                            "array [(0 0), 4000,3000]residual crop [(98 53) 640 360  frame dim (1920 1080)")
            .node(tid, 'V', "pSetPSMetadata res = 0");
    }
    // Looks only in the instance's latest session. An unknown instance or frame makes at() throw,
    // which fails the test.
    const FrameObs& frame(int32_t id, uint64_t n) { return follower.instances().at(id).back().frames.at(n); }
};

TEST(CallFollower, GivesEachThreadsLinesToItsRequestAndInstance)
{
    /* Two instances, their lines interleaved line by line on two threads. */
    Follow t;
    t.node(2301, 'E', " Request: 7 preview_eis_offset[1.500000, -2.000000]")
        .node(2302, 'E', " Request: 90 preview_eis_offset[3.000000, 4.000000]")
        .node(2301, 'E', "Request: 7 m_nodeInstanceId 3 satisfied 1")
        .node(2302, 'E', "Request: 90 m_nodeInstanceId 4 satisfied 0")
        .node(2301, 'V', "Request: 7 cropWRTOutput residual crop [(100 50) 640 360")
        .node(2302, 'E', " Request: 90 preview_eis_offset[5.000000, 6.000000]")
        .node(2301, 'V', "redefine Request: 7 InputPortID:0 SAT_PSM FOV wrt input frame w.r.t Active array "
                         "[(0 0), 4000,3000]residual crop [(98 53) 640 360  frame dim (1920 1080)")
        .node(2302, 'E', "Request: 90 m_nodeInstanceId 4 satisfied 1");
    t.follower.finish();

    const FrameObs& seven = t.frame(3, 7);
    // Stops the test here if the count is wrong, since the lines below index into calls.
    ASSERT_EQ(seven.calls.size(), 1u);
    EXPECT_TRUE(seven.calls[0].satisfied);
    // An exact comparison is fine: 1.5 has an exact binary form.
    EXPECT_EQ(seven.calls[0].eis[0], 1.5);
    EXPECT_TRUE(seven.update.hasBefore);
    EXPECT_TRUE(seven.update.hasRedefine);
    // The redefine line's crop, (98 53), and not the (100 50) of the cropWRTOutput line before it.
    EXPECT_EQ(seven.update.after[0], 98);
    EXPECT_EQ(seven.update.dim[0], 1920);

    const FrameObs& ninety = t.frame(4, 90);
    // Frame 90 was called twice, first unsatisfied and then satisfied. Both calls stay under one
    // frame, each with the offset printed just before it: 3.0, then 5.0.
    ASSERT_EQ(ninety.calls.size(), 2u);
    EXPECT_FALSE(ninety.calls[0].satisfied);
    EXPECT_EQ(ninety.calls[0].eis[0], 3.0);
    EXPECT_TRUE(ninety.calls[1].satisfied);
    EXPECT_EQ(ninety.calls[1].eis[0], 5.0);
    EXPECT_EQ(t.follower.instances().at(4).back().threads, (std::set<long>{ 2302 }));
    // Offset, request, crop and redefine. The offset line counts too, though the instance is named
    // only by the line after it.
    EXPECT_EQ(t.follower.instances().at(3).back().lines, 4u);
    EXPECT_EQ(t.counts.outsideRequest, 0u);
    EXPECT_EQ(t.counts.malformedCount, 0u);
}

TEST(CallFollower, AnUpdateWithoutItsRequestLineBelongsToNoFrame)
{
    Follow t;
    // A complete request first, so that the thread already has an instance and a frame to which
    // the stray lines could wrongly be added.
    t.request(2301, 3, 7);
    /* Frame 8's request line was lost: its check and update lines are counted, and go nowhere. */
    t.node(2301, 'E', " Request: 8 preview_eis_offset[1.000000, 1.000000]")
        .node(2301, 'V', "Request: 8 cropWRTOutput residual crop [(100 50) 640 360")
        .node(2301, 'V', "pSetPSMetadata res = 0")
        .request(2301, 3, 9);
    t.follower.finish();
    // Frame 8's offset, crop and pSetPSMetadata lines.
    EXPECT_EQ(t.counts.outsideRequest, 3u);
    // Uses count() because frame() would throw for a frame that is rightly absent.
    EXPECT_EQ(t.follower.instances().at(3).back().frames.count(8), 0u);
    EXPECT_TRUE(t.frame(3, 9).update.done);
    EXPECT_FALSE(t.frame(3, 9).lost);
}

TEST(CallFollower, LostLinesMarkTheRequestUnderWayAndTheNext)
{
    Follow t;
    // Frame 7 is still without its redefine and pSetPSMetadata lines when the notice comes.
    t.node(2301, 'E', "Request: 7 m_nodeInstanceId 3 satisfied 1")
        .node(2301, 'V', "Request: 7 cropWRTOutput residual crop [(100 50) 640 360")
        .raw("--------- 12 lines lost")
        .request(2301, 3, 8)
        .request(2301, 3, 9);
    t.follower.finish();
    EXPECT_TRUE(t.frame(3, 7).lost);
    // All seven lines of frame 8 were fed, yet it is marked: after a notice the follower cannot
    // tell whether the next request is whole. Frame 9 starts after that and is clear.
    EXPECT_TRUE(t.frame(3, 8).lost);
    EXPECT_FALSE(t.frame(3, 9).lost);
    // Counts notices, not the 12 lines the notice speaks of.
    EXPECT_EQ(t.counts.lossNotices, 1u);
}

/* A call of a frame: (frame number, satisfied). */
using Call = std::pair<uint64_t, bool>;

struct RestartCase {
    const char*                        name;
    std::vector<Call>                  calls;
    std::vector<std::vector<uint64_t>> sessions; /* each session's frame numbers */
};

TEST(CallFollower, AFrameNumberBackOrRepeatedAfterItWasSatisfiedBeginsANewSession)
{
    // In the third case frame 8 comes after 9 and starts a session although it was never called
    // before. In the fourth, 7 comes after 8 but was left unsatisfied, so it goes on in the same
    // session.
    const RestartCase cases[] = {
        { "back", { { 7, true }, { 8, true }, { 9, true }, { 3, true }, { 4, true } }, { { 7, 8, 9 }, { 3, 4 } } },
        { "repeated", { { 7, true }, { 7, true } }, { { 7 }, { 7 } } },
        { "back to a frame never seen", { { 7, false }, { 9, true }, { 8, true } }, { { 7, 9 }, { 8 } } },
        /* A frame still waiting for its inputs is called again later: the same session. */
        { "waiting frame called again", { { 7, false }, { 8, true }, { 7, true } }, { { 7, 8 } } },
        { "jump forward", { { 7, true }, { 1000007, true }, { 1000008, true } }, { { 7, 1000007, 1000008 } } },
    };
    for (const RestartCase& c : cases) {
        // A fresh follower for each case, so no session carries over to the next.
        Follow t;
        for (const Call& call : c.calls) {
            t.node(2301, 'E', "Request: " + std::to_string(call.first) + " m_nodeInstanceId 3 satisfied " +
                                  (call.second ? "1" : "0"));
        }
        t.follower.finish();
        std::vector<std::vector<uint64_t>> sessions;
        for (const InstanceObs& s : t.follower.instances().at(3)) {
            sessions.emplace_back();
            // Frames are keyed by number, so one called twice in a session is listed once: calls
            // 7, 8, 7 give { 7, 8 }.
            for (const auto& [n, f] : s.frames) {
                sessions.back().push_back(n);
            }
        }
        EXPECT_EQ(sessions, c.sessions) << c.name;
        EXPECT_EQ(t.counts.malformedCount, 0u) << c.name;
    }
    // The lists above do not show how often a frame was called, so the waiting case is run again
    // to count. Had the second 7 begun a new session, frame() would find one call there instead of
    // two.
    Follow t;
    t.node(2301, 'E', "Request: 7 m_nodeInstanceId 3 satisfied 0")
        .node(2301, 'E', "Request: 8 m_nodeInstanceId 3 satisfied 1")
        .node(2301, 'E', "Request: 7 m_nodeInstanceId 3 satisfied 1");
    EXPECT_EQ(t.frame(3, 7).calls.size(), 2u);
}

} /* namespace */
