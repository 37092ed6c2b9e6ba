/* SPDX-License-Identifier: Apache-2.0 */
/* chi-node-host validate: selects the checks, runs each supervised, prints and writes the reports. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace chivalidate {

constexpr int ExitPassed = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage  = 2;

struct ValidateOptions {
    std::string             library;
    uint64_t                seed     = 1;
    uint32_t                requests = 10000;
    std::string             junit;
    std::string             json;
    std::string             trace;       /* trace-event JSON of every check's calls */
    std::string             include;
    std::string             exclude;
    std::optional<uint64_t> reproduce;   /* run in this process with this seed */
    double                  callTimeout = 10;
    bool                    list        = false;
    std::string             program     = "chi-node-host";
};

/* The exit status: 0 every check passed, 1 one failed, 2 usage, input or output errors. */
int runValidation(const ValidateOptions& options);

} /* namespace chivalidate */
