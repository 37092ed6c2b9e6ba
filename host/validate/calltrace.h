/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A check's callbacks and platform calls, timed in its child when a trace
 * was asked for. Events are staged in the page the parent shares with the
 * child and sent down a pipe when the stage fills, so the calls up to a
 * crash reach the trace too. Recording takes a lock: a check's threads share
 * the stage.
 */
#pragma once

#include <atomic>
#include <cstdint>

namespace chivalidate {

/* What an event times: node callbacks first, then the platform's calls. */
enum TraceId : uint32_t {
    TraceUnknown,
    TraceDlopen,
    TraceChiNodeEntry,
    TraceGetCapabilities,
    TraceQueryVendorTag,
    TraceCreate,
    TraceDestroy,
    TraceQueryBufferInfo,
    TraceSetBufferInfo,
    TraceProcessRequest,
    TraceSetNodeInterface,
    TraceQueryMetadataPublishList,
    TraceFlushRequest,
    TraceGetFlushResponseTime,
    TraceFirstPlatformCall,
    TraceGetMetadata = TraceFirstPlatformCall,
    TraceGetPSMetadata,
    TraceQueryVendorTagBase,
    TraceSetPSMetadata,
    TracePublishPortMetadata,
    TraceIdCount,
};

struct TraceEvent {
    uint64_t startNs; /* CLOCK_MONOTONIC, since the validation began */
    uint64_t durationNs;
    uint64_t frameNumber;
    uint32_t what;   /* TraceId */
    uint32_t call;   /* process-request call, from 1 */
    uint32_t arg;    /* the tag asked for or published; the entries written; the tag base found */
    uint32_t result;
    uint32_t thread; /* 0 the check's own thread, then each thread of the check as it first records */
    uint32_t reserved;
};

/* Events the shared page holds before they go down the pipe. */
constexpr uint32_t TraceStageEvents = 1024;

struct TraceStage {
    std::atomic<uint64_t> sent{ 0 };      /* events written whole to the pipe */
    std::atomic<uint32_t> staged{ 0 };    /* events in `events` not yet sent */
    std::atomic<uint64_t> callStart{ 0 }; /* when the last callback began */
    TraceEvent            events[TraceStageEvents];
};

/* The interface member an event names ("pProcessRequest", "pGetMetadata"); null for an unknown id. */
const char* traceName(uint32_t what);
/* The id of a callback named by its literal ("pCreate", "dlopen"); TraceUnknown otherwise. */
uint32_t traceIdOf(const char* name);

/* In the child: record from now on into `stage`, sending full stages to `fd`. Times count from `baseNs`. */
void startTrace(TraceStage* stage, int fd, uint64_t baseNs);
/* True once startTrace ran in this process. */
bool tracing();
/* Nanoseconds since the trace's base. */
uint64_t traceNow();
/* Stages one event; `e.thread` is filled in. */
void traceEvent(TraceEvent e);
/* Sends what is staged: at the end of the check. */
void flushTrace();

} /* namespace chivalidate */
