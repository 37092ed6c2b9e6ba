/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/supervisor.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

#include "host/core/processrules.h"
#include "host/core/supervisedchild.h"
#include "host/model/judge.h"
#include "host/session/callscope.h"
#include "host/session/child.h"
#include "host/session/protocol.h"

namespace chisim {

namespace {

// Runs a scenario in a child process and turns what the child sends into sink calls, judged
// results and one reason for the end. supervise() gives the process a Replay as its message
// handler; Replay checks each message for order and shape, copies it into the observed types, and
// passes those to the sink and the judge. The start must come first, then frames in index order,
// each after its declared facts if the scenario has them, then the end. Once the child is gone,
// supervise() weighs its exit status, the replay's fault and the shared call marks into a RunEnd.
ObservedStart observedStart(const wire::StartRecord& r)
{
    ObservedStart o;
    o.failures    = r.failures;
    o.port0Served = r.port0Served != 0;
    o.port0Width  = r.port0Width;
    o.port0Height = r.port0Height;
    o.setInterfaceResult = r.setInterfaceResult;
    o.createResult       = r.createResult;
    o.publishListResult  = r.publishListResult;
    o.publishCount       = r.publishCount;
    o.publishAux         = r.publishAux;
    // The destination sets the length here and in the copies below, so a record array must be at
    // least as long as the observed one.
    std::memcpy(o.publishTags, r.publishTags, sizeof(o.publishTags));
    o.queried     = r.queried != 0;
    o.queryResult = r.queryResult;
    // Cut to MaxPorts whatever the child sent, so no reader of the observed start sees a larger
    // count.
    o.ports       = std::min<uint32_t>(r.ports, MaxPorts);
    std::memcpy(o.outputs, r.outputs, sizeof(o.outputs));
    o.input = r.input;
    std::memcpy(o.propertiesResults, r.propertiesResults, sizeof(o.propertiesResults));
    return o;
}

/* The facts of `r`; those only RunOptions::observe fills with `observe`, else they stay as they were. */
void observedFrame(const wire::FrameRecord& r, bool observe, ObservedFrame& o)
{
    o.index         = r.index;
    o.calls         = r.calls;
    o.satisfied     = (r.flags & wire::FrameSatisfied) != 0;
    o.stuck         = (r.flags & wire::FrameStuck) != 0;
    o.failed        = (r.flags & wire::FrameFailed) != 0;
    o.failedClear   = (r.flags & wire::FrameFailedClear) != 0;
    o.cropWritten   = (r.flags & wire::FrameCropWritten) != 0;
    o.hasAfter      = (r.flags & wire::FrameHasAfter) != 0;
    o.dependencies  = r.dependencies;
    o.dependsOn     = r.dependsOn;
    o.writeBacks    = r.writeBacks;
    o.publishes     = r.publishes;
    o.otherFailures = r.otherFailures;
    o.after         = r.after;
    std::memcpy(o.results, r.results, sizeof(o.results));
    // A run without observe uses the shorter base record, which does not carry the facts below.
    if (!observe) {
        return;
    }
    std::memcpy(o.dependencyCounts, r.dependencyCounts, sizeof(o.dependencyCounts));
    std::memcpy(o.dependencyTags, r.dependencyTags, sizeof(o.dependencyTags));
    std::memcpy(o.publishedTags, r.publishedTags, sizeof(o.publishedTags));
    o.dependencyDigest = r.dependencyDigest;
    o.publishDigest    = r.publishDigest;
    std::memcpy(o.payloadDigests, r.payloadDigests, sizeof(o.payloadDigests));
    o.transformHeld   = (r.held & wire::TransformHeld) != 0;
    o.streamCropHeld  = (r.held & wire::StreamCropHeld) != 0;
    o.transformBytes  = r.payloadBytes[0];
    o.streamCropBytes = r.payloadBytes[1];
    std::memcpy(o.transformPayload, r.transformPayload, sizeof(o.transformPayload));
    std::memcpy(o.streamCropPayload, r.streamCropPayload, sizeof(o.streamCropPayload));
    // Nothing here clears this again. The observe option holds for a whole run, so either every
    // frame gets these facts or none does.
    o.recordsObserved = true;
    std::memcpy(o.requestFlags, r.requestFlags, sizeof(o.requestFlags));
    std::memcpy(o.dependencyFlags, r.dependencyFlags, sizeof(o.dependencyFlags));
    std::memcpy(o.dependencyHandles, r.dependencyHandles, sizeof(o.dependencyHandles));
    std::memcpy(o.dependencyRecordDigests, r.dependencyRecordDigests, sizeof(o.dependencyRecordDigests));
    o.dependencySampleCall = r.dependencySampleCall;
    o.dependencySample     = r.dependencySample;
}

/* Follows the child's messages: each frame goes to the sink as observed, then as the judge found it. */
class Replay final : public chicore::ChannelHandler {
public:
    Replay(const Scenario& scenario, const RunOptions& options, RunSink& sink, Summary& summary)
        : m_scenario(scenario), m_options(options), m_sink(sink), m_summary(summary),
          m_judge(scenario, options.check, summary)
    {
        // One slot for each declared output, kept for the whole run. An output record picks its
        // slot by index, checked against this same size.
        m_declared.outputs.resize(scenario.declared.outputs.size());
        // Matches the scenario's unknown tags back to fields by name and tells the judge before
        // the first message arrives.
        for (const std::string& name : scenario.unknownTags) {
            for (size_t f = 0; f < FieldCount; ++f) {
                if (name == unknownTagName(static_cast<Field>(f))) {
                    m_judge.unresolved(static_cast<Field>(f));
                }
            }
        }
    }

