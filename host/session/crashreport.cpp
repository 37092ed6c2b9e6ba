/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/crashreport.h"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace chisim {
namespace {

// Marks the node callback in progress in a shared page, times it when a trace is on, and turns a
// fatal signal into one line on stderr. NodeCallScope writes the marks when it is built and clears
// the callback id when it is destroyed; the signal handler and the trace read those same marks
// back. Each of them tests the page pointer first, so nothing is marked or reported until
// installCrashReport has set it.
wire::SharedPage* g_page = nullptr;
void (*g_traceRecord)(const wire::TraceEvent&) = nullptr;
uint64_t g_traceBase = 0;

/* Big enough for the handler's few frames; static, so no allocation is needed when it is installed. */
alignas(16) char g_altStack[64 * 1024];

void put(char* buffer, size_t& used, size_t capacity, const char* text)
{
    // Stops one byte short of the capacity, so the handler can append its newline without a check:
    // with 256 bytes the text ends by index 254 and the newline fits at 255.
    while (*text != '\0' && used + 1 < capacity) {
        buffer[used++] = *text++;
    }
}

void putNumber(char* buffer, size_t& used, size_t capacity, uint64_t value)
{
    char   digits[24];
    size_t n = 0;
    // Digits come out lowest first and are copied back in reverse. The body runs once even for 0,
    // which gives "0", and the largest 64-bit value needs 20 of the 24 places.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && used + 1 < capacity) {
        buffer[used++] = digits[--n];
    }
}

void onFatalSignal(int signal, siginfo_t* info, void*)
{
    if (g_page != nullptr) {
        // Stored before any text is built, so the page holds the address and signal even if the
        // line never gets out.
        g_page->crashAddress.store(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
        g_page->crashSignal.store(signal);
        char   line[256];
        size_t used = 0;
        // The line is built by hand on the stack because stdio and allocation are not
        // async-signal-safe, while write() is.
        put(line, used, sizeof(line), "chi-node-host: node process: fatal signal ");
        putNumber(line, used, sizeof(line), static_cast<uint64_t>(signal));
        const uint32_t callback = g_page->callback.load();
        if (callback != wire::NoCallback) {
            put(line, used, sizeof(line), " inside the node's ");
            put(line, used, sizeof(line), wire::callbackName(callback));
            if (callback == wire::ProcessRequestCallback) {
                put(line, used, sizeof(line), ", frame ");
                putNumber(line, used, sizeof(line), g_page->frameNumber.load());
                put(line, used, sizeof(line), ", call ");
                putNumber(line, used, sizeof(line), g_page->call.load());
            }
        }
        line[used++] = '\n';
        (void)!write(STDERR_FILENO, line, used);
    }
    std::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so the raised one stays pending and takes the
    // default action once the handler returns.
    std::raise(signal);
}

} /* namespace */

void installCrashReport(wire::SharedPage* page)
{
    // Set before the handlers are installed, since the handler reports nothing while the page is
    // null.
    g_page = page;
    stack_t stack = {};
    stack.ss_sp   = g_altStack;
    stack.ss_size = sizeof(g_altStack);
    sigaltstack(&stack, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int signal : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT }) {
        sigaction(signal, &action, nullptr);
    }
}

void traceCallbacks(uint64_t baseNs, void (*record)(const wire::TraceEvent&))
{
    // The base goes in first because a non-null record function is what switches timing on. A
    // scope already open at that moment holds a start of 0, so call this between callbacks.
    g_traceBase   = baseNs;
    g_traceRecord = record;
}

namespace {

/* Out of line: a run without a trace pays one test per callback. */
__attribute__((noinline, cold)) uint64_t traceStart()
{
    const uint64_t start = wire::monotonicNs() - g_traceBase;
    if (g_page != nullptr) {
        g_page->callbackStart.store(start, std::memory_order_relaxed);
    }
    return start;
}

__attribute__((noinline, cold)) void traceEnd(uint64_t start)
{
    const uint64_t end   = wire::monotonicNs() - g_traceBase;
    wire::TraceEvent e = { start, end - start, 0, wire::NoCallback, 0, 0, 0 };
    if (g_page != nullptr) {
        e.what        = g_page->callback.load(std::memory_order_relaxed);
        e.frameNumber = g_page->frameNumber.load(std::memory_order_relaxed);
        e.call        = g_page->call.load(std::memory_order_relaxed);
    }
    g_traceRecord(e);
}

} /* namespace */

NodeCallScope::NodeCallScope(wire::CallbackId callback, uint64_t frameNumber, uint32_t call)
{
    m_start = g_traceRecord != nullptr ? traceStart() : 0;
    if (g_page != nullptr) {
        g_page->frameNumber.store(frameNumber, std::memory_order_relaxed);
        g_page->call.store(call, std::memory_order_relaxed);
        g_page->entries.fetch_add(1, std::memory_order_relaxed);
        // Stored last with release order: a reader that loads this id with acquire order also sees
        // the frame number and call that belong to it.
        g_page->callback.store(callback, std::memory_order_release);
    }
}

NodeCallScope::~NodeCallScope()
{
    if (g_traceRecord != nullptr) {
        // Must run before the callback id is cleared, because the event takes its id, frame and
        // call from the page.
        traceEnd(m_start);
    }
    if (g_page != nullptr) {
        g_page->callback.store(wire::NoCallback, std::memory_order_release);
    }
}

} /* namespace chisim */
