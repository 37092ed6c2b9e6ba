/* SPDX-License-Identifier: Apache-2.0 */
/* Runs the built chi-node-host on scenarios written by a test. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "scratchdir.h"

namespace simtest {

struct HostRun {
    int         exitCode = -1;
    std::string out;
    std::string err;
};

/* How to start the host besides its arguments. */
struct HostSetup {
    std::vector<std::string> env;       /* NAME=value added to the environment */
    std::string              cwd;       /* empty: the test's own */
    std::string              stdoutTo;  /* empty: a file the run reads back */
    std::string              stdinFrom; /* empty: /dev/null */
    enum class Stdout { File, Closed, ReaderGone } stdoutIs = Stdout::File; /* closed, or a pipe nobody reads */
    uint64_t fileSizeLimit = 0; /* RLIMIT_FSIZE in bytes; 0: none */
};

inline HostSetup withEnv(const std::string& assignment)
{
    HostSetup s;
    s.env.push_back(assignment);
    return s;
}

using chitest::ScratchDir;

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

/* A host started and not yet waited for; its captured output goes with it. */
struct HostProcess {
    pid_t       pid = -1;
    ScratchDir  dir;
    std::string outPath;
    std::string errPath;
    bool        ownOut = true;
    std::string command; /* the arguments, for the message of a host that never ends */
};

HostProcess startHost(const std::vector<std::string>& args, const HostSetup& setup = {});
/* Waits for the host; one that outlives the deadline is killed and fails the test naming `command`. */
HostRun     waitHost(const HostProcess& process);

/* Seconds a started host may take: $CHI_TEST_HOST_SECONDS, else 120 (a hang, not a slow run). */
unsigned hostDeadlineSeconds();
/* waitpid with that deadline: true with the status once `pid` ended; false, the process killed and a test
   failure naming `what`, once it outlived the deadline. */
bool waitWithDeadline(pid_t pid, int& status, const std::string& what);

/* Runs chi-node-host with `args`, each passed as one argument. */
HostRun runHost(const std::vector<std::string>& args, const HostSetup& setup = {});

/* What chi-node-host --version prints, without the newline: the line its reports and recordings carry. */
std::string hostVersion();

/* The step of a sweep that starts the host once per case: $CHI_TEST_SWEEP_STRIDE, else 1. Under valgrind every
   case of such a sweep runs the same reader, so a stride keeps its paths and drops most of its repeats. */
size_t sweepStride();

/* CSV rows as fields; the header is row 0. */
std::vector<std::vector<std::string>> readCsv(const std::string& path);

} /* namespace simtest */
