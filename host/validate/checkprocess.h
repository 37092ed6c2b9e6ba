/* SPDX-License-Identifier: Apache-2.0 */
/*
 * One check in a supervised child of the core's. The child notes in the
 * shared page which node callback it is in, and at the end its verdict. The
 * parent judges from waitpid and its own clock: a signal, an exit the child
 * did not announce, or a callback that outlives the deadline fails the check
 * whatever the child wrote.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/validate/calltrace.h"

namespace chivalidate {

/*
 * The check's part of the page the child writes and the parent reads, beside
 * the core's marks. A callback is marked by the address of a string literal
 * of this executable, which a forked child and its parent hold at the same
 * address; threads of the child store it without a lock.
 */
struct ChildState {
    static constexpr uint32_t DoneMagic = 0x56414c44u;

    std::atomic<uint32_t> done{ 0 };   /* DoneMagic once the verdict below is whole */
    std::atomic<uint32_t> passed{ 0 };
    char                  step[512]    = {};  /* what the check was doing: the request in progress */
    char                  message[8192] = {}; /* the failure */
    char                  metrics[8192] = {}; /* JSON object: figures reported, not judged */
};


/* Marks a node callback's start and end for the supervisor. `name` must be a string literal. */
void enterCallback(const char* name);
void leaveCallback();
/* Describes the step in progress (kept when the child dies). */
void noteStep(const std::string& text);

struct Verdict {
    enum class Kind { Passed, Failed, Crashed, TimedOut, Exited, Interrupted };
    Kind        kind = Kind::Passed;
    std::string message;   /* the failure, or how the child ended */
    std::string metrics;   /* JSON object text, possibly empty */
    std::string step;      /* the step in progress when it ended */
    double      seconds = 0;
};

/* Where a check's timed calls go, in the parent, as they come. */
class TraceReceiver {
public:
    virtual ~TraceReceiver() = default;
    virtual void event(const TraceEvent& e) = 0;
};

/* TraceEvent::reserved: a callback that had not returned when its check's process ended. */
constexpr uint32_t TraceUnfinished = 1;

struct Supervision {
    double callTimeout  = 10;  /* seconds one node callback may run */
    double checkTimeout = 300; /* seconds the whole check may run */
    TraceReceiver* trace       = nullptr; /* set: the child times its callbacks and platform calls */
    uint64_t       traceBaseNs = 0;       /* CLOCK_MONOTONIC at the trace's zero */
};

/*
 * Runs `body` in a child. The body returns true for a pass and writes its
 * failure and figures through `message` / `metrics`.
 */
using CheckBody = std::function<bool(std::string& message, std::string& metrics)>;
Verdict runIsolated(const CheckBody& body, const Supervision& supervision);

/* Runs `body` in this process (for a debugger); a crash ends the process. What the node leaves behind or
   changes in the process fails it as in a child of its own, but for what inProcessLimits() names. */
Verdict runInProcess(const CheckBody& body);
/* The rules a replay in one process cannot hold, in words for the console. */
const char* inProcessLimits();

} /* namespace chivalidate */
