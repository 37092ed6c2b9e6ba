/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host completion bash: a completion script made from the command
 * definitions themselves, so it offers what the commands take and nothing
 * they have dropped or hidden.
 */
#include "host/cli/command.h"

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/report/writers.h"

namespace chicli {

namespace {

/* What the help shows: an empty group hides an option or a command. */
bool visible(const CLI::Option* o)
{
    return !o->get_group().empty();
}

// The empty filter makes CLI11 return every subcommand rather than the ones a parse selected.
// Option groups are subcommands without a name in CLI11, so the name test keeps them out of the
// command list.
std::vector<const CLI::App*> visibleCommands(const CLI::App& app)
{
    std::vector<const CLI::App*> out;
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (!sub->get_name().empty() && !sub->get_group().empty()) {
            out.push_back(sub);
        }
    }
    return out;
}

// The separator goes in front of a word once `out` holds text, so there is none at either end:
// {"-o", "--output"} with "|" gives "-o|--output", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& words, const char* separator)
{
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "" : separator) + w;
    }
    return out;
}

// CLI11 stores names without their dashes, so they are put back here. Short names come first,
// which makes `-o` the front() of an option declared as "-o,--output".
std::vector<std::string> names(const CLI::Option* o)
{
    std::vector<std::string> out;
    for (const std::string& s : o->get_snames()) {
        out.push_back("-" + s);
    }
    for (const std::string& l : o->get_lnames()) {
        out.push_back("--" + l);
    }
    return out;
}

/* One command's (or the application's) part of the completion function. */
std::string commandCase(const CLI::App& app, const std::string& label, const CLI::App* extra)
{
    // `options` takes the dashed names of all the options kept below. An option that takes a value
    // also goes into one of `files`, `choiceCases` or `valued`, which decides what is offered for
    // the word after it.
    std::vector<std::string> options, files, valued, positionalWords;
    std::string              choiceCases;
    bool                     positionalFiles = false;
    // The command's own options come first, so when both define an option, the one from `extra` is
    // the duplicate that gets dropped. `extra` is null for a named command.
    for (const CLI::App* a : { &app, extra }) {
        if (a == nullptr) {
            continue;
        }
        for (const CLI::Option* o : a->get_options()) {
            if (!visible(o)) {
                continue;
            }
            const std::vector<std::string> words = choiceNames(o->get_type_name());
            // An option with only a positional name has no dashed name. It must leave the loop
            // here, since n.front() below needs at least one entry in `n`.
            if (o->get_positional() && o->get_lnames().empty() && o->get_snames().empty()) {
                positionalFiles = positionalFiles || o->get_type_name() == FileValue;
                positionalWords.insert(positionalWords.end(), words.begin(), words.end());
                continue;
            }
            const std::vector<std::string> n = names(o);
            bool                           seen = false;
            for (const std::string& have : options) {
                seen = seen || have == n.front();
            }
            /* The default command's --help and --version are the application's own. */
            if (seen) {
                continue;
            }
            options.insert(options.end(), n.begin(), n.end());
            // A flag takes no value: its name is offered, but it gets no arm on $prev, so the word
            // after it is completed as if the flag were not there.
            if (o->get_expected_max() == 0) {
                continue;
            }
            if (o->get_type_name() == FileValue) {
                files.insert(files.end(), n.begin(), n.end());
            } else if (!words.empty()) {
                // The words land between single quotes in the script, so a choice must not contain
                // one itself.
                choiceCases += "        " + join(n, "|") + ") _chi_node_host_words '" + join(words, " ") +
                               "'; return ;;\n";
            } else {
                valued.insert(valued.end(), n.begin(), n.end());
            }
        }
    }
    // Each call writes one arm of the outer `case $command`. A nested `case $prev` answers for
    // option values and returns at once; otherwise the arm only sets three variables, which the
    // end of _chi_node_host turns into candidates.
    std::string out = "    " + label + ")\n";
    out += "        case $prev in\n";
    if (!files.empty()) {
        out += "        " + join(files, "|") + ") _chi_node_host_files; return ;;\n";
    }
    out += choiceCases;
    // These options take a value the script can't guess. Returning with COMPREPLY still empty
    // offers nothing, where falling through would suggest positionals in the value's place.
    if (!valued.empty()) {
        out += "        " + join(valued, "|") + ") return ;;\n";
    }
    out += "        esac\n";
    out += "        options='" + join(options, " ") + "'\n";
    // The script tests this with -n, so "no" has to be an empty string; a 0 would count as yes.
    out += "        positional_files=" + std::string(positionalFiles ? "1" : "") + "\n";
    out += "        positional_words='" + join(positionalWords, " ") + "'\n";
    out += "        ;;\n";
    return out;
}

