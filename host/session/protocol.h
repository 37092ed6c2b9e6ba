/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the node's process and chi-node-host's own process share.
 *
 * The node runs in a supervised child process, which marks the callback in
 * progress in the shared page and sends these messages over the core's
 * batched channel. Nothing here is trusted by the parent: every message is
 * checked before use.
 * Both ends are one build: the records are plain structs, never kept in a
 * file; the session turns them into observations (observed.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chi/chimetadata.h"
#include "host/core/channel.h"
#include "host/core/clock.h"
#include "host/scenario/scenario.h"
#include "host/model/observed.h"
#include "host/session/timedcall.h"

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
    FrameMessage,     /* FrameRecord: one frame finished, packed (packFrame) */
    LogMessage,       /* text: node log lines, each ending in '\n' */
    ErrorMessage,     /* ErrorRecord + text: the session could not start */
    EndMessage,       /* EndRecord: destroy returned; nothing follows */
    TraceMessage,     /* TraceEvent[]: timed callbacks and platform calls, sent only when a trace was asked for */
    OutputMessage,    /* OutputRecord + bytes: a declared output the frame wrote back, before its DeclaredRecord */
    DeclaredMessage,  /* DeclaredRecord + tags: a frame's declared facts, before its FrameRecord */
    LookupMessage,    /* text "section/name": a vendor tag the node looked up that nobody serves, once a run */
};

/* A frame of a scenario with declared tags: the first call's dependency tags, then every tag published. */
struct DeclaredRecord {
    uint64_t index;
    uint32_t dependencies; /* tags that follow first, as the node reported them */
    uint32_t published;    /* tags that follow them, in order, at most MaxExpectedPublished */
};

enum OutputFlag : uint32_t {
    OutputWritten = 1u << 0, /* the buffer handed out came back: its bytes follow, up to the declared size */
    OutputForeign = 1u << 1, /* a write-back under its tag of a buffer the host never handed out */
};

struct OutputRecord {
    uint32_t output; /* index among the scenario's declared outputs */
    uint32_t flags;  /* OutputFlag */
    uint64_t size;   /* the size the node wrote back */
};

struct StartRecord {
    uint32_t failures;     /* callbacks before the first frame that returned other than success */
    uint32_t port0Served;  /* 1 when a buffer-properties call for port 0 was made */
    uint32_t port0Width;   /* the size the host served in it */
    uint32_t port0Height;
    uint32_t setInterfaceResult;
    uint32_t createResult;
    uint32_t publishListResult;
    uint32_t publishCount; /* the list's tag count and aux count, as the node left them */
    uint32_t publishAux;
    uint32_t publishTags[MaxPublishTags]; /* the tags the host reads, zero past the count */
    uint32_t queried;      /* 1 when the buffer query was made */
    uint32_t queryResult;
    uint32_t ports;        /* output ports in the query, and buffer-properties calls after it */
    ObservedRequirement outputs[MaxPorts]; /* as the node left them */
    ObservedRequirement input;
    uint32_t propertiesResults[MaxPorts];
};

enum FrameFlag : uint32_t {
    FrameSatisfied   = 1u << 0, /* the last call reported no dependency */
    FrameStuck       = 1u << 1,
    FrameFailed      = 1u << 2, /* the last call returned other than success */
    FrameCropWritten = 1u << 3, /* a write-back of the last call held this frame's stream crop */
    FrameHasAfter    = 1u << 4, /* the stream crop payload was there after the last call */
    FrameFailedClear = 1u << 5, /* the failing call left no dependency: it failed after its inputs were there */
};

/* A frame record keeps what an observed frame keeps. */
using chisim::ObservedTags;
using chisim::RequestFlagWords;
using chisim::StreamCropPayloadBytes;
using chisim::TransformPayloadBytes;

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

    /* What a comparison of two nodes reads, filled with RunOptions::observe only; a record without it
       ends here (recordBytes == BaseFrameRecordBytes). */
    uint32_t dependencyCounts[MaxCallsLimit]; /* each call's DependencyRecord count, as the node left it */
    uint32_t dependencyTags[ObservedTags];    /* the first tags reported, the calls one after another */
    uint32_t publishedTags[ObservedTags];     /* the first tags published, in order */
    uint32_t payloadBytes[2];                 /* transform, stream crop: the size held after the last call */
    uint64_t dependencyDigest;                /* every call's count and every tag the host read */
    uint64_t publishDigest;                   /* every publish: its call, tag and record */
    uint64_t payloadDigests[MaxCallsLimit];   /* both port payloads as the host held them after each call */
    uint8_t  transformPayload[TransformPayloadBytes]; /* as held after the last call, its first bytes */
    uint8_t  streamCropPayload[StreamCropPayloadBytes];
    uint32_t held;                            /* PayloadHeld bits after the last call */
    uint32_t requestFlags[MaxCallsLimit][RequestFlagWords]; /* the request-flag record after each call */
    uint32_t dependencyFlags[MaxCallsLimit][2];             /* dependencyFlag0 and 1 after each call */
    uint64_t dependencyHandles[MaxCallsLimit];              /* its hNodeSession after each call */
    uint64_t dependencyRecordDigests[MaxCallsLimit];        /* the whole dependency record after each call */
    uint32_t dependencySampleCall;            /* ObservedFrame::dependencySampleCall */
    uint32_t reserved;
    DependencyRecord dependencySample;
};

