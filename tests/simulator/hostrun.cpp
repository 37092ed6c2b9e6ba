/* SPDX-License-Identifier: Apache-2.0 */
#include "hostrun.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace simtest {

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream     in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

HostProcess startHost(const std::vector<std::string>& args, const HostSetup& setup)
{
    HostProcess p;
    p.outPath = setup.stdoutTo.empty() ? p.dir + "/stdout" : setup.stdoutTo;
    p.ownOut  = setup.stdoutTo.empty();
    p.errPath = p.dir + "/stderr";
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
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) {
            _exit(127);
        }
        for (const std::string& e : setup.env) {
            putenv(strdup(e.c_str()));
        }
        std::vector<char*> argv;
        std::string        host = CHI_NODE_HOST;
        argv.push_back(host.data());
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

HostRun waitHost(const HostProcess& p)
{
    HostRun run;
    int     status = 0;
    EXPECT_EQ(waitpid(p.pid, &status, 0), p.pid);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    /* A device given as standard output, such as /dev/full, is not read back. */
    run.out = p.ownOut ? readFile(p.outPath) : std::string();
    run.err      = readFile(p.errPath);
    return run;
}

HostRun runHost(const std::vector<std::string>& args, const HostSetup& setup)
{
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
        if (!line.empty() && line.back() == ',') {
            fields.push_back("");
        }
        rows.push_back(fields);
    }
    return rows;
}

} /* namespace simtest */