std::string bashScript(const CLI::App& app)
{
    const std::vector<const CLI::App*> commands = visibleCommands(app);
    std::vector<std::string>           commandNames;
    // Stays null when the default command is hidden; commandCase() then skips it and the arm for
    // no command has the application's options alone.
    const CLI::App*                    fallback = nullptr;
    for (const CLI::App* c : commands) {
        commandNames.push_back(c->get_name());
        if (c->get_name() == DefaultCommand) {
            fallback = c;
        }
    }
    const std::string name = app.get_name();
    std::string       s;
    s += "# bash completion for " + name + ", made by: " + name + " completion bash\n";
    s += "_chi_node_host_files()\n{\n";
    s += "    compopt -o filenames 2>/dev/null\n";
    // mapfile -t makes one candidate of each line, so a path with spaces in it stays one entry. An
    // unquoted array assignment would split it.
    s += "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n}\n\n";
    s += "_chi_node_host_words()\n{\n";
    s += "    mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\")\n}\n\n";
    s += "_chi_node_host()\n{\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n";
    s += "    local options= positional_files= positional_words=\n";
    s += "    COMPREPLY=()\n";
    // The scan ends before COMP_CWORD, so the word still being typed is not taken for the command,
    // and it stops at the first command name it meets.
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        case ${COMP_WORDS[i]} in\n";
    s += "        " + join(commandNames, "|") + ") command=${COMP_WORDS[i]}; break ;;\n";
    s += "        esac\n";
    s += "    done\n";
    /* The first word may be a command or, as no command means the default one, anything that one takes. */
    s += "    if [[ -z $command && $COMP_CWORD -gt 1 ]]; then\n";
    // Only from the second word on: at `chi-node-host <TAB>` COMP_CWORD is 1 and $command stays
    // empty, which selects the '' arm written last.
    s += "        command=" + std::string(DefaultCommand) + "\n";
    s += "    fi\n";
    s += "    case $command in\n";
    for (const CLI::App* c : commands) {
        s += commandCase(*c, c->get_name(), nullptr);
    }
    // The label is a pair of shell quotes, the pattern that matches an empty $command. The default
    // command's options are merged in because they are valid there too.
    s += commandCase(app, "''", fallback);
    s += "    esac\n";
    s += "    if [[ $cur == -* ]]; then\n";
    s += "        _chi_node_host_words \"$options\"\n";
    s += "        return\n";
    s += "    fi\n";
    // This has to follow the case, whose '' arm has just set positional_words; the command names
    // replace those words while the first word is typed.
    s += "    if [[ -z $command ]]; then\n";
    s += "        positional_words='" + join(commandNames, " ") + "'\n";
    s += "    fi\n";
    s += "    if [[ -n $positional_files ]]; then\n";
    s += "        _chi_node_host_files\n";
    s += "    fi\n";
    s += "    local words\n";
    // The words go through an array of their own because mapfile into COMPREPLY would wipe the
    // file names that _chi_node_host_files may have put there.
    s += "    mapfile -t words < <(compgen -W \"$positional_words\" -- \"$cur\")\n";
    s += "    COMPREPLY=(\"${words[@]}\" \"${COMPREPLY[@]}\")\n";
    s += "}\n";
    s += "complete -F _chi_node_host " + name + "\n";
    return s;
}

} /* namespace */

Command addCompletionCommand(CLI::App& app)
{
    // CLI11 keeps a reference to the string and writes to it during the parse, after this function
    // has returned, so the action's copy of the pointer keeps it alive.
    auto    shell = std::make_shared<std::string>();
    Command cmd;
    cmd.sub = app.add_subcommand("completion", "Print a shell completion script for chi-node-host");
    choices(cmd.sub->add_option("shell", *shell, "the shell the script is for")->required(), { "bash" });
    cmd.sub->footer("Load it in the running shell with: source <(chi-node-host completion bash)\n"
                    "Exit status: 0 the script was printed; 2 a usage or output error.");
    // The script is built when the action runs, not here, so it also covers commands added after
    // this one, as main() does with `new`. `app` is held by reference and must outlive the action.
    cmd.action = [&app, shell] {
        const std::string text = bashScript(app);
        chisim::OutFile   out;
        out.attach(STDOUT_FILENO, "standard output");
        out.write(text.data(), text.size());
        return out.close() ? 0 : chisim::writeFailed(out, "chi-node-host completion");
    };
    return cmd;
}

} /* namespace chicli */