    // take() returns nothing, so a fault inside it shows only as m_stop, which is never reset:
    // after the first fault this returns false.
    bool message(uint32_t kind, const uint8_t* payload, uint32_t bytes) override
    {
        take(kind, payload, bytes);
        return !m_stop;
    }

    // Called by the channel and by the checks in this class. The text must read on from "sent", as
    // in "the node's process sent a short message".
    void corrupt(const std::string& what) override
    {
        stopWith(RunEndKind::Corrupt, "the node's process sent " + what);
    }

    bool ended() const { return m_ended; }
    // Holds something only when hasFault() is true; before that it is a default RunEnd, whose kind
    // is Complete.
    const RunEnd& fault() const { return m_fault; }
    bool hasFault() const { return m_hasFault; }

private:
    static std::string unknownTagName(Field f)
    {
        // A field may have no name, and a std::string must not be built from a null pointer.
        const char* tag = fieldInfo(f).name;
        return tag != nullptr ? tag : "";
    }

    void stopWith(RunEndKind kind, const std::string& message)
    {
        // The first fault is the one reported. Later ones are often its consequences, so they only
        // keep the stop flag set.
        if (!m_hasFault) {
            m_fault.kind    = kind;
            m_fault.message = message;
            m_hasFault      = true;
        }
        m_stop = true;
    }

    /* A message as the channel delivered it. */
    struct Header {
        uint32_t kind;
        uint32_t bytes;
    };

    // Copies a record from the front of the payload. A longer message is accepted, because text or
    // bytes may follow the record; a caller that allows no tail must check the length itself. It
    // reports a short message on its own, so that wording is kept even if the caller then calls
    // corrupt() too.
    template <typename T>
    bool fixed(const Header& header, const uint8_t* payload, T& out)
    {
        if (header.bytes < sizeof(T)) {
            corrupt("a short message");
            return false;
        }
        // A copy rather than a cast, since the payload need not be aligned for T.
        std::memcpy(&out, payload, sizeof(T));
        return true;
    }

