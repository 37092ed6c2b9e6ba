/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A run as the platform observed the node: the start, every frame, the end.
 * The session fills these from what the node's process sent and checked;
 * how that process sends them is its own affair.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "chi/chimetadata.h"
#include "chi/chinode.h"
#include "host/scenario/scenario.h"

namespace chisim {

/* A port's buffer requirement as the node left it in the buffer query. */
struct ObservedRequirement {
    uint32_t port;
    uint32_t minWidth, minHeight, maxWidth, maxHeight, optimalWidth, optimalHeight;
};

/* The node was created and negotiated. */
struct ObservedStart {
    uint32_t failures    = 0;     /* callbacks before the first frame that returned other than success */
    bool     port0Served = false; /* a buffer-properties call for port 0 was made */
    uint32_t port0Width  = 0;     /* the size the host served in it */
    uint32_t port0Height = 0;

    /* Each start callback's result and what it left for the host, for a comparison of two nodes. */
    uint32_t setInterfaceResult = 0;
    uint32_t createResult       = 0;
    bool     created            = true; /* create succeeded with a node handle; else nothing after it was called */
    uint32_t publishListResult  = 0;
    uint32_t publishCount       = 0; /* the list's tag count, as the node left it */
    uint32_t publishAux         = 0;
    uint32_t publishTags[MaxPublishTags] = {}; /* the tags the host reads, zero past the count */
    bool     queried     = false;              /* the scenario has ports: the buffer query was made */
    uint32_t queryResult = 0;
    uint32_t ports       = 0;                  /* output ports in the query and buffer-properties calls after it */
    ObservedRequirement outputs[MaxPorts] = {};
    ObservedRequirement input             = {};
    uint32_t propertiesResults[MaxPorts]  = {};
};

/* Tags a frame keeps for a side-by-side view; digests cover the rest. */
constexpr uint32_t ObservedTags           = 16;
constexpr uint32_t TransformPayloadBytes  = sizeof(PerspectiveTransformPayload);
constexpr uint32_t StreamCropPayloadBytes = sizeof(StreamCropInfoPayload);
constexpr uint32_t RequestFlagWords       = sizeof(ChiNodeRequestFlagRecord) / sizeof(uint32_t);

/* One finished frame. */
struct ObservedFrame {
    uint64_t index         = 0;     /* session frame index */
    uint32_t calls         = 0;
    bool     satisfied     = false; /* the last call reported no dependency */
    bool     stuck         = false;
    bool     failed        = false; /* the last call returned other than success */
    bool     failedClear   = false; /* the failing call left no dependency: it failed after its inputs were there */
    bool     cropWritten   = false; /* a write-back of the last call held this frame's stream crop */
    bool     hasAfter      = false; /* the stream crop payload was there after the last call */
    uint32_t dependencies  = 0;     /* entries reported over all calls, as counted by the host */
    uint32_t dependsOn     = 0;     /* DependencyBit */
    uint32_t writeBacks    = 0;     /* set-port-metadata calls over all calls */
    uint32_t publishes     = 0;     /* publish calls over all calls */
    uint32_t otherFailures = 0;     /* buffer-properties calls before the frame that failed */
    ChiRect  after         = {};    /* the stream crop's residual crop after the last call */
    uint32_t results[MaxCallsLimit] = {};

    /* What a comparison of two nodes reads, with RunOptions::observe only; zero without it. */
    uint32_t dependencyCounts[MaxCallsLimit] = {}; /* each call's DependencyRecord count, as the node left it */
    uint32_t dependencyTags[ObservedTags]    = {}; /* the first tags reported, the calls one after another */
    uint32_t publishedTags[ObservedTags]     = {}; /* the first tags published, in order */
    uint64_t dependencyDigest                = 0;  /* every call's count and every tag the host read */
    uint64_t publishDigest                   = 0;  /* every publish: its call, tag and record */
    uint64_t payloadDigests[MaxCallsLimit]   = {}; /* both port payloads as the host held them after each call */
    /* The port payloads as held after the last call: there or not, their size, their first bytes. */
    bool     transformHeld                   = false;
    bool     streamCropHeld                  = false;
    uint32_t transformBytes                  = 0;
    uint32_t streamCropBytes                 = 0;
    uint8_t  transformPayload[TransformPayloadBytes]   = {};
    uint8_t  streamCropPayload[StreamCropPayloadBytes] = {};

    /* The request-flag and dependency records as the host held them after each call; a recording made before
       they were observed has none (recordsObserved false). */
    bool     recordsObserved                            = false;
    uint32_t requestFlags[MaxCallsLimit][RequestFlagWords] = {};
    uint32_t dependencyFlags[MaxCallsLimit][2]          = {}; /* dependencyFlag0, dependencyFlag1 */
    uint64_t dependencyHandles[MaxCallsLimit]           = {}; /* hNodeSession */
    uint64_t dependencyRecordDigests[MaxCallsLimit]     = {}; /* every byte of the record */
    /* The first call whose record held more than its count, the tags read, the handle and the two flags (0: none),
       and that record, so a difference can be named member by member. */
    uint32_t         dependencySampleCall = 0;
    DependencyRecord dependencySample     = {};
};

/* A frame's facts about the scenario's declared tags; only for a scenario that declares tags or expectations. */
struct ObservedDeclared {
    uint64_t              index = 0;
    std::vector<uint32_t> dependencies; /* the first call's, as reported */
    std::vector<uint32_t> published;    /* every call's, in order */
    struct Output {
        bool                 written = false; /* the buffer handed out came back */
        bool                 foreign = false; /* a buffer the host never handed out was written back under its tag */
        uint64_t             size    = 0;     /* as written back */
        std::vector<uint8_t> bytes;           /* up to the smaller of that size and the declared one */
    };
    std::vector<Output> outputs; /* by DeclaredSet::outputs */
};

/* Destroy returned. */
struct ObservedEnd {
    uint32_t destroyResult = 0;
};

} /* namespace chisim */
