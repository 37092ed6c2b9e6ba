/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Everything chi-node-host run writes, from the parent's side: every output
 * checked and opened before anything runs, the table and its files frame by
 * frame, the trace as the calls come, then the summary, the plot and the
 * exit status. Every write error names its file.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/report/plot.h"
#include "host/report/trace.h"
#include "host/report/writers.h"
#include "host/scenario/scenario.h"
#include "host/session/supervisor.h"

namespace chisim {

constexpr int ExitOk     = 0;
constexpr int ExitFailed = 1; /* a check failed, a callback returned a failure, the node crashed or hung */
constexpr int ExitUsage  = 2; /* a usage, scenario, library or output error */

/* The exit status of a run that ended so: 128 + the signal after an interruption. */
int runExitStatus(const RunEnd& end, const Summary& summary);

/* The files run writes besides standard output; an empty path: not asked for. */
struct RunPaths {
    std::string csv, jsonl, plot, log, trace, record;
    std::string plotTags; /* comma-separated declared names; empty: the scenario's pick */
};

class RunReport {
public:
    /* `source`: where the scenario came from, for the header and the plot. */
    RunReport(const Scenario& scenario, std::string source, RunPaths paths);
    ~RunReport();
    RunReport(const RunReport&)            = delete;
    RunReport& operator=(const RunReport&) = delete;

    /* "--csv and --log name the same file PATH" for the first output that names an input's file or another
       output's; empty when none. */
    std::string clash(const std::vector<NamedPath>& inputs) const;
    /* Creates every output; false with the message. Tells `options` what the child must close and whether
       to time the calls. */
    bool open(RunOptions& options, std::string& error);
    /* The recording's descriptor, written by its own writer and closed here; -1 without one. */
    int recordFd() const;
    /* The declared names the plot draws: --plot-tags, else the scenario's "plot". */
    std::vector<std::string> plotTags() const;

    /*
     * Writes the header and the table's; from now on sink() takes the run. `tableChosen`: the user chose
     * the table, else a long session shows changes only. `progress`: a progress line may be shown. Sets
     * the trace's zero, options.traceBaseNs, to now.
     */
    void begin(RunOptions& options, TableMode table, bool tableChosen, bool progress);
    RunSink& sink();

    /* After supervise(): the trace's end, the summary, the plot, every output closed, and `recordError` when
       the recording was not `recorded`. Returns the exit status. */
    int finish(const RunEnd& end, const Summary& summary, bool recorded, const std::string& recordError);

private:
    class Frames;
    class Progress;

    const Scenario&                             m_scenario;
    std::string                                 m_source;
    RunPaths                                    m_paths;
    OutFile                                     m_out, m_csv, m_jsonl, m_log, m_record;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_traceFile;
    std::unique_ptr<TraceWriter>                m_trace;
    std::unique_ptr<SessionPlot>                m_plot;
    std::unique_ptr<Progress>                   m_progress;
    std::unique_ptr<Frames>                     m_frames;
    uint64_t                                    m_traceBaseNs = 0;
};

} /* namespace chisim */
