/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/report.h"

#include <limits>

namespace chimport {

using chisim::Field;

// The list holds the field keys in Field order, then two rows that are not fields, "frame size"
// and "nodeFlags". writeReport uses a name's position as the index into each bySource list, so an
// entry added or moved here needs the same change where bySource is filled, and each of those
// lists needs FieldCount + 2 entries. The vector is built on the first call and shared by later
// ones.
const std::vector<std::string>& reportedInputs()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (size_t f = 0; f < chisim::FieldCount; ++f) {
            n.push_back(chisim::fieldInfo(static_cast<Field>(f)).key);
        }
        n.push_back("frame size");
        n.push_back("nodeFlags");
        return n;
    }();
    return names;
}

// Walks the slots in order and appends one plot frame for each slot that stands for a single frame
// number. The counters in `result` are added to, not reset, so a second call on the same result
// would count the frames twice.
void deviceFrames(const InstanceObs& inst, const Reconstruction& rec, ImportResult& result)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (uint64_t i = 0; i < rec.slots(); ++i) {
        // Lost frames are counted before longer stretches are skipped: a slot for 40 missing frame
        // numbers adds 40 to lostFrames and nothing to the plot.
        if (rec.lost[i]) {
            result.lostFrames += rec.span(i);
        }
        if (rec.span(i) > 1) {
            continue; /* frame numbers without a line: nothing of them to draw */
        }
        chisim::FrameResult r;
        r.index       = rec.at[i];
        r.frameNumber = rec.frameNumber(i);
        // NaN stands for a value the capture did not give, which keeps it apart from a real offset
        // of 0. A frame without calls is still appended, with these left as they are.
        r.zoomRatio = r.eisX = r.eisY = nan;
        auto it = inst.frames.find(rec.frameNumber(i));
        if (it != inst.frames.end() && !it->second.calls.empty()) {
            const FrameObs&    f = it->second;
            const UpdateObs&   u = f.update;
            const FrameInputs& v = rec.values[i];
            r.calls     = static_cast<uint32_t>(f.calls.size());
            r.satisfied = f.calls.back().satisfied;
            // Whether a frame was satisfied is read from its last call alone. A lost frame is not
            // counted as stuck as well, so the two totals never share a frame.
            r.stuck     = !r.satisfied && !rec.lost[i];
            result.stuckFrames += r.stuck ? 1 : 0;
            const Value& zoom = v[idx(Field::ZoomRatio)];
            // A defaulted zoom was not learned from the frame, so it stays NaN and is not drawn as
            // if the device had used it.
            if (zoom.kind == Value::Present && zoom.source != Source::Defaulted) {
                r.zoomRatio = zoom.v[0];
            }
            r.moonMode = v[idx(Field::MoonMode)].kind == Value::Present && v[idx(Field::MoonMode)].v[0] != 0.0;
            // The step the node printed wins over the value rebuilt for the frame. An inferred or
            // defaulted offset is not drawn, and both parts stay NaN.
            if (u.hasEisStep) {
                r.eisX = u.eisStep[0];
                r.eisY = u.eisStep[1];
            } else if (v[idx(Field::EisOffset)].source == Source::Reconstructed) {
                r.eisX = v[idx(Field::EisOffset)].v[0];
                r.eisY = v[idx(Field::EisOffset)].v[1];
            }
            // Adjustment and crop are filled for satisfied frames alone. A nonzero
            // picture-in-picture result is tested first, so a frame that also printed an EIS step
            // is shown as Moon.
            if (r.satisfied) {
                r.adjustment    = u.hasPipResult && u.pipResult != 0 ? chisim::Adjustment::Moon
                                  : u.hasEisStep                     ? chisim::Adjustment::Eis
                                                                     : chisim::Adjustment::None;
                r.sceneReplaced = v[idx(Field::SceneMode)].kind == Value::Present &&
                                  v[idx(Field::SceneMode)].v[0] == 68.0;
                // The crop counts only when both its value before and its redefinition were
                // logged. The two rectangles below are copied either way, so a reader must look at
                // hasCrop first.
                r.hasCrop       = u.hasBefore && u.hasRedefine;
                r.before        = { u.before[0], u.before[1], u.before[2], u.before[3] };
                r.after         = { u.after[0], u.after[1], u.after[2], u.after[3] };
            }
        }
        result.frames.push_back(r);
    }
}

// Joins neighbours while each index is one above the last, then adds `first` to turn indices into
// frame numbers. Indices 0, 2, 3, 4 with first 3 give "3, 5-7". The input has to be ascending and
// without duplicates, since a repeated index would start a new run; an empty list gives an empty
// string.
std::string frameRanges(const std::vector<uint64_t>& frames, uint64_t first)
{
    std::string out;
    size_t      shown = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) {
            ++j;
        }
        // Once eight runs are written, the remaining ones are counted by their starts: the entry
        // at i, and each later one that does not follow its predecessor. Ten lone frames give
        // eight numbers and ", and 2 more runs".
        if (shown == 8) {
            size_t rest = 0;
            for (size_t k = i; k < frames.size(); ++k) {
                rest += (k == i || frames[k] != frames[k - 1] + 1) ? 1 : 0;
            }
            out += ", and " + std::to_string(rest) + " more runs";
            break;
        }
        out += (out.empty() ? "" : ", ") + std::to_string(first + frames[i]);
        if (j > i) {
            out += "-" + std::to_string(first + frames[j]);
        }
        ++shown;
        i = j + 1;
    }
    return out;
}

