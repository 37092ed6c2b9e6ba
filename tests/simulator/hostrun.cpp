/* SPDX-License-Identifier: Apache-2.0 */
#include "hostrun.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace simtest {

std::string scratchDir()
{
    char dir[] = "/tmp/chisimXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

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

HostRun runHost(const std::vector<std::string>& args)
{
    const std::string dir = scratchDir();
    const std::string out = dir + "/stdout";
    const std::string err = dir + "/stderr";
    HostRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
            _exit(127);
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
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out      = readFile(out);
    run.err      = readFile(err);
    return run;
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
