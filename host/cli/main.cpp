/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host: runs a node library as the camera stack does and replays a
 * scenario against it. This file holds the options only.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "default_scenario.h"
#include "plot.h"
#include "crashreport.h"
#include "runner.h"
#include "scenario.h"
#include "validate.h"
#include "writers.h"

namespace {

constexpr int ExitOk       = 0;
constexpr int ExitFailed   = 1;
constexpr int ExitUsage    = 2;
constexpr const char* NodeLibraryName = "com.qti.node.zel_depend.so";
/* Above this many frames the table shows changes only, unless asked otherwise. */
constexpr uint64_t LongSession = 10000;

void usage(std::FILE* out)
{
    std::fprintf(out,
R"(Usage: chi-node-host [OPTIONS] [SCENARIO.json]

Runs a node library as the camera stack does (ChiNodeEntry, set-node-interface,
create, buffer negotiation, one process request per frame with the dependency
loop, destroy) and replays SCENARIO.json against it. Without SCENARIO it
replays the built-in default session (print it with --print-default).

Options:
  -l, --library PATH    node library to load (default: )" "%s" R"(
                        next to this program)
      --table MODE      per-frame table on stdout: all, changes (a frame whose
                        calls, dependencies, adjustment, scene replacement or
                        clamp differ from the frame before, and every stuck,
                        failed or mismatched frame), or none. Default: all up
                        to 10,000 frames, changes above
  -q, --quiet           the same as --table none; the summary is still printed
      --csv FILE        the table's columns as CSV
      --jsonl FILE      the table's columns as JSON lines, one frame per line
      --plot FILE.svg   draw the session: crop before and after, EIS offset,
                        zoom ratio, moon-mode frames shaded, stuck frames marked
      --log FILE        the node's log lines, of both sinks, go to FILE
                        (every level unless --log-level says otherwise)
      --log-level LIST  node log levels to write, comma-separated: error,
                        warning, info, verbose, all or none; without --log
                        they go to stderr (default: none, or all with --log)
      --system-log      set g_enableSystemLog to 1: each line also reaches the
                        Android log sink
      --no-progress     no progress line on stderr (shown for runs of 20,000
                        frames or more when stderr is a terminal and no table
                        goes to the same terminal)
      --check           parse the scenario, report, and exit without running
      --print-default   print the built-in default scenario and exit
  -h, --help            this text

Columns: frame number, calls made, dependency entries reported, inputs waited
for, status (done, stuck, failed), the adjustment that ran (eis, moon, none),
scene replacement (68), clamp edges (L T R B), residual crop before and after
as left,top widthxheight, the result code of every call, and check: the crop
the host expected from the served values (ok or DIFF).

The scenario format is described in docs/scenario-format.md.

Exit status: 0 success; 1 a callback returned a failure or the node could not
be created; 2 a usage, scenario, library or output-file error. A node that
crashes is named on stderr with the callback, frame and call it crashed in.
)",
                 NodeLibraryName);
}

int usageError(const std::string& message)
{
    std::fprintf(stderr, "chi-node-host: %s\nTry 'chi-node-host --help'.\n", message.c_str());
    return ExitUsage;
}

std::string defaultLibrary()
{
    char    buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return NodeLibraryName;
    }
    buf[n]                 = '\0';
    std::string     self   = buf;
    const size_t    slash  = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + NodeLibraryName;
}