    void take(uint32_t kind, const uint8_t* payload, uint32_t size)
    {
        const Header header = { kind, size };
        // The end message is final: anything after it, even a log line, is a fault.
        if (m_ended) {
            corrupt("a message after its end");
            return;
        }
        switch (header.kind) {
        case wire::StartMessage: {
            wire::StartRecord start;
            if (!fixed(header, payload, start) || m_started) {
                corrupt(m_started ? "a second start" : "a short start");
                return;
            }
            m_started = true;
            const ObservedStart observed = observedStart(start);
            m_sink.started(observed);
            m_judge.started(observed);
            return;
        }
        case wire::FrameMessage: {
            /* One size a run: past a record without the observed facts it stays as zeroed once. */
            const uint32_t bytes = m_options.observe ? sizeof(m_record) : wire::BaseFrameRecordBytes;
            // The start is tested first, so m_record is not touched by a frame that comes too
            // early. The expected size follows from the options, not from what the message claims.
            if (!m_started || !wire::unpackFrame(payload, header.bytes, bytes, m_record)) {
                corrupt(m_started ? "a frame record of the wrong size" : "a frame before the start");
                return;
            }
            frame(m_record);
            return;
        }
        case wire::LogMessage: {
            const char* text = reinterpret_cast<const char*>(payload);
            // The mark counts only in an observed run and is cut off before the sink sees the
            // line. The length is tested before text[0] is read, so an empty message goes to
            // logText().
            const bool  ok   = m_options.observe && header.bytes > 0 && text[0] == wire::ObservedLineMark
                                   ? m_sink.observedLine(text + 1, header.bytes - 1)
                                   : m_sink.logText(text, header.bytes);
            if (!ok) {
                // The message stays empty because describe() has fixed words for an output error.
                stopWith(RunEndKind::OutputError, "");
            }
            return;
        }
        // Trace, log and lookup messages are accepted before the start as well; frames, declared
        // facts and the end are not.
        case wire::TraceMessage:
            traceEvents(header, payload);
            return;
        case wire::OutputMessage:
        case wire::DeclaredMessage:
        case wire::LookupMessage:
            declaredFacts(header, payload);
            return;
        case wire::ErrorMessage: {
            wire::ErrorRecord error;
            // An error takes the place of the start, so it is out of order once a start was seen.
            if (m_started || !fixed(header, payload, error) ||
                (error.code != wire::LibraryError && error.code != wire::CreateRefused)) {
                corrupt("an error message out of place");
                return;
            }
            // Offset of the text. After a library error it follows the error record directly;
            // after a refused create a start record lies between them.
            size_t at = sizeof(error);
            if (error.code == wire::CreateRefused) {
                wire::StartRecord start;
                if (header.bytes < at + sizeof(start)) {
                    corrupt("a short error message");
                    return;
                }
                std::memcpy(&start, payload + at, sizeof(start));
                at += sizeof(start);
                ObservedStart observed = observedStart(start);
                // observedStart() does not set this, so the refused case has to.
                observed.created       = false;
                m_sink.notCreated(observed);
            }
            // The text has no terminator and runs to the end of the message. The size checks above
            // keep the subtraction from going below zero.
            std::string text(reinterpret_cast<const char*>(payload) + at, header.bytes - at);
            stopWith(error.code == wire::LibraryError ? RunEndKind::LibraryError : RunEndKind::CreateRefused, text);
            return;
        }
        case wire::EndMessage: {
            wire::EndRecord end;
            // m_next counts accepted frames: with 10 frames, the end is valid only after frame 9
            // has raised it to 10.
            if (!m_started || !fixed(header, payload, end) || m_next != m_scenario.frames) {
                corrupt("an end before the last frame");
                return;
            }
            m_ended = true;
            ObservedEnd ended;
            ended.destroyResult = end.destroyResult;
            // The judge comes before the sink here, unlike at the start, so what it adds to the
            // summary is in place when the sink hears of the end.
            m_judge.ended(ended);
            m_sink.ended(ended);
            return;
        }
        default:
            corrupt("a message of unknown kind " + std::to_string(header.kind));
        }
    }

    void traceEvents(const Header& header, const uint8_t* payload)
    {
        // A message holds whole events only. One of zero bytes passes and yields none.
        if (!m_options.trace || header.bytes % sizeof(wire::TraceEvent) != 0) {
            corrupt(m_options.trace ? "a trace message of " + std::to_string(header.bytes) + " bytes"
                                    : "a trace nobody asked for");
            return;
        }
        // Events are checked and passed on one by one, so those ahead of a bad one have already
        // reached the sink.
        for (size_t at = 0; at < header.bytes; at += sizeof(wire::TraceEvent)) {
            wire::TraceEvent event;
            std::memcpy(&event, payload + at, sizeof(event));
            if (wire::traceName(event.what) == nullptr) {
                corrupt("a trace event of unknown kind " + std::to_string(event.what));
                return;
            }
            if (!m_sink.trace(timedCall(event))) {
                stopWith(RunEndKind::OutputError, "");
                return;
            }
        }
    }

