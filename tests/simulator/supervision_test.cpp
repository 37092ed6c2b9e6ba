/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host against nodes that crash, exit, hang or are interrupted, and
 * against outputs that cannot be written: whatever happens, the outputs hold
 * whole lines for exactly the frames that finished, the summary says where
 * and how the run stopped, and the exit status tells it.
 */
#include <csignal>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostrun.h"

namespace simtest {
namespace {

constexpr size_t Columns = 19;

/*
 * Checks that the CSV and JSONL hold whole lines, every one parsed, for the
 * frames 0, 1, ... in order; returns how many.
 */
size_t wholeFrames(const std::string& csvPath, const std::string& jsonlPath)
{
    const std::string csv   = readFile(csvPath);
    const std::string jsonl = readFile(jsonlPath);
    EXPECT_TRUE(csv.empty() || csv.back() == '\n') << "CSV cut inside a line";
    EXPECT_TRUE(jsonl.empty() || jsonl.back() == '\n') << "JSONL cut inside a record";
    const auto rows = readCsv(csvPath);
    EXPECT_FALSE(rows.empty()) << "no CSV header";
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), Columns) << "CSV row " << i;
        EXPECT_EQ(rows[i].empty() ? "" : rows[i][0], std::to_string(i - 1)) << "CSV row " << i;
    }
    std::istringstream in(jsonl);
    std::string        line;
    size_t             n = 0;
    while (std::getline(in, line)) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.size() == Columns) << line;
        EXPECT_TRUE(j.is_object() && j.value("frame", ~0ull) == n) << line;
        ++n;
    }
    EXPECT_EQ(n + 1, rows.size()) << "CSV and JSONL disagree on the frames";
    return n;
}

struct FaultCase {
    const char* name;
    const char* fault;     /* FAULTY_NODE */
    size_t      finished;  /* frames that finished before the fault */
    const char* how;       /* in the summary */
    const char* where;
    bool        address;   /* a fault the kernel raised: the stop line gives its address */
};

