/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/callscope.h"

#include <unistd.h>

#include "host/core/marks.h"
#include "host/platform/decimal.h"

namespace chisim {
namespace {

// Records which node callback is in progress, so that a crash line can name it and a trace can
// time it. NodeCallScope writes the callback, frame and call into the core's shared marks when
// built and takes the callback mark back when destroyed; reportCrash reads the same marks. Timing
// is on only while g_traceRecord is set, so traceCallbacks has to run before the first scope that
// should be timed.
void (*g_traceRecord)(const wire::TraceEvent&) = nullptr;
uint64_t g_traceBase = 0;

void put(char* buffer, size_t& used, size_t capacity, const char* text)
{
    // One byte stays free, so the newline that ends the crash line fits even after a cut.
    while (*text != '\0' && used + 1 < capacity) {
        buffer[used++] = *text++;
    }
}

void putNumber(char* buffer, size_t& used, size_t capacity, uint64_t value)
{
    // The largest uint64_t has 20 digits.
    char         digits[20];
    const size_t n = chihost::decimalDigits(value, digits);
    for (size_t i = 0; i < n && used + 1 < capacity; ++i) {
        buffer[used++] = digits[i];
    }
}

} /* namespace */

void reportCrash(int signal, const siginfo_t*, chicore::CallMarks& marks)
{
    char   line[256];
    size_t used = 0;
    put(line, used, sizeof(line), "chi-node-host: node process: fatal signal ");
    putNumber(line, used, sizeof(line), static_cast<uint64_t>(signal));
    // Loaded once, so the test and the name below use the same value.
    const uintptr_t callback = marks.callback.load();
    if (callback != wire::NoCallback) {
        put(line, used, sizeof(line), " inside the node's ");
        put(line, used, sizeof(line), wire::callbackName(static_cast<uint32_t>(callback)));
        if (callback == wire::ProcessRequestCallback) {
            put(line, used, sizeof(line), ", frame ");
            putNumber(line, used, sizeof(line), marks.frameNumber.load());
            put(line, used, sizeof(line), ", call ");
            putNumber(line, used, sizeof(line), marks.call.load());
        }
    }
    line[used++] = '\n';
    (void)!write(STDERR_FILENO, line, used);
}

void traceCallbacks(uint64_t baseNs, void (*record)(const wire::TraceEvent&))
{
    // A scope already open at this point would have start 0 and be recorded as running since the
    // base.
    g_traceBase   = baseNs;
    g_traceRecord = record;
}

namespace {

/* Out of line: a run without a trace pays one test per callback. */
__attribute__((noinline, cold)) uint64_t traceStart()
{
    const uint64_t start = chicore::monotonicNs() - g_traceBase;
    chicore::marks().callbackStart.store(start, std::memory_order_relaxed);
    return start;
}

__attribute__((noinline, cold)) void traceEnd(uint64_t start)
{
    const chicore::CallMarks& m   = chicore::marks();
    const uint64_t            end = chicore::monotonicNs() - g_traceBase;
    wire::TraceEvent          e   = { start, end - start, 0, wire::TraceUnknown, 0, 0, 0, 0, 0 };
    e.what        = wire::traceIdOf(static_cast<wire::CallbackId>(m.callback.load(std::memory_order_relaxed)));
    e.frameNumber = m.frameNumber.load(std::memory_order_relaxed);
    e.call        = m.call.load(std::memory_order_relaxed);
    g_traceRecord(e);
}

} /* namespace */

NodeCallScope::NodeCallScope(wire::CallbackId callback, uint64_t frameNumber, uint32_t call)
{
    m_start             = g_traceRecord != nullptr ? traceStart() : 0;
    chicore::CallMarks& m = chicore::marks();
    m.frameNumber.store(frameNumber, std::memory_order_relaxed);
    m.call.store(call, std::memory_order_relaxed);
    m.entries.fetch_add(1, std::memory_order_relaxed);
    m.callback.store(callback, std::memory_order_relaxed);
    // Stored last with release order: a reader that acquires inCall as 1 also sees the marks
    // above.
    m.inCall.store(1, std::memory_order_release);
}

NodeCallScope::~NodeCallScope()
{
    // Recorded before the marks are cleared, since traceEnd reads the callback from them.
    if (g_traceRecord != nullptr) {
        traceEnd(m_start);
    }
    chicore::CallMarks& m = chicore::marks();
    m.inCall.store(0, std::memory_order_release);
    m.callback.store(wire::NoCallback, std::memory_order_release);
}

} /* namespace chisim */
