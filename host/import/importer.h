/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Turns a logcat capture of the node's lines into a replay scenario: reads
 * the capture, follows every node instance call by call, reconstructs each
 * frame's inputs from what the lines reveal and from what the node's
 * behaviour leaves as the only answer, and records the device's outcome
 * beside them.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/model/result.h"
#include "host/scenario/scenario.h"

namespace chimport {

struct ImportOptions {
    std::optional<int32_t>  instance; /* unset: the instance with the most frames */
    std::optional<uint64_t> session;  /* from 1 in capture order; unset: the last */
};

/*
 * How one input of one frame came about: read from a line, the one value the
 * node's behaviour allows, a value the node did not read or that could not
 * change what it did, or a default for what the capture does not tell.
 */
enum class Source { Reconstructed, Inferred, NoEffect, Defaulted };
constexpr int SourceCount = 4;

/* The frame numbers one session, or every session of an instance, holds. */
struct InstanceSummary {
    int32_t        id     = 0;
    uint64_t       frames = 0; /* frame numbers seen */
    uint64_t       first  = 0; /* of the first session */
    uint64_t       last   = 0; /* of the last session */
    std::set<long> threads;
    std::set<long> processes; /* where the layout shows no thread */
};

struct Malformed {
    uint64_t    line = 0;
    std::string why;
};

/* Lines of the capture by what they were. */
struct LineCounts {
    uint64_t nodeLines      = 0; /* of every sink */
    uint64_t otherLines     = 0;
    uint64_t logcatLines    = 0; /* banners, chatty and loss notices */
    uint64_t chattyRepeats  = 0; /* node lines restored from "identical N lines" */
    uint64_t lossNotices    = 0;
    uint64_t otherSinkLines = 0; /* the same node lines through a second sink, not used */
    uint64_t outsideRequest = 0; /* node lines no request could own (capture started or was cut there) */
    std::vector<Malformed> malformed; /* the first few */
    uint64_t malformedCount = 0;
};

struct ImportResult {
    std::string path;
    uint64_t    linesRead = 0;
    uint64_t    linesUsed = 0; /* node lines of the chosen sink and instance that told something */
    LineCounts  lines;
    std::string sink;          /* logcat tag whose node lines were used */

    std::vector<InstanceSummary> instances;
    int32_t  instance         = 0;
    bool     instanceByChoice = false;
    /* The chosen instance's sessions: it started again where a frame number went back. */
    std::vector<InstanceSummary> sessions;
    uint64_t session         = 1;
    bool     sessionByChoice = false;

    /* The chosen instance's session. */
    chisim::Scenario scenario; /* what the written text parses to */
    std::string      scenarioText;
    uint64_t         stuckFrames = 0;
    uint64_t         lostFrames  = 0;
    std::vector<chisim::FrameResult> frames; /* for the plot */
    /* Frames by field and source; the last entries are the session-wide items below. */
    std::vector<std::vector<uint64_t>> bySource[SourceCount];
    std::vector<std::string>           notes;
};

/* The names under which the report lists the inputs: the scenario's keys, then the session-wide items. */
const std::vector<std::string>& reportedInputs();

/*
 * Imports a capture. Returns 0, or 2 with one line in `error` when the file
 * cannot be read, holds no node line, has no such instance or session, or
 * mixes two instances' lines where its layout shows no thread, or both
 * sinks' lines where it shows no tag.
 */
int importCapture(const std::string& path, const ImportOptions& options, ImportResult& result,
                  std::string& error);

void writeReport(std::FILE* out, const ImportResult& result);

} /* namespace chimport */
