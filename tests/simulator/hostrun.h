/* SPDX-License-Identifier: Apache-2.0 */
/* Runs the built chi-node-host on scenarios written by a test. */
#pragma once

#include <string>
#include <vector>

namespace simtest {

struct HostRun {
    int         exitCode = -1;
    std::string out;
    std::string err;
};

/* A fresh directory for one test's files. */
std::string scratchDir();

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

/* Runs chi-node-host with `args`, each passed as one argument. */
HostRun runHost(const std::vector<std::string>& args);

/* CSV rows as fields; the header is row 0. */
std::vector<std::vector<std::string>> readCsv(const std::string& path);

} /* namespace simtest */
