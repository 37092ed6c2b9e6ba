/* SPDX-License-Identifier: Apache-2.0 */
#include "host/report/runreport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <unistd.h>
#include <unordered_map>

#include "host/core/clock.h"

namespace chisim {

namespace {

/* Above this many frames the table shows changes only, unless asked otherwise. */
constexpr uint64_t LongSession = 10000;

/* The node's process is one track of the trace. */
constexpr uint32_t NodeTrack = 1;

/* How the run ended, at its end; a callback that never returned spans up to it. */
void traceEnd(TraceWriter& trace, const RunEnd& end, uint64_t atNs)
{
    // An end by LibraryError, OutputError or SystemError draws no unfinished callback, even when
    // `end` names one.
    const bool died = end.kind == RunEndKind::Signalled || end.kind == RunEndKind::Exited ||
                      end.kind == RunEndKind::Timeout || end.kind == RunEndKind::Interrupted;
    // The start is compared before the unsigned subtraction: a start later than `atNs` would wrap
    // round to an enormous duration. Both times must count from the trace's zero.
    if (died && end.callbackMember() != nullptr && end.callbackStartNs <= atNs) {
        trace.complete(end.callbackMember(), "callback", end.callbackStartNs, atNs - end.callbackStartNs, NodeTrack,
                       { { "frame", end.frameNumber }, { "call", end.call }, { "unfinished", 1 } });
    }
    const std::string what = end.kind == RunEndKind::Complete ? std::string("the run completed") : end.describe();
    trace.instant("end: " + what, "run", atNs, NodeTrack,
                  { { "exit_status", static_cast<uint64_t>(end.exitStatus) },
                    { "signal", static_cast<uint64_t>(end.signal) } });
}

/* An output error after the run: the run's own status stands when it was an interruption. */
int outputFailed(int status, int failed = ExitUsage)
{
    // Only an interruption gives a status of 128 or more. With signal 2 the run's 130 stands,
    // while a run that ended with 0 or 1 becomes 2 when an output could not be written.
    return status >= 128 ? status : failed;
}

} /* namespace */

// The summary's counters matter only for a run that completed; each other end is judged by its
// kind alone.
int runExitStatus(const RunEnd& end, const Summary& summary)
{
    switch (end.kind) {
    case RunEndKind::Complete:
        return summary.failures > 0 || summary.mismatches > 0 || summary.deviceMismatches > 0 ? ExitFailed : ExitOk;
    case RunEndKind::Interrupted:
        // Signal 2 gives 130. outputFailed() tells an interruption by this offset, so no other
        // case may return 128 or more.
        return 128 + end.signal;
    case RunEndKind::LibraryError:
    case RunEndKind::OutputError:
    case RunEndKind::SystemError:
        return ExitUsage;
    default:
        // Signalled, Exited and Timeout land here, as does any kind added later without its own
        // case.
        return ExitFailed;
    }
}

// One line on standard error, rewritten in place by a carriage return. Frames calls update() after
// every frame, and RunReport::finish() wipes the line before it prints messages or the summary.
class RunReport::Progress {
public:
    Progress(bool enabled, uint64_t frames) : m_enabled(enabled), m_frames(frames) {}
    void update(uint64_t done)
    {
        // The mask lets through only multiples of 1024, so most frames cost no clock reading.
        if (!m_enabled || (done & 1023) != 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // At most five rewrites a second. As m_last starts at construction, a run that ends within
        // 200 ms shows no line at all.
        if (now - m_last < std::chrono::milliseconds(200)) {
            return;
        }
        m_last = now;
        // Multiplying before dividing keeps the integer percentage meaningful: 5120 of 20000
        // frames is 512000 / 20000, shown as 25%.
        std::fprintf(stderr, "\rreplaying: %llu of %llu frames (%llu%%)", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(m_frames),
                     static_cast<unsigned long long>(done * 100 / m_frames));
        m_shown = true;
    }
    /* Ends the line, so whatever follows starts on a clean one. */
    void finish()
    {
        // The escape sequence clears the rest of the line after the return to its start. Clearing
        // m_shown makes a second call, such as the destructor's, print nothing.
        if (m_shown) {
            std::fputs("\r\033[K", stderr);
            m_shown = false;
        }
    }
    // Cleans the terminal line when the report is destroyed without RunReport::finish() having
    // run.
    ~Progress() { finish(); }

private:
    bool                                  m_enabled;
    uint64_t                              m_frames;
    bool                                  m_shown = false;
    std::chrono::steady_clock::time_point m_last  = std::chrono::steady_clock::now();
};

/* The run's sink: each frame to the table and the files asked for, the node's lines, the timed calls. */
class RunReport::Frames : public RunSink {
public:
    // The files, the progress and the tags are held by reference, and the plot and the trace by
    // plain pointer, so all of them must outlive this object. With `declared` false the three
    // writers get a null tag set, though the namer still uses `tags`.
    Frames(OutFile& out, TableMode table, bool device, OutFile& csv, OutFile& jsonl, OutFile& log, SessionPlot* plot,
           TraceWriter* trace, Progress& progress, const DeclaredSet& tags, bool declared)
        : m_table(out, table, device, declared ? &tags : nullptr), m_csv(csv, declared ? &tags : nullptr),
          m_jsonl(jsonl, declared ? &tags : nullptr), m_out(out), m_csvFile(csv), m_jsonlFile(jsonl), m_log(log),
          m_plot(plot), m_trace(trace), m_progress(progress)
    {
        /* A trace names each tag by section and name beside its identifier, each worked out once. */
        m_namer = [&tags, names = std::make_shared<std::unordered_map<uint32_t, std::string>>()](
                      uint32_t id) -> const std::string& {
            // The map sits behind a shared pointer so that copies of the function share one cache.
            // Returning a reference into it is sound because an unordered_map keeps its elements
            // in place when it grows.
            const auto it = names->find(id);
            if (it != names->end()) {
                return it->second;
            }
            const std::string where = tags.whereOf(id);
            // A tag without a known place is stored as an empty string, not as a quoted empty
            // literal. It is then looked up only once, and TraceWriter::end() leaves out its
            // "tag_name".
            return names->emplace(id, where.empty() ? where : jsonString(where)).first->second;
        };
    }

