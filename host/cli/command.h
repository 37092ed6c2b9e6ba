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
#include <vector>

#include <CLI/CLI.hpp>

#include "host/core/processrules.h"

namespace chicli {

struct Command {
    CLI::App*            sub = nullptr;
    std::function<int()> action; /* returns the exit status */
};

/* Without a command name the arguments are this command's. */
constexpr const char* DefaultCommand = "run";

/* Where every command's help sends a reader for what it does not say itself. */
constexpr const char* DocumentsWhere =
    "What a node may and must do (node-contract.md) and the scenario format (scenario-format.md): "
    "share/doc/chi-node-host/ of the installed package, docs/ of the source tree.";

/* The one spelling of each kind of value in every command's help; completion knows a path by its spelling. */
constexpr const char* FileValue    = "FILE";
constexpr const char* SecondsValue = "SECONDS";
constexpr const char* NumberValue  = "N";
constexpr const char* SizeValue    = "SIZE";

/* `option` takes one of `names`, shown as {a,b,c} in place of a placeholder (completion offers them). */
inline CLI::Option* choices(CLI::Option* option, const std::vector<std::string>& names)
{
    std::string shown;
    for (const std::string& n : names) {
        shown += (shown.empty() ? "{" : ",") + n;
    }
    return option->check(CLI::IsMember(names).description(""))->type_name(shown + "}");
}

/* The names listed by choices() for `typeName`, or none when it is a placeholder. */
inline std::vector<std::string> choiceNames(const std::string& typeName)
{
    std::vector<std::string> names;
    if (typeName.size() < 2 || typeName.front() != '{' || typeName.back() != '}') {
        return names;
    }
    size_t at = 1;
    while (at < typeName.size()) {
        const size_t end = typeName.find_first_of(",}", at);
        names.push_back(typeName.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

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
        ->type_name(SizeValue)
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
    return sub->add_option("--call-timeout", seconds, help)
        ->type_name(SecondsValue)
        ->check([](const std::string& text) {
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
/* Writes the node template, its names set, into a new folder. */
Command addNewCommand(CLI::App& app);
/* Prints a shell's completion script made from every command `app` holds when it runs. */
Command addCompletionCommand(CLI::App& app);

/*
 * True, having said so, when the first word is meant as a command but is none: a word that is no file, has
 * no '/' or '.' and is no option. Anything else is left to the default command.
 */
bool mistypedCommand(const std::vector<std::string>& args, const std::vector<Command>& commands);

} /* namespace chicli */
