/* SPDX-License-Identifier: Apache-2.0 */
#include "supervisor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "guarded.h"

namespace chivalidate {

namespace {

ChildState  g_ownState;
ChildState* g_state = &g_ownState;

void copyText(char* dst, size_t capacity, const std::string& text)
{
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

std::string textOf(const char* src, size_t capacity)
{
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
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string lastCallback(const ChildState& s)
{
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
    s.callback.store(reinterpret_cast<uintptr_t>(name), std::memory_order_relaxed);
    s.callSeq.fetch_add(1, std::memory_order_relaxed);
    s.inCall.fetch_add(1, std::memory_order_release);
}

void leaveCallback()
{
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
    std::fflush(stdout);
    std::fflush(stderr);
    const double start = now();
    const pid_t  pid   = fork();
    if (pid < 0) {
        v.kind    = Verdict::Kind::Exited;
        v.message = std::string("cannot fork: ") + std::strerror(errno);
        munmap(page, sizeof(ChildState));
        return v;
    }
    if (pid == 0) {
        /* A check never outlives the validator, even one stuck in a callback. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        g_state = shared;
        installFaultHandler();
        /* The report on stdout is the parent's; whatever the node prints goes to stderr. */
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::string message, metrics;
        const bool  ok = body(message, metrics);
        copyText(shared->message, sizeof(shared->message), message);
        copyText(shared->metrics, sizeof(shared->metrics), metrics);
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
        timespec ts = { 0, sleepNs };
        nanosleep(&ts, nullptr);
        if (sleepNs < 5000000) {
            sleepNs *= 2;
        }
    }
    v.seconds = now() - start;
    v.step    = textOf(shared->step, sizeof(shared->step));
    v.metrics = textOf(shared->metrics, sizeof(shared->metrics));
    const bool announced = shared->done.load(std::memory_order_acquire) == ChildState::DoneMagic;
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