    // Returns false once a write has failed; without a trace there is nothing that can fail.
    bool trace(const TimedCall& c) override
    {
        if (m_trace == nullptr) {
            return true;
        }
        traceCall(*m_trace, c, NodeTrack, &m_namer);
        return !m_trace->failed();
    }

    // The JSON lines have no header, because every line carries its own keys.
    void headers()
    {
        m_table.header();
        if (m_csvFile.isOpen()) {
            m_csv.header();
        }
    }

    bool frame(const FrameResult& r) override
    {
        m_table.frame(r);
        if (m_csvFile.isOpen()) {
            m_csv.frame(r);
        }
        if (m_jsonlFile.isOpen()) {
            m_jsonl.frame(r);
        }
        if (m_plot != nullptr) {
            m_plot->add(r);
        }
        // The index counts from zero, so index 0 reports one frame done.
        m_progress.update(r.index + 1);
        // The log and the trace are left out, since logText() and trace() report their own
        // failures.
        return !m_out.failed() && !m_csvFile.failed() && !m_jsonlFile.failed();
    }

    bool logText(const char* text, size_t bytes) override
    {
        // The log is buffered, so a full disk may show only at a later call or when finish()
        // closes the file. Without a log the text goes straight to standard error and a failure
        // there is ignored.
        if (m_log.isOpen()) {
            m_log.write(text, bytes);
            return !m_log.failed();
        }
        (void)!::write(STDERR_FILENO, text, bytes);
        return true;
    }

private:
    TableWriter  m_table;
    CsvWriter    m_csv;
    JsonlWriter  m_jsonl;
    OutFile&     m_out;
    OutFile&     m_csvFile;
    OutFile&     m_jsonlFile;
    OutFile&     m_log;
    SessionPlot* m_plot;
    TraceWriter* m_trace;
    Progress&    m_progress;
    TagNamer     m_namer;
};

// The scenario is kept by reference, so it must outlive the report. The trace file starts as null,
// for which a unique_ptr never calls its deleter.
RunReport::RunReport(const Scenario& scenario, std::string source, RunPaths paths)
    : m_scenario(scenario), m_source(std::move(source)), m_paths(std::move(paths)), m_traceFile(nullptr, std::fclose)
{
}

// Defined here because Frames and Progress are complete types only in this file, and destroying
// their unique_ptr members needs the complete types.
RunReport::~RunReport() = default;

// Must be called before open(), which truncates: an output that names an input's file would
// already have emptied it. Outputs not asked for have empty paths, which sameFile() never matches.
std::string RunReport::clash(const std::vector<NamedPath>& inputs) const
{
    return outputClash({ { "--csv", &m_paths.csv },
                         { "--jsonl", &m_paths.jsonl },
                         { "--plot", &m_paths.plot },
                         { "--log", &m_paths.log },
                         { "--trace", &m_paths.trace },
                         { "--record", &m_paths.record } },
                       inputs);
}

// The tags to plot are checked before any file is touched, so a wrong name leaves existing files
// as they were. begin() needs the files and the trace this sets up.
bool RunReport::open(RunOptions& options, std::string& error)
{
    // Only tests that the plot's path can be written, so that a bad path fails before the run and
    // not after it. The drawing itself is written by path in finish().
    OutFile         plotProbe;
    const RunPaths& p = m_paths;
    if (!p.plotTags.empty() || !m_scenario.declared.plot.empty()) {
        // A throwaway plot of one frame, used just for declare()'s check. Wrong names are refused
        // even when no plot file was asked for.
        SessionPlot probe("", 1, 0);
        if (!probe.declare(m_scenario, plotTags(), error)) {
            return false;
        }
    }
    // Stops at the first path that fails, leaving its reason in `error`. Outputs opened before it
    // stay on disk, already truncated.
    if ((!p.csv.empty() && !m_csv.open(p.csv, error)) || (!p.jsonl.empty() && !m_jsonl.open(p.jsonl, error)) ||
        (!p.log.empty() && !m_log.open(p.log, error)) || (!p.plot.empty() && !plotProbe.open(p.plot, error)) ||
        (!p.record.empty() && !m_record.open(p.record, error))) {
        return false;
    }
    plotProbe.close();
    /* The trace streams out as the events come: a long run costs no memory. */
    if (!p.trace.empty()) {
        m_traceFile.reset(std::fopen(p.trace.c_str(), "w"));
        if (!m_traceFile) {
            error = "cannot write the trace " + p.trace + ": " + std::strerror(errno);
            return false;
        }
        // The writer borrows the stream and writes the opening of the JSON at once, so the file
        // must be open first. m_traceFile remains the owner.
        m_trace = std::make_unique<TraceWriter>(m_traceFile.get(), p.trace);
        m_trace->thread(NodeTrack, "node");
        options.trace = true;
    }
    return true;
}

// Splits the comma-separated list, so "a,b" gives "a" and "b". Empty pieces are kept: "a,,b" gives
// three names, the middle one empty, and declare() gets to judge it.
std::vector<std::string> RunReport::plotTags() const
{
    if (m_paths.plotTags.empty()) {
        return m_scenario.declared.plot;
    }
    std::vector<std::string> names;
    size_t                   at = 0;
    for (;;) {
        const size_t comma = m_paths.plotTags.find(',', at);
        // Without a further comma the length npos - at reaches past the end, and substr() cuts it
        // to what is left.
        names.push_back(m_paths.plotTags.substr(at, comma - at));
        if (comma == std::string::npos) {
            return names;
        }
        at = comma + 1;
    }
}

int RunReport::recordFd() const
{
    return m_record.fd();
}

// Call after open(). The plot and the progress are made before Frames, which keeps hold of both.
void RunReport::begin(RunOptions& options, TableMode table, bool tableChosen, bool progress)
{
    const Scenario& scenario = m_scenario;
    // A session of exactly 10000 frames keeps the table it was given; one more frame switches it
    // to changes only.
    if (!tableChosen && scenario.frames > LongSession) {
        table = TableMode::Changes;
    }
    // Attached, not opened: closing m_out later flushes it but leaves the process's standard
    // output open.
    m_out.attach(STDOUT_FILENO, "standard output");
    // Names and paths are escaped so that control characters in them cannot move the cursor or
    // recolour the terminal.
    m_out.printf("scenario: %s (%s), %llu frames\n",
                 scenario.name.empty() ? "unnamed" : escapeControls(scenario.name).c_str(),
                 escapeControls(m_source).c_str(), static_cast<unsigned long long>(scenario.frames));
    if (!scenario.description.empty()) {
        m_out.printf("          %s\n", escapeControls(scenario.description).c_str());
    }
    m_out.printf("library:  %s\n", escapeControls(options.library).c_str());
    if (table == TableMode::Changes) {
        m_out.puts("table:    only frames that differ from the one before (--table all shows every frame)\n");
    }
    if (!options.check) {
        m_out.puts("check:    off (--no-check)\n");
    } else if (!scenario.declared.modelCheck) {
        m_out.puts("check:    the scenario's expectations (its tags are another node's; \"modelCheck\": true adds "
                   "this node's model)\n");
    }

    if (!m_paths.plot.empty()) {
        m_plot = std::make_unique<SessionPlot>("chi-node-host: " + (scenario.name.empty() ? m_source : scenario.name),
                                               scenario.frames, scenario.firstFrameNumber);
        m_plot->setDescription(scenario.description);
        std::string unused;
        m_plot->declare(scenario, plotTags(), unused); /* checked in open() */
    }
    /* Not over a table on the same terminal. */
    const bool tableOnTerminal = table != TableMode::None && isatty(STDOUT_FILENO);
    // Frames takes a reference, so a Progress is made even when none may be shown; it is then
    // disabled. The floor of 20000 frames also keeps the percentage's divisor above zero.
    m_progress = std::make_unique<Progress>(progress && isatty(STDERR_FILENO) && !tableOnTerminal &&
                                                scenario.frames >= 20000,
                                            scenario.frames);
    m_frames = std::make_unique<Frames>(m_out, table, !scenario.device.empty(), m_csv, m_jsonl, m_log, m_plot.get(),
                                        m_trace.get(), *m_progress, scenario.declared,
                                        !scenario.declared.empty());
    m_frames->headers();
    // Puts the header out before the run starts, ahead of any node lines written straight to
    // standard error.
    m_out.flush();
    // Taken last, so the time spent on the header does not count. The report keeps a copy because
    // finish() needs the same zero to place the end event.
    m_traceBaseNs = options.traceBaseNs = chicore::monotonicNs();
}

// Valid only after begin(), which creates the frames' sink.
RunSink& RunReport::sink()
{
    return *m_frames;
}

// Call once, after begin(). A failing output does not cut it short: the remaining outputs are
// still written and closed, and the status is adjusted along the way.
int RunReport::finish(const RunEnd& end, const Summary& summary, bool recorded, const std::string& recordError)
{
    m_progress->finish();
    int         status = runExitStatus(end, summary);
    std::string error;
    if (m_trace) {
        traceEnd(*m_trace, end, chicore::monotonicNs() - m_traceBaseNs);
        const bool written = m_trace->finish(error);
        // release() gives up ownership first, so the deleter cannot close the stream a second
        // time. The file is closed even when writing failed, and a failure of the close itself
        // counts too.
        const int  closed  = std::fclose(m_traceFile.release());
        if (!written || closed != 0) {
            std::fprintf(stderr, "chi-node-host: %s\n",
                         written ? ("cannot write the trace " + m_paths.trace + ": " + std::strerror(errno)).c_str()
                                 : error.c_str());
            status = outputFailed(status);
        } else {
            m_out.printf("trace: %s\n", m_paths.trace.c_str());
        }
    }
    // Pass `recorded` as true when no recording was asked for: false prints the message and counts
    // as an output error.
    if (!recorded) {
        std::fprintf(stderr, "chi-node-host: %s\n", recordError.c_str());
        status = outputFailed(status);
    }
    // An output error is named by the trace check above or by the closing loop below, so it gets
    // no message here.
    if (end.kind != RunEndKind::Complete && end.kind != RunEndKind::OutputError &&
        end.kind != RunEndKind::Interrupted) {
        std::fprintf(stderr, "chi-node-host: %s\n", escapeControls(summary.stopped).c_str());
    }
    writeSummary(m_out, summary);
    if (m_plot) {
        if (!m_plot->write(m_paths.plot, error)) {
            std::fprintf(stderr, "chi-node-host: %s\n", error.c_str());
            status = outputFailed(status);
        } else {
            m_out.printf("plot: %s\n", m_paths.plot.c_str());
        }
    }
    // Closing flushes what is still buffered, including the summary in m_out. Outputs that were
    // never opened have nothing to write and pass as successes.
    for (OutFile* f : { &m_csv, &m_jsonl, &m_log, &m_record, &m_out }) {
        if (!f->close()) {
            // Every failing output is reported on its own. The last one decides the status, unless
            // the run was interrupted.
            status = outputFailed(status, writeFailed(*f));
        }
    }
    return status;
}

} /* namespace chisim */
