/* SPDX-License-Identifier: Apache-2.0 */
#include "hostrun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace simtest {

// Starts chi-node-host as a child process with chosen streams, limits and environment, waits for
// it under a deadline, and returns its exit code and captured text. startHost forks and returns in
// the parent at once; waitHost then takes that process through waitWithDeadline and reads the
// output files back. Those files lie in the scratch folder held by HostProcess, so it must live
// until waitHost has returned. The file helpers serve both the tests' inputs and these captured
// outputs.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream     in(path, std::ios::binary);
    std::stringstream s;
    // Inserting an empty buffer only sets the stream's fail state, so a missing file and an empty
    // one both come back as "".
    s << in.rdbuf();
    return s.str();
}

HostProcess startHost(const std::vector<std::string>& args, const HostSetup& setup)
{
    HostProcess p;
    p.outPath = setup.stdoutTo.empty() ? p.dir + "/stdout" : setup.stdoutTo;
    p.ownOut  = setup.stdoutTo.empty();
    p.errPath = p.dir + "/stderr";
    for (const std::string& a : args) {
        p.command += (p.command.empty() ? "" : " ") + a;
    }
    p.pid     = fork();
    if (p.pid == 0) {
        const std::string in = setup.stdinFrom.empty() ? "/dev/null" : setup.stdinFrom;
        if (!std::freopen(in.c_str(), "r", stdin) || !std::freopen(p.outPath.c_str(), "w", stdout) ||
            !std::freopen(p.errPath.c_str(), "w", stderr)) {
            _exit(127);
        }
        if (setup.stdoutIs == HostSetup::Stdout::Closed) {
            close(STDOUT_FILENO);
        } else if (setup.stdoutIs == HostSetup::Stdout::ReaderGone) {
            // The read end is closed and standard output stays as the write end, so the first
            // write after exec meets a pipe without a reader and raises SIGPIPE.
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
                _exit(127);
            }
            close(fds[0]);
            close(fds[1]);
        }
        if (setup.fileSizeLimit != 0) {
            const rlimit limit = { setup.fileSizeLimit, setup.fileSizeLimit };
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(127);
            }
        }
        // This comes after the redirections, so relative stream paths resolve in the test's own
        // folder.
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) {
            _exit(127);
        }
        for (const std::string& e : setup.env) {
            // putenv keeps the pointer it is given, so each entry needs a copy that lasts until
            // execv.
            putenv(strdup(e.c_str()));
        }
        std::vector<char*> argv;
        std::string        host = CHI_NODE_HOST;
        argv.push_back(host.data());
        // execv wants writable strings and `args` is const. The pointers reach into `copy`, which
        // must not change after this loop.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(host.c_str(), argv.data());
        _exit(127);
    }
    return p;
}

namespace {

/* A positive number from the environment, else `fallback`. */
unsigned long fromEnvironment(const char* name, unsigned long fallback)
{
    const char*         text = std::getenv(name);
    // Text that does not start with a number parses to 0, so unset, "0" and "abc" all give the
    // fallback.
    const unsigned long n    = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
    return n > 0 ? n : fallback;
}

} /* namespace */

unsigned hostDeadlineSeconds()
{
    return static_cast<unsigned>(fromEnvironment("CHI_TEST_HOST_SECONDS", 120));
}

size_t sweepStride()
{
    return fromEnvironment("CHI_TEST_SWEEP_STRIDE", 1);
}

bool waitWithDeadline(pid_t pid, int& status, const std::string& what)
{
    /* A pidfd wakes the wait the moment the process ends; without one, short sleeps between looks. */
    const int  fd       = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hostDeadlineSeconds());
    pid_t      r        = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 || (r < 0 && errno == EINTR)) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << what << " did not end within " << hostDeadlineSeconds() << " s; killed";
            break;
        }
        if (fd >= 0) {
            // The wait is cut to what is left, at most a second, so the deadline is looked at
            // again even if no event arrives.
            pollfd p = { fd, POLLIN, 0 };
            (void)poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5LL)));
        }
    }
    if (r < 0) {
        ADD_FAILURE() << "waitpid for " << what << ": " << std::strerror(errno);
    }
    if (fd >= 0) {
        close(fd);
    }
    // After a kill at the deadline `r` still holds the 0 of a running process, so the caller gets
    // false although the child was reaped.
    return r == pid;
}

HostRun waitHost(const HostProcess& p)
{
    HostRun run;
    int     status = 0;
    if (!waitWithDeadline(p.pid, status, "chi-node-host " + p.command)) {
        run.exitCode = -1;
        run.err      = readFile(p.errPath);
        return run;
    }
    // Death by a signal is told as a shell tells it: SIGPIPE, 13, becomes 141.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    /* A device given as standard output, such as /dev/full, is not read back. */
    run.out = p.ownOut ? readFile(p.outPath) : std::string();
    run.err      = readFile(p.errPath);
    return run;
}

HostRun runHost(const std::vector<std::string>& args, const HostSetup& setup)
{
    // The temporary HostProcess lives to the end of this expression, so its folder is still there
    // while waitHost reads.
    return waitHost(startHost(args, setup));
}

std::string hostVersion()
{
    std::string line = runHost({ "--version" }).out;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

std::vector<std::vector<std::string>> readCsv(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream                    in(readFile(path));
    std::string                           line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string              field;
        std::istringstream       l(line);
        while (std::getline(l, field, ',')) {
            fields.push_back(field);
        }
        // getline yields no field after a final comma: "a,b," gives two, and this adds the empty
        // third.
        if (!line.empty() && line.back() == ',') {
            fields.push_back("");
        }
        rows.push_back(fields);
    }
    return rows;
}

} /* namespace simtest */
