/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A callback or platform call a node's process timed: the event its process
 * sends, and the same call in the words a trace shows it in. Runs and
 * validate's checks send one kind of event, so a call is named and filled
 * one way whichever command timed it.
 */
#pragma once

#include <cstdint>

#include "chi/chinode.h"

namespace chisim {

namespace timed {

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

/* One timed call, on CLOCK_MONOTONIC, relative to the start of the run or validation. */
struct TraceEvent {
    uint64_t startNs;
    uint64_t durationNs;
    uint64_t frameNumber; /* the request's, or the one the platform call's record names */
    uint32_t what;        /* TraceId */
    uint32_t call;        /* process-request call of the frame, from 1 */
    uint32_t arg;         /* the tag asked for or published; the entries written; the tag base found */
    uint32_t result;
    uint32_t thread;      /* 0 the calling process's own thread, then each other thread as it first records */
    uint32_t reserved;
};

/* The interface member an event names ("pProcessRequest", "pGetMetadata"); null for an unknown id. */
const char* traceName(uint32_t what);

/* What a trace shows of a platform call's record, read only where the platform itself would read it;
   every host that times the calls fills an event this way. */
void describeRecord(const MetadataQuery* q, TraceEvent& e);
void describeRecord(const PortMetadataQuery* q, TraceEvent& e);
void describeRecord(const PortMetadataWrite* w, TraceEvent& e);
inline void describeRecord(const VendorTagBaseQuery*, TraceEvent&) {}

} /* namespace timed */

struct TimedCall {
    enum Kind : uint32_t {
        Callback,       /* a node callback other than process-request */
        ProcessRequest, /* frameNumber and call name the request */
        VendorTagBase,  /* pQueryVendorTagBase: arg is the tag base found */
        MetadataWrite,  /* pSetPSMetadata: arg is the entries written */
        MetadataCall,   /* pGetMetadata, pGetPSMetadata, pPublishPortMetadata: arg is the tag */
    };
    Kind        kind        = Callback;
    const char* name        = "";  /* the interface member: "pProcessRequest", "pGetMetadata" */
    uint64_t    startNs     = 0;   /* since the run's start */
    uint64_t    durationNs  = 0;
    uint64_t    frameNumber = 0;   /* the request's, or the one the platform call's record names */
    uint32_t    call        = 0;   /* process-request call of the frame, from 1 */
    uint32_t    arg         = 0;
    uint32_t    result      = 0;
};

/* The call an event of a known id times; its name is a literal. */
TimedCall timedCall(const timed::TraceEvent& e);

} /* namespace chisim */
