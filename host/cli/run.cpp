/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host run: the options, the scenario and the library they name;
 * then the report opens every output before anything runs and writes them
 * from the parent's side while the session replays the scenario against
 * the supervised node.
 */
#include "host/cli/command.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "default_scenario.h"
#include "host/cli/nodelibrary.h"
#include "host/compare/observation.h"
#include "host/compare/recording.h"
#include "host/core/loader.h"
#include "host/report/runreport.h"
#include "host/scenario/scenario.h"
#include "host/session/supervisor.h"

namespace chicli {

namespace {

using chisim::ExitOk;
using chisim::ExitUsage;

// Declares the options of a run and carries it out. CLI11 fills one shared Args while parsing, and
// the command's action later hands it to run(). run() settles table, log and check options, reads
// the scenario and then resolves the library, so a usage mistake or a dry run ends before a
// library is looked for. Next the report opens its outputs, a recording gets its header if one was
// asked for, and supervise() feeds the session into a sink. report.finish() turns how that ended
// into the exit status. The option pointers tell a given option from one left at its default.
struct Args {
    std::string scenario;
    std::string library;
    std::string table;
    std::string csv, jsonl, plot, plotTags, log, logLevel, trace, record;
    // In seconds. The help text of --call-timeout repeats this default in words, so the two change
    // together.
    double      callTimeout = 5.0;
    bool        quiet = false, systemLog = false, noProgress = false, checkOnly = false, printDefault = false;
    bool        noCheck = false;
    // Not owned: CLI11 keeps the options inside the subcommand. addRunCommand() must set these
    // before run() reads their count(), and they are valid only while the app lives.
    CLI::Option* scenarioOption = nullptr;
    CLI::Option* libraryOption  = nullptr;
    CLI::Option* tableOption    = nullptr;
    CLI::Option* levelOption    = nullptr;
    std::vector<CLI::Option*> valued; /* options whose value must not be empty */
};

// Adds the pointer to --help and returns the status, so a caller can write it as one return
// statement.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "chi-node-host: %s\nTry 'chi-node-host run --help'.\n", message.c_str());
    return ExitUsage;
}

// For errors that reading the help would not solve: no hint is printed, and the caller picks the
// status.
int fail(const std::string& message, int status)
{
    std::fprintf(stderr, "chi-node-host: %s\n", message.c_str());
    return status;
}

// Applies the names from left to right on top of the flags already in `log`, so order matters:
// "error,none,info" leaves only info set. An unknown name returns false at once, with the flags
// before it already changed, so the caller has to give up on false.
bool levels(const std::string& list, chisim::LogOptions& log)
{
    size_t start = 0;
    // The bound includes size() so that an empty item at the end is seen and refused. For "error,"
    // the size is 6 and start becomes 6 after the comma; substr then gives "", which matches no
    // name.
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
        // The last item has no comma after it. Without this break, npos + 1 would wrap to 0 and
        // the list would be read again from its start.
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

/* `text` on standard output, the whole answer of the command. */
int print(const std::string& text)
{
    chisim::OutFile out;
    out.attach(STDOUT_FILENO, "standard output");
    out.puts(text.c_str());
    // The result of close() decides the status, so text that could not be written out does not end
    // as success.
    return out.close() ? ExitOk : chisim::writeFailed(out);
}

// Returns the exit status of the process. The steps run from cheap to costly, and each early
// return before supervise() ends the command without a session having been run.
int run(const Args& a)
{
    // Comes before the other options are checked, so the default scenario is printed even beside
    // an empty --csv or a bad --log-level.
    if (a.printDefault) {
        return print(chisim::DefaultScenarioText);
    }
    // An option can be present with an empty value, as in --csv= or with an unset shell variable.
    // Further down an empty string means "not given", so without this loop the output asked for
    // would silently be missing.
    for (CLI::Option* o : a.valued) {
        if (o->count() > 0 && o->as<std::string>().empty()) {
            return usageError("option " + o->get_name() + " needs a value");
        }
    }
    chisim::TableMode table = chisim::TableMode::All;
    if (a.tableOption->count() > 0) {
        // The option was declared with the choices all, changes and none, so the last branch
        // stands for none.
        table = a.table == "all" ? chisim::TableMode::All
                : a.table == "changes" ? chisim::TableMode::Changes
                                       : chisim::TableMode::None;
    }
    // Applied after --table, so --quiet wins whichever table was named.
    if (a.quiet) {
        table = chisim::TableMode::None;
    }
    chisim::RunOptions options;
    // An empty --log-level is refused here too, since levels() finds an empty item in it. That is
    // why the option is not in `valued`.
    if (a.levelOption->count() > 0 && !levels(a.logLevel, options.log)) {
        return usageError("--log-level takes error, warning, info, verbose, all or none, got \"" + a.logLevel + "\"");
    }
    // A log file without --log-level gets all four levels. The test is on count() and not on the
    // flags, so an explicit "--log-level none" beside --log keeps them off.
    if (!a.log.empty() && a.levelOption->count() == 0) {
        options.log.error = options.log.warning = options.log.info = options.log.verbose = true;
    }
    options.log.systemLog = a.systemLog;
    options.callTimeout   = a.callTimeout;
    options.check         = !a.noCheck;

    /* The scenario. */
    chisim::Scenario scenario;
    std::string      error;
    // Taken from the count and not from the text, so an empty argument is reported below instead
    // of running the built-in session by accident.
    const bool       given = a.scenarioOption->count() > 0;
    if (given && a.scenario.empty()) {
        return usageError("the scenario argument is empty; give a file, - for standard input, or none for the "
                          "built-in session");
    }
    // The name used in messages and in the report. For the built-in scenario it is a label and no
    // path, so it must not be used to open or compare files.
    const std::string source = given ? a.scenario : std::string("built-in default scenario");
    const bool parsed = given ? chisim::parseScenarioFile(a.scenario, scenario, error)
                              : chisim::parseScenarioText(chisim::DefaultScenarioText, source, scenario, error);
    if (!parsed) {
        // The message is escaped before it reaches the terminal, as it may carry text from the
        // scenario.
        return fail(chisim::escapeControls(error), ExitUsage);
    }
    // A dry run stops after the full parse but before the library is resolved, so a scenario can
    // be checked on a machine with no node library.
    if (a.checkOnly) {
        return print(chisim::escapeControls(source) + ": a valid scenario of " + std::to_string(scenario.frames) +
                     " frames\n");
    }

    /* The library: a bare name is the file in the current folder. */
    std::string library = a.library;
    if (library.empty()) {
        library = defaultNodeLibrary();
        // defaultNodeLibrary() returns a path even when no file is there, so existence is tested
        // here, where the message can say how to get one.
        if (access(library.c_str(), F_OK) != 0) {
            return fail("no node library at " + library + "; build it (bash scripts/build.sh) or give --library PATH",
                        ExitUsage);
        }
    }
    // From here on the same resolved string serves the usability test, the clash check, the
    // session options and the recording header.
    library = chicore::NodeLibrary::loadPath(library);
    // An empty answer means the library can be used; otherwise the text is the reason, printed
    // after the option's name.
    const std::string unusable = chicore::NodeLibrary::unusable(library);
    if (!unusable.empty()) {
        return fail("--library " + unusable, ExitUsage);
    }
    options.library = library;

    /* Every output, checked and opened before the run. */
    chisim::RunReport report(scenario, source, { a.csv, a.jsonl, a.plot, a.log, a.trace, a.record, a.plotTags });
    // Empty for the built-in scenario, as its label in `source` names no file an output could
    // collide with.
    const std::string scenarioFile = given ? a.scenario : std::string();
    // Has to come before open(): an output naming the scenario or the library must be refused
    // while that file is still untouched.
    if (const std::string clash = report.clash({ { "the scenario", &scenarioFile }, { "the library", &library } });
        !clash.empty()) {
        return usageError(clash);
    }
    if (!report.open(options, error)) {
        return fail(error, ExitUsage);
    }
    /* The recording's own writes go straight to the descriptor the report holds open. */
    options.observe = report.recordFd() >= 0;
    // Without --record the descriptor is negative. The writer and the observer are still built
    // then, but `observe` is false, so the header, the observer's sink and the final flush are
    // passed over.
    chicompare::RecordingWriter recording(report.recordFd(), a.record);
    // Written before the node runs, so a recording that cannot be written ends the command with
    // status 2 and not after a long session.
    if (options.observe && !recording.header(scenario, chicompare::scenarioDigest(scenario), library)) {
        return fail(recording.error(), ExitUsage);
    }

    // The third argument says whether the user chose the table mode, by --table or by --quiet. The
    // default depends on the number of frames, so the report must know when it may not replace the
    // mode.
    report.begin(options, table, a.tableOption->count() > 0 || a.quiet, !a.noProgress);
    chisim::Summary          summary;
    // The observer is given the report's sink as well. When recording, supervise() talks to the
    // observer in place of that sink.
    chicompare::LiveObserver observer(recording, &report.sink());
    chisim::RunSink&         sink = options.observe ? static_cast<chisim::RunSink&>(observer) : report.sink();
    const chisim::RunEnd     end  = chisim::supervise(scenario, options, sink, summary);
    // A run without --record counts as recorded. Otherwise finish() comes first, as it may still
    // add to the recording, and flush() follows only if it succeeded; a failure of either reaches
    // report.finish() with the writer's error text.
    const bool recorded = !options.observe || (observer.finish(end) && recording.flush());
    return report.finish(end, summary, recorded, recording.error());
}

} /* namespace */

// The options are bound to the fields of *args by reference and are written when the app parses,
// after this function has returned. The Args therefore live on the heap and must not be copied or
// replaced once the options are bound.
Command addRunCommand(CLI::App& app)
{
    auto     args = std::make_shared<Args>();
    CLI::App* sub = app.add_subcommand("run", "Replay a scenario against a node library (the default command)");
    args->scenarioOption = sub->add_option("scenario", args->scenario,
                                           "SCENARIO.json; - reads it from standard input")
                               ->type_name(FileValue);
    args->libraryOption = sub->add_option("-l,--library", args->library,
                                          std::string("node library to load (default: ") + NodeLibraryName +
                                              " next to this program, else in " CHI_NODE_HOST_LIBRARY_DIR "/ beside it, where the "
                                              "installed tool has it); a bare name is the file in the current folder")
                              ->type_name(FileValue);
    args->valued.push_back(args->libraryOption);
    args->tableOption = choices(sub->add_option("--table", args->table,
                                                "per-frame table on stdout: all, changes (frames that differ from the "
                                                "one before, and every stuck, failed or mismatched frame) or none; "
                                                "default all up to 10,000 frames, changes above"),
                                { "all", "changes", "none" });
    sub->add_flag("-q,--quiet", args->quiet, "the same as --table none; the summary is still printed");
    args->valued.push_back(sub->add_option("--csv", args->csv, "the table's columns as CSV")->type_name(FileValue));
    args->valued.push_back(
        sub->add_option("--jsonl", args->jsonl, "the table's columns as JSON lines, one frame per line")
            ->type_name(FileValue));
    args->valued.push_back(sub->add_option(
        "--plot", args->plot, "draw the session as SVG: crop before and after, EIS offset, zoom ratio, and a panel per declared tag")
            ->type_name(FileValue));
    args->valued.push_back(sub->add_option("--plot-tags", args->plotTags,
                                           "the declared tags the plot draws a panel for, comma-separated, at most 6 "
                                           "(default: the scenario's \"plot\", else the first declared)")
                               ->type_name("NAMES"));
    args->valued.push_back(sub->add_option(
        "--log", args->log, "the node's log lines go to FILE (every level unless --log-level says otherwise)")
            ->type_name(FileValue));
    /* A comma-separated list of the names: run() checks it. */
    args->levelOption = sub->add_option("--log-level", args->logLevel,
                                        "node log levels, comma-separated: error, warning, info, verbose, all or "
                                        "none; without --log they go to stderr (default: none, or all with --log)")
                            ->type_name("{error,warning,info,verbose,all,none}");
    args->valued.push_back(sub->add_option(
        "--trace", args->trace,
        "write every callback and platform call the node made, with its duration, as trace-event JSON to "
        "FILE (open it in https://ui.perfetto.dev or chrome://tracing)")->type_name(FileValue));
    args->valued.push_back(sub->add_option(
        "--record", args->record,
        "write what the platform observed (every frame's facts and every node line, at every level) to FILE, "
        "for chi-node-host compare on another machine or build")->type_name(FileValue));
    sub->add_flag("--system-log", args->systemLog, "set g_enableSystemLog to 1: each line also reaches the Android sink");
    sub->add_flag("--no-progress", args->noProgress,
                  "no progress line on stderr (shown for 20,000 frames or more on a terminal, not over a table)");
    addCallTimeoutOption(sub, args->callTimeout,
                         "seconds one node callback may take before the host ends it (default 5)");
    addMemoryLimitOption(sub, "the node's process");
    sub->add_flag("--no-check", args->noCheck,
                  "no check of the crops against the host's own model, for a node with another algorithm");
    sub->add_flag("--dry-run", args->checkOnly, "parse the scenario, report, and exit without running");
    /* The old name of --dry-run, kept for scripts; hidden, as it reads like the opposite of --no-check. */
    sub->add_flag("--check", args->checkOnly, "the same as --dry-run")->group("");
    sub->add_flag("--print-default", args->printDefault, "print the built-in default scenario and exit");
    sub->footer(
        "Runs a node library as the camera stack does (ChiNodeEntry, set-node-interface, create, buffer "
        "negotiation, one process request per frame with the dependency loop, destroy) and replays SCENARIO "
        "against it; without SCENARIO, the built-in default session (print it with --print-default). The node "
        "runs in a child process the host supervises: a crash, exit or hang of the node stops the run with "
        "whole outputs and a summary that names the callback, frame and call.\n\n"
        "Columns: frame number, calls made, dependency entries reported, inputs waited for, status (done, "
        "stuck, failed), and from the host's own model of the node: the adjustment due (eis, moon, none), the "
        "scene replacement (68) and the clamp edges (L T R B); the residual crop before and after as "
        "left,top widthxheight, the result code of every call, and check: ok when the node wrote back the crop "
        "the host's model expects from what it served, DIFF when not (or when it wrote nothing back). "
        "For a scenario that declares another node's tags, the check holds each frame to the scenario's "
        "expectations, the declared outputs follow it, and the table leaves out the model's columns (adjustment "
        "to crop after) unless \"modelCheck\": true asks for them. "
        "The scenario format is described in scenario-format.md (below).\n\n"
        "Exit status: 0 success; 1 a check or the device column was DIFF, a callback returned a failure, or the "
        "node crashed, exited, hung or could not be created (a frame the capture lost counts for nothing: a replay "
        "whose only failures are such frames exits 0); 2 a usage, scenario, library or output error; 128 + the "
        "signal number after SIGINT, SIGTERM or SIGHUP (130, 143, 129), with the outputs whole for the frames run.");
    Command command;
    command.sub    = sub;
    // Capturing the shared pointer by value keeps the Args alive until the action runs; a captured
    // reference would dangle as soon as this function returns.
    command.action = [args]() { return run(*args); };
    return command;
}

} /* namespace chicli */
