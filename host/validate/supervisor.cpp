/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/supervisor.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host/validate/guarded.h"
#include "host/validate/loadednode.h"
#include "host/validate/platform.h"

namespace chivalidate {

namespace {

// Runs a check either in this process or in a forked child that a watchdog loop observes. The two
// sides share one ChildState page: the child writes its step, current callback, fault text and
// result there, and the parent polls it for timeouts and combines it with the exit status into a
// Verdict. g_state points at that page in the child and at g_ownState elsewhere, so enterCallback,
// leaveCallback and noteStep work the same in both. With a trace, events flow through a pipe to
// TraceInbox, and those left unsent are taken from the page.
ChildState  g_ownState;
ChildState* g_state = &g_ownState;

/* With a trace: the callback this thread is in. */
struct OpenCall {
    uint32_t id = TraceUnknown;
    uint32_t call = 0;
    uint64_t frame = 0;
    uint64_t start = 0;
};
thread_local OpenCall t_open;

/* The parent's end of a check's trace: whole events from the pipe, counted. */
class TraceInbox {
public:
    TraceInbox(TraceReceiver* receiver, int fd) : m_receiver(receiver), m_fd(fd) {}

    /* Takes what the pipe holds now, up to a bound that leaves the watchdog its turn; false at its end. */
    bool read()
    {
        uint8_t buffer[64 * 1024];
        for (int chunk = 0; chunk < 16; ++chunk) {
            const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
            if (n == 0) {
                return false;
            }
            if (n < 0) {
                // An empty pipe (EAGAIN, as the descriptor is non-blocking) or an interrupted read
                // isn't the end; other errors are treated as one.
                return errno == EINTR || errno == EAGAIN;
            }
            for (ssize_t i = 0; i < n; ++i) {
                // A read may stop in the middle of an event; m_partial and m_have carry the piece
                // over to the next read.
                m_partial[m_have++] = buffer[i];
                if (m_have == sizeof(TraceEvent)) {
                    deliver(m_partial);
                    m_have = 0;
                }
            }
        }
        return true;
    }

    /* Everything the pipe still holds, once the child has ended. */
    void drain()
    {
        // read() returns true for an empty pipe too, so the zero-timeout poll decides whether more
        // is waiting. That also ends the loop when some other process still holds the write end
        // open.
        while (read()) {
            pollfd p = { m_fd, POLLIN, 0 };
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
                return;
            }
        }
    }

    /* The events the child staged but never sent, after it ended. */
    void staged(const TraceStage& stage)
    {
        // Event k of the stage has the overall number sent + k, and numbers below m_received came
        // through the pipe already. With sent 10, staged 5 and 12 received, k = 0 and 1 are
        // skipped and 2 to 4 delivered, which raises m_received to 15.
        const uint64_t sent   = stage.sent.load(std::memory_order_acquire);
        // Capped because the count comes from memory the child could have overwritten; a larger
        // value would read past the events array.
        const uint32_t staged = std::min(stage.staged.load(std::memory_order_acquire), TraceStageEvents);
        for (uint32_t k = 0; k < staged; ++k) {
            if (sent + k >= m_received) {
                deliver(reinterpret_cast<const uint8_t*>(&stage.events[k]));
            }
        }
    }

private:
    void deliver(const uint8_t* bytes)
    {
        TraceEvent e;
        std::memcpy(&e, bytes, sizeof(e));
        // Counted before the filter, so dropped events keep their number and staged() still lines
        // up.
        ++m_received;
        /* The child is not trusted: an event the parent cannot name is dropped. */
        if (traceName(e.what) != nullptr && e.what != TraceUnknown) {
            e.reserved = 0;
            m_receiver->event(e);
        }
    }

