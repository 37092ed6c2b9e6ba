/* SPDX-License-Identifier: Apache-2.0 */
/* The run's facts as JUnit XML, which CI systems read, and as JSON. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace chivalidate {

struct CheckResult {
    std::string name;
    std::string what;
    std::string status;    /* passed, failed, crashed, timed out, exited, interrupted, skipped */
    std::string message;   /* the failure with its smallest case; empty on a pass */
    std::string step;      /* what the check was doing when it ended */
    std::string metrics;   /* JSON object text: figures reported, not judged */
    std::string reproduce; /* the command that replays a failure in one process */
    uint64_t    seed    = 0;
    double      seconds = 0;

    /* Interrupted: the user stopped validate while this check ran; no verdict on the node. */
    bool interrupted() const { return status == "interrupted"; }
    bool failed() const { return status != "passed" && status != "skipped" && !interrupted(); }
};

struct RunFacts {
    std::string              library;
    uint64_t                 seed     = 0;
    uint32_t                 requests = 0;
    double                   seconds  = 0;
    std::string              stoppedBy; /* the stop signal that ended the run early ("SIGINT"), or empty */
    std::vector<CheckResult> checks;
};

/* Both return false when a write failed (the stream's error state is left for the caller to report). */
bool writeJunit(std::FILE* out, const RunFacts& facts);
bool writeJson(std::FILE* out, const RunFacts& facts);

} /* namespace chivalidate */