    /* What the child's DeclaredServer sends: each output written, then the frame's lists; a name nobody serves. */
    void declaredFacts(const Header& header, const uint8_t* payload)
    {
        const DeclaredSet& declared = m_scenario.declared;
        if (header.kind == wire::LookupMessage) {
            // The cap limits how much the child can make the parent store: the 257th name ends the
            // run. Repeated names are not merged here and count towards it.
            if (header.bytes == 0 || m_summary.unserved.size() >= 256) {
                corrupt("a lookup message out of shape");
                return;
            }
            m_summary.unserved.emplace_back(reinterpret_cast<const char*>(payload), header.bytes);
            return;
        }
        if (!m_started || declared.empty()) {
            corrupt("declared facts nobody declared");
            return;
        }
        if (header.kind == wire::OutputMessage) {
            wire::OutputRecord out;
            if (!fixed(header, payload, out)) {
                return;
            }
            const size_t given = header.bytes - sizeof(out);
            // The index is tested first because the length test uses it. A written output carries
            // the smaller of its size and the declared bytes: for a tag declared with 16 bytes,
            // size 24 brings 16 and size 8 brings 8. One not written brings none.
            if (out.output >= declared.outputs.size() ||
                given != ((out.flags & wire::OutputWritten) != 0
                              ? std::min<uint64_t>(out.size, declared.tags[declared.outputs[out.output]].bytes())
                              : 0)) {
                corrupt("an output record out of shape");
                return;
            }
            // A second record for the same output in one frame replaces the first.
            ObservedDeclared::Output& o = m_declared.outputs[out.output];
            o.written                   = (out.flags & wire::OutputWritten) != 0;
            o.foreign                   = (out.flags & wire::OutputForeign) != 0;
            o.size                      = out.size;
            o.bytes.assign(payload + sizeof(out), payload + header.bytes);
            return;
        }
        wire::DeclaredRecord head;
        if (!fixed(header, payload, head)) {
            return;
        }
        // Added in 64 bits so that two large counts cannot wrap round to a small sum.
        const uint64_t lists = uint64_t(head.dependencies) + head.published;
        // The record must name the frame that comes next. The length must fit exactly: 3
        // dependencies and 2 published tags need 20 bytes after the head.
        if (head.index != m_next || head.dependencies > MaxDependencyEntries || head.published > MaxExpectedPublished ||
            header.bytes != sizeof(head) + lists * sizeof(uint32_t)) {
            corrupt("a declared record out of shape");
            return;
        }
        const uint32_t* tags = reinterpret_cast<const uint32_t*>(payload + sizeof(head));
        m_declared.index = head.index;
        // One array holds both lists, dependencies first; assign() drops what the frame before
        // left.
        m_declared.dependencies.assign(tags, tags + head.dependencies);
        m_declared.published.assign(tags + head.dependencies, tags + lists);
        // Lets the next frame record through; frame() takes it back.
        m_declaredReady = true;
    }

    void frame(const wire::FrameRecord& rec)
    {
        // Frames come without gaps or repeats, and each has at least one call and no more than the
        // scenario allows. These limits hold before anything reaches the sink or the judge.
        if (rec.recordBytes != (m_options.observe ? sizeof(rec) : wire::BaseFrameRecordBytes) || rec.index != m_next || rec.calls == 0 ||
            rec.calls > m_scenario.maxCallsPerFrame || rec.index >= m_scenario.frames) {
            corrupt("a frame record out of sequence or shape (frame index " + std::to_string(rec.index) + ")");
            return;
        }
        ++m_next;
        observedFrame(rec, m_options.observe, m_observed);
        const bool declared = !m_scenario.declared.empty();
        if (declared && !m_declaredReady) {
            corrupt("a frame record without its declared facts");
            return;
        }
        if (declared) {
            m_sink.observedDeclared(m_declared);
        }
        m_sink.observed(m_observed);
        // Used up: the next frame needs a declared record of its own, or it is refused above.
        m_declaredReady = false;
        // Without judging, the sink still gets one call for each frame, with an empty result, so
        // its refusal can still stop the run.
        const bool written = m_options.judge ? m_sink.frame(m_judge.frame(m_observed, declared ? &m_declared : nullptr))
                                             : m_sink.frame(m_unjudged);
        // Must follow the judge, which reads these. Without the reset, an output written in frame
        // 4 would still look written in frame 5 if no new record came for it. The two lists need
        // no reset, as each declared record replaces them.
        for (ObservedDeclared::Output& o : m_declared.outputs) {
            o.written = o.foreign = false;
            o.size    = 0;
            o.bytes.clear();
        }
        if (!written) {
            stopWith(RunEndKind::OutputError, "");
        }
    }

