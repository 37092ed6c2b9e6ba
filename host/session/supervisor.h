/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Replays a scenario against a node library that runs in a child process.
 *
 * The parent never loads the library. It forks a child (before anything of
 * the node is loaded) that loads it, plays the platform and sends one fixed
 * record per finished frame back in batches. The parent works out every
 * check itself from the scenario and its model of the node, writes every
 * output, and learns how the child ended from waitpid and the shared page,
 * never from the child's word. A per-call watchdog ends a hung callback.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/core/signals.h"
#include "host/scenario/scenario.h"
#include "host/model/observed.h"
#include "host/model/result.h"
#include "host/session/timedcall.h"

namespace chisim {

/* Node log levels the user asked for; the others stay shut, so the node formats nothing unseen. */
struct LogOptions {
    bool error     = false;
    bool warning   = false;
    bool info      = false;
    bool verbose   = false;
    bool systemLog = false; /* g_enableSystemLog = 1: the Android copy as well */
    bool any() const { return error || warning || info || verbose; }
};

struct RunOptions {
    std::string library;
    LogOptions  log;
    double      callTimeout = 5.0; /* seconds a single callback may take */
    bool        check       = true;
    /* Every fact a platform can observe in each frame, and every node line at every level as an observed line,
       for a comparison or a recording; the user's levels still decide the rest. */
    bool        observe     = false;
    /* False: nobody reads the host's results, only the observed frames (a comparison): the model is not run. */
    bool        judge       = true;
    bool        trace       = false; /* the child times every callback and platform call */
    uint64_t    traceBaseNs = 0;     /* CLOCK_MONOTONIC at the run's start: the trace's zero */
};

/* Where the replay's results go; the parent's side. */
class RunSink {
public:
    virtual ~RunSink() = default;
    /* The node was created and negotiated; destroy returned. */
    virtual void started(const ObservedStart&) {}
    virtual void ended(const ObservedEnd&) {}
    /* Create failed or gave no handle: the start as far as it went (created false); the run ends CreateRefused. */
    virtual void notCreated(const ObservedStart&) {}
    /* Each frame as observed and checked for shape, before the host's result: what a comparison of two nodes
       reads. */
    virtual void observed(const ObservedFrame&) {}
    /* Before observed(), for a scenario that declares tags or expectations: the frame's declared facts. */
    virtual void observedDeclared(const ObservedDeclared&) {}
    /* False stops the run: an output could not be written. */
    virtual bool frame(const FrameResult& r) = 0;
    virtual bool logText(const char* text, size_t bytes) = 0;
    /* With RunOptions::observe: one node line, "level\tfunction\ttext\n" with a backslash, tab or newline in a
       field escaped. False stops the run. */
    virtual bool observedLine(const char*, size_t) { return true; }
    /* A timed callback or platform call, checked for shape; only with RunOptions::trace. False stops the run. */
    virtual bool trace(const TimedCall&) { return true; }
};

enum class RunEndKind {
    Complete,      /* every frame ran and the node was destroyed */
    LibraryError,  /* the library could not be used: exit 2 */
    CreateRefused, /* the node could not be created: exit 1 */
    Signalled,     /* the node's process died of a signal */
    Exited,        /* the node's process exited before the end */
    Timeout,       /* a callback took longer than the watchdog allows */
    Corrupt,       /* the node's process sent what no host sends */
    Interrupted,   /* chi-node-host itself got SIGINT, SIGTERM or SIGHUP */
    OutputError,   /* the sink refused a frame */
    SystemError,   /* fork, pipe or mmap failed */
};

struct RunEnd {
    RunEndKind  kind        = RunEndKind::Complete;
    int         signal      = 0; /* Signalled, Interrupted */
    int         exitStatus  = 0; /* Exited */
    uint32_t    callback    = 0; /* the node callback in progress when the child ended, as describe() names it */
    uint64_t    frameNumber = 0;
    uint32_t    call        = 0;
    uint64_t    callbackStartNs = 0; /* with a trace: when that callback began */
    bool        crashAddressKnown = false;
    uint64_t    crashAddress = 0;
    double      timeout      = 0.0; /* Timeout: the seconds allowed */
    std::string message;          /* LibraryError, CreateRefused, Corrupt, SystemError */

    /* One line for the summary: how and where the run stopped; empty when complete. */
    std::string describe() const;
    /* The interface member of `callback` ("pProcessRequest"); null outside any callback. */
    const char* callbackMember() const;
    /* Whether `id` can be a `callback`, for a reader of one kept elsewhere. */
    static bool knownCallback(uint32_t id);
};

/* The host's signals are the core's; a run watches them. */
using chicore::installStopSignals;
using chicore::signalName;
using chicore::stopSignal;

RunEnd supervise(const Scenario& scenario, const RunOptions& options, RunSink& sink, Summary& summary);

} /* namespace chisim */
