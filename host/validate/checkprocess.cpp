/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/checkprocess.h"

#include <cstring>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "host/core/clock.h"
#include "host/core/marks.h"
#include "host/core/processrules.h"
#include "host/core/signals.h"
#include "host/core/supervisedchild.h"
#include "host/validate/countingalloc.h"
#include "host/validate/guarded.h"
#include "host/validate/platform.h"

namespace chivalidate {

namespace {

// Runs a check's body and turns what happened into a Verdict, either in a supervised child process
// or in the calling one. The child writes its step, message and outcome into a shared ChildState,
// while enterCallback and leaveCallback keep marks of the callback in progress. The parent reads
// both after the child has ended, so it can say where a crash or timeout fell. Trace events take a
// separate way, over the channel to TraceInbox.
ChildState  g_ownState;
// Where noteStep writes. It is the process's own state until the child of runIsolated points it at
// the shared one, which lets the parent read the last step even after a crash.
ChildState* g_state = &g_ownState;

/* With a trace: the callback this thread is in. */
struct OpenCall {
    // TraceUnknown means no timed callback is open, and leaveCallback then records nothing.
    uint32_t id = TraceUnknown;
    uint32_t call = 0;
    uint64_t frame = 0;
    uint64_t start = 0;
};
thread_local OpenCall t_open;
/* The callback this thread is in, for the words on a broken rule. */
thread_local const char* t_callback = nullptr;

/* The parent's end of a check's channel: its trace events, as they come. */
class TraceInbox final : public chicore::ChannelHandler {
public:
    explicit TraceInbox(TraceReceiver* receiver) : m_receiver(receiver) {}

    bool message(uint32_t kind, const uint8_t* payload, uint32_t bytes) override
    {
        /* The check's process sends only trace events, and only when asked: anything else is a write into the
           channel. */
        if (kind != TraceEventsMessage || m_receiver == nullptr) {
            m_corrupt = "a message of unknown kind " + std::to_string(kind);
            return false;
        }
        // Takes whole events only: of 100 bytes the 48-byte events at 0 and 48 are read and the
        // last 4 bytes are left.
        for (uint32_t at = 0; at + sizeof(TraceEvent) <= bytes; at += sizeof(TraceEvent)) {
            TraceEvent e;
            // Copied out because the payload is a plain byte pointer with no promise of the
            // event's alignment.
            std::memcpy(&e, payload + at, sizeof(e));
            /* The child is not trusted: an event the parent cannot name is dropped. */
            if (traceName(e.what) != nullptr && e.what != TraceUnknown) {
                // The parent itself marks an unfinished call in this field, so a value sent by the
                // child must not pass for that mark.
                e.reserved = 0;
                m_receiver->event(e);
            }
        }
        return true;
    }

    void corrupt(const std::string& what) override { m_corrupt = what; }