    const Scenario&   m_scenario;
    const RunOptions& m_options;
    RunSink&          m_sink;
    Summary&          m_summary;
    FrameJudge        m_judge;
    ObservedDeclared  m_declared;
    bool              m_declaredReady = false;
    ObservedFrame     m_observed;
    const FrameResult m_unjudged{};
    wire::FrameRecord m_record{};
    // Index of the frame expected next, and so also the number accepted so far.
    uint64_t          m_next     = 0;
    bool              m_started  = false;
    bool              m_ended    = false;
    bool              m_stop     = false;
    bool              m_hasFault = false;
    RunEnd            m_fault;
};

// Notes which callback the child was in, taken from the marks it shares with the parent and not
// from its messages.
void markWhere(RunEnd& end, const chicore::CallMarks& marks)
{
    // Loaded first and with acquire, so the loads below cannot move ahead of it.
    const uintptr_t callback = marks.callback.load(std::memory_order_acquire);
    // A value out of range becomes NoCallback, so later lookups by this id stay within their
    // tables.
    end.callback    = callback < wire::CallbackCount ? static_cast<uint32_t>(callback) : wire::NoCallback;
    end.frameNumber = marks.frameNumber.load();
    end.call        = marks.call.load();
    end.callbackStartNs = marks.callbackStart.load();
}

} /* namespace */

namespace {

// "%g" drops trailing zeros: 5.0 gives "5 s" and 0.25 gives "0.25 s".
std::string seconds(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g s", s);
    return buf;
}

} /* namespace */

std::string RunEnd::describe() const
{
    // Built up front for the signal and exit cases. A timeout words the place itself, because
    // there it stands in mid-sentence.
    std::string where;
    if (callback != wire::NoCallback) {
        where = " in the node's " + std::string(wire::callbackName(callback));
        if (callback == wire::ProcessRequestCallback) {
            where += ", frame " + std::to_string(frameNumber) + ", call " + std::to_string(call);
        }
    } else {
        where = " outside any node callback";
    }
    switch (kind) {
    case RunEndKind::Complete:
        return "";
    case RunEndKind::LibraryError:
    case RunEndKind::CreateRefused:
    case RunEndKind::Corrupt:
    case RunEndKind::SystemError:
        return message;
    case RunEndKind::Signalled: {
        std::string text = "the node's process was killed by " + signalName(signal) + " (" + strsignal(signal) + ")" + where;
        if (crashAddressKnown) {
            char buf[32];
            // "%#llx" writes 16 as "0x10", but a null address as plain "0".
            std::snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(crashAddress));
            text += ", fault address " + std::string(buf);
        }
        return text;
    }
    case RunEndKind::Exited:
        return "the node's process exited with status " + std::to_string(exitStatus) + where;
    case RunEndKind::Timeout:
        // Reads, for example, "the node's process-request callback, frame 7, call 2, did not
        // return within 5 s (--call-timeout); the host ended it".
        return "the node's " + std::string(wire::callbackName(callback)) +
               (callback == wire::ProcessRequestCallback
                    ? ", frame " + std::to_string(frameNumber) + ", call " + std::to_string(call) + ","
                    : std::string()) +
               " did not return within " + seconds(timeout) + " (--call-timeout); the host ended it";
    case RunEndKind::Interrupted:
        return "interrupted by " + signalName(signal);
    case RunEndKind::OutputError:
        return "an output could not be written";
    }
    // Reached only by a value outside the enum.
    return "";
}