    TraceReceiver* m_receiver;
    int            m_fd;
    uint64_t       m_received = 0;
    size_t         m_have     = 0;
    uint8_t        m_partial[sizeof(TraceEvent)] = {};
};

void copyText(char* dst, size_t capacity, const std::string& text)
{
    // Longer text is cut to leave room for the terminator: a capacity of 8 keeps 7 characters.
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

std::string textOf(const char* src, size_t capacity)
{
    // strnlen bounds the scan, so a missing terminator can't lead it past the field.
    return std::string(src, strnlen(src, capacity));
}

/* Async-signal-safe: appends text and hex numbers by hand. */
struct FaultText {
    char*  out;
    size_t capacity;
    size_t used = 0;

    void put(const char* s)
    {
        while (*s != '\0' && used + 1 < capacity) {
            out[used++] = *s++;
        }
        out[used] = '\0';
    }
    void hex(uintptr_t v)
    {
        char   digits[19] = "0x";
        char   tmp[16];
        size_t n = 0;
        // Digits come out lowest first and are reversed below: 0x1f gives f, then 1, then "0x1f".
        // The do-while makes zero print as 0x0. Sixteen digits, the prefix and the terminator fill
        // the 19 bytes exactly.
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

void onFault(int sig, siginfo_t* info, void*)
{
    FaultText t{ g_state->fault, sizeof(g_state->fault) };
    t.put(sig == SIGBUS ? "SIGBUS" : "SIGSEGV");
    t.put(" at address ");
    t.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    char where[160];
    if (describeGuardedAddress(info->si_addr, where, sizeof(where))) {
        t.put(": ");
        t.put(where);
    }
    /* SA_RESETHAND: returning re-runs the access, which now takes the default action. */
}

void installFaultHandler()
{
    // A separate stack lets the handler run after a stack overflow, when the normal one has no
    // room. It is static because it has to outlive this function.
    static char altStack[64 * 1024];
    stack_t     ss = {};
    ss.ss_sp       = altStack;
    ss.ss_size     = sizeof(altStack);
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction     = onFault;
    sa.sa_flags         = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

double now()
{
    timespec ts;
    // Monotonic, so a change to the wall clock can't trigger or delay a timeout.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string lastCallback(const ChildState& s)
{
    // The page holds a pointer, not the text. The parent can follow it because fork keeps
    // addresses, provided the name was already mapped before the fork, as a string literal in the
    // validator is.
    const uintptr_t name = s.callback.load();
    return name == 0 ? std::string() : std::string(reinterpret_cast<const char*>(name));
}

std::string inWhat(const ChildState& s)
{
    const std::string cb = lastCallback(s);
    if (cb.empty()) {
        return "before any node callback";
    }
    return s.inCall.load() != 0 ? "in " + cb : "after " + cb + " returned";
}

} /* namespace */

ChildState& childState()
{
    return *g_state;
}

void enterCallback(const char* name)
{
    ChildState& s = *g_state;
    if (tracing()) {
        t_open       = OpenCall();
        t_open.id    = traceIdOf(name);
        t_open.start = traceNow();
        if (t_open.id == TraceProcessRequest) {
            PlatformSession::currentRequest(t_open.frame, t_open.call);
        }
        s.trace.callStart.store(t_open.start, std::memory_order_relaxed);
    }
    // Name and sequence are stored before inCall's release, so a reader that sees inCall raised by
    // this call sees them too.
    s.callback.store(reinterpret_cast<uintptr_t>(name), std::memory_order_relaxed);
    s.callSeq.fetch_add(1, std::memory_order_relaxed);
    s.inCall.fetch_add(1, std::memory_order_release);
}

void leaveCallback()
{
    if (tracing() && t_open.id != TraceUnknown) {
        TraceEvent e  = {};
        e.what        = t_open.id;
        e.startNs     = t_open.start;
        e.durationNs  = traceNow() - t_open.start;
        e.frameNumber = t_open.frame;
        e.call        = t_open.call;
        traceEvent(e);
        t_open.id = TraceUnknown;
    }
    g_state->inCall.fetch_sub(1, std::memory_order_release);
}

void noteStep(const std::string& text)
{
    copyText(g_state->step, sizeof(g_state->step), text);
}

std::string signalName(int sig)
{
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

Verdict runIsolated(const CheckBody& body, const Supervision& supervision)
{
    void* page = mmap(nullptr, sizeof(ChildState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    Verdict v;
    if (page == MAP_FAILED) {
        v.kind    = Verdict::Kind::Exited;
        v.message = std::string("cannot map the shared page: ") + std::strerror(errno);
        return v;
    }
    ChildState* shared = new (page) ChildState();
    int         traceFds[2] = { -1, -1 };
    if (supervision.trace != nullptr && pipe2(traceFds, O_CLOEXEC) != 0) {
        v.kind    = Verdict::Kind::Exited;
        v.message = std::string("cannot open the trace's pipe: ") + std::strerror(errno);
        munmap(page, sizeof(ChildState));
        return v;
    }
    /* Every stream, the trace's too: a child must not write the parent's buffered bytes again when it ends. */
    std::fflush(nullptr);
    const double start = now();
    const pid_t  pid   = fork();
    if (pid < 0) {
        v.kind    = Verdict::Kind::Exited;
        v.message = std::string("cannot fork: ") + std::strerror(errno);
        if (traceFds[0] >= 0) {
            close(traceFds[0]);
            close(traceFds[1]);
        }
        munmap(page, sizeof(ChildState));
        return v;
    }
    if (pid == 0) {
        /* A check never outlives the validator, even one stuck in a callback. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Has to come before the handler is installed and the body runs; until then faults and
        // steps would go to this process's private copy.
        g_state = shared;
        if (supervision.trace != nullptr) {
            close(traceFds[0]);
            startTrace(&shared->trace, traceFds[1], supervision.traceBaseNs);
        }
        installFaultHandler();
        /* The report on stdout is the parent's; whatever the node prints goes to stderr. */
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::string message, metrics;
        const bool  ok = body(message, metrics);
        flushTrace();
        copyText(shared->message, sizeof(shared->message), message);
        copyText(shared->metrics, sizeof(shared->metrics), metrics);
        // Texts and the pass flag go first and DoneMagic last, with release order: a parent that
        // sees the marker can rely on the rest. A node that calls exit itself leaves no marker.
        shared->passed.store(ok ? 1 : 0);
        shared->done.store(ChildState::DoneMagic, std::memory_order_release);
        std::fflush(stderr);
        /* No static destructors: the node's state is not ours to tear down. */
        _exit(ok ? 0 : 1);
    }

    int      status    = 0;
    uint64_t seenSeq   = shared->callSeq.load();
    double   seqSince  = start;
    bool     killed    = false;
    std::string killWhy;
    long     sleepNs   = 200000;
    std::unique_ptr<TraceInbox> inbox;
    if (supervision.trace != nullptr) {
        // The parent's copy of the write end has to close, or the pipe would never report its end.
        close(traceFds[1]);
        (void)fcntl(traceFds[0], F_SETFL, O_NONBLOCK);
        inbox = std::make_unique<TraceInbox>(supervision.trace, traceFds[0]);
    }
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            break;
        }
        if (r < 0 && errno != EINTR) {
            break;
        }
        const double   t   = now();
        const uint64_t seq = shared->callSeq.load();
        if (seq != seenSeq) {
            seenSeq  = seq;
            seqSince = t;
        }
        // Two limits: callTimeout applies while a callback is open, checkTimeout to the check as a
        // whole. After a kill the loop goes on until waitpid has reaped the child.
        if (!killed && shared->inCall.load() != 0 && t - seqSince > supervision.callTimeout) {
            killWhy = "timed out: " + lastCallback(*shared) + " ran longer than " +
                      std::to_string(supervision.callTimeout).substr(0, 5) + " s";
            kill(pid, SIGKILL);
            killed = true;
        } else if (!killed && t - start > supervision.checkTimeout) {
            killWhy = "timed out: the check ran longer than " +
                      std::to_string(supervision.checkTimeout).substr(0, 5) + " s (" + inWhat(*shared) + ")";
            kill(pid, SIGKILL);
            killed = true;
        }
        if (inbox) {
            pollfd p = { traceFds[0], POLLIN, 0 };
            // Waits on the pipe instead of sleeping, so that a full pipe doesn't hold the child up
            // for long. The + 1 keeps the timeout from rounding to zero: 200000 ns gives 1 ms.
            if (poll(&p, 1, static_cast<int>(sleepNs / 1000000) + 1) > 0) {
                inbox->read();
            }
        } else {
            timespec ts = { 0, sleepNs };
            nanosleep(&ts, nullptr);
        }
        // Short checks are noticed quickly and long ones cost little: the pause doubles from 0.2
        // ms and settles at 6.4 ms.
        if (sleepNs < 5000000) {
            sleepNs *= 2;
        }
    }
    v.seconds = now() - start;
    if (inbox) {
        /* What the child sent, then what it staged and never sent: the calls up to a crash. */
        inbox->drain();
        inbox->staged(shared->trace);
        close(traceFds[0]);
        const uint32_t open = traceIdOf(lastCallback(*shared).c_str());
        const uint64_t at   = monotonicNs() - supervision.traceBaseNs;
        const uint64_t from = shared->trace.callStart.load();
        // A callback still open when the child ended gets an event running up to now, marked
        // unfinished. from <= at guards the unsigned subtraction.
        if (!(WIFEXITED(status) && shared->done.load() == ChildState::DoneMagic) && shared->inCall.load() != 0 &&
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
    // An exit status of 0 alone doesn't count as a pass, since a node may have called exit. The
    // marker has to be there and the status has to match the pass flag.
    const bool announced = shared->done.load(std::memory_order_acquire) == ChildState::DoneMagic;
    // The order decides the verdict: a timeout kill also shows up as SIGKILL, so it has to be
    // tested before WIFSIGNALED.
    if (killed) {
        v.kind    = Verdict::Kind::TimedOut;
        v.message = killWhy;
    } else if (WIFSIGNALED(status)) {
        v.kind    = Verdict::Kind::Crashed;
        v.message = "crashed: " + signalName(WTERMSIG(status)) + " " + inWhat(*shared);
        const std::string fault = textOf(shared->fault, sizeof(shared->fault));
        if (!fault.empty()) {
            v.message += " (" + fault + ")";
        }
    } else if (WIFEXITED(status) && announced && WEXITSTATUS(status) == (shared->passed.load() ? 0 : 1)) {
        v.kind    = shared->passed.load() != 0 ? Verdict::Kind::Passed : Verdict::Kind::Failed;
        v.message = textOf(shared->message, sizeof(shared->message));
    } else {
        v.kind    = Verdict::Kind::Exited;
        v.message = "the process exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                    " " + inWhat(*shared);
    }
    shared->~ChildState();
    munmap(page, sizeof(ChildState));
    return v;
}

// Sets up no fork, timeout or fault handler, so a crash or hang in the body takes the whole
// process with it. The step comes from whatever g_state points at.
Verdict runInProcess(const CheckBody& body)
{
    Verdict     v;
    const double start = now();
    std::string message, metrics;
    const bool  ok = body(message, metrics);
    v.kind    = ok ? Verdict::Kind::Passed : Verdict::Kind::Failed;
    v.message = message;
    v.metrics = metrics;
    v.step    = textOf(g_state->step, sizeof(g_state->step));
    v.seconds = now() - start;
    return v;
}

} /* namespace chivalidate */