const FaultCase FaultCases[] = {
    /* Beyond the first batch: frames come both through the pipe and from the shared page. */
    { "Crash", "crash:process:1000", 1000, "killed by SIGSEGV", "process-request callback, frame 1000, call 1", true },
    { "StackOverflow", "stackoverflow:process:3", 3, "killed by SIGSEGV", "process-request callback, frame 3, call 1", true },
    { "ExitZero", "exit0:process:5", 5, "exited with status 0", "process-request callback, frame 5, call 1", false },
    { "Hang", "hang:process:4", 4, "did not return within 1.5 s (--call-timeout)", "process-request callback, frame 4, call 1", false },
    { "AbortInDestroy", "abort:destroy", 2000, "killed by SIGABRT", "in the node's destroy callback", false },
    { "CrashInCreate", "crash:create", 0, "killed by SIGSEGV", "in the node's create callback", true },
    /* What the node did to its process, found at the end. */
    { "OwnCrashHandler", "ownsegv:destroy", 2000, "the node replaced the host's SIGSEGV handler", "", false },
    { "ForkOutlives", "fork:destroy", 2000, "the node left 1 process running after its last callback", "", false },
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostCliFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HostCliFault, OutputsStayWholeAndTheSummaryNamesTheFault)
{
    const FaultCase&  c   = GetParam();
    const ScratchDir  dir;
    writeFile(dir + "/s.json", R"({ "frames": 2000 })");
    /* Only the hang waits for the watchdog; the others keep the default, ample under valgrind too. */
    const bool    hang = std::string(c.fault).rfind("hang", 0) == 0;
    const HostRun run  = runHost({ dir + "/s.json", "-l", FAULTY_NODE_LIBRARY, "-q", "--call-timeout", hang ? "1.5" : "5",
                                   "--csv", dir + "/out.csv", "--jsonl", dir + "/out.jsonl" },
                                 withEnv(std::string("FAULTY_NODE=") + c.fault));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(wholeFrames(dir + "/out.csv", dir + "/out.jsonl"), c.finished);
    EXPECT_NE(run.out.find("summary: frames " + std::to_string(c.finished) + ","), std::string::npos) << run.out;
    const std::string stopped = "stopped:  after " + std::to_string(c.finished) + " finished frames: ";
    const size_t      at      = run.out.find(stopped);
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
    EXPECT_NE(line.find(c.how), std::string::npos) << line;
    EXPECT_NE(line.find(c.where), std::string::npos) << line;
    /* An abort's siginfo holds the sender's pid where a fault's address would be. */
    EXPECT_EQ(line.find(", fault address ") != std::string::npos, c.address) << line;
    EXPECT_NE(run.err.find(c.where), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HostCliFault, ::testing::ValuesIn(FaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

class HostCliStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(HostCliStopSignal, FinishesTheOutputsOfTheFramesRunAndExitsWithTheSignal)
{
    const int         signal = GetParam();
    const ScratchDir  dir;
    writeFile(dir + "/long.json", R"({ "frames": 1000000 })");
    const HostProcess p = startHost({ dir + "/long.json", "-l", FAULTY_NODE_LIBRARY, "--csv", dir + "/out.csv",
                                      "--jsonl", dir + "/out.jsonl", "--table", "all" },
                                    withEnv("FAULTY_NODE=slow"));
    /* Signalled once frames have reached the CSV, however slowly the host started. */
    for (int waited = 0; readFile(dir + "/out.csv").empty() && waited < 60000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(kill(p.pid, signal), 0);
    const HostRun run = waitHost(p);
    EXPECT_EQ(run.exitCode, 128 + signal) << run.err;

    const size_t frames = wholeFrames(dir + "/out.csv", dir + "/out.jsonl");
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 1000000u);
    EXPECT_NE(run.out.find("summary: frames " + std::to_string(frames) + ","), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("finished frames: interrupted by SIG"), std::string::npos) << run.out;
    /* The table on stdout is whole too: one line per frame, then the summary. */
    EXPECT_NE(run.out.find("\n" + std::string(10 - std::to_string(frames - 1).size(), ' ') +
                           std::to_string(frames - 1) + " "),
              std::string::npos);
    EXPECT_EQ(run.out.back(), '\n');
}

/* Frames the child finished but had not sent yet when the signal came are still the run's. */
TEST(HostCliStopSignal, KeepsTheFramesFinishedBeforeACallbackThatHangs)
{
    const ScratchDir  dir;
    const std::string mark = dir + "/hanging";
    HostSetup         setup = withEnv("FAULTY_NODE=hang:process:50");
    setup.env.push_back("FAULTY_NODE_HANGING=" + mark);
    const HostProcess p = startHost(
        { "-l", FAULTY_NODE_LIBRARY, "--csv", dir + "/out.csv", "--jsonl", dir + "/out.jsonl", "-q" }, setup);
    for (int waited = 0; access(mark.c_str(), F_OK) != 0 && waited < 60000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(kill(p.pid, SIGINT), 0);
    const HostRun run = waitHost(p);
    EXPECT_EQ(run.exitCode, 128 + SIGINT) << run.err;
    EXPECT_EQ(wholeFrames(dir + "/out.csv", dir + "/out.jsonl"), 50u);
    EXPECT_NE(run.out.find("stopped:  after 50 finished frames: interrupted by SIGINT"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(IntTermHup, HostCliStopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == SIGINT ? "SIGINT" : p.param == SIGTERM ? "SIGTERM" : "SIGHUP";
                         });

struct OutputCase {
    const char*              name;
    std::vector<std::string> args;      /* after the scenario; DIR is the scratch folder */
    bool                     stdoutFull;
    const char*              message;
    bool                     beforeRun; /* refused before anything ran */
};

const OutputCase OutputCases[] = {
    { "FullDisk", { "--csv", "/dev/full" }, false, "cannot write /dev/full: No space left on device", false },
    { "FullStdout", {}, true, "cannot write standard output: No space left on device", false },
    { "PlotIntoMissingFolder", { "--csv", "DIR/out.csv", "--plot", "DIR/missing/s.svg" }, false,
      "cannot write DIR/missing/s.svg: No such file or directory", true },
    { "SameFileTwice", { "--csv", "DIR/out.csv", "--jsonl", "DIR/out.csv" }, false,
      "--csv and --jsonl name the same file", true },
    { "SamePathSpelledTwoWays", { "--log", "DIR/new.txt", "--plot", "DIR/./new.txt" }, false,
      "--plot and --log name the same file", true },
};

/* By name: gtest would print the padding bytes of a struct otherwise. */
void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostCliOutputError : public ::testing::TestWithParam<OutputCase> {};

TEST_P(HostCliOutputError, NamesTheFileAndItsReasonAndExitsTwo)
{
    const OutputCase& c   = GetParam();
    const ScratchDir  dir;
    auto              sub = [&](std::string s) {
        for (size_t at; (at = s.find("DIR")) != std::string::npos;) {
            s.replace(at, 3, dir);
        }
        return s;
    };
    std::vector<std::string> args = { "examples/scenarios/long-session.json" };
    for (const std::string& a : c.args) {
        args.push_back(sub(a));
    }
    HostSetup setup;
    setup.cwd      = SOURCE_DIR;
    setup.stdoutTo = c.stdoutFull ? "/dev/full" : "";
    const HostRun run = runHost(args, setup);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(sub(c.message)), std::string::npos) << run.err;
    if (c.beforeRun) {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(readFile(dir + "/out.csv"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HostCliOutputError, ::testing::ValuesIn(OutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& p) { return p.param.name; });

} /* namespace */
} /* namespace simtest */
