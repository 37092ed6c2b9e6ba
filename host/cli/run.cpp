/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host run: checks every argument and opens every output before
 * anything runs, replays the scenario against the supervised node, and
 * writes every output from the parent's side.
 */
#include "host/cli/command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "default_scenario.h"
#include "host/compare/observation.h"
#include "host/compare/recording.h"
#include "host/core/clock.h"
#include "host/core/loader.h"
#include "host/report/plot.h"
#include "host/report/trace.h"
#include "host/report/writers.h"
#include "host/scenario/scenario.h"
#include "host/session/supervisor.h"

namespace chicli {

namespace {

constexpr int ExitOk     = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage  = 2;
constexpr const char* NodeLibraryName = "com.qti.node.zel_depend.so";
/* Above this many frames the table shows changes only, unless asked otherwise. */
constexpr uint64_t LongSession = 10000;

struct Args {
    std::string scenario;
    std::string library;
    std::string table;
    std::string csv, jsonl, plot, log, logLevel, trace, record;
    double      callTimeout = 5.0;
    bool        quiet = false, systemLog = false, noProgress = false, checkOnly = false, printDefault = false;
    bool        noCheck = false;
    CLI::Option* scenarioOption = nullptr;
    CLI::Option* libraryOption  = nullptr;
    CLI::Option* tableOption    = nullptr;
    CLI::Option* levelOption    = nullptr;
    std::vector<CLI::Option*> valued; /* options whose value must not be empty */
};

int usageError(const std::string& message)
{
    std::fprintf(stderr, "chi-node-host: %s\nTry 'chi-node-host run --help'.\n", message.c_str());
    return ExitUsage;
}

int fail(const std::string& message, int status)
{
    std::fprintf(stderr, "chi-node-host: %s\n", message.c_str());
    return status;
}

std::string defaultLibrary()
{
    char    buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return NodeLibraryName;
    }
    buf[n]                  = '\0';
    const std::string self  = buf;
    const size_t      slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + NodeLibraryName;
}

bool levels(const std::string& list, chisim::LogOptions& log)
{
    size_t start = 0;
    while (start <= list.size()) {
        const size_t      end  = list.find(',', start);
        const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (item == "error") {
            log.error = true;
        } else if (item == "warning") {
            log.warning = true;
        } else if (item == "info") {
            log.info = true;
        } else if (item == "verbose") {
            log.verbose = true;
        } else if (item == "all") {
            log.error = log.warning = log.info = log.verbose = true;
        } else if (item == "none") {
            log.error = log.warning = log.info = log.verbose = false;
        } else {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

/* Who a path is: device and inode when it exists, else the folder's real path and the name. */
std::string identity(const std::string& path)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) == 0) {
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const size_t      slash  = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name   = slash == std::string::npos ? path : path.substr(slash + 1);
    char              real[PATH_MAX];
    if (realpath(folder.c_str(), real) == nullptr) {
        return "path " + path;
    }
    return "path " + std::string(real) + "/" + name;
}

class Progress {
public:
    Progress(bool enabled, uint64_t frames) : m_enabled(enabled), m_frames(frames) {}
    void update(uint64_t done)
    {
        if (!m_enabled || (done & 1023) != 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(200)) {
            return;
        }
        m_last = now;
        std::fprintf(stderr, "\rreplaying: %llu of %llu frames (%llu%%)", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(m_frames),
                     static_cast<unsigned long long>(done * 100 / m_frames));
        m_shown = true;
    }
    /* Ends the line, so whatever follows starts on a clean one. */
    void finish()
    {
        if (m_shown) {
            std::fputs("\r\033[K", stderr);
            m_shown = false;
        }
    }
    ~Progress() { finish(); }

private:
    bool                                  m_enabled;
    uint64_t                              m_frames;
    bool                                  m_shown = false;
    std::chrono::steady_clock::time_point m_last  = std::chrono::steady_clock::now();
};

/* The node's process is one track of the trace. */
constexpr uint32_t NodeTrack = 1;

/* One timed call as a trace event, with what the platform saw of it. */
void traceEvent(chisim::TraceWriter& trace, const chisim::TimedCall& e)
{
    const std::string name = e.name;
    switch (e.kind) {
    case chisim::TimedCall::ProcessRequest:
        trace.complete(name, "callback", e.startNs, e.durationNs, NodeTrack,
                       { { "frame", e.frameNumber }, { "call", e.call } });
        return;
    case chisim::TimedCall::VendorTagBase:
        trace.complete(name, "platform", e.startNs, e.durationNs, NodeTrack,
                       { { "tag_base", e.arg }, { "result", e.result } });
        return;
    case chisim::TimedCall::MetadataWrite:
    case chisim::TimedCall::MetadataCall:
        trace.complete(name, "platform", e.startNs, e.durationNs, NodeTrack,
                       { { e.kind == chisim::TimedCall::MetadataWrite ? "entries" : "tag", e.arg },
                         { "frame", e.frameNumber },
                         { "result", e.result } });
        return;
    default:
        trace.complete(name, "callback", e.startNs, e.durationNs, NodeTrack);
    }
}

/* How the run ended, at its end; a callback that never returned spans up to it. */
void traceEnd(chisim::TraceWriter& trace, const chisim::RunEnd& end, uint64_t atNs)
{
    const bool died = end.kind == chisim::RunEndKind::Signalled || end.kind == chisim::RunEndKind::Exited ||
                      end.kind == chisim::RunEndKind::Timeout || end.kind == chisim::RunEndKind::Interrupted;
    if (died && end.callbackMember() != nullptr && end.callbackStartNs <= atNs) {
        trace.complete(end.callbackMember(), "callback", end.callbackStartNs, atNs - end.callbackStartNs,
                       NodeTrack, { { "frame", end.frameNumber }, { "call", end.call }, { "unfinished", 1 } });
    }
    const std::string what = end.kind == chisim::RunEndKind::Complete ? std::string("the run completed")
                                                                       : end.describe();
    trace.instant("end: " + what, "run", atNs, NodeTrack,
                  { { "exit_status", static_cast<uint64_t>(end.exitStatus) },
                    { "signal", static_cast<uint64_t>(end.signal) } });
}

class Outputs : public chisim::RunSink {
public:
    Outputs(chisim::OutFile& out, chisim::TableMode table, bool device, chisim::OutFile& csv, chisim::OutFile& jsonl,
            chisim::OutFile& log, chisim::SessionPlot* plot, chisim::TraceWriter* trace, Progress& progress)
        : m_table(out, table, device), m_csv(csv), m_jsonl(jsonl), m_out(out), m_csvFile(csv), m_jsonlFile(jsonl),
          m_log(log), m_plot(plot), m_trace(trace), m_progress(progress)
    {
    }

    bool trace(const chisim::TimedCall& e) override
    {
        if (m_trace == nullptr) {
            return true;
        }
        traceEvent(*m_trace, e);
        return !m_trace->failed();
    }

    void headers()
    {
        m_table.header();
        if (m_csvFile.isOpen()) {
            m_csv.header();
        }
    }

    bool frame(const chisim::FrameResult& r) override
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
        m_progress.update(r.index + 1);
        return !m_out.failed() && !m_csvFile.failed() && !m_jsonlFile.failed();
    }

    bool logText(const char* text, size_t bytes) override
    {
        if (m_log.isOpen()) {
            m_log.write(text, bytes);
            return !m_log.failed();
        }
        (void)!::write(STDERR_FILENO, text, bytes);
        return true;
    }

private:
    chisim::TableWriter  m_table;
    chisim::CsvWriter    m_csv;
    chisim::JsonlWriter  m_jsonl;
    chisim::OutFile&     m_out;
    chisim::OutFile&     m_csvFile;
    chisim::OutFile&     m_jsonlFile;
    chisim::OutFile&     m_log;
    chisim::SessionPlot* m_plot;
    chisim::TraceWriter* m_trace;
    Progress&            m_progress;
};

int exitFor(const chisim::RunEnd& end, const chisim::Summary& summary)
{
    switch (end.kind) {
    case chisim::RunEndKind::Complete:
        return summary.failures > 0 || summary.mismatches > 0 || summary.deviceMismatches > 0 ? ExitFailed : ExitOk;
    case chisim::RunEndKind::Interrupted:
        return 128 + end.signal;
    case chisim::RunEndKind::LibraryError:
    case chisim::RunEndKind::OutputError:
    case chisim::RunEndKind::SystemError:
        return ExitUsage;
    default:
        return ExitFailed;
    }
}

int run(const Args& a)
{
    if (a.printDefault) {
        std::fputs(chisim::DefaultScenarioText, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? ExitOk
                                                                : fail("cannot write standard output", ExitUsage);
    }
    for (CLI::Option* o : a.valued) {
        if (o->count() > 0 && o->as<std::string>().empty()) {
            return usageError("option " + o->get_name() + " needs a value");
        }
    }
    chisim::TableMode table = chisim::TableMode::All;
    if (a.tableOption->count() > 0) {
        table = a.table == "all" ? chisim::TableMode::All
                : a.table == "changes" ? chisim::TableMode::Changes
                                       : chisim::TableMode::None;
    }
    if (a.quiet) {
        table = chisim::TableMode::None;
    }
    chisim::RunOptions options;
    if (a.levelOption->count() > 0 && !levels(a.logLevel, options.log)) {
        return usageError("--log-level takes error, warning, info, verbose, all or none, got \"" + a.logLevel + "\"");
    }
    if (!a.log.empty() && a.levelOption->count() == 0) {
        options.log.error = options.log.warning = options.log.info = options.log.verbose = true;
    }
    options.log.systemLog = a.systemLog;
    options.callTimeout   = a.callTimeout;
    options.check         = !a.noCheck;

    /* The scenario. */
    chisim::Scenario scenario;
    std::string      error;
    const bool       given = a.scenarioOption->count() > 0;
    if (given && a.scenario.empty()) {
        return usageError("the scenario argument is empty; give a file, - for standard input, or none for the "
                          "built-in session");
    }
    const std::string source = given ? a.scenario : std::string("built-in default scenario");
    const bool parsed = given ? chisim::parseScenarioFile(a.scenario, scenario, error)
                              : chisim::parseScenarioText(chisim::DefaultScenarioText, source, scenario, error);
    if (!parsed) {
        return fail(chisim::escapeControls(error), ExitUsage);
    }
    if (a.checkOnly) {
        std::printf("%s: a valid scenario of %llu frames\n", chisim::escapeControls(source).c_str(),
                    static_cast<unsigned long long>(scenario.frames));
        return std::fflush(stdout) == 0 ? ExitOk : fail("cannot write standard output", ExitUsage);
    }

    /* The library: a bare name is the file in the current folder. */
    std::string library = a.library;
    if (library.empty()) {
        library = defaultLibrary();
        if (access(library.c_str(), F_OK) != 0) {
            return fail("no node library at " + library + "; build it (bash scripts/build.sh) or give --library PATH",
                        ExitUsage);
        }
    }
    library = chicore::NodeLibrary::loadPath(library);
    const std::string unusable = chicore::NodeLibrary::unusable(library);
    if (!unusable.empty()) {
        return fail("--library " + unusable, ExitUsage);
    }
    options.library = library;

    /* Every output, checked and opened before the run. */
    struct Named {
        const char*        option;
        const std::string* path;
    };
    const Named outputs[] = { { "--csv", &a.csv }, { "--jsonl", &a.jsonl }, { "--plot", &a.plot }, { "--log", &a.log },
                              { "--trace", &a.trace }, { "--record", &a.record } };
    for (size_t i = 0; i < std::size(outputs); ++i) {
        for (size_t j = i + 1; j < std::size(outputs); ++j) {
            if (!outputs[i].path->empty() && !outputs[j].path->empty() &&
                identity(*outputs[i].path) == identity(*outputs[j].path)) {
                return usageError(std::string(outputs[i].option) + " and " + outputs[j].option +
                                  " name the same file " + *outputs[j].path);
            }
        }
    }
    chisim::OutFile csv, jsonl, logFile, plotProbe, recordFile;
    if ((!a.csv.empty() && !csv.open(a.csv, error)) || (!a.jsonl.empty() && !jsonl.open(a.jsonl, error)) ||
        (!a.log.empty() && !logFile.open(a.log, error)) || (!a.plot.empty() && !plotProbe.open(a.plot, error)) ||
        (!a.record.empty() && !recordFile.open(a.record, error))) {
        return fail(error, ExitUsage);
    }
    plotProbe.close();
    /* The trace streams out as the events come: a long run costs no memory. */
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceFile(nullptr, std::fclose);
    std::unique_ptr<chisim::TraceWriter>             trace;
    if (!a.trace.empty()) {
        traceFile.reset(std::fopen(a.trace.c_str(), "w"));
        if (!traceFile) {
            return fail("cannot write the trace " + a.trace + ": " + std::strerror(errno), ExitUsage);
        }
        trace = std::make_unique<chisim::TraceWriter>(traceFile.get(), a.trace);
        trace->thread(NodeTrack, "node");
        options.trace = true;
    }
    options.closeInChild = { csv.fd(), jsonl.fd(), logFile.fd(), recordFile.fd(),
                             traceFile ? fileno(traceFile.get()) : -1 };
    /* The recording's own writes go straight to the descriptor the file holds open. */
    options.observe = recordFile.isOpen();
    chicompare::RecordingWriter recording(recordFile.fd(), a.record);
    if (options.observe && !recording.header(scenario, chicompare::scenarioDigest(scenario), library)) {
        return fail(recording.error(), ExitUsage);
    }

    if (a.tableOption->count() == 0 && !a.quiet && scenario.frames > LongSession) {
        table = chisim::TableMode::Changes;
    }
    chisim::OutFile out;
    out.attach(STDOUT_FILENO, "standard output");
    out.printf("scenario: %s (%s), %llu frames\n",
               scenario.name.empty() ? "unnamed" : chisim::escapeControls(scenario.name).c_str(),
               chisim::escapeControls(source).c_str(), static_cast<unsigned long long>(scenario.frames));
    if (!scenario.description.empty()) {
        out.printf("          %s\n", chisim::escapeControls(scenario.description).c_str());
    }
    out.printf("library:  %s\n", chisim::escapeControls(library).c_str());
    if (table == chisim::TableMode::Changes) {
        out.puts("table:    only frames that differ from the one before (--table all shows every frame)\n");
    }
    if (!options.check) {
        out.puts("check:    off (--no-check)\n");
    }

    std::unique_ptr<chisim::SessionPlot> plot;
    if (!a.plot.empty()) {
        plot = std::make_unique<chisim::SessionPlot>(
            "chi-node-host: " + (scenario.name.empty() ? source : scenario.name), scenario.frames,
            scenario.firstFrameNumber);
        plot->setDescription(scenario.description);
    }
    /* Not over a table on the same terminal. */
    const bool tableOnTerminal = table != chisim::TableMode::None && isatty(STDOUT_FILENO);
    Progress   progress(!a.noProgress && isatty(STDERR_FILENO) && !tableOnTerminal && scenario.frames >= 20000,
                        scenario.frames);
    Outputs sink(out, table, !scenario.device.empty(), csv, jsonl, logFile, plot.get(), trace.get(), progress);
    sink.headers();
    out.flush();

    chisim::Summary summary;
    options.traceBaseNs = chicore::monotonicNs();
    chicompare::LiveObserver observer(recording, &sink);
    const chisim::RunEnd     end = chisim::supervise(scenario, options, options.observe
                                                                    ? static_cast<chisim::RunSink&>(observer)
                                                                    : sink, summary);
    progress.finish();
    bool recorded = true;
    if (options.observe) {
        recorded = observer.finish(end) && recording.flush();
    }

    int status = exitFor(end, summary);
    if (trace) {
        traceEnd(*trace, end, chicore::monotonicNs() - options.traceBaseNs);
        const bool written = trace->finish(error);
        const int  closed  = std::fclose(traceFile.release());
        if (!written || closed != 0) {
            std::fprintf(stderr, "chi-node-host: %s\n",
                         written ? ("cannot write the trace " + a.trace + ": " + std::strerror(errno)).c_str()
                                 : error.c_str());
            status = status >= 128 ? status : ExitUsage;
        } else {
            out.printf("trace: %s\n", a.trace.c_str());
        }
    }
    if (!recorded) {
        std::fprintf(stderr, "chi-node-host: %s\n", recording.error().c_str());
        status = status >= 128 ? status : ExitUsage;
    }
    if (end.kind != chisim::RunEndKind::Complete && end.kind != chisim::RunEndKind::OutputError &&
        end.kind != chisim::RunEndKind::Interrupted) {
        std::fprintf(stderr, "chi-node-host: %s\n", chisim::escapeControls(summary.stopped).c_str());
    }
    chisim::writeSummary(out, summary);
    if (plot) {
        if (!plot->write(a.plot, error)) {
            std::fprintf(stderr, "chi-node-host: %s\n", error.c_str());
            status = status >= 128 ? status : ExitUsage;
        } else {
            out.printf("plot: %s\n", a.plot.c_str());
        }
    }
    for (chisim::OutFile* f : { &csv, &jsonl, &logFile, &recordFile, &out }) {
        if (!f->close()) {
            std::fprintf(stderr, "chi-node-host: %s\n", f->error().c_str());
            status = status >= 128 ? status : ExitUsage;
        }
    }
    return status;
}

} /* namespace */

Command addRunCommand(CLI::App& app)
{
    auto     args = std::make_shared<Args>();
    CLI::App* sub = app.add_subcommand("run", "Replay a scenario against a node library (the default command)");
    args->scenarioOption = sub->add_option("scenario", args->scenario,
                                           "SCENARIO.json; - reads it from standard input");
    args->libraryOption = sub->add_option("-l,--library", args->library,
                                          std::string("node library to load (default: ") + NodeLibraryName +
                                              " next to this program); a bare name is the file in the current folder");
    args->valued.push_back(args->libraryOption);
    args->tableOption = sub->add_option("--table", args->table,
                                        "per-frame table on stdout: all, changes (frames that differ from the one "
                                        "before, and every stuck, failed or mismatched frame) or none; default all up "
                                        "to 10,000 frames, changes above")
                            ->check(CLI::IsMember({ "all", "changes", "none" }));
    sub->add_flag("-q,--quiet", args->quiet, "the same as --table none; the summary is still printed");
    args->valued.push_back(sub->add_option("--csv", args->csv, "the table's columns as CSV"));
    args->valued.push_back(
        sub->add_option("--jsonl", args->jsonl, "the table's columns as JSON lines, one frame per line"));
    args->valued.push_back(sub->add_option(
        "--plot", args->plot, "draw the session as SVG: crop before and after, EIS offset, zoom ratio"));
    args->valued.push_back(sub->add_option(
        "--log", args->log, "the node's log lines go to FILE (every level unless --log-level says otherwise)"));
    args->levelOption = sub->add_option("--log-level", args->logLevel,
                                        "node log levels, comma-separated: error, warning, info, verbose, all or "
                                        "none; without --log they go to stderr (default: none, or all with --log)");
    args->valued.push_back(sub->add_option(
        "--trace", args->trace,
        "write every callback and platform call the node made, with its duration, as trace-event JSON to "
        "FILE (open it in https://ui.perfetto.dev or chrome://tracing)"));
    args->valued.push_back(sub->add_option(
        "--record", args->record,
        "write what the platform observed (every frame's facts and every node line, at every level) to FILE, "
        "for chi-node-host compare on another machine or build"));
    sub->add_flag("--system-log", args->systemLog, "set g_enableSystemLog to 1: each line also reaches the Android sink");
    sub->add_flag("--no-progress", args->noProgress,
                  "no progress line on stderr (shown for 20,000 frames or more on a terminal, not over a table)");
    sub->add_option("--call-timeout", args->callTimeout,
                    "seconds one node callback may take before the host ends it (default 5)")
        ->check(CLI::PositiveNumber);
    sub->add_flag("--no-check", args->noCheck,
                  "no check of the crops against the host's own model, for a node with another algorithm");
    sub->add_flag("--check", args->checkOnly, "parse the scenario, report, and exit without running");
    sub->add_flag("--print-default", args->printDefault, "print the built-in default scenario and exit");
    sub->footer(
        "Runs a node library as the camera stack does (ChiNodeEntry, set-node-interface, create, buffer\n"
        "negotiation, one process request per frame with the dependency loop, destroy) and replays SCENARIO\n"
        "against it; without SCENARIO, the built-in default session (print it with --print-default). The node\n"
        "runs in a child process the host supervises: a crash, exit or hang of the node stops the run with\n"
        "whole outputs and a summary that names the callback, frame and call.\n\n"
        "Columns: frame number, calls made, dependency entries reported, inputs waited for, status (done,\n"
        "stuck, failed), and from the host's own model of the node: the adjustment due (eis, moon, none), the\n"
        "scene replacement (68) and the clamp edges (L T R B); the residual crop before and after as\n"
        "left,top widthxheight, the result code of every call, and check: ok when the node wrote back the crop\n"
        "the host's model expects from what it served, DIFF when not (or when it wrote nothing back).\n"
        "The scenario format is described in docs/scenario-format.md.\n\n"
        "Exit status: 0 success; 1 a check failed, a callback returned a failure, or the node crashed, exited,\n"
        "hung or could not be created; 2 a usage, scenario, library or output error; 128 + the signal number\n"
        "after SIGINT, SIGTERM or SIGHUP (130, 143, 129), with the outputs whole for the frames run.");
    Command command;
    command.sub    = sub;
    command.action = [args]() { return run(*args); };
    return command;
}

} /* namespace chicli */
