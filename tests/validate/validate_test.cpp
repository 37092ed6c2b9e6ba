/* SPDX-License-Identifier: Apache-2.0 */
/* chi-node-host validate, run as a user runs it, on the project's node and on nodes with one fault each. */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <elf.h>
#include <fstream>
#include <regex>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostrun.h"

namespace {

using simtest::readFile;
using simtest::runHost;
using simtest::ScratchDir;

/* Requests per request check: enough to reach every fault below, few enough for the sanitizer build. */
const std::string Requests = "300";

/* Names of the JUnit testcases that hold a <failure>, as a separate XML parser reads them; "unparsable" otherwise. */
std::string junitFailures(const std::string& path)
{
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
        "print(\" \".join(c.get(\"name\") for c in r.iter(\"testcase\") if c.find(\"failure\") is not None))' " +
        path + " 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return "unparsable";
    }
    std::string out;
    char        buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    const int status = pclose(p);
    if (status != 0) {
        return "unparsable";
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

struct NodeCase {
    const char* name;
    const char* library;
    const char* failingCheck; /* empty: every check passes */
    std::vector<std::string> extra;
    std::string              shows = ""; /* text the console must hold (a sanitizer turns a crash into an exit) */
    rlim_t                   softDescriptors = 0; /* the soft RLIMIT_NOFILE validate runs under; 0: the test's */
};

void PrintTo(const NodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ValidateNode : public ::testing::TestWithParam<NodeCase> {};

/* Each node passes, or fails the check its fault breaks, on stdout, in JUnit XML and in JSON alike. */
TEST_P(ValidateNode, NamesTheCheckItBreaks)
{
    const NodeCase&   c     = GetParam();
    const ScratchDir  dir;
    const std::string junit = dir + "/report.xml";
    const std::string json  = dir + "/report.json";
    const auto has = [&c](const char* option) {
        return std::find(c.extra.begin(), c.extra.end(), option) != c.extra.end();
    };
    std::vector<std::string> args = { "validate", c.library, "--junit", junit, "--json", json };
    if (!has("--requests")) {
        args.insert(args.end(), { "--requests", Requests });
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    struct rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    if (c.softDescriptors != 0) {
        if (files.rlim_max < c.softDescriptors + 32) {
            GTEST_SKIP() << "needs a hard descriptor limit above " << c.softDescriptors + 32;
        }
        struct rlimit lowered = files;
        lowered.rlim_cur      = c.softDescriptors;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    const simtest::HostRun run = runHost(args);
    setrlimit(RLIMIT_NOFILE, &files);

    const bool expectPass = std::string(c.failingCheck).empty();
    EXPECT_EQ(run.exitCode, expectPass ? 0 : 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
    const nlohmann::json report = nlohmann::json::parse(readFile(json));
    std::vector<std::string> failed;
    for (const auto& check : report["checks"]) {
        if (check["status"] != "passed") {
            failed.push_back(check["name"]);
        }
    }
    /* Both reports name the tool that wrote them. */
    const std::string version = simtest::hostVersion();
    EXPECT_EQ(report["version"], version);
    EXPECT_NE(readFile(junit).find("<property name=\"chi-node-host\" value=\"" + version + "\"/>"), std::string::npos);
    if (expectPass) {
        EXPECT_TRUE(failed.empty()) << run.out;
        EXPECT_EQ(junitFailures(junit), "");
        if (!has("--include")) {
            EXPECT_GT(report["checks"].size(), 30u);
        }
        return;
    }
    /* Sanitizers may catch the same fault in other checks too; the check built for it always names it. */
    EXPECT_NE(std::find(failed.begin(), failed.end(), c.failingCheck), failed.end()) << run.out;
    const std::string junitFailed = " " + junitFailures(junit) + " ";
    EXPECT_NE(junitFailed.find(" " + std::string(c.failingCheck) + " "), std::string::npos) << junitFailed;
    /* The console names the check, the seed and the command that replays it. */
    const std::regex fail("FAIL  " + std::regex_replace(std::string(c.failingCheck), std::regex("\\."), "\\.") +
                          " [^]*seed 1\n[^]*replay: .* validate .* --reproduce 1 --include ");
    EXPECT_TRUE(std::regex_search(run.out, fail)) << run.out;
}

#if defined(VALIDATE_SANITIZED_MALLOC)
const std::string RefusedAllocation = "";
/* A sanitizer's runtime needs descriptors of its own: under a limit of 4 it ends the process before the count. */
const std::string HiddenPipe = "the node lowered RLIMIT_NOFILE from ";
#else
const std::string RefusedAllocation = "an allocation of 4611686018427387904 bytes failed: the node's memory reached the limit";
const std::string HiddenPipe = " to 4; left 2 descriptors open after its last callback";
#endif

/* What a node may not do to the process that hosts it, one row each; the reports above stay whole. */
const std::vector<std::string> CreateDestroy = { "--include", "^lifecycle\\.create-destroy$" };
const std::vector<std::string> PCreateCalls  = { "--include", "^callback\\.pCreate\\." };

INSTANTIATE_TEST_SUITE_P(
    Nodes, ValidateNode,
    ::testing::Values(NodeCase{ "ProjectNode", ZEL_NODE_LIBRARY, "", {} },
                      NodeCase{ "CleanSmallNode", VALIDATE_NODE_NONE, "", {} },
                      NodeCase{ "NullRecord", VALIDATE_NODE_NULL_RECORD, "callback.pProcessRequest.null-record", {} },
                      NodeCase{ "WritesRequest", VALIDATE_NODE_WRITES_REQUEST, "requests.hostile",
                                { "--include", "^requests\\." } },
                      NodeCase{ "WritesInput", VALIDATE_NODE_WRITES_INPUT, "requests.hostile", {} },
                      NodeCase{ "KeepsPointer", VALIDATE_NODE_KEEPS_POINTER, "requests.hostile", {} },
                      NodeCase{ "Leak", VALIDATE_NODE_LEAK, "requests.steady", {} },
                      NodeCase{ "Hang", VALIDATE_NODE_HANG, "requests.steady",
                                { "--include", "^requests\\.steady$", "--call-timeout", "0.3" } },
                      NodeCase{ "CrashingConstructor", VALIDATE_NODE_CRASHING_CONSTRUCTOR, "entry.load",
                                { "--include", "^entry\\.load$" }, " in dlopen" },
                      NodeCase{ "CrashingDestructor", VALIDATE_NODE_CRASHING_DESTRUCTOR, "lifecycle.unload",
                                { "--include", "^lifecycle\\.unload$" }, " in dlclose" },
                      NodeCase{ "StaysLoaded", VALIDATE_NODE_NODELETE, "", { "--include", "^lifecycle\\.unload$" },
                                "note: the library stays loaded after dlclose" },
                      NodeCase{ "WritesInheritedDescriptors", VALIDATE_NODE_WRITES_FDS, "lifecycle.create-destroy",
                                CreateDestroy, "sent a message of 4294967295 bytes on its channel" },
                      NodeCase{ "ClosesEveryDescriptor", VALIDATE_NODE_CLOSES_FDS, "lifecycle.create-destroy",
                                CreateDestroy, "the node closed the channel to the host" },
                      NodeCase{ "ForkOutlives", VALIDATE_NODE_FORKS, "lifecycle.create-destroy", CreateDestroy,
                                "the node left 1 process running after its last callback (the first process started "
                                "during pCreate)" },
                      NodeCase{ "ThreadOutlivesDestroy", VALIDATE_NODE_THREAD_OUTLIVES, "lifecycle.create-destroy",
                                CreateDestroy, "the node left 1 thread running after its last callback (the first "
                                               "thread started during pCreate)" },
                      NodeCase{ "DescriptorOutlivesDestroy", VALIDATE_NODE_KEEPS_DESCRIPTOR,
                                "lifecycle.create-destroy", CreateDestroy,
                                "the node left 1 descriptor open after its last callback (the first: /dev/null, opened "
                                "during pCreate)" },
                      /* Opened where the C library's own names are not seen: named by when it was seen. */
                      NodeCase{ "StreamOutlivesDestroy", VALIDATE_NODE_KEEPS_STREAM, "lifecycle.create-destroy",
                                CreateDestroy,
                                "the node left 1 descriptor open after its last callback (the first: /dev/null, seen "
                                "first after pDestroy, its last callback)" },
                      NodeCase{ "OwnCrashHandler", VALIDATE_NODE_SEGV_HANDLER, "lifecycle.create-destroy",
                                CreateDestroy, "the node replaced the host's SIGSEGV handler in pCreate" },
                      NodeCase{ "PastTheMemoryLimit", VALIDATE_NODE_ALLOCATES, "lifecycle.create-destroy",
                                { "--include", "^lifecycle\\.create-destroy$", "--memory-limit", "256M" },
                                "the node went past the memory limit of 256 MiB" },
                      NodeCase{ "TidyHelpers", VALIDATE_NODE_NONE_TIDY_HELPERS, "", {} },
                      /* The host's own SIGPIPE disposition is the default, whatever chi-node-host itself holds. */
                      NodeCase{ "IgnoresSigpipe", VALIDATE_NODE_IGNORES_SIGPIPE, "lifecycle.create-destroy",
                                CreateDestroy, "the node set SIGPIPE to be ignored in pCreate" },
                      NodeCase{ "SetsSigpipeDefault", VALIDATE_NODE_HABIT_SIGPIPE_DEFAULT, "", CreateDestroy },
                      NodeCase{ "WritesZerosIntoDescriptors", VALIDATE_NODE_ZEROS_INTO_FDS, "lifecycle.create-destroy",
                                CreateDestroy, "sent a message of unknown kind 0 on its channel" },
                      /* Its stop signal is the node's fault, never the user's stop: exit 1, the check named. */
                      NodeCase{ "SignalsTheHost", VALIDATE_NODE_SIGNALS_HOST, "lifecycle.create-destroy",
                                CreateDestroy, "the node sent SIGTERM to chi-node-host" },
                      /* What the constructors hold is the library's while it stays loaded, a leftover after dlclose. */
                      NodeCase{ "ConstructorHelpersDoneRight", VALIDATE_NODE_HABIT_CONSTRUCTOR_HELPERS, "", {} },
                      NodeCase{ "ConstructorThreadOutlivesUnload", VALIDATE_NODE_CONSTRUCTOR_THREAD, "lifecycle.unload",
                                { "--include", "^lifecycle\\.unload$" },
                                "the node left 1 thread running after its last callback" },
                      NodeCase{ "AllocationRefused", VALIDATE_NODE_REFUSED_ALLOCATION, "requests.steady",
                                { "--include", "^requests\\.steady$" },
                                RefusedAllocation },
                      /* Instances that share state, and correct ones that keep theirs or take turns. */
                      NodeCase{ "SharedFrameSize", VALIDATE_NODE_SHARED_FRAME_SIZE, "threads.interleaved",
                                { "--include", "^threads\\.interleaved$", "--requests", "20" } },
                      NodeCase{ "SharedCurrentNode", VALIDATE_NODE_SHARED_CURRENT, "threads.handshake",
                                { "--include", "^threads\\.handshake$", "--requests", "20" } },
                      NodeCase{ "WritesBackItsOwnBuffer", VALIDATE_NODE_WRITES_BACK_OWN_BUFFER, "requests.steady",
                                { "--include", "^requests\\.steady$", "--requests", "20" },
                                "not a payload the host handed out" },
                      NodeCase{ "WritesBackTheHandedOutPayload", VALIDATE_NODE_HABIT_FRAME_STATE, "",
                                { "--include", "^requests\\.steady$", "--requests", "20" } },
                      NodeCase{ "FrameSizePerInstance", VALIDATE_NODE_HABIT_FRAME_STATE, "",
                                { "--include", "^threads\\.", "--requests", "20" } },
                      NodeCase{ "InstancesTakeTurns", VALIDATE_NODE_HABIT_SERIALIZED, "",
                                { "--include", "^threads\\.", "--requests", "20" } },
                      /* A result outside the platform's set where no check looked at it. */
                      NodeCase{ "OddPublishListResult", VALIDATE_NODE_ODD_PUBLISH_RESULT, "requests.steady",
                                { "--include", "^requests\\.steady$" } },
                      /* Exports: a symbol without a type, and the version names of a version script. */
                      NodeCase{ "UntypedExport", VALIDATE_NODE_NOTYPE_EXPORT, "entry.exports",
                                { "--include", "^entry\\.exports$" } },
                      NodeCase{ "VersionScript", VALIDATE_NODE_HABIT_VERSION_SCRIPT, "",
                                { "--include", "^entry\\." } },
                      /* Writes into the host's records at their normal size. */
                      NodeCase{ "WritesInterface", VALIDATE_NODE_WRITES_INTERFACE, "interface.full",
                                { "--include", "^interface\\.full$" } },
                      NodeCase{ "WritesTableLater", VALIDATE_NODE_WRITES_TABLE, "entry.table-kept",
                                { "--include", "^entry\\.table-kept$" } },
                      NodeCase{ "WritesCreateReserved", VALIDATE_NODE_WRITES_CREATE_RESERVED,
                                "callback.pCreate.full-record", { "--include", "^callback\\.pCreate\\.full-record$" } },
                      /* A value kept for the re-call of its frame: no new request takes a frame still waited on
                         (with seed 107, frames once came back within 20 requests). */
                      NodeCase{ "KeepsValueForRecall", VALIDATE_NODE_HABIT_KEEPS_VALUE, "",
                                { "--include", "^requests\\.hostile$", "--seed", "107" } },
                      /* Memory: growth that goes on fails, by blocks, bytes or mapped bytes, on any thread of the
                         node's; memory that settles, and the host's own, pass. */
                      NodeCase{ "MapsAPageARequest", VALIDATE_NODE_MAPS, "requests.steady",
                                { "--include", "^requests\\.steady$" },
                                "the node's mapped bytes grow on: it held 0 blocks, 0 bytes and 614400 bytes mapped more "
                                "than before the first request after request 150, and 0 blocks, 0 bytes and 1228800 "
                                "bytes mapped after request 300 (0.00 blocks, 0.00 bytes and 4096.00 bytes mapped a "
                                "request); after each of requests 226 to 300 more than the most of requests 1 to 150; "
                                "the newest mapping held was made during pProcessRequest" },
                      NodeCase{ "ReallocGrowsABuffer", VALIDATE_NODE_REALLOC, "requests.steady",
                                { "--include", "^requests\\.steady$" }, "the node's live bytes grow on: it held 1 block, " },
                      NodeCase{ "AllocatesOnItsOwnThread", VALIDATE_NODE_THREAD_ALLOC, "requests.steady",
                                { "--include", "^requests\\.steady$" },
                                "the node's live blocks and live bytes grow on: it held 150 blocks" },
                      NodeCase{ "LeaksOnAnErrorPath", VALIDATE_NODE_ERROR_PATH_LEAK, "requests.hostile",
                                { "--include", "^requests\\.hostile$" }, "the node's live blocks and live bytes grow on" },
                      NodeCase{ "LogsEvery1000thRequest", VALIDATE_NODE_LOGS, "",
                                { "--include", "^requests\\.steady$", "--requests", "1600" } },
                      NodeCase{ "Caches128Crops", VALIDATE_NODE_CACHE_128, "",
                                { "--include", "^requests\\.", "--requests", "400" } },
                      NodeCase{ "Caches1000Crops", VALIDATE_NODE_CACHE_1000, "",
                                { "--include", "^requests\\.steady$", "--requests", "2200" } },
                      /* Each rule at every place it applies: a later call, port 1, a mapping, a process that left
                         the tree, descriptors 0 to 2, a lowered limit, a thread replaced, an unnamed tag. */
                      NodeCase{ "WritesPastThePublishListOnItsTenthCall", VALIDATE_NODE_PUBLISH_LIST_PAST_END,
                                "requests.steady", { "--include", "^requests\\.steady$" },
                                "wrote past the end of metadata publish list (280 bytes): guard byte at offset 280" },
                      NodeCase{ "WritesAValueOnItsTwoHundredFiftiethRequest", VALIDATE_NODE_WRITES_INPUT_LATER,
                                "requests.steady", { "--include", "^requests\\.steady$" },
                                "request 249 (frame 250), call 0: changed byte 0 of value 0xe0010 of frame 250" },
                      NodeCase{ "WritesTheFormatOfPortOne", VALIDATE_NODE_WRITES_PORT1_FORMAT, "requests.steady",
                                { "--include", "^requests\\.steady$" },
                                "pSetBufferInfo of output port 1 with a valid record changed byte 8" },
                      NodeCase{ "RefusedCreateKeepsAMapping", VALIDATE_NODE_REFUSED_CREATE_MAPS,
                                "callback.pCreate.one-byte-short", PCreateCalls,
                                "was refused (ResultFailed (1)) but left 65536 bytes mapped" },
                      NodeCase{ "RefusedCreateKeepsTheBreak", VALIDATE_NODE_REFUSED_CREATE_SBRK,
                                "callback.pCreate.one-byte-short", PCreateCalls,
                                "was refused (ResultFailed (1)) but left 65536 bytes mapped" },
                      NodeCase{ "RefusedCreateKeepsASharedSegment", VALIDATE_NODE_REFUSED_CREATE_SHMAT,
                                "callback.pCreate.one-byte-short", PCreateCalls,
                                "was refused (ResultFailed (1)) but left 65536 bytes mapped" },
                      NodeCase{ "RefusedCreateKeepsPagesMappedPastTheCLibrary", VALIDATE_NODE_REFUSED_CREATE_RESIDENT,
                                "callback.pCreate.one-byte-short", PCreateCalls,
                                "was refused (ResultFailed (1)) but left the process " },
                      NodeCase{ "WritesTheFormatOfPortOneOfALargerRecord", VALIDATE_NODE_PORT1_FORMAT_LARGER_RECORD,
                                "callback.pSetBufferInfo.largest-size", { "--include", "^callback\\.pSetBufferInfo\\." },
                                "changed byte 8 (reserved) of the buffer format of output port 1" },
                      NodeCase{ "SiblingInASessionOfItsOwn", VALIDATE_NODE_CLONE_PARENT_SETSID,
                                "lifecycle.create-destroy", CreateDestroy,
                                "the node left 1 process running after its last callback (the first process started "
                                "during pCreate)" },
                      NodeCase{ "OwnDescriptorsAsStandardStreams", VALIDATE_NODE_OWN_STD_DESCRIPTORS,
                                "lifecycle.create-destroy", CreateDestroy,
                                "the node left 3 descriptors open after its last callback (the first: pipe:[" },
                      /* Above a soft limit below the hard one, where a debugger's descriptors would be. */
                      NodeCase{ "HidesADescriptorAboveTheLimit", VALIDATE_NODE_DESCRIPTOR_ABOVE_LIMIT,
                                "lifecycle.create-destroy", CreateDestroy,
                                "the node left 1 descriptor open after its last callback (the first: pipe:[", 1024 },
                      NodeCase{ "LowersTheDescriptorLimit", VALIDATE_NODE_LOWERS_NOFILE, "lifecycle.create-destroy",
                                CreateDestroy, HiddenPipe },
                      NodeCase{ "MakesItsProcessUndumpable", VALIDATE_NODE_UNDUMPABLE, "lifecycle.create-destroy",
                                CreateDestroy, "the node made its process undumpable" },
                      NodeCase{ "ReplacesTheConstructorsThread", VALIDATE_NODE_THREAD_REPLACED,
                                "lifecycle.create-destroy", CreateDestroy,
                                "the node left 1 thread running after its last callback" },
                      NodeCase{ "PublishesAnUnnamedTag", VALIDATE_NODE_PUBLISHES_UNNAMED, "requests.steady",
                                { "--include", "^requests\\.steady$" },
                                "published 0x80ab0001, a tag no lookup returned and its publish list never named" },
                      NodeCase{ "ConstructorHelperProcessDoneRight", VALIDATE_NODE_HABIT_CONSTRUCTOR_PROCESS, "", {} },
                      /* Two faults once caught must stay caught: a kept interface, a destructor that crashes in a
                         library the loader keeps. */
                      NodeCase{ "KeepsTheInterfaceRecord", VALIDATE_NODE_KEEPS_INTERFACE, "requests.steady",
                                { "--include", "^requests\\.steady$" }, "a kept pointer: host interface" },
                      NodeCase{ "CrashingDestructorInAKeptLibrary", VALIDATE_NODE_UNIQUE_CRASHING_DESTRUCTOR,
                                "lifecycle.unload", { "--include", "^lifecycle\\.unload$" },
                                " in the library's destructors at exit" }),
    [](const ::testing::TestParamInfo<NodeCase>& param) { return std::string(param.param.name); });

/* A process the node starts as the host's own child, in a session of its own, is ended with its check. */
TEST(Validate, ANodesProcessOutsideItsTreeNeverOutlivesValidate)
{
    const ScratchDir  dir;
    const std::string pids = dir + "/pids";
    const simtest::HostRun run = runHost({ "validate", VALIDATE_NODE_CLONE_PARENT_SETSID, "--include",
                                           "^lifecycle\\.create-destroy$" },
                                         simtest::withEnv("VALIDATE_NODE_PID_FILE=" + pids));
    EXPECT_EQ(run.exitCode, 1) << run.out;
    std::ifstream in(pids);
    pid_t         pid = 0;
    int           seen = 0;
    while (in >> pid) {
        ++seen;
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = kill(pid, 0) != 0 && errno == ESRCH;
            if (!gone) {
                usleep(10000);
            }
        }
        EXPECT_TRUE(gone) << "process " << pid << " outlived validate";
        if (!gone) {
            kill(pid, SIGKILL);
        }
    }
    EXPECT_EQ(seen, 1);
}

/* The failures carry what went wrong in words a node developer can act on. */
TEST(Validate, FailuresSayWhatHappened)
{
    const simtest::HostRun writes = runHost({ "validate", VALIDATE_NODE_WRITES_REQUEST, "--requests", Requests,
                                              "--include", "^requests\\.hostile$" });
    EXPECT_NE(writes.out.find("(frameNum) of the process-request record"), std::string::npos) << writes.out;
    EXPECT_NE(writes.out.find("smallest case: request "), std::string::npos) << writes.out;

    const simtest::HostRun crash =
        runHost({ "validate", VALIDATE_NODE_NULL_RECORD, "--include", "^callback\\.pProcessRequest\\.null-record$" });
    EXPECT_NE(crash.out.find("in pProcessRequest"), std::string::npos) << crash.out;

    const simtest::HostRun input = runHost({ "validate", VALIDATE_NODE_WRITES_INPUT, "--requests", Requests,
                                             "--include", "^requests\\.hostile$" });
    EXPECT_NE(input.out.find("changed byte 0 of value 0xe0010 of frame "), std::string::npos) << input.out;
    EXPECT_NE(input.out.find("which the node may only read"), std::string::npos) << input.out;

    const simtest::HostRun kept = runHost({ "validate", VALIDATE_NODE_KEEPS_POINTER, "--requests", Requests,
                                            "--include", "^requests\\.hostile$" });
    EXPECT_NE(kept.out.find("a kept pointer: process-request record of an earlier call"), std::string::npos)
        << kept.out;

    const simtest::HostRun hang = runHost({ "validate", VALIDATE_NODE_HANG, "--include", "^requests\\.steady$",
                                            "--call-timeout", "0.3" });
    EXPECT_NE(hang.out.find("timed out: pProcessRequest ran longer than 0.3"), std::string::npos) << hang.out;
}

/* The library's code is where the loader put it, whatever characters its path holds. */
TEST(Validate, ALibraryPathWithBlanksIsTheLibrary)
{
    const ScratchDir dir;
    for (const std::string name : { "/a node.so", "/a\nnode.so" }) {
        SCOPED_TRACE(name);
        const std::string copy = dir + name;
        simtest::writeFile(copy, readFile(VALIDATE_NODE_NONE));
        const simtest::HostRun run = runHost({ "validate", copy, "--include", "^entry\\.slots$" });
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_NE(run.out.find("1 of 1 checks passed"), std::string::npos) << run.out;
    }
}

/* The JUnit report keeps a path's every byte recoverable: what XML allows as it is, the rest as \xNN with a
   backslash doubled, as a separate XML parser reads it back. */
TEST(Validate, TheJunitReportKeepsEveryByteOfThePath)
{
    const ScratchDir  dir;
    const std::string name = "/n\xc3\xb6" "de \t\r<&>\\x41 \xff\x01 \xef\xbf\xbe" ".so";
    const std::string copy = dir + name;
    simtest::writeFile(copy, readFile(VALIDATE_NODE_NONE));
    const std::string junit = dir + "/r.xml";
    const simtest::HostRun run = runHost({ "validate", copy, "--include", "^entry\\.load$", "--junit", junit });
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys, re, xml.etree.ElementTree as E\n"
        "v = [p.get(\"value\") for p in E.parse(sys.argv[1]).getroot().iter(\"property\") if p.get(\"name\") == \"library\"][0]\n"
        "b = re.sub(rb\"\\\\\\\\|\\\\x([0-9a-f]{2})\", lambda m: bytes([int(m.group(1), 16)]) if m.group(1) else b\"\\\\\", v.encode())\n"
        "sys.stdout.buffer.write(b)' " + junit;
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string back;
    char        buf[512];
    size_t      n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        back.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(back, copy);
    /* What XML allows stays as it is, readable. */
    EXPECT_NE(readFile(junit).find("n\xc3\xb6" "de &#9;&#13;&lt;&amp;&gt;\\\\x41 \\xff\\x01 \\xef\\xbf\\xbe.so"), std::string::npos)
        << readFile(junit);
}

/* --include and --exclude pick the checks that run, and so the verdict. */
TEST(Validate, IncludeAndExcludeSelect)
{
    const simtest::HostRun entry = runHost({ "validate", VALIDATE_NODE_NULL_RECORD, "--include", "^entry\\.",
                                             "--exclude", "exports$" });
    EXPECT_EQ(entry.exitCode, 0) << entry.out;
    EXPECT_NE(entry.out.find("PASS  entry.slots"), std::string::npos);
    EXPECT_EQ(entry.out.find("entry.exports"), std::string::npos);
    EXPECT_EQ(entry.out.find("callback."), std::string::npos);
    EXPECT_NE(entry.out.find("5 of 5 checks passed"), std::string::npos) << entry.out;

    const simtest::HostRun without = runHost({ "validate", VALIDATE_NODE_NULL_RECORD, "--include",
                                               "^callback\\.pProcessRequest\\.", "--exclude", "null-record" });
    EXPECT_EQ(without.exitCode, 0) << without.out;
    const simtest::HostRun with =
        runHost({ "validate", VALIDATE_NODE_NULL_RECORD, "--include", "^callback\\.pProcessRequest\\." });
    EXPECT_EQ(with.exitCode, 1) << with.out;
}

/* One cause failing many checks is said once, naming the callback that made it; each check keeps its own result,
   and the replay the console prints fails as the check did. */
TEST(Validate, OneCauseIsOneLineAndItsReplayFailsToo)
{
    const ScratchDir  dir;
    const std::string json = dir + "/r.json";
    const simtest::HostRun run =
        runHost({ "validate", VALIDATE_NODE_THREAD_OUTLIVES, "--requests", "20", "--json", json });
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const std::string cause = "the node left 1 thread running after its last callback (the first thread started "
                              "during pCreate)";
    size_t               failed = 0;
    const nlohmann::json report = nlohmann::json::parse(readFile(json));
    for (const auto& check : report["checks"]) {
        failed += check["status"] == "passed" ? 0 : 1;
    }
    EXPECT_GT(failed, 1u);
    const std::string line = std::to_string(failed) + " checks failed for one cause: " + cause + "\n";
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("checks failed for one cause"), run.out.rfind("checks failed for one cause")) << run.out;

    /* The replay of the first failing check, as printed. */
    std::smatch       m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex("replay: \\S+ validate '([^']+)' --reproduce 1 --include '([^']+)'")))
        << run.out;
    const simtest::HostRun replay = runHost({ "validate", m[1].str(), "--reproduce", "1", "--include", m[2].str() });
    EXPECT_EQ(replay.exitCode, 1) << replay.out;
    EXPECT_NE(replay.out.find(cause), std::string::npos) << replay.out;
    EXPECT_NE(replay.out.find("not checked here: the memory limit"), std::string::npos) << replay.out;
}

/* --reproduce replays a failing check in the validator's own process, with the same outcome. */
TEST(Validate, ReproduceReplaysInOneProcess)
{
    const simtest::HostRun replay = runHost({ "validate", VALIDATE_NODE_WRITES_REQUEST, "--reproduce", "1",
                                              "--include", "^requests\\.hostile$", "--requests", Requests });
    EXPECT_EQ(replay.exitCode, 1);
    EXPECT_NE(replay.out.find("Reproducing requests.hostile in this process"), std::string::npos) << replay.out;
    EXPECT_NE(replay.out.find("(frameNum) of the process-request record"), std::string::npos) << replay.out;

    /* A crash in replay takes the validator with it: that is what a debugger wants to catch. */
    const simtest::HostRun crash = runHost({ "validate", VALIDATE_NODE_NULL_RECORD, "--reproduce", "1", "--include",
                                             "^callback\\.pProcessRequest\\.null-record$" });
    EXPECT_NE(crash.exitCode, 0);
    EXPECT_NE(crash.out.find("Reproducing callback.pProcessRequest.null-record"), std::string::npos) << crash.out;
    EXPECT_EQ(crash.out.find("checks passed"), std::string::npos) << crash.out;
}

/* Input and output errors stop with status 2 and name the file and the reason. */
TEST(Validate, InputAndOutputErrors)
{
    const ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string              message;
    };
    const Case cases[] = {
        { { "validate", dir + "/missing.so" }, dir + "/missing.so: No such file or directory" },
        { { "validate", ZEL_NODE_LIBRARY, "--junit", dir + "/no/such/dir.xml" },
          "cannot write " + dir.path() + "/no/such/dir.xml: No such file or directory" },
        { { "validate", ZEL_NODE_LIBRARY, "--include", "(" }, "bad pattern" },
        { { "validate", ZEL_NODE_LIBRARY, "--no-such-option" }, "no-such-option" },
        { { "validate", ZEL_NODE_LIBRARY, "--seed", "-1" }, "a seed is a whole number from 0 to 18446744073709551615" },
        { { "validate", ZEL_NODE_LIBRARY, "--seed", "18446744073709551616" }, "not 18446744073709551616" },
        { { "validate", ZEL_NODE_LIBRARY, "--reproduce", "-1" }, "--reproduce: a seed is a whole number" },
        { { "validate", ZEL_NODE_LIBRARY, "--requests", "-1" }, "--requests" },
    };
    for (const Case& c : cases) {
        const simtest::HostRun run = runHost(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

/* A library named without a folder is the file in the current one, as for run; never one the loader's path finds. */
TEST(Validate, ABareFileNameIsTheFileInTheCurrentFolder)
{
    const ScratchDir  dir;
    const std::string bare = "com.qti.node.zel_depend.so";
    simtest::HostSetup in;
    in.cwd = dir;
    const simtest::HostRun missing = runHost({ "validate", bare, "--include", "^entry\\.load$" }, in);
    EXPECT_EQ(missing.exitCode, 2) << missing.out << missing.err;

    simtest::writeFile(dir + "/" + bare, readFile(ZEL_NODE_LIBRARY));
    const simtest::HostRun found = runHost({ "validate", bare, "--include", "^entry\\." }, in);
    EXPECT_EQ(found.exitCode, 0) << found.out << found.err;
    EXPECT_NE(found.out.find("checks passed, 0 failed"), std::string::npos) << found.out;
}

/* The first bytes of an ELF file, enough for the loader's header check. */
std::string elfHeader(unsigned char elfClass, uint16_t type, uint16_t machine)
{
    std::string h(64, '\0');
    h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
    h[EI_CLASS]   = static_cast<char>(elfClass);
    h[EI_DATA]    = ELFDATA2LSB;
    h[EI_VERSION] = EV_CURRENT;
    h[16] = static_cast<char>(type & 0xff), h[17] = static_cast<char>(type >> 8);
    h[18] = static_cast<char>(machine & 0xff), h[19] = static_cast<char>(machine >> 8);
    return h;
}

/* A file that cannot be a node library on this host stops validate before any check, with one line. */
TEST(Validate, ALibraryForNoOtherHostIsRefusedUpFront)
{
    const ScratchDir dir;
    struct Case {
        std::string file;
        std::string contents; /* written to `file` when not empty */
        std::string line;
    };
    std::vector<Case> cases = {
        { dir + "/text.so", "not a library\n", "not a shared library: no ELF header" },
        { CHI_NODE_HOST, "", "not a shared library: an executable (position-independent)" },
        { dir + "/exec.so", elfHeader(ELFCLASS64, ET_EXEC, EM_X86_64), "not a shared library: an executable" },
    };
#if defined(__x86_64__)
    cases.push_back({ dir + "/x86.so", elfHeader(ELFCLASS32, ET_DYN, EM_386),
                      "built for 32-bit x86; this host is x86-64" });
#if defined(VALIDATE_AARCH64_LIBRARY)
    cases.push_back({ VALIDATE_AARCH64_LIBRARY, "", "built for AArch64; this host is x86-64" });
#else
    cases.push_back({ dir + "/arm.so", elfHeader(ELFCLASS64, ET_DYN, EM_AARCH64),
                      "built for AArch64; this host is x86-64" });
#endif
#endif
    for (const Case& c : cases) {
        if (!c.contents.empty()) {
            simtest::writeFile(c.file, c.contents);
        }
        const simtest::HostRun run = runHost({ "validate", c.file });
        EXPECT_EQ(run.exitCode, 2) << c.file << "\n" << run.out << run.err;
        EXPECT_EQ(run.out, "") << c.file;
        EXPECT_EQ(run.err, "chi-node-host validate: " + c.file + ": " + c.line + "\n") << c.file;
    }
}

/* No report may overwrite the library or another report, however the path is spelled; /dev/null takes them all. */
TEST(Validate, ReportsNeverOverwriteTheLibraryOrEachOther)
{
    const ScratchDir  dir;
    const std::string lib      = dir + "/node.so";
    const std::string original = readFile(VALIDATE_NODE_NONE);
    simtest::writeFile(lib, original);
    ASSERT_EQ(symlink(lib.c_str(), (dir + "/alias.so").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/later.json").c_str(), (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> outputs;
        std::string              message; /* empty: accepted */
    };
    const Case cases[] = {
        { { "--junit", lib }, "--junit and the library name the same file " + lib },
        { { "--trace", dir + "/alias.so" }, "--trace and the library name the same file " + dir.path() + "/alias.so" },
        { { "--json", dir + "/sub/../node.so" }, "--json and the library name the same file" },
        { { "--junit", dir + "/r.xml", "--json", dir + "/sub/../r.xml" }, "--junit and --json name the same file" },
        { { "--json", dir + "/dangling", "--trace", dir + "/later.json" },
          "--json and --trace name the same file " + dir.path() + "/later.json" },
        { { "--junit", "/dev/null", "--json", "/dev/null", "--trace", "/dev/null" }, "" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = { "validate", lib, "--include", "^entry\\.load$" };
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const simtest::HostRun run = runHost(args);
        if (c.message.empty()) {
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            continue;
        }
        EXPECT_EQ(run.exitCode, 2) << c.message << "\n" << run.out << run.err;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(readFile(lib) == original) << c.message;
        EXPECT_NE(access((dir + "/later.json").c_str(), F_OK), 0) << c.message;
    }
}

/* The pid of a child of `pid`, 0 while it has none. */
pid_t childOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t         child = 0;
    return in >> child ? child : 0;
}

/* A stop signal ends a run that would take minutes: the check in progress interrupted, the rest skipped, the
   child gone, the reports whole and the status 128 + the signal. */
TEST(Validate, AStopSignalEndsTheRunWithWholeReports)
{
    for (const int signal : { SIGINT, SIGTERM, SIGHUP }) {
        const ScratchDir         dir;
        const std::string        junit = dir + "/r.xml";
        const std::string        json  = dir + "/r.json";
        const simtest::HostProcess host =
            simtest::startHost({ "validate", VALIDATE_NODE_HANG, "--include", "^(entry\\.load|requests\\..*)$",
                                 "--call-timeout", "600", "--junit", junit, "--json", json });
        /* entry.load's child is gone once its line is out; a child after that is the hanging check's. */
        pid_t child = 0;
        for (int i = 0; i < 6000 && child == 0; ++i) {
            if (readFile(host.outPath).find("PASS  entry.load") != std::string::npos) {
                child = childOf(host.pid);
            }
            usleep(10000);
        }
        ASSERT_NE(child, 0) << readFile(host.outPath);
        ASSERT_EQ(kill(host.pid, signal), 0);
        const simtest::HostRun run = simtest::waitHost(host);

        EXPECT_EQ(run.exitCode, 128 + signal) << run.out << run.err;
        EXPECT_TRUE(kill(child, 0) != 0 && errno == ESRCH) << "the check's child outlived validate";
        EXPECT_NE(run.out.find("STOP  requests.hostile"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("SKIP  requests.steady"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("1 of 3 checks passed, 0 failed"), std::string::npos) << run.out;
        const nlohmann::json report = nlohmann::json::parse(readFile(json));
        ASSERT_EQ(report["checks"].size(), 3u);
        EXPECT_EQ(report["checks"][0]["status"], "passed");
        EXPECT_EQ(report["checks"][1]["status"], "interrupted");
        EXPECT_EQ(report["checks"][2]["status"], "skipped");
        const std::string xml = readFile(junit);
        EXPECT_NE(xml.find("<error message=\"interrupted\">"), std::string::npos) << xml;
        EXPECT_EQ(junitFailures(junit), "") << xml;
    }
}

} /* namespace */
