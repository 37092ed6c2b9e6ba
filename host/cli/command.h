/* SPDX-License-Identifier: Apache-2.0 */
/*
 * One subcommand of chi-node-host. Each command's file registers its options
 * on the application and hands back the action that runs when the user picked
 * it; main() only parses and dispatches.
 */
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace chicli {

struct Command {
    CLI::App*            sub = nullptr;
    std::function<int()> action; /* returns the exit status */
};

/* Each adds its subcommand to `app`. */
Command addRunCommand(CLI::App& app);
Command addValidateCommand(CLI::App& app);
Command addCompareCommand(CLI::App& app);
Command addImportCommand(CLI::App& app);

} /* namespace chicli */
