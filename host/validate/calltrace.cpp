/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/calltrace.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/validate/loadednode.h"

namespace chivalidate {

namespace {

const char* const g_names[TraceIdCount] = {
    nullptr,
    "dlopen",
    "ChiNodeEntry",
    "pGetCapabilities",
    "pQueryVendorTag",
    "pCreate",
    "pDestroy",
    "pQueryBufferInfo",
    "pSetBufferInfo",
    "pProcessRequest",
    "pSetNodeInterface",
    "pQueryMetadataPublishList",
    "pFlushRequest",
    "pGetFlushResponseTime",
    "pGetMetadata",
    "pGetPSMetadata",
    "pQueryVendorTagBase",
    "pSetPSMetadata",
    "pPublishPortMetadata",
};

TraceStage*           g_stage = nullptr;
int                   g_fd    = -1;
uint64_t              g_base  = 0;
std::mutex            g_lock;
std::atomic<uint32_t> g_threads{ 0 };

/* The thread's number in the trace: 0 for the one that runs the check. */
uint32_t threadNumber()
{
    thread_local uint32_t number = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 0 : ++g_threads;
    return number;
}

void send()
{
    const uint32_t staged = g_stage->staged.load(std::memory_order_relaxed);
    const auto*    bytes  = reinterpret_cast<const uint8_t*>(g_stage->events);
    size_t         done   = 0;
    const size_t   total  = staged * sizeof(TraceEvent);
    while (done < total) {
        const ssize_t n = ::write(g_fd, bytes + done, total - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(3); /* the parent is gone */
        }
        done += static_cast<size_t>(n);
    }
    g_stage->sent.fetch_add(staged, std::memory_order_release);
    g_stage->staged.store(0, std::memory_order_release);
}

} /* namespace */

const char* traceName(uint32_t what)
{
    return what < TraceIdCount ? g_names[what] : nullptr;
}

uint32_t traceIdOf(const char* name)
{
    for (uint32_t id = 1; id < TraceFirstPlatformCall; ++id) {
        if (std::strcmp(g_names[id], name) == 0) {
            return id;
        }
    }
    return TraceUnknown;
}

void startTrace(TraceStage* stage, int fd, uint64_t baseNs)
{
    g_stage = stage;
    g_fd    = fd;
    g_base  = baseNs;
    (void)threadNumber();
}

bool tracing()
{
    return g_stage != nullptr;
}

uint64_t traceNow()
{
    return monotonicNs() - g_base;
}

void traceEvent(TraceEvent e)
{
    e.thread = threadNumber();
    std::lock_guard<std::mutex> hold(g_lock);
    uint32_t staged = g_stage->staged.load(std::memory_order_relaxed);
    if (staged == TraceStageEvents) {
        send();
        staged = 0;
    }
    g_stage->events[staged] = e;
    g_stage->staged.store(staged + 1, std::memory_order_release);
}

void flushTrace()
{
    if (g_stage != nullptr) {
        std::lock_guard<std::mutex> hold(g_lock);
        send();
    }
}

} /* namespace chivalidate */
