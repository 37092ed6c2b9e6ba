/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/importer.h"

#include <map>

#include "host/import/capture.h"
#include "host/import/follower.h"
#include "host/import/passes.h"
#include "host/import/reconstruction.h"
#include "host/import/report.h"
#include "host/import/scenario_text.h"
#include "host/scenario/writer.h"

namespace chimport {

namespace {

using chisim::Field;

/* A replayed frame's timestamp: its value never matters, only presence and lateness. */
constexpr uint64_t FrameInterval = 33333333;

/* The capture as the scenario names it. */
std::string baseName(const std::string& path)
{
    // A path of "-" has no file name to show, so the scenario's name and description get words
    // instead.
    if (path == "-") {
        return "standard input";
    }
    // "logs/run.txt" gives "run.txt", and a path without a slash is returned whole.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* Which sink carries the node's lines: the one with the most; the Android log's tag when two carry them all. */
bool chooseSink(const std::string& path, std::string& sink, std::string& error)
{
    // A first pass over the whole capture only to count node messages by tag, since the follower
    // must know its sink before its first line. The line count is dropped here; the second pass in
    // importCapture() gives the one reported.
    std::map<std::string, uint64_t> bySink;
    uint64_t                        lines = 0;
    if (!readCaptureMessages(path, [&](const CaptureLine& l, uint64_t) {
            if (l.kind == LineKind::Node) {
                ++bySink[l.tag];
            }
        }, lines, error)) {
        return false;
    }
    if (bySink.empty()) {
        error = path + ": no line of the node (\"[ChiNode]\" lines of tag ChiX) in the capture";
        return false;
    }
    // With 120 messages each, the walk starts at "CHI" and the tie moves it to "ChiX". Between two
    // other tags a tie stays with the one that sorts first.
    sink = bySink.begin()->first;
    for (const auto& [tag, count] : bySink) {
        if (count > bySink[sink] || (count == bySink[sink] && tag == "ChiX")) {
            sink = tag;
        }
    }
    return true;
}

// Needs at least one session, and a frame in each. The frames are those seen, not the span, and
// first and last follow capture order: sessions of frames 500 to 900 and then 1 to 40 give first
// 500 and last 40.
InstanceSummary summaryOf(int32_t id, const std::vector<InstanceObs>& sessions)
{
    InstanceSummary s;
    s.id    = id;
    s.first = sessions.front().frames.begin()->first;
    s.last  = sessions.back().frames.rbegin()->first;
    for (const InstanceObs& session : sessions) {
        s.frames += session.frames.size();
        s.threads.insert(session.threads.begin(), session.threads.end());
        s.processes.insert(session.processes.begin(), session.processes.end());
    }
    return s;
}

/* The instance asked for, else the one with the most frames; its session asked for, else the last. */
bool chooseSession(const std::string& path, const ImportOptions& options,
                   const std::map<int32_t, std::vector<InstanceObs>>& instances, ImportResult& result,
                   std::string& error)
{
    // Filled before any choice is made, so the list is there for the error text below and for the
    // caller even when the choice fails.
    for (const auto& [id, sessions] : instances) {
        if (!sessions.empty()) {
            result.instances.push_back(summaryOf(id, sessions));
        }
    }
    if (result.instances.empty()) {
        error = path + ": node lines, but no request line (\"Request: N m_nodeInstanceId I satisfied S\") to "
                       "follow a frame by";
        return false;
    }
    if (options.instance) {
        const auto it = instances.find(*options.instance);
        if (it == instances.end() || it->second.empty()) {
            error = path + ": no node instance " + std::to_string(*options.instance) + "; instances found:";
            for (const InstanceSummary& s : result.instances) {
                error += " " + std::to_string(s.id);
            }
            return false;
        }
        result.instance         = *options.instance;
        result.instanceByChoice = true;
    } else {
        const InstanceSummary* best = &result.instances.front();
        // Only a larger count replaces the best, so on a tie the lowest instance id is kept.
        for (const InstanceSummary& s : result.instances) {
            if (s.frames > best->frames) {
                best = &s;
            }
        }
        result.instance = best->id;
    }
    const std::vector<InstanceObs>& sessions = instances.at(result.instance);
    for (const InstanceObs& session : sessions) {
        // Each session is wrapped in a list of its own, so that summaryOf() serves for one session
        // as well as for a whole instance.
        result.sessions.push_back(summaryOf(result.instance, { session }));
    }
    // Sessions are numbered from 1, so the size is the number of the last one.
    result.session = sessions.size();
    if (options.session) {
        // importCapture() uses the number less one as an index, so 0 and anything past the last
        // session must be turned down here.
        if (*options.session < 1 || *options.session > sessions.size()) {
            error = path + ": no session " + std::to_string(*options.session) + " of node instance " +
                    std::to_string(result.instance) + "; sessions found: 1 to " + std::to_string(sessions.size());
            return false;
        }
        result.session         = *options.session;
        result.sessionByChoice = true;
    }
    return true;
}

// The crop after the update counts only where both outcomes have one. The frame range is left out,
// as the caller sets it for the whole run.
bool sameOutcome(const chisim::DeviceOutcome& a, const chisim::DeviceOutcome& b)
{
    return a.lost == b.lost && a.satisfied == b.satisfied && a.calls == b.calls && a.hasAfter == b.hasAfter &&
           (!a.hasAfter || a.after == b.after);
}

/* The scenario's model: the session, its inputs as layers, and the device's outcomes by runs of frames. */
chisim::Scenario scenarioOf(const std::string& path, const ImportResult& result, const Reconstruction& rec,
                            std::vector<chisim::Renegotiation> renegotiations)
{
    const uint64_t   frames = rec.frames;
    const uint64_t   slots  = rec.slots();
    // The last frame itself, not one past it: 50 frames from 100 end at 149.
    const uint64_t   last   = rec.first + frames - 1;
    chisim::Scenario s;
    // The session is named only when the instance has more than one.
    s.name             = "device capture " + baseName(path) + ", instance " + std::to_string(result.instance) +
                         (result.sessions.size() > 1 ? ", session " + std::to_string(result.session) : "");
    s.description      = "Imported by chi-node-host import from " + baseName(path) + ": frames " +
                         std::to_string(rec.first) + " to " + std::to_string(last) + ".";
    s.frames           = frames;
    s.firstFrameNumber = rec.first;
    s.maxCallsPerFrame = rec.maxCalls;
    s.renegotiations   = std::move(renegotiations);
    s.unknownTags.assign(rec.unknownTags.begin(), rec.unknownTags.end());

    chisim::FieldFrames                     values;
    std::array<chisim::FieldLayout, Inputs> layout;
    for (size_t fi = 0; fi < Inputs; ++fi) {
        // The reconstruction holds its values by slot and then by field; the writer takes them by
        // field and then by slot.
        values[fi].resize(slots);
        for (uint64_t i = 0; i < slots; ++i) {
            const Value& v = rec.values[i][fi];
            values[fi][i]  = { v.kind == Value::Present, v.after, v.v };
        }
    }
    layout[idx(Field::Timestamp)].timing = true;
    // The time of the last frame, counting from 0 at the first: 4 frames end at 99999999, and a
    // single frame at 0.
    layout[idx(Field::Timestamp)].to     = static_cast<double>(FrameInterval * (frames - 1));
    chisim::writeFrameValues(values, layout, frames, s, &rec.at);

    // Neighbouring slots with the same outcome become one device entry. The next run starts after
    // the last slot taken, so the entries keep their order and share no slot.
    for (uint64_t i = 0; i < slots;) {
        uint64_t j = i;
        while (j + 1 < slots && sameOutcome(rec.outcomes[j + 1], rec.outcomes[i])) {
            ++j;
        }
        chisim::DeviceOutcome d = rec.outcomes[i];
        d.first                 = rec.at[i];
        // The last slot may stand for several frames: a run whose last slot is at 2 with a span of
        // 5 ends at 6.
        d.last                  = rec.at[j] + rec.span(j) - 1;
        s.device.push_back(d);
        i = j + 1;
    }
    return s;
}

} /* namespace */

// Reads the capture twice, first to choose the sink and then to follow its calls, and turns one
// session into scenario text and its parsed form. Returns 0, or 2 with the reason in `error`;
// after a failure `result` may hold what was gathered up to then.
int importCapture(const std::string& path, const ImportOptions& options, ImportResult& result,
                  std::string& error)
{
    result      = ImportResult();
    result.path = path;
    if (!chooseSink(path, result.sink, error)) {
        return 2;
    }
    // The follower writes straight into the result's counts and notes by reference, so `result`
    // must not be replaced while the follower is in use.
    CallFollower follower(result.lines, result.notes, result.sink);
    if (!readCaptureMessages(path, [&](const CaptureLine& l, uint64_t number) { follower.line(l, number); },
                             result.linesRead, error)) {
        return 2;
    }
    follower.finish();
    // Asked before a session is chosen: with lines that cannot be given to their instances, the
    // sessions below would be mixtures.
    if (!follower.refusal().empty()) {
        error = path + ": " + follower.refusal();
        return 2;
    }
    if (!chooseSession(path, options, follower.instances(), result, error)) {
        return 2;
    }

    const InstanceObs& inst  = follower.instances()[result.instance][result.session - 1];
    const uint64_t     first = inst.frames.begin()->first;
    const uint64_t     last  = inst.frames.rbegin()->first;
    // Numbers missing in between count too, as the span decides. Comparing the difference with >=
    // lets exactly MaxFrames frames through and needs no + 1 that could overflow. It stands ahead
    // of the reconstruction, which would otherwise work on the whole span.
    if (last - first >= chisim::MaxFrames) {
        error = path + ": instance " + std::to_string(result.instance) + " spans frames " + std::to_string(first) +
                " to " + std::to_string(last) + ", more than a scenario holds (" +
                std::to_string(chisim::MaxFrames) + ")";
        return 2;
    }
    result.linesUsed = inst.lines;

    // The passes from here to the tally work on the same reconstruction one after another, so
    // their order is part of the result. The tally comes last, to count the sources as the earlier
    // passes left them.
    Reconstruction rec = reconstructFrames(inst, follower.infoSeen());
    offsetReadByALostFrame(inst, rec);
    // These notes are copied over at this point; the later passes that have notes are handed the
    // result's own list.
    result.notes.insert(result.notes.end(), rec.notes.begin(), rec.notes.end());
    holdNearest(inst, rec);
    zoomFromLaterDecision(inst, rec);
    Negotiated negotiated = negotiations(inst, rec, result.notes);
    sizeNoBufferLineGives(inst, negotiated, rec, result.notes);
    eisWithinPrecision(inst, negotiated.renegotiations, rec, result.notes);
    tallySources(rec, negotiated.frameSize, result.bySource);
    // Moved out only now, because the EIS pass above still needs the renegotiations in place.
    std::vector<chisim::Renegotiation> renegotiations = std::move(negotiated.renegotiations);

    const chisim::Scenario model = scenarioOf(path, result, rec, std::move(renegotiations));
    // The segments are known only once the frame values have been written into the model, so this
    // limit cannot be tested earlier.
    if (model.segments.size() > chisim::MaxSegments) {
        error = path + ": instance " + std::to_string(result.instance) + " needs " +
                std::to_string(model.segments.size()) + " segments, more than a scenario holds (" +
                std::to_string(chisim::MaxSegments) + "); cut the capture shorter";
        return 2;
    }
    result.scenarioText = importedScenarioText(model, result.instance);
    if (result.scenarioText.size() > chisim::MaxScenarioBytes) {
        /* What import writes, run reads: never a scenario over run's limit. */
        error = path + ": instance " + std::to_string(result.instance) + " makes a scenario of " +
                std::to_string(result.scenarioText.size()) + " bytes, more than a scenario holds (" +
                std::to_string(chisim::MaxScenarioBytes) + "); cut the capture shorter";
        // Emptied so that the caller is not left with a text over the limit.
        result.scenarioText.clear();
        return 2;
    }
    std::string why;
    // The scenario handed back is the one read from the text, not the model, so it is what a later
    // reading of that text gives. If the parse fails the scenario is emptied, but the text stays
    // in the result.
    if (!chisim::parseScenarioText(result.scenarioText, "imported scenario", result.scenario, why)) {
        result.scenario = chisim::Scenario();
        error = path + ": the scenario made from it does not parse: " + why;
        return 2;
    }
    deviceFrames(inst, rec, result);
    return 0;
}

} /* namespace chimport */
