/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the node's process and chi-node-host's own process share.
 *
 * The node runs in a child process. It reports through two channels:
 *  - a page mapped MAP_SHARED before the fork, where the child marks the
 *    callback in progress and stages the messages it has not sent yet, so
 *    the parent can name the callback of a child that died and recover the
 *    frames it finished;
 *  - a pipe, which carries the staged messages in batches.
 * Nothing here is trusted by the parent: every message is checked before use.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <time.h>

#include "chimetadata.h"
#include "scenario.h"

namespace chisim::wire {

/* The node callbacks a child can be inside, for the parent's report. */
enum CallbackId : uint32_t {
    NoCallback,
    EntryCallback, /* loading the library and ChiNodeEntry */
    SetNodeInterfaceCallback,
    CreateCallback,
    PublishListCallback,
    BufferQueryCallback,
    BufferPropertiesCallback,
    ProcessRequestCallback,
    DestroyCallback,
    CallbackCount,
};

/* "process-request callback"; "?" for an id out of range. */
const char* callbackName(uint32_t id);

enum MessageKind : uint32_t {
    StartMessage = 1, /* StartRecord: the node was created and negotiated */
    FrameMessage,     /* FrameRecord: one frame finished */
    LogMessage,       /* text: node log lines, each ending in '\n' */
    ErrorMessage,     /* ErrorRecord + text: the session could not start */
    EndMessage,       /* EndRecord: destroy returned; nothing follows */
    TraceMessage,     /* TraceEvent[]: timed callbacks and platform calls, sent only when a trace was asked for */
};

struct MessageHeader {
    uint32_t kind;
    uint32_t bytes;    /* payload bytes after the header */
    uint64_t sequence; /* counts messages from 0: the parent drops ones it has seen */
};

struct StartRecord {
    uint32_t failures;     /* callbacks before the first frame that returned other than success */
    uint32_t port0Served;  /* 1 when a buffer-properties call for port 0 was made */
    uint32_t port0Width;   /* the size the host served in it */
    uint32_t port0Height;
};

enum FrameFlag : uint32_t {
    FrameSatisfied   = 1u << 0, /* the last call reported no dependency */
    FrameStuck       = 1u << 1,
    FrameFailed      = 1u << 2, /* the last call returned other than success */
    FrameCropWritten = 1u << 3, /* a write-back of the last call held this frame's stream crop */
    FrameHasAfter    = 1u << 4, /* the stream crop payload was there after the last call */
    FrameFailedClear = 1u << 5, /* the failing call left no dependency: it failed after its inputs were there */
};

/*
 * One finished frame, as the platform observed the node. New facts (for a
 * comparison of two nodes: payload bytes, dependency records, published
 * tags) go at the end; `recordBytes` lets a reader tell versions apart.
 */
struct FrameRecord {
    uint32_t recordBytes;
    uint32_t flags;        /* FrameFlag */
    uint64_t index;        /* session frame index */
    uint32_t calls;
    uint32_t dependencies; /* entries reported over all calls, as counted by the host */
    uint32_t dependsOn;    /* DependencyBit */
    uint32_t writeBacks;   /* set-port-metadata calls over all calls */
    uint32_t publishes;    /* publish calls over all calls */
    uint32_t otherFailures; /* buffer-properties calls before the frame that failed */
    ChiRect  after;        /* the stream crop's residual crop after the last call */
    uint32_t results[MaxCallsLimit];
};

/* The platform calls a trace times; a callback is timed under its CallbackId. */
enum TraceCallId : uint32_t {
    TraceGetMetadata = 64,
    TraceGetPSMetadata,
    TraceQueryVendorTagBase,
    TraceSetPSMetadata,
    TracePublishPortMetadata,
    TraceCallEnd,
};

/* One timed call, on CLOCK_MONOTONIC, relative to the run's start. */
struct TraceEvent {
    uint64_t startNs;
    uint64_t durationNs;
    uint64_t frameNumber; /* the request's, or the one the platform call's record names */
    uint32_t what;        /* CallbackId or TraceCallId */
    uint32_t call;        /* process-request call of the frame, from 1 */
    uint32_t arg;         /* the tag asked for or published; the entries written; the tag base found */
    uint32_t result;
};

/* The interface member a trace names a call by ("pProcessRequest", "pGetMetadata"); null when unknown. */
const char* traceName(uint32_t what);

inline uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct EndRecord {
    uint32_t destroyResult;
};

struct ErrorRecord {
    uint32_t code; /* ErrorCode */
};

enum ErrorCode : uint32_t {
    LibraryError = 1,  /* the library cannot be used (exit 2) */
    CreateRefused,     /* create failed or gave no handle (exit 1) */
};

constexpr size_t StagingBytes = 512u << 10;
/* A batch goes down the pipe when this many frames are staged or the staging area is half full. */
constexpr uint32_t BatchFrames = 256;
constexpr size_t   MaxMessageBytes = 64u << 10;

/* Mapped MAP_SHARED before the fork. Written by the child only. */
struct SharedPage {
    std::atomic<uint32_t> callback;    /* CallbackId in progress, NoCallback between callbacks */
    std::atomic<uint32_t> call;        /* process-request call of the frame, from 1 */
    std::atomic<uint64_t> frameNumber;
    std::atomic<uint64_t> entries;     /* callbacks entered so far: the watchdog sees progress */
    std::atomic<int32_t>  crashSignal; /* the child's own crash handler, when it ran */
    std::atomic<uint64_t> crashAddress;
    std::atomic<uint64_t> staged;      /* bytes of whole messages in `staging` not yet sent */
    std::atomic<uint64_t> callbackStart; /* with a trace: when the callback in progress began */
    alignas(16) uint8_t staging[StagingBytes];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters must work across processes");

} /* namespace chisim::wire */
