/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/follower.h"

#include <algorithm>

namespace chimport {

namespace {

/* Beyond this a chatty count is taken as garbage rather than lines to restore. */
constexpr uint64_t MaxChattyRepeat = 100000;

/* The start of a message for the report, on one line. */
std::string excerpt(const std::string& message)
{
    // The cut at 60 bytes comes before the escaping, so the result can be longer than 60: a
    // message that starts with 60 line breaks gives 120 characters.
    std::string out;
    for (char c : message.substr(0, 60)) {
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

} /* namespace */

// Sorts a line by kind and keeps the books for it; the lines of the chosen sink go on to node(),
// which needs them in capture order. Banner, loss and chatty lines are counted as logcat's own,
// and blank ones not at all.
void CallFollower::line(const CaptureLine& l, uint64_t number)
{
    switch (l.kind) {
    case LineKind::Blank:
        return;
    case LineKind::Banner:
        ++m_counts.logcatLines;
        return;
    case LineKind::Lost:
        ++m_counts.logcatLines;
        ++m_counts.lossNotices;
        // A notice that names its process taints that process's streams. One without a pid may
        // speak of any writer, so every stream known so far is tainted.
        for (auto& [key, st] : m_streams) {
            if (l.pid < 0 || st.pid == l.pid) {
                taint(st);
            }
        }
        return;
    case LineKind::Chatty: {
        ++m_counts.logcatLines;
        /* logd collapses a writer's repeats of its own last line: the same process and thread. */
        auto it = l.pid < 0 ? m_lastByWriter.end() : m_lastByWriter.find({ l.pid, l.tid });
        if (it == m_lastByWriter.end() || it->second.kind != LineKind::Node || it->second.tag != m_sink) {
            /* No repeat of ours, unless the layout hides the thread: then they may be ours all the same, lost. */
            for (auto& [key, st] : m_streams) {
                if (l.tid < 0 && (l.pid < 0 || st.pid == l.pid)) {
                    taint(st);
                }
            }
        } else {
            // The repeats go through node() as if logcat had written them out, all under the
            // number of the chatty line. A count of 250000 restores the first 100000 and leaves
            // the rest uncounted.
            const CaptureLine copy = it->second;
            for (uint64_t k = 0; k < l.repeat && k < MaxChattyRepeat; ++k) {
                ++m_counts.chattyRepeats;
                node(copy, number);
            }
        }
        return;
    }
    case LineKind::Unparsed:
        bad(number, "no logcat format");
        return;
    case LineKind::BadNode:
        bad(number, "a node line with a broken head (level, group, file:line or function)");
        return;
    case LineKind::Other:
        ++m_counts.otherLines;
        // Lines of other tags replace the writer's last line too. Otherwise a chatty notice about
        // them would be taken for repeats of an older node line.
        m_lastByWriter[{ l.pid, l.tid }] = l;
        return;
    case LineKind::Node:
        // A message with line breaks counts as all the capture lines it was read from. It is
        // recorded as the writer's last before the sink is tested, so a chatty notice after the
        // other sink's line is not replayed as ours.
        m_counts.nodeLines += l.lines;
        m_lastByWriter[{ l.pid, l.tid }] = l;
        if (l.tag != m_sink) {
            m_counts.otherSinkLines += l.lines;
            return;
        }
        node(l, number);
        return;
    }
}

// Call it once, after the last line: it leaves the streams as they are, so a second call would
// count and note the same leftovers again.
void CallFollower::finish()
{
    for (auto& [key, st] : m_streams) {
        if (!st.check.empty()) {
            m_counts.outsideRequest += st.check.size();
            m_notes.push_back("line " + std::to_string(st.check.front().second) +
                              ": a request's lines cut by the end of the capture");
        }
        if (st.inUpdate && !st.orphan) {
            InstanceObs& inst = session(st);
            FrameObs&    f    = inst.frames[st.frame];
            // An unfinished update marks its frame lost only in a session whose verbose lines
            // show. An update is done at NoTransform, NoCrop or SetPs, or at Redefine when it has
            // shown no verbose line itself.
            if (inst.verbose && !f.update.done) {
                f.lost = true;
            }
        }
    }
}

/*
 * A frame number at or before the session's last, other than a frame still
 * waiting for its inputs, is the instance started again; one ahead of it,
 * however far, is the same session with frames lost.
 */
bool CallFollower::restarts(const InstanceObs& session, uint64_t frame)
{
    // With frames 10, 11 and 12 seen, 15 goes on with the session. 9 starts a new one, as it was
    // never seen and lies behind. 12 starts a new one if its last call was satisfied, but is one
    // more call of the same frame if it was not.
    if (session.frames.empty() || frame > session.frames.rbegin()->first) {
        return false;
    }
    const auto it = session.frames.find(frame);
    return it == session.frames.end() || it->second.calls.empty() || it->second.calls.back().satisfied;
}

void CallFollower::bad(uint64_t number, const std::string& why)
{
    // The count goes on past the 50 entries kept in the list, so the two may differ.
    ++m_counts.malformedCount;
    if (m_counts.malformed.size() < 50) {
        m_counts.malformed.push_back({ number, why });
    }
}

/* Lines lost here may be the end of the request under way and the start of the next. */
void CallFollower::taint(Stream& st)
{
    // The mark waits on the stream until satisfied() moves it to the frame of the next request.
    // The frame under way is marked at once, unless its update had already printed its last line.
    st.tainted = true;
    if (st.inUpdate && !st.orphan) {
        FrameObs& f = session(st).frames[st.frame];
        f.lost      = f.lost || !f.update.done;
    }
}

void CallFollower::node(const CaptureLine& l, uint64_t number)
{
    // Noted before the text is parsed, so an Info line that turns out unknown or unreadable still
    // shows that the capture holds that level.
    m_infoSeen = m_infoSeen || l.level == 'I';
    Event        e;
    // A message that fails to parse returns before any stream is touched: it neither ends the
    // update under way nor becomes the stream's last line.
    const Parsed p = parseMessage(l.message, e);
    if (p == Parsed::Unknown) {
        bad(number, "a node message of no known text: \"" + excerpt(l.message) + "\"");
        return;
    }
    if (p == Parsed::BadNumbers) {
        bad(number, "a node message whose values do not parse: \"" + excerpt(l.message) + "\"");
        return;
    }
    // Where the layout shows no thread, tid is -1 and all threads of a process share one stream;
    // with no pid either, the whole capture is one stream. The refusals below catch the cases
    // where that mixes writers.
    const auto key   = std::make_pair(l.pid, l.tid);
    auto       found = m_streams.find(key);
    if (found == m_streams.end()) {
        found = m_streams.emplace(key, Stream()).first;
        found->second.pid = l.pid;
    }
    Stream& st = found->second;
    /* A satisfied request line never follows itself: where no tag shows, that is the second sink's copy. */
    const bool twin = l.tag.empty() && st.last.kind == LineKind::Node && st.last.level == l.level &&
                      st.last.line == l.line && st.last.message == l.message;
    st.last         = l;
    // Only a satisfied request line proves the doubling, since other lines may repeat by
    // themselves. The first refusal found is the one kept.
    if (twin && e.msg == Msg::Satisfied && e.num[1] != 0 && m_refusal.empty()) {
        m_refusal = "the capture holds each node line twice, from both of the node's sinks (tags ChiX and CHI), and "
                    "its layout shows no tag to tell them apart; capture with -v threadtime, or from one sink";
    }
    // Ends the update under way, while check lines already gathered stay for the next request
    // line.
    if (e.msg == Msg::Refusal) {
        st.endUpdate();
        return;
    }
    // accept() has already stored the line's values when it returns true. A line it turns down
    // ends the update and is then read afresh below, as a request, a check line or the update of a
    // lost request.
    if (st.inUpdate && accept(st, e, l)) {
        if (st.orphan) {
            ++m_counts.outsideRequest;
        } else {
            ++session(st).lines;
        }
        return;
    }
    st.endUpdate();
    if (e.msg == Msg::Satisfied) {
        satisfied(st, e, l);
        return;
    }
    if (e.msg == Msg::BufferSet) {
        // The message gives width, height and port in that order, the struct takes the port first.
        // The set is held here until the next request line attaches it to its frame.
        st.buffers.push_back({ static_cast<uint32_t>(e.num[2]), static_cast<int64_t>(e.num[0]),
                               static_cast<int64_t>(e.num[1]) });
    }
    if (messageInfo(e.msg).phase != Phase::Update) {
        st.check.emplace_back(e, number); /* counted with the next request's lines */
        return;
    }
    /* The request this update belongs to lost its line; what was gathered for it goes too. */
    m_counts.outsideRequest += 1 + st.check.size();
    st.check.clear();
    st.inUpdate     = true;
    st.orphan       = true;
    st.orphanUpdate = UpdateObs();
    // The fresh orphan update stands at position 0, which lets accept() take the frame number from
    // this line instead of the stream's old one.
    accept(st, e, l);
}

// Closes a call: finds or starts the session, turns the gathered check lines into one CallObs, and
// points the stream at the frame whose update lines may follow. The event's first value is the
// instance, its second whether the inputs were there.
void CallFollower::satisfied(Stream& st, const Event& e, const CaptureLine& l)
{
    const int32_t id = static_cast<int32_t>(e.num[0]);
    // Without a thread, one stream that names two instances cannot be split between them. With
    // threads shown, a stream may pass from one instance to another.
    if (l.tid < 0 && st.named && st.instance != id && m_refusal.empty()) {
        m_refusal = "instances " + std::to_string(st.instance) + " and " + std::to_string(id) +
                    (l.pid < 0 ? " both write" : " both write as process " + std::to_string(l.pid)) +
                    ", and the capture's layout shows no thread to tell their lines apart; capture with -v threadtime";
    }
    st.named                           = true;
    std::vector<InstanceObs>& sessions = m_instances[id];
    // Must be asked before the frame is looked up below, since that lookup creates the frame and
    // would make it the session's last.
    const bool                again    = !sessions.empty() && restarts(sessions.back(), e.frame);
    if (sessions.empty() || again) {
        sessions.emplace_back();
    }
    // Taken after emplace_back, which may move the sessions. For the same reason a stream keeps
    // its session's index and not its address.
    InstanceObs& inst = sessions.back();
    FrameObs&    f    = inst.frames[e.frame];
    // Runs before the check lines are read, because it drops those that belong to the session
    // before.
    if (again && !startedAgain(st, e, id)) {
        f.lost = true;
    }
    if (l.tid >= 0) {
        inst.threads.insert(l.tid);
    } else if (l.pid >= 0) {
        inst.processes.insert(l.pid);
    }
    CallObs c;
    c.satisfied = e.num[1] != 0;
    for (const auto& [ev, at] : st.check) {
        // A read that names another frame is reported and left out of both the call and the count
        // of lines used.
        if ((ev.msg == Msg::EisRead || ev.msg == Msg::SmoothRead) && ev.frame != e.frame) {
            bad(at, "a request line of frame " + std::to_string(ev.frame) + " inside a call of frame " +
                        std::to_string(e.frame));
            continue;
        }
        switch (ev.msg) {
        case Msg::ZoomFailed: c.zoomFailed = true; break;
        case Msg::MoonAbsent: c.moon = ReadAbsent; break;
        case Msg::MoonValue:
            // An absence wins over a value whichever line comes first; the value is stored all the
            // same.
            if (c.moon != ReadAbsent) {
                c.moon = Read;
            }
            c.moonValue = static_cast<int32_t>(ev.num[0]);
            break;
        case Msg::EisRead:
            c.hasEis = true;
            c.eis[0] = ev.num[0];
            c.eis[1] = ev.num[1];
            break;
        case Msg::SceneAbsent: c.sceneAbsent = true; break;
        case Msg::SmoothRead:
            c.hasSmooth = true;
            for (int k = 0; k < 4; ++k) {
                c.smooth[k] = static_cast<int32_t>(ev.num[k]);
            }
            break;
        default: break;
        }
        ++inst.lines;
    }
    st.check.clear();
    if (!st.buffers.empty()) {
        // Appended, not assigned: a frame that needs several calls collects the buffer sets seen
        // before each of them.
        f.buffersBefore.insert(f.buffersBefore.end(), st.buffers.begin(), st.buffers.end());
        st.buffers.clear();
    }
    f.calls.push_back(c); /* a call after the frame was satisfied began a new session */
    // Lines were lost somewhere before this request, so its frame takes the mark and the stream
    // starts clear again.
    if (st.tainted) {
        f.lost     = true;
        st.tainted = false;
    }
    ++inst.lines;
    // An unsatisfied call has no update, so the next update line on this stream is treated as one
    // whose request was lost.
    st.inUpdate = c.satisfied;
    st.orphan   = false;
    st.instance = id;
    st.session  = sessions.size() - 1;
    st.frame    = e.frame;
    if (c.satisfied) {
        f.update = UpdateObs();
    }
}

/*
 * The instance started again at this request: what the stream gathered
 * before its buffer negotiation ends the session before, cut, and is no
 * line of the new one. Without a negotiation, a gathered line that names no
 * frame may be either's: false, the frame cannot be rebuilt.
 */
bool CallFollower::startedAgain(Stream& st, const Event& e, int32_t id)
{
    auto& check       = st.check;
    const auto start = std::find_if(check.begin(), check.end(), [](const std::pair<Event, uint64_t>& c) {
        return c.first.msg == Msg::BufferSet || c.first.msg == Msg::BufferQuery;
    });
    // With five lines gathered and the first buffer line in third place, two are counted outside
    // any request and three stay for the new session.
    if (start != check.end()) {
        m_counts.outsideRequest += static_cast<uint64_t>(start - check.begin());
        check.erase(check.begin(), start);
        return true;
    }
    const auto unnamed = std::find_if(check.begin(), check.end(), [](const std::pair<Event, uint64_t>& c) {
        return !messageInfo(c.first.msg).frame;
    });
    // Nothing gathered, or only lines that name their frame: satisfied() then compares the EIS and
    // smooth reads with its own frame.
    if (unnamed == check.end()) {
        return true;
    }
    m_notes.push_back("line " + std::to_string(unnamed->second) + ": instance " + std::to_string(id) +
                      " started again at frame " + std::to_string(e.frame) +
                      ", and this line before its request may be the last session's: the frame is not checked");
    return false;
}

/* Whether an update line belongs to the update under way on this stream; applies it if so. */
bool CallFollower::accept(Stream& st, const Event& e, const CaptureLine& l)
{
    const NodeMessage& info = messageInfo(e.msg);
    const int          pos  = info.order;
    // Lines without a place in the update's order, and lines only the check prints, are never part
    // of an update.
    if (pos < 0 || info.phase == Phase::Check) {
        return false;
    }
    UpdateObs& u = st.orphan ? st.orphanUpdate : session(st).frames[st.frame].update;
    // After the update's last line only Memset may still follow; anything else belongs to what
    // comes next.
    if (u.done && e.msg != Msg::Memset) {
        return false;
    }
    // An orphan takes its frame from its first line with a place in the order, and from then on is
    // held to it like any other update.
    if (info.frame && e.frame != st.frame) {
        if (!st.orphan || u.pos > 0) {
            return false;
        }
        st.frame = e.frame;
    }
    // Taken wherever it comes and however often, without moving the position.
    if (e.msg == Msg::Memset) {
        return true;
    }
    // Positions must rise. After the line at place 5, one at place 7 is accepted with 6 skipped,
    // but a second 5 or a 4 is not part of this update.
    if (pos <= u.pos) {
        return false;
    }
    if (!u.verbose && l.level != 'V' && (e.msg == Msg::MoonAbsent || e.msg == Msg::SceneAbsent)) {
        /* Without the update's own verbose lines, its reads repeat what the check of the call saw. */
        if (st.orphan) {
            return false;
        }
        // There is a call to look at: satisfied() adds it before it opens the update. A missing
        // moon also fits a check that read EIS but printed nothing about the moon.
        const CallObs& check = session(st).frames[st.frame].calls.back();
        if (e.msg == Msg::MoonAbsent && !(check.moon == ReadAbsent || (check.moon == NotRead && check.hasEis))) {
            return false;
        }
        if (e.msg == Msg::SceneAbsent && !check.sceneAbsent) {
            return false;
        }
    }
    // Set before the values are applied, because applyUpdateLine() decides by it whether Redefine
    // ends the update.
    if (l.level == 'V') {
        u.verbose = true;
        if (!st.orphan) {
            session(st).verbose = true;
        }
    }
    u.pos = pos;
    applyUpdateLine(e, u);
    return true;
}

// Stores values only; accept() has already checked the frame and the order. A line whose message
// has no case here changes nothing but the position.
void applyUpdateLine(const Event& e, UpdateObs& u)
{
    switch (e.msg) {
    case Msg::Transform:
        u.hasTransform = true;
        for (int k = 0; k < 9; ++k) {
            // The matrix starts at the event's second value; the first is not used here.
            u.transform[k] = e.num[1 + k];
        }
        break;
    case Msg::NoTransform: u.noTransform = true; u.done = true; break;
    case Msg::NoCrop: u.noCrop = true; u.done = true; break;
    case Msg::CropBefore:
        u.hasBefore = true;
        for (int k = 0; k < 4; ++k) {
            u.before[k] = static_cast<int32_t>(e.num[k]);
        }
        break;
    case Msg::MoonAbsent: u.moon = ReadAbsent; break;
    case Msg::MoonValue:
        if (u.moon != ReadAbsent) {
            u.moon = Read;
        }
        u.moonValue = static_cast<int32_t>(e.num[0]);
        break;
    case Msg::PipTagMissing: u.pipTagMissing = true; break;
    case Msg::PipSupportAbsent: u.pipSupportAbsent = true; break;
    case Msg::PipMaxAbsent: u.pipMaxAbsent = true; break;
    case Msg::PipRatio:
        u.hasRatio = true;
        u.maxRatio = e.num[0];
        u.zoom     = e.num[1];
        break;
    case Msg::PipResult:
        u.hasPipResult = true;
        u.pipResult    = static_cast<int32_t>(e.num[0]);
        break;
    case Msg::RatioStep:
        u.hasRatioStep = true;
        u.ratio        = e.num[0];
        u.ratioCrop[0] = static_cast<int32_t>(e.num[1]);
        u.ratioCrop[1] = static_cast<int32_t>(e.num[2]);
        break;
    case Msg::EisStep:
        u.hasEisStep = true;
        u.eisStep[0] = e.num[0];
        u.eisStep[1] = e.num[1];
        break;
    case Msg::SceneAbsent: u.sceneAbsent = true; break;
    case Msg::Redefine:
        u.hasRedefine = true;
        for (int k = 0; k < 4; ++k) {
            // The event's values 1 to 4 go to fov, 5 to 8 to after, and 9 and 10 to dim.
            u.fov[k]   = static_cast<int32_t>(e.num[1 + k]);
            u.after[k] = static_cast<int32_t>(e.num[5 + k]);
        }
        u.dim[0] = static_cast<int32_t>(e.num[9]);
        u.dim[1] = static_cast<int32_t>(e.num[10]);
        // With no verbose line seen in this update, none is expected after this one, so it ends
        // here; otherwise SetPs ends it.
        if (!u.verbose) {
            u.done = true;
        }
        break;
    case Msg::SetPs: u.done = true; break;
    default: break;
    }
}

} /* namespace chimport */