RunEnd supervise(const Scenario& scenario, const RunOptions& options, RunSink& sink, Summary& summary)
{
    // Cleared before the Replay is built, since that hands the summary to the judge; a summary
    // used before carries nothing over.
    summary = Summary();
    RunEnd end;

    chicore::ChildOptions child;
    child.callTimeout  = options.callTimeout;
    child.crashHook    = reportCrash;
    chicore::SupervisedChild process(child);
    Replay                   replay(scenario, options, sink, summary);
    // The function runs in the child and the replay in the parent. What runNodeProcess() changes
    // in memory is not seen here; only channel messages, the shared marks and the exit status come
    // back.
    const chicore::ChildEnd  how = process.run(
        [&](chicore::ChildContext& context) {
            runNodeProcess(scenario, options, *context.channel);
            return 0;
        },
        replay);
    const int status = how.status;
    switch (how.how) {
    case chicore::ChildEnd::How::SystemError:
        end.kind    = RunEndKind::SystemError;
        end.message = how.message;
        // Leaves at once: neither the replay nor the child's status is consulted.
        return end;
    case chicore::ChildEnd::How::CallTimeout:
        // Tells describe() which callback overran, with its frame and call.
        markWhere(end, process.marks());
        end.kind    = RunEndKind::Timeout;
        end.timeout = options.callTimeout;
        break;
    case chicore::ChildEnd::How::Interrupted:
        end.kind   = RunEndKind::Interrupted;
        end.signal = how.signal;
        break;
    default:
        // The kind stays Complete for now; the replay and the exit status decide below.
        break;
    }

    if (replay.hasFault()) {
        const RunEnd& fault = replay.fault();
        // A fault fills in an end that has no reason yet. A timeout or an interruption keeps its
        // own reason, except against an output error, which replaces either.
        if (end.kind == RunEndKind::Complete || fault.kind == RunEndKind::OutputError) {
            end.kind    = fault.kind;
            end.message = fault.message;
        }
        if (end.kind == RunEndKind::Corrupt) {
            markWhere(end, process.marks());
        }
    } else if (end.kind == RunEndKind::Complete) {
        markWhere(end, process.marks());
        if (WIFSIGNALED(status)) {
            // Tested before replay.ended(), so a child killed after it sent its end message still
            // counts as signalled.
            end.kind   = RunEndKind::Signalled;
            end.signal = WTERMSIG(status);
            /* Only a fault has an address: an abort's si_addr holds the sender's pid. */
            if (process.marks().crashSignal.load() == end.signal &&
                chicore::kernelFault(end.signal, process.marks().crashCode.load())) {
                // Reached only if the recorded signal is the one the child died of; a record of
                // another signal gives no address.
                end.crashAddressKnown = true;
                end.crashAddress      = process.marks().crashAddress.load();
            }
        } else if (!replay.ended()) {
            // Without the end message even exit status 0 is an early exit. The status is -1 if the
            // child did not exit normally.
            end.kind       = RunEndKind::Exited;
            end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // The end message came, but the child still has to exit with 0: status 3 after the
            // last frame is reported as Exited.
            end.kind       = RunEndKind::Exited;
            end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    /* What the node did to its process stops the run with that reason, unless the user or the host stopped it first. */
    const std::string broken = how.broken();
    if (!broken.empty() && end.kind != RunEndKind::Interrupted && end.kind != RunEndKind::Timeout &&
        end.kind != RunEndKind::OutputError && end.kind != RunEndKind::LibraryError) {
        // This also replaces a crash, an early exit or a refused create. A signal or callback
        // noted earlier stays in the record, but describe() then prints only the message.
        end.kind    = RunEndKind::Corrupt;
        end.message = "the node " + broken;
    }
    /* An output that stopped taking lines because the user interrupted is the interruption. */
    if (end.kind == RunEndKind::OutputError && stopSignal() != 0) {
        end.kind   = RunEndKind::Interrupted;
        end.signal = stopSignal();
    }
    // Last, because the steps above can still change the kind. It is empty for a complete run.
    summary.stopped = end.describe();
    return end;
}

const char* RunEnd::callbackMember() const
{
    // The range is tested before the cast, so an id without a callback gives null.
    return callback < wire::CallbackCount ? wire::traceName(wire::traceIdOf(static_cast<wire::CallbackId>(callback)))
                                           : nullptr;
}

// The range starts at 0, so the "(none)" entry counts as known too.
bool RunEnd::knownCallback(uint32_t id)
{
    return id < wire::CallbackCount;
}

const char* wire::callbackName(uint32_t id)
{
    // Indexed by callback id, so the order must follow wire::CallbackId. A new id needs a name
    // here: a missing one would leave a null pointer, from which describe() would build a string.
    static const char* const names[wire::CallbackCount] = {
        "(none)",
        "ChiNodeEntry or its loading",
        "set-node-interface callback",
        "create callback",
        "metadata publish-list callback",
        "buffer-query callback",
        "buffer-properties callback",
        "process-request callback",
        "destroy callback",
    };
    return id < wire::CallbackCount ? names[id] : "?";
}

} /* namespace chisim */