void writeReport(std::FILE* out, const ImportResult& r)
{
    const LineCounts& n = r.lines;
    std::fprintf(out, "import: %s\n", r.path.c_str());
    std::fprintf(out, "lines read:  %llu (node %llu, other tags %llu, logcat's own %llu, malformed %llu)\n",
                 static_cast<unsigned long long>(r.linesRead), static_cast<unsigned long long>(n.nodeLines),
                 static_cast<unsigned long long>(n.otherLines), static_cast<unsigned long long>(n.logcatLines),
                 static_cast<unsigned long long>(n.malformedCount));
    std::fprintf(out, "lines used:  %llu, of tag %s and instance %d", static_cast<unsigned long long>(r.linesUsed),
                 r.sink.c_str(), r.instance);
    if (n.otherSinkLines > 0) {
        std::fprintf(out, "; %llu node lines of a second sink repeat them and were not used",
                     static_cast<unsigned long long>(n.otherSinkLines));
    }
    if (n.chattyRepeats > 0) {
        std::fprintf(out, "; %llu restored from chatty's \"identical\" lines",
                     static_cast<unsigned long long>(n.chattyRepeats));
    }
    std::fprintf(out, "\n");
    if (n.outsideRequest > 0) {
        std::fprintf(out, "             %llu node lines belong to no request: its request line was cut off, "
                          "lost or unreadable\n", static_cast<unsigned long long>(n.outsideRequest));
    }
    std::fprintf(out, "instances:  ");
    for (const InstanceSummary& s : r.instances) {
        // Process ids stand in when the summary has no thread ids. With neither, the label is
        // "thread" and no number follows it.
        const bool byProcess = s.threads.empty() && !s.processes.empty();
        std::fprintf(out, " %d (%llu frames, %llu to %llu, %s", s.id, static_cast<unsigned long long>(s.frames),
                     static_cast<unsigned long long>(s.first), static_cast<unsigned long long>(s.last),
                     byProcess ? "process" : "thread");
        for (long t : byProcess ? s.processes : s.threads) {
            std::fprintf(out, " %ld", t);
        }
        std::fprintf(out, ")%s", s.id == r.instance ? " imported" : "");
    }
    std::fprintf(out, "\n");
    if (r.instances.size() > 1 && !r.instanceByChoice) {
        std::fprintf(out, "             the one with the most frames was imported; --instance N picks another\n");
    }
    if (r.sessions.size() > 1) {
        /* The instance started again: its sessions are never merged. */
        std::fprintf(out, "sessions:   ");
        for (size_t k = 0; k < r.sessions.size(); ++k) {
            const InstanceSummary& s = r.sessions[k];
            // Sessions are numbered from 1 both in the text and in r.session, hence k + 1 in both
            // places.
            std::fprintf(out, " %zu (%llu frames, %llu to %llu)%s", k + 1, static_cast<unsigned long long>(s.frames),
                         static_cast<unsigned long long>(s.first), static_cast<unsigned long long>(s.last),
                         k + 1 == r.session ? " imported" : "");
        }
        std::fprintf(out, "\n");
        if (!r.sessionByChoice) {
            std::fprintf(out, "             instance %d started again; the last session was imported; "
                              "--session N picks another\n", r.instance);
        }
    }
    const chisim::Scenario& s = r.scenario;
    // The range is inclusive: 50 frames from number 100 print as "100 to 149".
    std::fprintf(out, "frames:      %llu (%llu to %llu): %llu stuck, %llu lost (marked, not checked)\n",
                 static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.firstFrameNumber),
                 static_cast<unsigned long long>(s.firstFrameNumber + s.frames - 1),
                 static_cast<unsigned long long>(r.stuckFrames), static_cast<unsigned long long>(r.lostFrames));
    std::fprintf(out, "inputs:      frames by how each input was found (lost frames aside)\n");
    // Indexed by the numeric value of Source, so the names must stay in the order of its
    // enumerators.
    static const char* const sourceNames[SourceCount] = { "reconstructed", "inferred", "no effect", "defaulted" };
    for (size_t k = 0; k < reportedInputs().size(); ++k) {
        std::fprintf(out, "  %-20s", reportedInputs()[k].c_str());
        bool any = false;
        for (int src = 0; src < SourceCount; ++src) {
            const std::vector<uint64_t>& frames = r.bySource[src][k];
            if (frames.empty()) {
                continue;
            }
            std::fprintf(out, "%s%s %llu", any ? "; " : "", sourceNames[src],
                         static_cast<unsigned long long>(frames.size()));
            // Defaulted frames alone are listed by number, so the reader can find where a value
            // rests on no evidence; the other sources give a count.
            if (static_cast<Source>(src) == Source::Defaulted) {
                std::fprintf(out, " (%s)", frameRanges(frames, s.firstFrameNumber).c_str());
            }
            any = true;
        }
        std::fprintf(out, "%s\n", any ? "" : "-");
    }
    for (const std::string& note : r.notes) {
        std::fprintf(out, "note: %s\n", note.c_str());
    }
    for (const Malformed& m : n.malformed) {
        std::fprintf(out, "malformed: line %llu: %s\n", static_cast<unsigned long long>(m.line), m.why.c_str());
    }
    // malformedCount covers every such line, while the list may hold fewer: with 25 counted and 20
    // kept, this prints "5 more lines".
    if (n.malformedCount > n.malformed.size()) {
        std::fprintf(out, "malformed: %llu more lines\n",
                     static_cast<unsigned long long>(n.malformedCount - n.malformed.size()));
    }
}

} /* namespace chimport */