/* A trace's events are the ones every command times (TraceEvent[] in a TraceMessage). */
using namespace chisim::timed;

/* The trace's id of a callback. */
inline uint32_t traceIdOf(CallbackId callback)
{
    static constexpr uint32_t ids[CallbackCount] = {
        TraceUnknown,          TraceChiNodeEntry,    TraceSetNodeInterface, TraceCreate, TraceQueryMetadataPublishList,
        TraceQueryBufferInfo,  TraceSetBufferInfo,   TraceProcessRequest,   TraceDestroy,
    };
    return callback < CallbackCount ? ids[callback] : TraceUnknown;
}

using chicore::monotonicNs;

enum PayloadHeld : uint32_t {
    TransformHeld  = 1u << 0,
    StreamCropHeld = 1u << 1,
};

constexpr uint32_t BaseFrameRecordBytes = offsetof(FrameRecord, dependencyCounts);

/*
 * With RunOptions::observe every node line also comes, in a LogMessage of
 * its own, as an observed line: ObservedLineMark, the level, '\t', the
 * function name, '\t', the text, '\n'; a backslash, tab or newline in a
 * field is escaped. A formatted line never starts with the mark.
 */
constexpr char ObservedLineMark = '\x1e';

struct EndRecord {
    uint32_t destroyResult;
};

/* An ErrorMessage is an ErrorRecord, for CreateRefused the StartRecord as far as the start went, then the text. */
struct ErrorRecord {
    uint32_t code; /* ErrorCode */
};

enum ErrorCode : uint32_t {
    LibraryError = 1,  /* the library cannot be used (exit 2) */
    CreateRefused,     /* create failed or gave no handle (exit 1) */
};

/*
 * A frame record goes down the channel packed: most of it is the per-call
 * arrays of calls never made, all zero. Blocks of 32 bytes as runs, each a
 * word with the count of zero blocks (low half) and of blocks that follow
 * as they are (high half); the bytes past the last whole block follow as
 * they are. Unpacking trusts nothing and fills exactly `bytes` or fails.
 */
constexpr size_t PackBlock       = 32;
constexpr size_t PackedFrameSize = sizeof(FrameRecord) / PackBlock * (PackBlock + 4) + PackBlock + 4;
static_assert(sizeof(FrameRecord) / PackBlock < 0x10000, "a frame record's blocks count in half a word");

/* The first `bytes` of `r` into `out` (PackedFrameSize at most); the bytes written. */
inline size_t packFrame(const FrameRecord& r, uint32_t bytes, uint8_t* out)
{
    const auto*  in     = reinterpret_cast<const uint8_t*>(&r);
    const size_t blocks = bytes / PackBlock;
    auto zero = [in](size_t b) {
        uint64_t w0, w1, w2, w3;
        std::memcpy(&w0, in + b * PackBlock, 8);
        std::memcpy(&w1, in + b * PackBlock + 8, 8);
        std::memcpy(&w2, in + b * PackBlock + 16, 8);
        std::memcpy(&w3, in + b * PackBlock + 24, 8);
        return (w0 | w1 | w2 | w3) == 0;
    };
    size_t n = 0;
    for (size_t b = 0; b < blocks;) {
        const size_t from = b;
        while (b < blocks && zero(b)) {
            ++b;
        }
        const size_t literal = b;
        while (b < blocks && !zero(b)) {
            ++b;
        }
        const uint32_t run = static_cast<uint32_t>((literal - from) | (b - literal) << 16);
        std::memcpy(out + n, &run, sizeof(run));
        std::memcpy(out + n + sizeof(run), in + literal * PackBlock, (b - literal) * PackBlock);
        n += sizeof(run) + (b - literal) * PackBlock;
    }
    std::memcpy(out + n, in + blocks * PackBlock, bytes % PackBlock);
    return n + bytes % PackBlock;
}

/* False unless `data` unpacks to exactly `bytes` of a record. */
inline bool unpackFrame(const uint8_t* data, size_t size, uint32_t bytes, FrameRecord& r)
{
    auto*        out    = reinterpret_cast<uint8_t*>(&r);
    const size_t blocks = bytes / PackBlock, tail = bytes % PackBlock;
    size_t       b = 0, at = 0;
    while (b < blocks) {
        uint32_t run;
        if (size - at < sizeof(run) + tail) {
            return false;
        }
        std::memcpy(&run, data + at, sizeof(run));
        at += sizeof(run);
        const size_t zeros = run & 0xFFFF, literal = run >> 16;
        if (zeros + literal == 0 || zeros > blocks - b || literal > blocks - b - zeros ||
            literal * PackBlock > size - at) {
            return false;
        }
        std::memset(out + b * PackBlock, 0, zeros * PackBlock);
        b += zeros;
        std::memcpy(out + b * PackBlock, data + at, literal * PackBlock);
        b += literal;
        at += literal * PackBlock;
    }
    if (size - at != tail) {
        return false;
    }
    std::memcpy(out + blocks * PackBlock, data + at, tail);
    return true;
}

/* A batch goes down the channel when this many frames are staged or the staging area is half full. */
constexpr uint32_t BatchFrames = 256;
using chicore::MaxMessageBytes;

} /* namespace chisim::wire */
