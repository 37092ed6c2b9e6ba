/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/calltrace.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/core/clock.h"

namespace chivalidate {

namespace {

// Records timed calls into the check's channel: startTrace sets the channel and time base,
// traceEvent numbers the thread and stages the event under g_lock, and flushTrace sends the rest.
// traceEvent needs startTrace first, since it uses g_channel without a null test.
chicore::ChannelWriter* g_channel = nullptr;
uint64_t                g_base    = 0;
std::mutex              g_lock;
std::atomic<uint32_t>   g_threads{ 0 };

/* The thread's number in the trace: 0 for the one that runs the check. */
uint32_t threadNumber()
{
    thread_local uint32_t number = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 0 : ++g_threads;
    return number;
}

} /* namespace */

uint32_t traceIdOf(const char* name)
{
    // Starts at 1 because id 0 has a null name, which strcmp must not get.
    for (uint32_t id = 1; id < TraceFirstPlatformCall; ++id) {
        if (std::strcmp(traceName(id), name) == 0) {
            return id;
        }
    }
    return TraceUnknown;
}

void startTrace(chicore::ChannelWriter* channel, uint64_t baseNs)
{
    g_channel = channel;
    g_base    = baseNs;
    (void)threadNumber();
}

bool tracing()
{
    return g_channel != nullptr;
}

uint64_t traceNow()
{
    return chicore::monotonicNs() - g_base;
}

void traceEvent(TraceEvent e)
{
    // The largest whole number of events a message can hold: an event is 48 bytes, so a limit of
    // 4096 would give 85 of them, 4080 bytes, and none is split.
    constexpr size_t Most = chicore::MaxMessageBytes / sizeof(TraceEvent) * sizeof(TraceEvent);
    e.thread = threadNumber();
    std::lock_guard<std::mutex> hold(g_lock);
    g_channel->extend(TraceEventsMessage, &e, sizeof(e), Most);
}

void flushTrace()
{
    if (g_channel != nullptr) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_channel->flush();
    }
}

} /* namespace chivalidate */
