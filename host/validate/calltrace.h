/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A check's callbacks and platform calls, timed in its child when a trace
 * was asked for. Events go over the core's channel, staged in the shared
 * page, so the calls up to a crash reach the trace too. Recording takes a
 * lock: a check's threads share the channel.
 */
#pragma once

#include <cstdint>

#include "host/core/channel.h"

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

/* The channel's one message kind of a check: TraceEvent[]. */
constexpr uint32_t TraceEventsMessage = 1;

/* The interface member an event names ("pProcessRequest", "pGetMetadata"); null for an unknown id. */
const char* traceName(uint32_t what);
/* The id of a callback named by its literal ("pCreate", "dlopen"); TraceUnknown otherwise. */
uint32_t traceIdOf(const char* name);

/* In the child: record from now on into `channel`. Times count from `baseNs`. */
void startTrace(chicore::ChannelWriter* channel, uint64_t baseNs);
/* True once startTrace ran in this process. */
bool tracing();
/* Nanoseconds since the trace's base. */
uint64_t traceNow();
/* Stages one event; `e.thread` is filled in. */
void traceEvent(TraceEvent e);
/* Sends what is staged: at the end of the check. */
void flushTrace();

} /* namespace chivalidate */
