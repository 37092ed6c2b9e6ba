/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The outputs of every command: none may overwrite an input or another output, every write error names its
 * file and reason with exit 2, a reader that went away ends the command quietly, and the numbers every
 * command takes are refused alike.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "hostrun.h"

namespace simtest {
namespace {

/* One folder for the suite: a scenario, a copy of the library, a recording and a capture of it. */
class Outputs : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture, the parameterised ones included, so each
    // gets a fresh folder. The order matters: the scenario must exist before the run that makes
    // the recording and the capture from it.
    static void SetUpTestSuite()
    {
        s_dir = new ScratchDir();
        const std::string d = *s_dir;
        writeFile(d + "/s.json", R"({ "frames": 2000 })");
        // Tests aim outputs at this copy, so a command that fails to refuse would damage the copy
        // and not the built library.
        writeFile(d + "/n.so", readFile(NODE_LIBRARY));
        ASSERT_EQ(runHost({ d + "/s.json", "-q", "--record", d + "/r.rec", "--log", d + "/cap.txt" }).exitCode, 0);
        // The target is relative and resolves in the link's own folder, so the link reaches the
        // scenario by a second name.
        ASSERT_EQ(symlink("s.json", (d + "/link").c_str()), 0);
        // later.txt is never made here. The link lets a case show that two outputs clash before
        // either file exists.
        ASSERT_EQ(symlink("later.txt", (d + "/dangling").c_str()), 0);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    /* DIR and NODE replaced. */
    static std::vector<std::string> args(const std::vector<std::string>& given)
    {
        std::vector<std::string> out;
        for (std::string a : given) {
            for (const auto& [from, to] : { std::pair<std::string, std::string>{ "DIR", *s_dir },
                                            std::pair<std::string, std::string>{ "NODE", NODE_LIBRARY } }) {
                // The search starts again from the front after each replacement, so it ends only
                // if the new text does not hold the word itself. The folder's path must therefore
                // contain neither DIR nor NODE, as DIR is replaced first and its result is
                // searched for NODE.
                for (size_t at; (at = a.find(from)) != std::string::npos;) {
                    a.replace(at, from.size(), to);
                }
            }
            out.push_back(a);
        }
        return out;
    }

    // Whole contents of the real input files, for comparison before and after a run. The links are
    // left out, since they lead to one of these files or to none.
    static std::map<std::string, std::string> contents()
    {
        std::map<std::string, std::string> files;
        for (const char* name : { "s.json", "n.so", "r.rec", "cap.txt" }) {
            files[name] = readFile(*s_dir + "/" + name);
        }
        return files;
    }

    static ScratchDir* s_dir;
};

ScratchDir* Outputs::s_dir = nullptr;

// One command line that must be refused. `args` and `message` hold the placeholders as written and
// are expanded when the test runs, because the folder does not exist yet when the table is built.
struct ClashCase {
    const char*              name;
    std::vector<std::string> args;
    const char*              message; /* DIR replaced */
    const char*              stdinFrom = nullptr; /* the file standard input reads, DIR replaced */
};

// The cases reach one file in different ways: the same path, a symbolic link, a path through "..",
// a link whose target is missing, and standard input. The expected message repeats a path as it
// was given, so DIR/link stays DIR/link and is not resolved.
const ClashCase ClashCases[] = {
    { "RunTraceIsTheScenario", { "DIR/s.json", "--trace", "DIR/s.json" },
      "--trace and the scenario name the same file DIR/s.json" },
    { "RunRecordIsTheLibrary", { "DIR/s.json", "-l", "DIR/n.so", "--record", "DIR/n.so" },
      "--record and the library name the same file DIR/n.so" },
    { "RunCsvIsALinkToTheScenario", { "DIR/s.json", "--csv", "DIR/link" },
      "--csv and the scenario name the same file DIR/link" },
    { "RunDanglingLinkAndItsTarget", { "DIR/s.json", "--csv", "DIR/dangling", "--jsonl", "DIR/later.txt" },
      "--csv and --jsonl name the same file DIR/later.txt" },
    { "CompareJsonIsARecording", { "compare", "NODE", "DIR/r.rec", "DIR/s.json", "--json", "DIR/r.rec" },
      "--json and LIBRARY_B name the same file DIR/r.rec" },
    { "CompareJsonIsTheScenario", { "compare", "DIR/r.rec", "DIR/r.rec", "DIR/s.json", "--json", "DIR/link" },
      "--json and the scenario name the same file DIR/link" },
    { "CompareJsonIsALibrary", { "compare", "DIR/n.so", "NODE", "DIR/s.json", "--json", "DIR/n.so" },
      "--json and LIBRARY_A name the same file DIR/n.so" },
    { "ImportOutputIsTheCapture", { "import", "DIR/cap.txt", "-o", "DIR/cap.txt" },
      "--output and the capture name the same file DIR/cap.txt" },
    { "ImportPlotIsTheCapture", { "import", "DIR/cap.txt", "--plot", "DIR/sub/../cap.txt" },
      "--plot and the capture name the same file DIR/sub/../cap.txt" },
    { "ImportOutputIsThePlot", { "import", "DIR/cap.txt", "-o", "DIR/dangling", "--plot", "DIR/later.txt" },
      "--output and --plot name the same file DIR/later.txt" },
    /* "-" reads standard input, which is a file too. */
    { "RunCsvIsTheScenarioOnStandardInput", { "-", "--csv", "DIR/s.json" },
      "--csv and the scenario name the same file DIR/s.json", "DIR/s.json" },
    { "CompareJsonIsTheScenarioOnStandardInput", { "compare", "NODE", "NODE", "-", "--json", "DIR/link" },
      "--json and the scenario name the same file DIR/link", "DIR/s.json" },
    { "ImportOutputIsTheCaptureOnStandardInput", { "import", "-", "-o", "DIR/cap.txt" },
      "--output and the capture name the same file DIR/cap.txt", "DIR/cap.txt" },
};

// GoogleTest finds this by the argument's type and prints the case's name in place of its raw
// bytes.
void PrintTo(const ClashCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputAimedAtAnInput : public Outputs, public ::testing::WithParamInterface<ClashCase> {};

// Exit code 2 alone would not show that the refusal came in time, so the test also demands empty
// standard output, unchanged inputs and no new file behind the dangling link.
TEST_P(OutputAimedAtAnInput, IsRefusedBeforeAnythingRuns)
{
    const ClashCase& c = GetParam();
    // The path DIR/sub/../cap.txt resolves only if sub exists. From the second case on the folder
    // is already there and mkdir fails, so its result is not looked at.
    mkdir((*s_dir + "/sub").c_str(), 0700);
    HostSetup setup;
    if (c.stdinFrom != nullptr) {
        // The path goes through args as a list of one, to have DIR replaced. Without stdinFrom the
        // host reads /dev/null.
        setup.stdinFrom = args({ c.stdinFrom })[0];
    }
    const auto    before = contents();
    const HostRun run    = runHost(args(c.args), setup);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(args({ c.message })[0]), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contents() == before) << "an input was written";
    // access follows links but names the target directly here, so it fails exactly as long as
    // nothing was created at that path.
    EXPECT_NE(access((*s_dir + "/later.txt").c_str(), F_OK), 0) << "the dangling link's target was made";
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryCommand, OutputAimedAtAnInput, ::testing::ValuesIn(ClashCases),
                         [](const ::testing::TestParamInfo<ClashCase>& p) { return p.param.name; });

/* Output thrown away clobbers nothing, however many outputs go there. */
TEST_F(Outputs, DevNullTakesAnyNumberOfOutputs)
{
    // Five outputs share one name here, which for an ordinary file would be refused as a clash.
    const HostRun run = runHost(args({ "DIR/s.json", "-q", "--csv", "/dev/null", "--jsonl", "/dev/null", "--trace",
                                       "/dev/null", "--record", "/dev/null", "--plot", "/dev/null" }));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const HostRun imported = runHost(args({ "import", "DIR/cap.txt", "-o", "/dev/null", "--plot", "/dev/null" }));
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
}

// One command and the way its output is made to fail, through the device behind standard output,
// its closing, or a limit on file size. The fields map one to one onto HostSetup.
struct WriteCase {
    const char*              name;
    std::vector<std::string> args;
    const char*              stdoutTo;      /* empty: a file */
    HostSetup::Stdout        stdoutIs;
    uint64_t                 fileSizeLimit; /* bytes; 0: none */
    const char*              message;       /* DIR replaced */
};

using Out                   = HostSetup::Stdout;
// Must stay below what the run commands write for the 2000 frames of the scenario, or the write
// would succeed and the case would fail.
constexpr uint64_t SmallFile = 16384;

// /dev/full gives "No space left on device", a closed descriptor "Bad file descriptor" and the
// size limit "File too large". The size limit does not touch /dev/null, so the cases that send
// standard output there leave the named file to hit it. Standard error is captured in a file under
// the same limit, so with 256 bytes the expected message must end within the first 256.
const WriteCase WriteCases[] = {
    { "ImportToFullStdout", { "import", "DIR/cap.txt" }, "/dev/full", Out::File, 0,
      "cannot write standard output: No space left on device" },
    { "ImportReportToFullStdout", { "import", "DIR/cap.txt", "-o", "/dev/null" }, "/dev/full", Out::File, 0,
      "cannot write standard output: No space left on device" },
    { "ImportToClosedStdout", { "import", "DIR/cap.txt" }, "", Out::Closed, 0,
      "cannot write standard output: Bad file descriptor" },
    { "CompareToFullStdout", { "compare", "DIR/r.rec", "DIR/r.rec", "DIR/s.json" }, "/dev/full", Out::File, 0,
      "cannot write standard output: No space left on device" },
    { "RunCsvPastTheSizeLimit", { "DIR/s.json", "-q", "--csv", "DIR/o.csv" }, "/dev/null", Out::File, SmallFile,
      "cannot write DIR/o.csv: File too large" },
    { "RunTracePastTheSizeLimit", { "DIR/s.json", "-q", "--trace", "DIR/o.json" }, "/dev/null", Out::File, SmallFile,
      "cannot write the trace DIR/o.json: File too large" },
    { "RunRecordPastTheSizeLimit", { "DIR/s.json", "-q", "--record", "DIR/o.rec" }, "/dev/null", Out::File,
      SmallFile, "cannot write DIR/o.rec: File too large" },
    { "RunTablePastTheSizeLimit", { "DIR/s.json", "--table", "all" }, "", Out::File, SmallFile,
      "cannot write standard output: File too large" },
    { "CompareJsonPastTheSizeLimit", { "compare", "DIR/r.rec", "DIR/r.rec", "DIR/s.json", "--json", "DIR/o.json" },
      "/dev/null", Out::File, 256, "cannot write DIR/o.json: File too large" },
    /* Two libraries write no file of their own (the first streams through a pipe): the limit holds the report. */
    { "CompareLivePastTheSizeLimit", { "compare", "NODE", "NODE", "DIR/s.json", "--json", "DIR/o.json" }, "/dev/null",
      Out::File, 256, "cannot write DIR/o.json: File too large" },
    { "ValidateToFullStdout", { "validate", "NODE", "--include", "^entry\\.load$" }, "/dev/full", Out::File, 0,
      "cannot write standard output: No space left on device" },
    { "ValidateJsonPastTheSizeLimit", { "validate", "NODE", "--include", "^entry\\.load$", "--json", "DIR/o.json" },
      "/dev/null", Out::File, 256, "cannot write DIR/o.json: File too large" },
    { "ImportPastTheSizeLimit", { "import", "DIR/cap.txt", "-o", "DIR/o.json" }, "/dev/null", Out::File, 256,
      "cannot write DIR/o.json: File too large" },
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteError : public Outputs, public ::testing::WithParamInterface<WriteCase> {};

// Going past the size limit also raises SIGXFSZ, which by default ends the process. Exit code 2
// with a message therefore also shows that the host outlives that signal and gets the error from
// its write.
TEST_P(WriteError, NamesTheFileAndTheReasonAndExitsTwo)
{
    const WriteCase& c = GetParam();
    HostSetup        setup;
    // An empty string leaves standard output going to the captured file, which the size limit then
    // applies to as well.
    setup.stdoutTo      = c.stdoutTo;
    setup.stdoutIs      = c.stdoutIs;
    setup.fileSizeLimit = c.fileSizeLimit;
    const HostRun run   = runHost(args(c.args), setup);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(args({ c.message })[0]), std::string::npos) << run.err;
    // The cases share one folder, so what a cut-off write left behind is removed before the next.
    // Most names do not exist after a given case, and unlink may fail.
    for (const char* name : { "o.csv", "o.json", "o.rec" }) {
        unlink((*s_dir + "/" + name).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, WriteError, ::testing::ValuesIn(WriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& p) { return p.param.name; });

/* As `| head` leaves it: the command ends at once, without a word, with the status of a SIGPIPE. */
TEST_F(Outputs, AReaderThatWentAwayEndsTheCommandQuietly)
{
    const std::vector<std::vector<std::string>> commands = {
        { "DIR/s.json", "--table", "all" },
        { "--print-default" },
        { "validate", "NODE", "--include", "^entry\\.load$" },
        { "compare", "DIR/r.rec", "NODE", "DIR/s.json" },
        { "import", "DIR/cap.txt" },
    };
    HostSetup setup;
    setup.stdoutIs = Out::ReaderGone;
    // Each command writes to standard output by a path of its own, so each is checked against the
    // closed pipe.
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        const HostRun run = runHost(args(command), setup);
        // waitHost reports death by a signal as 128 plus its number, so this is 141. An ordinary
        // error exit, such as the 2 of a failed write, does not match.
        EXPECT_EQ(run.exitCode, 128 + SIGPIPE) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(Outputs, ImportReadsStandardInput)
{
    HostSetup setup;
    setup.stdinFrom      = *s_dir + "/cap.txt";
    // No placeholder stands in these arguments, so they skip args.
    const HostRun piped  = runHost({ "import", "-" }, setup);
    const HostRun named  = runHost(args({ "import", "DIR/cap.txt" }));
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    ASSERT_EQ(named.exitCode, 0) << named.err;
    // The count comes from the 2000 frames of the suite's scenario, whose capture this is.
    EXPECT_NE(piped.err.find("frames:      2000 (0 to 1999)"), std::string::npos) << piped.err;
    // The comparison starts at a mark both outputs share, because each also names its source, and
    // the two sources differ. A missing mark makes substr throw, which fails the test too.
    EXPECT_EQ(piped.err.substr(piped.err.find("lines read:")), named.err.substr(named.err.find("lines read:")));
    EXPECT_EQ(piped.out.substr(piped.out.find("\"frames\"")), named.out.substr(named.out.find("\"frames\"")));
    EXPECT_NE(piped.out.find("\"name\": \"device capture standard input,"), std::string::npos) << piped.out;
}

/* One rule and one short line for every command. */
TEST_F(Outputs, CallTimeoutIsAFiniteNumberOfSecondsAboveZero)
{
    // validate gets --list and run gets -q to keep the commands short, as the option should be
    // refused before any of their work.
    const std::vector<std::vector<std::string>> commands = {
        { "DIR/s.json", "-q" },
        { "validate", "NODE", "--list" },
        { "compare", "DIR/r.rec", "DIR/r.rec", "DIR/s.json" },
    };
    for (const auto& command : commands) {
        // Covers zero, negatives, not-a-number, both infinities, a number too large for a double,
        // a number with text behind it, and no text at all.
        for (const char* value : { "0", "-1", "nan", "inf", "-inf", "1e999", "5s", "" }) {
            SCOPED_TRACE(command[0] + " --call-timeout " + value);
            std::vector<std::string> a = args(command);
            a.push_back("--call-timeout");
            // Added after the placeholders are replaced, so the value reaches the host as it
            // stands, even when empty.
            a.push_back(value);
            const HostRun run = runHost(a);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            // Only the first line is held to the length limit. If there is no newline, find gives
            // npos and the whole text counts as that line.
            const std::string first = run.err.substr(0, run.err.find('\n'));
            EXPECT_NE(first.find("--call-timeout"), std::string::npos) << run.err;
            EXPECT_LT(first.size(), 100u) << first;
            EXPECT_EQ(run.out, "");
        }
    }
    // A fraction of a second must pass, which shows that the rule is above zero and not at least
    // one.
    const HostRun fine = runHost(args({ "DIR/s.json", "-q", "--call-timeout", "0.5" }));
    EXPECT_EQ(fine.exitCode, 0) << fine.err;
}

} /* namespace */
} /* namespace simtest */
