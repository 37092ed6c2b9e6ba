/* SPDX-License-Identifier: Apache-2.0 */
#include "host/cli/command.h"

#include <cstdio>
#include <memory>

#include "default_scenario.h"
#include "host/compare/compare.h"
#include "host/report/writers.h"

namespace chicli {

Command addCompareCommand(CLI::App& app)
{
    auto    options  = std::make_shared<chicompare::CompareOptions>();
    auto    scenario = std::make_shared<std::string>();
    Command cmd;
    cmd.sub = app.add_subcommand("compare", "Run two node libraries on one scenario and compare what they do");
    cmd.sub->add_option("LIBRARY_A", options->a, "a node library, or a recording of chi-node-host run --record")
        ->type_name(FileValue)
        ->required();
    cmd.sub->add_option("LIBRARY_B", options->b, "the other one")->type_name(FileValue)->required();
    CLI::Option* given = cmd.sub->add_option("SCENARIO", *scenario,
                                             "SCENARIO.json (default: the built-in session); - reads standard input")
                             ->type_name(FileValue);
    cmd.sub->add_option("--show", options->show, "differing frames shown side by side (default 5)")
        ->type_name(NumberValue);
    cmd.sub->add_option("--json", options->json, "write the same facts as JSON to FILE")->type_name(FileValue);
    addCallTimeoutOption(cmd.sub, options->callTimeout,
                         "seconds one node callback may take before the host ends it (default 5)");
    addMemoryLimitOption(cmd.sub, "each node's process");
    cmd.sub->footer(
        "Each library runs in a supervised child process with every log level open; the runs are compared on "
        "what a platform observes: the start field by field (set-node-interface, create, the publish list, "
        "the buffer query and properties), then frame by frame the result of every call, the dependency "
        "records and the request flags as the host holds them after every call (every byte), both port "
        "payloads, the tags published and their order, the node's log lines (level, function, text), and how "
        "each run ended (a crash or hang of one side is a difference at that frame), destroy included. A "
        "recording (run --record FILE) stands in for a library: record a build that cannot load here, such as "
        "an AArch64 one under qemu-user, and compare it with a live run.\n\n"
        "Exit status: 0 no difference; 1 the runs differ; 2 a usage, input or output error.");
    cmd.action = [options, scenario, given] {
        chisim::Scenario parsed;
        std::string      error;
        if (given->count() > 0 && scenario->empty()) {
            std::fprintf(stderr, "chi-node-host: the scenario argument is empty\nTry 'chi-node-host compare --help'.\n");
            return 2;
        }
        const std::string clash = chisim::outputClash(
            { { "--json", &options->json } },
            { { "LIBRARY_A", &options->a }, { "LIBRARY_B", &options->b }, { "the scenario", scenario.get() } });
        if (!clash.empty()) {
            std::fprintf(stderr, "chi-node-host: %s\nTry 'chi-node-host compare --help'.\n", clash.c_str());
            return 2;
        }
        options->scenarioSource = given->count() == 0 ? std::string("built-in default scenario")
                                  : *scenario == "-"   ? std::string("standard input")
                                                       : *scenario;
        const bool ok = given->count() > 0
                            ? chisim::parseScenarioFile(*scenario, parsed, error)
                            : chisim::parseScenarioText(chisim::DefaultScenarioText, options->scenarioSource, parsed,
                                                        error);
        if (!ok) {
            std::fprintf(stderr, "chi-node-host: %s\n", chisim::escapeControls(error).c_str());
            return 2;
        }
        return chicompare::compare(parsed, *options);
    };
    return cmd;
}

} /* namespace chicli */
