/* SPDX-License-Identifier: Apache-2.0 */
/*
 * One subcommand of chi-node-host. Each command's file registers its options
 * on the application and hands back the action that runs when the user picked
 * it; main() only parses and dispatches.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "host/core/processrules.h"

namespace chicli {

struct Command {
    CLI::App*            sub = nullptr;
    std::function<int()> action; /* returns the exit status */
};

/* --memory-limit SIZE on `sub`: the resident memory each of the node's processes may use. */
inline CLI::Option* addMemoryLimitOption(CLI::App* sub, const std::string& process)
{
    return sub
        ->add_option_function<std::string>(
            "--memory-limit",
            [](const std::string& text) {
                uint64_t bytes = 0;
                chicore::parseByteSize(text, bytes);
                chicore::setMemoryLimit(bytes);
            },
            "resident memory " + process + " may use, as 4G or 512M (default 4G, never above a limit "
            "chi-node-host itself runs under); the host watches the process's resident memory, so a sanitizer "
            "build is held to the same limit as a plain one")
        ->type_name("SIZE")
        ->check(
            [](const std::string& text) {
                uint64_t bytes = 0;
                return chicore::parseByteSize(text, bytes) ? std::string()
                                                           : "a size as 4G, 512M or 65536 (bytes) is needed: " + text;
            });
}

/* --call-timeout on `sub`, one rule for every command: a finite number of seconds above 0. */
inline CLI::Option* addCallTimeoutOption(CLI::App* sub, double& seconds, const std::string& help)
{
    return sub->add_option("--call-timeout", seconds, help)->check([](const std::string& text) {
        char*        end   = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        return end != text.c_str() && *end == '\0' && std::isfinite(value) && value > 0
                   ? std::string()
                   : "a finite number of seconds above 0 is needed: " + text;
    });
}

/* Each adds its subcommand to `app`. */
Command addRunCommand(CLI::App& app);
Command addValidateCommand(CLI::App& app);
Command addCompareCommand(CLI::App& app);
Command addImportCommand(CLI::App& app);

} /* namespace chicli */