    const std::string& corruption() const { return m_corrupt; }

private:
    TraceReceiver* m_receiver;
    std::string    m_corrupt;
};

// Cuts the text to fit and always ends it: with a capacity of 8, ten characters become seven and a
// terminator. The capacity must be at least 1, since capacity - 1 would wrap at 0.
void copyText(char* dst, size_t capacity, const std::string& text)
{
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

std::string textOf(const char* src, size_t capacity)
{
    // The length is bounded because the child shares this memory and may have left it without a
    // terminator.
    return std::string(src, strnlen(src, capacity));
}

/* Async-signal-safe: appends text and hex numbers by hand. */
struct FaultText {
    char*  out;
    size_t capacity;
    size_t used = 0;

    void put(const char* s)
    {
        // The + 1 keeps room for the terminator, so text that does not fit is cut and the buffer
        // stays a valid string after each put.
        while (*s != '\0' && used + 1 < capacity) {
            out[used++] = *s++;
        }
        out[used] = '\0';
    }
    void hex(uintptr_t v)
    {
        // Room for "0x", the 16 digits of a 64-bit address and the terminator: 2 + 16 + 1 = 19.
        char   digits[19] = "0x";
        char   tmp[16];
        size_t n = 0;
        // Digits come out lowest first and are turned round below: 0x1f gives 'f', '1' and then
        // "0x1f". The test at the end of the loop makes 0 print as "0x0".
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        size_t k = 2;
        while (n > 0) {
            digits[k++] = tmp[--n];
        }
        digits[k] = '\0';
        put(digits);
    }
};

/* The core's crash hook: what a guarded record says of the faulting address. */
void describeFault(int sig, const siginfo_t* info, chicore::CallMarks& marks)
{
    // For other signals the fault text is left as it is, and the address is not read, since it
    // only has this meaning for a memory fault.
    if (sig != SIGSEGV && sig != SIGBUS) {
        return;
    }
    FaultText t{ marks.fault, sizeof(marks.fault) };
    t.put(sig == SIGBUS ? "SIGBUS" : "SIGSEGV");
    t.put(" at address ");
    t.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    char where[160];
    if (describeGuardedAddress(info->si_addr, where, sizeof(where))) {
        t.put(": ");
        t.put(where);
    }
}

std::string lastCallback(const chicore::CallMarks& s)
{
    // The mark holds the address of the name, not its text, and the parent reads through it. So
    // the names given to enterCallback must be literals found at the same address in both
    // processes.
    const uintptr_t name = s.callback.load();
    return name == 0 ? std::string() : std::string(reinterpret_cast<const char*>(name));
}

std::string inWhat(const chicore::CallMarks& s)
{
    const std::string cb = lastCallback(s);
    if (cb.empty()) {
        return "before any node callback";
    }
    return s.inCall.load() != 0 ? "in " + cb : "after " + cb + " returned";
}

} /* namespace */

// Marks the start of a callback on this thread; each call needs a matching leaveCallback, or
// inCall stays raised and later reports say the check ended inside the callback.
void enterCallback(const char* name)
{
    chicore::CallMarks& s = chicore::marks();
    if (tracing()) {
        t_open       = OpenCall();
        t_open.id    = traceIdOf(name);
        t_open.start = traceNow();
        // Only a process-request event carries a frame and call number; for other callbacks both
        // stay 0.
        if (t_open.id == TraceProcessRequest) {
            PlatformSession::currentRequest(t_open.frame, t_open.call);
        }
        s.callbackStart.store(t_open.start, std::memory_order_relaxed);
    }
    t_callback = name;
    s.callback.store(reinterpret_cast<uintptr_t>(name), std::memory_order_relaxed);
    s.entries.fetch_add(1, std::memory_order_relaxed);
    // Raised last and with release order, so that whoever reads the raised count with acquire
    // order also sees the name and start time stored before it.
    s.inCall.fetch_add(1, std::memory_order_release);
}

void leaveCallback()
{
    if (tracing() && t_open.id != TraceUnknown) {
        TraceEvent e  = {};
        e.what        = t_open.id;
        e.startNs     = t_open.start;
        // The end is taken before the event is staged and the signal state checked, so neither is
        // charged to the node.
        e.durationNs  = traceNow() - t_open.start;
        e.frameNumber = t_open.frame;
        e.call        = t_open.call;
        traceEvent(e);
        t_open.id = TraceUnknown;
    }
    /* After every callback: a node's crash handler or mask would hide its faults from the checks after it. */
    chicore::signalStateHeld(t_callback);
    // Lowered last: if the work above hangs or crashes, the marks still place it in this callback.
    chicore::marks().inCall.fetch_sub(1, std::memory_order_release);
}

void noteStep(const std::string& text)
{
    copyText(g_state->step, sizeof(g_state->step), text);
}

// Runs the body in a child and judges it in steps: how the child ended gives the first verdict,
// then the rules the core found broken may turn a pass into a failure or add to the message.
Verdict runIsolated(const CheckBody& body, const Supervision& supervision)
{
    chicore::ChildOptions options;
    options.callTimeout  = supervision.callTimeout;
    options.totalTimeout = supervision.checkTimeout;
    options.stopOnSignal = true;
    options.endLingering = false;
    options.stateBytes   = sizeof(ChildState);
    options.crashHook    = describeFault;
    chicore::SupervisedChild process(options);
    // Built before the child starts, so both processes see the same object. It lies in memory
    // owned by `process`, which is why its destructor is called by hand at the end and the memory
    // is not freed here.
    ChildState*              shared = new (process.state()) ChildState();
    TraceInbox               inbox(supervision.trace);

    const chicore::ChildEnd end = process.run(
        [&](chicore::ChildContext& context) {
            g_state = shared;
            if (supervision.trace != nullptr) {
                startTrace(context.channel, supervision.traceBaseNs);
            }
            std::string message, metrics;
            bool        ok     = body(message, metrics);
            /* An allocation refused at the limit is a verdict whatever the check saw after it. */
            const uint64_t refused = failedAllocation();
            if (refused != 0) {
                const std::string why = "an allocation of " + std::to_string(refused) +
                                        " bytes failed: the node's memory reached the limit";
                // A body that passed has its message replaced by the reason; one that failed keeps
                // its own words, with the reason after them.
                message = ok ? why : message + "; " + why;
                ok      = false;
            }
            flushTrace();
            copyText(shared->message, sizeof(shared->message), message);
            copyText(shared->metrics, sizeof(shared->metrics), metrics);
            shared->passed.store(ok ? 1 : 0);
            // Stored after every other field, with release order, so a parent that sees DoneMagic
            // also sees the finished message, metrics and outcome.
            shared->done.store(ChildState::DoneMagic, std::memory_order_release);
            // The exit status repeats the outcome, and the parent compares the two before it
            // believes either.
            return ok ? 0 : 1;
        },
        inbox);

    Verdict v;
    if (end.how == chicore::ChildEnd::How::SystemError) {
        v.kind    = Verdict::Kind::Exited;
        v.message = end.message;
        return v;
    }
    const chicore::CallMarks& marks  = process.marks();
    const int                 status = end.status;
    v.seconds = end.seconds;
    if (supervision.trace != nullptr) {
        /* A callback that had not returned when the check's process ended is drawn up to now. */
        const uint32_t open = traceIdOf(lastCallback(marks).c_str());
        const uint64_t at   = chicore::monotonicNs() - supervision.traceBaseNs;
        const uint64_t from = marks.callbackStart.load();
        // A call is drawn only if the body did not finish normally, a callback was open and its
        // name is known. The test from <= at keeps the unsigned duration from wrapping.
        if (!(WIFEXITED(status) && shared->done.load() == ChildState::DoneMagic) && marks.inCall.load() != 0 &&
            open != TraceUnknown && from <= at) {
            TraceEvent e = {};
            e.what       = open;
            e.startNs    = from;
            e.durationNs = at - from;
            e.reserved   = TraceUnfinished;
            supervision.trace->event(e);
        }
    }
    v.step    = textOf(shared->step, sizeof(shared->step));
    v.metrics = textOf(shared->metrics, sizeof(shared->metrics));
    const bool announced = shared->done.load(std::memory_order_acquire) == ChildState::DoneMagic;
    if (end.how == chicore::ChildEnd::How::Interrupted) {
        v.kind    = Verdict::Kind::Interrupted;
        v.message = "interrupted by " + chicore::signalName(end.signal) + " " + inWhat(marks);
    } else if (end.how == chicore::ChildEnd::How::CallTimeout) {
        v.kind    = Verdict::Kind::TimedOut;
        // std::to_string prints six decimals, so the first five characters turn 2.5 from
        // "2.500000" into "2.500".
        v.message = "timed out: " + lastCallback(marks) + " ran longer than " +
                    std::to_string(supervision.callTimeout).substr(0, 5) + " s";
    } else if (end.how == chicore::ChildEnd::How::TotalTimeout) {
        v.kind    = Verdict::Kind::TimedOut;
        v.message = "timed out: the check ran longer than " + std::to_string(supervision.checkTimeout).substr(0, 5) +
                    " s (" + inWhat(marks) + ")";
    } else if (end.how == chicore::ChildEnd::How::Stopped) {
        v.kind    = Verdict::Kind::Exited;
        v.message = "the check's process sent " + inbox.corruption() + " on its channel " + inWhat(marks);
    } else if (WIFSIGNALED(status)) {
        v.kind    = Verdict::Kind::Crashed;
        v.message = "crashed: " + chicore::signalName(WTERMSIG(status)) + " " + inWhat(marks);
        const std::string fault = textOf(marks.fault, sizeof(marks.fault));
        if (!fault.empty()) {
            v.message += " (" + fault + ")";
        }
    } else if (WIFEXITED(status) && announced && WEXITSTATUS(status) == (shared->passed.load() ? 0 : 1)) {
        // Reached only when the child announced its end and its exit status agrees with `passed`.
        // A node that calls exit(0) in the middle of a check has not stored DoneMagic and falls to
        // the branch below.
        v.kind    = shared->passed.load() != 0 ? Verdict::Kind::Passed : Verdict::Kind::Failed;
        v.message = textOf(shared->message, sizeof(shared->message));
    } else {
        v.kind    = Verdict::Kind::Exited;
        v.message = "the process exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                    " " + inWhat(marks);
    }
    /* What the node did to the process fails the check whatever the check saw; the core's words name it. */
    const std::string broken = end.broken();
    if (end.how == chicore::ChildEnd::How::MemoryLimit || end.how == chicore::ChildEnd::How::NodeSignal ||
        (end.channelBroken && v.kind == Verdict::Kind::Exited)) {
        // These endings replace both the kind and the message, because the signal or exit seen
        // above is only the consequence of the broken rule.
        v.kind    = Verdict::Kind::Failed;
        v.message = "the node " + broken + " " + inWhat(marks);
    } else if (!broken.empty() && v.kind == Verdict::Kind::Passed) {
        v.kind    = Verdict::Kind::Failed;
        v.message = "the node " + broken;
    } else if (!broken.empty()) {
        // A check that already failed, crashed or timed out keeps its kind, and the broken rule is
        // added to its words.
        v.message += "; the node " + broken;
    }
    shared->~ChildState();
    return v;
}

const char* inProcessLimits()
{
    return "In this process every rule is held but three, which are not checked here: the memory limit, a process "
           "the node starts outside its tree (CLONE_PARENT) and a write into the check's channel.";
}

// Runs the body in the calling process, so a crash or an endless callback ends or blocks the
// caller itself, and the verdict is only ever Passed or Failed. The signal state and host
// resources are noted before the body, since the rules afterwards compare against them.
Verdict runInProcess(const CheckBody& body)
{
    Verdict      v;
    const double start = chicore::monotonicSeconds();
    /* The same rules as a check's own process: what the node leaves or changes fails the replay too. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    chicore::holdSignalState();
    chicore::holdHostResources();
    std::string message, metrics;
    bool        ok = body(message, metrics);
    const uint64_t refused = failedAllocation();
    if (refused != 0) {
        const std::string why =
            "an allocation of " + std::to_string(refused) + " bytes failed: the node's memory reached the limit";
        message = ok ? why : message + "; " + why;
        ok      = false;
    }
    chicore::ChildEnd end;
    // Left processes and threads are ended before the descriptors are closed, so that none of them
    // is still using one.
    const chicore::Leftovers left = chicore::endLeftovers();
    const chicore::CallMarks& marks = chicore::marks();
    end.rule            = std::string(marks.rule, strnlen(marks.rule, sizeof(marks.rule)));
    end.resources       = chicore::resourceRulesBroken();
    end.leftProcesses   = left.processes;
    end.leftThreads     = left.threads;
    end.threadOrigin    = left.threadOrigin;
    end.processOrigin   = left.processOrigin;
    end.leftDescriptors = chicore::closeLeftDescriptors(-1, &end.descriptorOrigin);
    const std::string broken = end.broken();
    if (!broken.empty()) {
        // The ChildEnd is filled by hand from the same findings, so its broken() words a broken
        // rule here as it does for a check run in a child.
        message = ok ? "the node " + broken : message + "; the node " + broken;
        ok      = false;
    }
    v.kind    = ok ? Verdict::Kind::Passed : Verdict::Kind::Failed;
    v.message = message;
    v.metrics = metrics;
    v.step    = textOf(g_state->step, sizeof(g_state->step));
    v.seconds = chicore::monotonicSeconds() - start;
    return v;
}

} /* namespace chivalidate */