bool isRegularFile(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool levels(const std::string& list, chisim::LogOptions& log)
{
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end  = list.find(',', start);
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

struct File {
    std::FILE* f = nullptr;
    ~File()
    {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};

bool openOutput(const std::string& path, File& file, std::string& error)
{
    file.f = std::fopen(path.c_str(), "w");
    if (file.f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::setvbuf(file.f, nullptr, _IOFBF, 1 << 16);
    return true;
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
        std::fflush(stderr);
        m_shown = true;
    }
    ~Progress()
    {
        if (m_shown) {
            std::fprintf(stderr, "\r\033[K");
        }
    }

private:
    bool                                  m_enabled;
    uint64_t                              m_frames;
    bool                                  m_shown = false;
    std::chrono::steady_clock::time_point m_last  = std::chrono::steady_clock::now();
};

} /* namespace */

namespace chicli {
Command addImportCommand(CLI::App& app);
}

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "validate") == 0 || std::strcmp(argv[1], "import") == 0)) {
        CLI::App app{ "chi-node-host: runs a CHI node library as the camera stack does" };
        app.require_subcommand(1);
        const chicli::Command validate = chicli::addValidateCommand(app);
        const chicli::Command import   = chicli::addImportCommand(app);
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            return app.exit(e) == 0 ? ExitOk : ExitUsage;
        }
        return *validate.sub ? validate.action() : import.action();
    }
    chisim::installCrashReport();
    std::string library;
    std::string scenarioPath;
    std::string csvPath, jsonlPath, plotPath, logPath;
    chisim::TableMode  table = chisim::TableMode::All;
    bool               tableGiven = false;
    chisim::LogOptions log;
    bool progress = true;
    bool checkOnly = false;
    bool levelsGiven = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool        hasValue = false;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value    = arg.substr(eq + 1);
            arg      = arg.substr(0, eq);
            hasValue = true;
        }
        auto take = [&](std::string& out) {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto needs = [&](const std::string& name, std::string& out) {
            if (!take(out) || out.empty()) {
                return usageError("option " + name + " needs a value");
            }
            return -1;
        };
        int rc = -1;
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return ExitOk;
        } else if (arg == "--print-default") {
            std::fputs(chisim::DefaultScenarioText, stdout);
            return ExitOk;
        } else if (arg == "-l" || arg == "--library") {
            rc = needs(arg, library);
        } else if (arg == "--csv") {
            rc = needs(arg, csvPath);
        } else if (arg == "--jsonl") {
            rc = needs(arg, jsonlPath);
        } else if (arg == "--plot") {
            rc = needs(arg, plotPath);
        } else if (arg == "--log") {
            rc = needs(arg, logPath);
        } else if (arg == "--log-level") {
            std::string list;
            rc          = needs(arg, list);
            levelsGiven = true;
            if (rc < 0 && !levels(list, log)) {
                return usageError("--log-level takes error, warning, info, verbose, all or none, got \"" + list + "\"");
            }
        } else if (arg == "--table") {
            std::string mode;
            rc         = needs(arg, mode);
            tableGiven = true;
            if (rc < 0) {
                if (mode == "all") {
                    table = chisim::TableMode::All;
                } else if (mode == "changes") {
                    table = chisim::TableMode::Changes;
                } else if (mode == "none") {
                    table = chisim::TableMode::None;
                } else {
                    return usageError("--table takes all, changes or none, got \"" + mode + "\"");
                }
            }
        } else if (arg == "-q" || arg == "--quiet") {
            table      = chisim::TableMode::None;
            tableGiven = true;
        } else if (arg == "--system-log") {
            log.systemLog = true;
        } else if (arg == "--no-progress") {
            progress = false;
        } else if (arg == "--check") {
            checkOnly = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else if (!scenarioPath.empty()) {
            return usageError("one scenario at a time; got " + scenarioPath + " and " + arg);
        } else {
            scenarioPath = arg;
        }
        if (rc >= 0) {
            return rc;
        }
        if (hasValue && (arg == "-q" || arg == "--quiet" || arg == "--system-log" || arg == "--no-progress" ||
                         arg == "--check")) {
            return usageError("option " + arg + " takes no value");
        }
    }

    chisim::Scenario scenario;
    std::string      error;
    const std::string source = scenarioPath.empty() ? std::string("built-in default scenario") : scenarioPath;
    const bool parsed = scenarioPath.empty()
                            ? chisim::parseScenarioText(chisim::DefaultScenarioText, source, scenario, error)
                            : chisim::parseScenarioFile(scenarioPath, scenario, error);
    if (!parsed) {
        std::fprintf(stderr, "chi-node-host: %s\n", error.c_str());
        return ExitUsage;
    }
    if (checkOnly) {
        std::printf("%s: a valid scenario of %llu frames\n", source.c_str(),
                    static_cast<unsigned long long>(scenario.frames));
        return ExitOk;
    }

    if (library.empty()) {
        library = defaultLibrary();
        if (!isRegularFile(library)) {
            std::fprintf(stderr, "chi-node-host: no node library at %s; build it (bash scripts/build.sh) or give "
                                 "--library PATH\n", library.c_str());
            return ExitUsage;
        }
    } else if (!isRegularFile(library)) {
        std::fprintf(stderr, "chi-node-host: --library %s: no such file\n", library.c_str());
        return ExitUsage;
    }

    File csv, jsonl, logFile;
    if ((!csvPath.empty() && !openOutput(csvPath, csv, error)) ||
        (!jsonlPath.empty() && !openOutput(jsonlPath, jsonl, error)) ||
        (!logPath.empty() && !openOutput(logPath, logFile, error))) {
        std::fprintf(stderr, "chi-node-host: %s\n", error.c_str());
        return ExitUsage;
    }
    log.stream = logFile.f;
    if (logFile.f != nullptr && !levelsGiven) {
        log.error = log.warning = log.info = log.verbose = true;
    }

    chisim::Runner runner;
    if (!runner.load(library, error)) {
        std::fprintf(stderr, "chi-node-host: %s\n", error.c_str());
        return ExitUsage;
    }

    if (!tableGiven && scenario.frames > LongSession) {
        table = chisim::TableMode::Changes;
    }

    static char stdoutBuffer[1 << 16];
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof(stdoutBuffer));
    std::printf("scenario: %s (%s), %llu frames\nlibrary:  %s\n",
                scenario.name.empty() ? "unnamed" : scenario.name.c_str(), source.c_str(),
                static_cast<unsigned long long>(scenario.frames), library.c_str());
    if (table == chisim::TableMode::Changes) {
        std::printf("table:    only frames that differ from the one before (--table all shows every frame)\n");
    }

    chisim::TableWriter tableWriter(stdout, table);
    chisim::CsvWriter   csvWriter(csv.f);
    chisim::JsonlWriter jsonlWriter(jsonl.f);
    std::unique_ptr<chisim::SessionPlot> plot;
    if (!plotPath.empty()) {
        plot = std::make_unique<chisim::SessionPlot>(
            "chi-node-host: " + (scenario.name.empty() ? source : scenario.name), scenario.frames,
            scenario.firstFrameNumber);
    }
    tableWriter.header();
    if (csv.f != nullptr) {
        csvWriter.header();
    }

    chisim::Summary summary;
    bool ran = false;
    {
        /* Not over a table on the same terminal. */
        const bool tableOnTerminal = table != chisim::TableMode::None && isatty(STDOUT_FILENO);
        Progress   bar(progress && isatty(STDERR_FILENO) && !tableOnTerminal && scenario.frames >= 20000,
                       scenario.frames);
        ran = runner.run(scenario, log,
                         [&](const chisim::FrameResult& r) {
                             tableWriter.frame(r);
                             if (csv.f != nullptr) {
                                 csvWriter.frame(r);
                             }
                             if (jsonl.f != nullptr) {
                                 jsonlWriter.frame(r);
                             }
                             if (plot) {
                                 plot->add(r);
                             }
                             bar.update(r.index + 1);
                         },
                         summary, error);
    }
    chisim::writeSummary(stdout, summary);
    std::fflush(stdout);
    if (!ran) {
        std::fprintf(stderr, "chi-node-host: %s\n", error.c_str());
        return ExitFailed;
    }
    if (plot) {
        if (!plot->write(plotPath, error)) {
            std::fprintf(stderr, "chi-node-host: %s\n", error.c_str());
            return ExitUsage;
        }
        std::printf("plot: %s\n", plotPath.c_str());
    }
    for (File* f : { &csv, &jsonl, &logFile }) {
        if (f->f != nullptr && std::fflush(f->f) != 0) {
            std::fprintf(stderr, "chi-node-host: an output file could not be written completely\n");
            return ExitUsage;
        }
    }
    return summary.failures > 0 ? ExitFailed : ExitOk;
}
