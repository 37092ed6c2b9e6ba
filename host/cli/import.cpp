/* SPDX-License-Identifier: Apache-2.0 */
/* chi-node-host import: a device capture of the node's lines becomes a replay scenario. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "host/cli/command.h"
#include "host/import/importer.h"
#include "host/report/plot.h"
#include "host/report/writers.h"

namespace chicli {

namespace {

// CLI11 fills the values during the parse. The two flags record whether an option was given, which
// the values can't show: --instance accepts every int32_t, so -1 may be the user's own choice.
struct ImportArgs {
    std::string capture;
    std::string output;
    std::string plot;
    int64_t     instance = -1;
    bool        hasInstance = false;
    uint64_t    session = 0;
    bool        hasSession = false;
};

/* The import's report as text, written with the scenario through one checked output. */
std::string reportText(const chimport::ImportResult& result)
{
    char*      text  = nullptr;
    size_t     bytes = 0;
    // The stream allocates `text` as it grows. Pointer and length are settled only after fclose(),
    // so the string is made after it, and the buffer is then this function's to free.
    std::FILE* f     = open_memstream(&text, &bytes);
    if (f == nullptr) {
        return std::string();
    }
    chimport::writeReport(f, result);
    std::fclose(f);
    std::string out(text, bytes);
    std::free(text);
    return out;
}

// The order limits what a failure leaves behind: clashing paths are refused first, the capture is
// imported next, and only then is an output opened. A capture that can't be imported therefore
// leaves an existing output file as it was.
int runImport(const ImportArgs& args)
{
    // `-o -` means the same as no -o: the scenario goes to standard output.
    const bool        toFile = !args.output.empty() && args.output != "-";
    const std::string clash  = chisim::outputClash({ { "--output", &args.output }, { "--plot", &args.plot } },
                                                   { { "the capture", &args.capture } });
    if (!clash.empty()) {
        std::fprintf(stderr, "chi-node-host import: %s\n", clash.c_str());
        return 2;
    }
    chimport::ImportOptions options;
    if (args.hasInstance) {
        // The range check on --instance has already limited the value to int32_t, so the cast
        // loses nothing. Without the option the default in ImportOptions stands.
        options.instance = static_cast<int32_t>(args.instance);
    }
    if (args.hasSession) {
        options.session = args.session;
    }
    chimport::ImportResult result;
    std::string            error;
    // A nonzero result is used as the exit status as it is, with the reason in `error`.
    const int rc = chimport::importCapture(args.capture, options, result, error);
    if (rc != 0) {
        std::fprintf(stderr, "chi-node-host import: %s\n", error.c_str());
        return rc;
    }
    /* Without -o the scenario goes to stdout, so the report moves out of its way. */
    chisim::OutFile scenario, report;
    if (!toFile) {
        scenario.attach(STDOUT_FILENO, "standard output");
        report.attach(STDERR_FILENO, "standard error");
    } else {
        if (!scenario.open(args.output, error)) {
            std::fprintf(stderr, "chi-node-host import: %s\n", error.c_str());
            return 2;
        }
        report.attach(STDOUT_FILENO, "standard output");
    }
    scenario.write(result.scenarioText.data(), result.scenarioText.size());
    // The scenario is closed and checked before the report starts, so the report does not announce
    // a scenario whose write failed.
    if (!scenario.close()) {
        return chisim::writeFailed(scenario, "chi-node-host import");
    }
    const std::string text = reportText(result);
    report.write(text.data(), text.size());
    // Only a scenario in a file has a path to name and replay; on standard output there is nothing
    // to point to.
    if (toFile) {
        report.printf("scenario: %s (replay it with: chi-node-host %s)\n", args.output.c_str(), args.output.c_str());
    }
    if (!args.plot.empty()) {
        // The plot is drawn from the frames the import produced. It comes after the scenario, so a
        // plot that fails leaves the finished scenario in place and still exits 2.
        chisim::SessionPlot plot("chi-node-host import: " + result.scenario.name, result.scenario.frames,
                                 result.scenario.firstFrameNumber);
        for (const chisim::FrameResult& r : result.frames) {
            plot.add(r);
        }
        if (!plot.write(args.plot, error)) {
            // The report so far is finished before the error is printed. Its own result is not
            // looked at, as the exit status is 2 either way.
            report.close();
            std::fprintf(stderr, "chi-node-host import: %s\n", error.c_str());
            return 2;
        }
        report.printf("plot: %s\n", args.plot.c_str());
    }
    return report.close() ? 0 : chisim::writeFailed(report, "chi-node-host import");
}

} /* namespace */

Command addImportCommand(CLI::App& app)
{
    // The options below are bound to fields of this object, and the parse writes to them after
    // this function returns. The action shares ownership to keep them valid.
    auto args = std::make_shared<ImportArgs>();
    Command cmd;
    cmd.sub = app.add_subcommand("import", "Turn a logcat capture of the node's lines into a replay scenario");
    cmd.sub->add_option("CAPTURE", args->capture,
                        "logcat text (threadtime, time, brief, thread, process, tag or raw), or a --log file; - reads "
                        "standard input")
        ->type_name(FileValue)
        ->required();
    cmd.sub->add_option("-o,--output", args->output, "where the scenario goes (default: stdout, report on stderr)")
        ->type_name(FileValue);
    /* The ranges stay checks; their text would only crowd the help. */
    cmd.sub->add_option("--instance", args->instance, "the node instance to import (default: the one with the "
                                                       "most frames; the report lists them all)")
        ->type_name(NumberValue)
        ->check(CLI::Range(static_cast<int64_t>(INT32_MIN), static_cast<int64_t>(INT32_MAX)).description(""));
    // Sessions count from 1, so the range check turns 0 into a usage error before the import
    // starts.
    cmd.sub->add_option("--session", args->session, "the session of the instance to import, from 1 in capture order "
                                                     "(default: the last; the report lists them when it started again)")
        ->type_name(NumberValue)
        ->check(CLI::Range(static_cast<uint64_t>(1), static_cast<uint64_t>(UINT32_MAX)).description(""));
    cmd.sub->add_option("--plot", args->plot, "draw the device's session as SVG")->type_name(FileValue);
    cmd.sub->footer("Import reads this node's own log lines, so it imports this node's sessions only, and the "
                    "scenario it writes declares no tags.\n"
                    "Replay the scenario with `chi-node-host run SCENARIO`: its device column compares each frame with "
                    "the device's outcome; a DIFF makes the replay exit 1, while a frame the capture lost is not "
                    "checked and counts for nothing.\n"
                    "Exit status: 0 the scenario was written; 2 a usage error, a capture that cannot be read or holds "
                    "no node line, no instance N or session N, or an output that cannot be written.");
    // Whether an option was given is known only after the parse, so the flags are set when the
    // action runs. `sub` is captured as a copy of the pointer because `cmd` is a local; the
    // application owns the subcommand.
    cmd.action = [args, sub = cmd.sub]() {
        args->hasInstance = sub->count("--instance") > 0;
        args->hasSession  = sub->count("--session") > 0;
        return runImport(*args);
    };
    return cmd;
}

} /* namespace chicli */
