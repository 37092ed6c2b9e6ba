/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host: runs a node library as the camera stack does. main() builds
 * the command line from the commands, parses it and runs the chosen one;
 * without a command name the arguments are those of `run`.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "host/cli/command.h"
#include "host/cli/help.h"
#include "host/platform/toolversion.h"
#include "host/session/supervisor.h"

namespace {

/*
 * A standard descriptor the tool was started without stays taken, so that no file or pipe the tool opens
 * lands on it: the placeholder has no file to read or write, and every use of it fails as on a closed one.
 */
void holdClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int held = open("/", O_PATH | O_CLOEXEC);
            if (held >= 0 && held != fd) {
                dup3(held, fd, O_CLOEXEC);
                close(held);
            }
        }
    }
}

} /* namespace */

int main(int argc, char** argv)
{
    holdClosedStandardDescriptors();
    chisim::installStopSignals();
    /* A file-size limit makes a write fail with EFBIG, named and reported, instead of killing the host. */
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App app("Runs a CHI node library as the camera stack does and checks what it does.", "chi-node-host");
    /* Before the commands are added: each takes its formatter from the application. */
    app.formatter(std::make_shared<chicli::WrappingFormatter>());
    app.require_subcommand(1, 1);
    app.footer("Without a command, the arguments are those of `run`.\n"
               "Exit status: 0 pass (a replayed frame the capture lost counts for nothing); 1 a check failed, or a "
               "node fault or callback failure; 2 a usage, input or "
               "output error; 141 (128 + SIGPIPE), without a word, when the reader of standard output went away (| head).");
    std::vector<chicli::Command> commands;
    commands.push_back(chicli::addRunCommand(app));
    commands.push_back(chicli::addValidateCommand(app));
    commands.push_back(chicli::addImportCommand(app));
    commands.push_back(chicli::addCompareCommand(app));
    commands.push_back(chicli::addCompletionCommand(app));
    commands.push_back(chicli::addNewCommand(app));
    const std::string version    = chihost::toolVersion();
    const char*       versionHelp = "print the version and the source revision, and exit";
    app.set_version_flag("--version", version, versionHelp);
    for (const chicli::Command& c : commands) {
        c.sub->set_version_flag("--version", version, versionHelp);
        c.sub->footer(c.sub->get_footer() + "\n\n" + chicli::DocumentsWhere);
    }
    app.footer(app.get_footer() + "\n" + chicli::DocumentsWhere);

    std::vector<std::string> args(argv + 1, argv + argc);
    bool named = !args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "--version");
    for (const chicli::Command& c : commands) {
        named = named || (!args.empty() && args[0] == c.sub->get_name());
    }
    if (!named && chicli::mistypedCommand(args, commands)) {
        return 2;
    }
    if (!named) {
        args.insert(args.begin(), chicli::DefaultCommand);
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string command = chicli::DefaultCommand;
        for (const chicli::Command& c : commands) {
            if (c.sub->parsed()) {
                command = c.sub->get_name();
            }
        }
        std::fprintf(stderr, "chi-node-host: %s\nTry 'chi-node-host %s --help'.\n", e.what(), command.c_str());
        return 2;
    }
    for (const chicli::Command& c : commands) {
        if (c.sub->parsed()) {
            return c.action();
        }
    }
    return 2;
}
