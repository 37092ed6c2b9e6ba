/* SPDX-License-Identifier: Apache-2.0 */
/* chi-node-host as a tool: --version, the help of every command, the completion script and the manual pages. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "hostrun.h"

namespace {

using simtest::HostRun;
using simtest::runHost;
using simtest::ScratchDir;

// The order matters: TheToolListsExactlyItsCommands compares this list with the help's rows as a
// sequence. A new command must go in at the place where the help shows it.
const std::vector<std::string> Commands = { "run", "validate", "import", "compare", "completion", "new" };

/* The help of `command` ("" for the tool's own) at `columns` ("" leaves COLUMNS empty: no width given). */
std::string help(const std::string& command, const std::string& columns = "1000")
{
    std::vector<std::string> args;
    if (!command.empty()) {
        args.push_back(command);
    }
    args.push_back("--help");
    // The default of 1000 columns keeps each entry on one line, which rows() and optionNames()
    // rely on to read whole entries.
    const HostRun run = runHost(args, simtest::withEnv("COLUMNS=" + columns));
    EXPECT_EQ(run.exitCode, 0) << command << run.err;
    return run.out;
}

/* The rows of a help section ("Options", "Positionals", "Subcommands"): the text before the description. */
std::vector<std::string> rows(const std::string& text, const std::string& section)
{
    std::vector<std::string> out;
    std::istringstream       in(text);
    std::string              line;
    bool                     inside = false;
    while (std::getline(in, line)) {
        // A blank line or an unindented line ending in a colon closes the current section. Only
        // the exact heading opens the wanted one, so "Options:" does not pick up rows from
        // "Subcommands:".
        if (line.empty() || (line[0] != ' ' && line.back() == ':')) {
            inside = line == section + ":";
            continue;
        }
        // An entry is indented by exactly two spaces. A deeper indent is the continuation of a
        // description and is skipped.
        if (inside && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            // The first run of two spaces after the entry starts the description: "  -l,--library
            // FILE  text" yields "-l,--library FILE". Without such a gap the rest of the line is
            // the entry.
            const size_t gap = line.find("  ", 2);
            out.push_back(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
        }
    }
    return out;
}

/* Every option name the help lists: "-l,--library FILE" gives -l and --library. */
std::set<std::string> optionNames(const std::string& text)
{
    std::set<std::string> names;
    for (const std::string& row : rows(text, "Options")) {
        // Cutting at the first space drops the placeholder, and what remains is split at the
        // commas.
        std::stringstream names_(row.substr(0, row.find(' ')));
        std::string       name;
        while (std::getline(names_, name, ',')) {
            names.insert(name);
        }
    }
    return names;
}

/* Runs `script` in bash in `cwd`; its standard output, and its exit status in `status`. */
std::string bash(const std::string& script, const std::string& cwd, int& status)
{
    const ScratchDir  dir;
    const std::string file = dir + "/script.sh";
    // The script goes into a file rather than on the command line, so its own quotes and dollar
    // signs need no escaping.
    simtest::writeFile(file, script);
    const std::string limit   = std::to_string(simtest::hostDeadlineSeconds());
    // timeout ends a hanging script at the limit and kills it five seconds later if it ignores
    // that. Standard error is merged into the output, so a complaint from bash shows up in the
    // callers' comparisons.
    const std::string command = "cd '" + cwd + "' && timeout -k 5 " + limit + " bash '" + file + "' 2>&1";
    std::FILE*        p       = popen(command.c_str(), "r");
    std::string       out;
    char              buf[4096];
    size_t            n;
    // The pipe is read to its end before pclose(), so a long output cannot block the script. If
    // popen() failed, the loop is skipped and status becomes -1.
    while (p != nullptr && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    const int raw = p != nullptr ? pclose(p) : -1;
    // status is -1 as well when the shell was ended by a signal, so callers that expect 0 fail in
    // that case too.
    status        = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // 124 is the status timeout returns when the limit was reached, reported here with the script
    // so that a hang is not mistaken for an ordinary failure.
    EXPECT_NE(status, 124) << "the script did not end within " << limit << " s:\n" << script;
    return out;
}

// Order, repeats and the kind of white space are lost, which lets wrapped and unwrapped help be
// compared and ignores the empty line printed for no completions.
std::set<std::string> words(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream    in(text);
    std::string           w;
    while (in >> w) {
        out.insert(w);
    }
    return out;
}

TEST(Toolkit, TheToolAndEveryCommandPrintTheOneVersionLine)
{
    // The dots of the version are escaped, since a bare dot would match any character. The part in
    // parentheses may be any single word, because its value depends on the build.
    const std::regex line("chi-node-host " + std::regex_replace(std::string(PROJECT_VERSION), std::regex("\\."), "\\.") +
                          " \\([^ ()]+\\)\n");
    // The pattern leaves the word in parentheses open, so the outputs are also collected in a set:
    // one element means every command printed the same line.
    std::set<std::string> seen;
    std::vector<std::vector<std::string>> calls = { { "--version" } };
    for (const std::string& c : Commands) {
        calls.push_back({ c, "--version" });
    }
    for (const auto& args : calls) {
        const HostRun run = runHost(args);
        EXPECT_EQ(run.exitCode, 0) << args[0] << run.err;
        EXPECT_TRUE(std::regex_match(run.out, line)) << args[0] << ": " << run.out;
        EXPECT_EQ(run.err, "") << args[0];
        seen.insert(run.out);
    }
    EXPECT_EQ(seen.size(), 1u);
}

TEST(Toolkit, TheToolListsExactlyItsCommands)
{
    std::vector<std::string> listed;
    for (const std::string& row : rows(help(""), "Subcommands")) {
        listed.push_back(row.substr(0, row.find(' ')));
    }
    EXPECT_EQ(listed, Commands);
}

/* A word that is no command and no file is named as such with the commands listed; a file name goes to run. */
TEST(Toolkit, AMistypedCommandIsNamedAndTheCommandsListed)
{
    const ScratchDir dir;
    // The file bears a misspelt command's name. Given by its path it is a file and must not be
    // reported as a mistyped command, while the bare word "valdiate" must be.
    simtest::writeFile(dir + "/valdiate", "{}");
    const struct {
        std::vector<std::string> args;
        bool                     mistyped;
    } cases[] = { { { "bogus" }, true },
                  { { "valdiate", "x.so" }, true },
                  { { "missing.json" }, false },
                  { { dir + "/valdiate" }, false } };
    for (const auto& c : cases) {
        const HostRun run = runHost(c.args);
        // All four cases fail with 2, so only the message tells a mistyped command from a scenario
        // that cannot be used.
        EXPECT_EQ(run.exitCode, 2) << c.args[0] << run.err;
        const bool said = run.err.find("'" + c.args[0] + "' is neither a command nor a file") != std::string::npos;
        EXPECT_EQ(said, c.mistyped) << run.err;
        if (c.mistyped) {
            for (const std::string& command : Commands) {
                EXPECT_NE(run.err.find(command), std::string::npos) << command << ": " << run.err;
            }
        }
    }
}

/* One spelling per kind of value, and none of CLI11's own type names and ranges. */
TEST(Toolkit, EveryValueIsNamedByOneOfTheFourPlaceholders)
{
    /* A choice is written out ({all,changes,none}); a pattern of check names is RE, a node's name NAME and run's
       list of declared tag names NAMES, each the one value of its kind. */
    const std::regex value("(FILE|SECONDS|N|SIZE|RE|NAME|NAMES|\\{[a-z]+(,[a-z]+)*\\})( REQUIRED)?");
    for (const std::string& c : std::vector<std::string>{ "", "run", "validate", "import", "compare", "completion", "new" }) {
        const std::string text = help(c);
        // These are searched for in the whole help text, descriptions included, so a description
        // must avoid them as well.
        for (const char* noise : { "INT:", "in [", "TEXT", "FLOAT", "UINT", " INT", " S ", "SEED" }) {
            EXPECT_EQ(text.find(noise), std::string::npos) << c << ": " << noise << "\n" << text;
        }
        for (const char* section : { "Options", "Positionals" }) {
            for (const std::string& row : rows(text, section)) {
                // A row without a space is a flag or a name that takes no value. Otherwise
                // everything after the first space must match: "-l,--library FILE" leaves "FILE",
                // which may be followed by " REQUIRED".
                const size_t space = row.find(' ');
                if (space != std::string::npos) {
                    EXPECT_TRUE(std::regex_match(row.substr(space + 1), value)) << c << ": " << row;
                }
            }
        }
    }
}

TEST(Toolkit, HelpIsWrappedToTheWidth)
{
    // An empty or non-numeric COLUMNS falls back to 80.
    const struct {
        const char* columns;
        size_t      width;
    } widths[] = { { "60", 60 }, { "", 80 }, { "nonsense", 80 }, { "132", 132 } };
    for (const std::string& c : std::vector<std::string>{ "", "run", "validate", "import", "compare", "completion", "new" }) {
        // At 1000 columns this serves as the unwrapped reference for the narrower outputs.
        const std::string wide = help(c);
        for (const auto& w : widths) {
            const std::string text = help(c, w.columns);
            std::istringstream in(text);
            std::string        line;
            size_t             longest = 0;
            while (std::getline(in, line)) {
                // The search for a break starts after the indent, whose spaces are no place to
                // wrap.
                const size_t start = line.find_first_not_of(' ');
                if (line.size() > w.width) {
                    /* Only a word that cannot be broken runs over. */
                    EXPECT_EQ(line.find(' ', start), std::string::npos) << c << " at " << w.columns << ": " << line;
                } else {
                    longest = std::max(longest, line.size());
                }
            }
            /* The width is used, not just kept under. */
            if (wide != text) {
                // At width 60 some line must be longer than 48, which catches help wrapped to a
                // narrower fixed width. Help that is the same at both widths had nothing to wrap
                // and is exempt.
                EXPECT_GT(longest, w.width - 12) << c << " at " << w.columns << "\n" << text;
            }
            /* Nothing is lost in the wrapping. */
            EXPECT_EQ(words(text), words(wide)) << c << " at " << w.columns;
        }
    }
}

TEST(Toolkit, DryRunAndTheHiddenCheckParseTheScenarioAndStop)
{
    const ScratchDir  dir;
    const std::string bad = dir + "/bad.json";
    // A negative frame count makes the scenario invalid. Exit status 2 for it shows that the flags
    // really read the file instead of just stopping early.
    simtest::writeFile(bad, "{ \"frames\": -1 }\n");
    // Each flag is tried with and without "run", because arguments without a command go to run.
    for (const std::vector<std::string>& flag :
         std::vector<std::vector<std::string>>{ { "run", "--dry-run" }, { "run", "--check" }, { "--dry-run" }, { "--check" } }) {
        const HostRun good = runHost(flag);
        EXPECT_EQ(good.exitCode, 0) << flag.back() << good.err;
        // The whole output is compared, so nothing that a real run would print may follow this
        // line.
        EXPECT_EQ(good.out, "built-in default scenario: a valid scenario of 160 frames\n") << flag.back();
        std::vector<std::string> args = flag;
        args.push_back(bad);
        EXPECT_EQ(runHost(args).exitCode, 2) << flag.back();
    }
    const std::set<std::string> run = optionNames(help("run"));
    EXPECT_EQ(run.count("--dry-run"), 1u);
    EXPECT_EQ(run.count("--no-check"), 1u);
    for (const std::string& c : std::vector<std::string>{ "", "run" }) {
        // --check is accepted above but must not be shown. The word boundary keeps a longer option
        // that merely begins with it from matching.
        EXPECT_FALSE(std::regex_search(help(c), std::regex("(^|[\n ,])--check\\b"))) << c;
    }
}

TEST(Toolkit, TheCompletionOffersTheCommandsAndEachCommandsVisibleOptions)
{
    const HostRun script = runHost({ "completion", "bash" });
    ASSERT_EQ(script.exitCode, 0) << script.err;
    // A change to the completion script has to be carried over to the installed file as well, byte
    // for byte.
    EXPECT_EQ(simtest::readFile(COMPLETION_FILE), script.out) << "the installed file is the tool's own script";
    const ScratchDir empty;
    int              status = -1;
    // bash -n only parses the script. The quoted EOF passes its text on unexpanded, so the dollar
    // signs reach the parser as written.
    bash("bash -n <<'EOF'\n" + script.out + "EOF\n", empty.path(), status);
    EXPECT_EQ(status, 0);

    /* What the function offers for the words typed so far, the last one being completed. */
    auto offered = [&](const std::string& typed, const std::string& cwd) {
        // Does what bash does on a Tab: it fills COMP_WORDS, points COMP_CWORD at the last word,
        // calls the function and prints COMPREPLY one per line. For "run -l ''" the array has four
        // words and index 3, the empty one, is completed.
        const std::string out =
            bash(script.out + "COMP_WORDS=(chi-node-host " + typed + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                              "_chi_node_host\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n",
                 cwd, status);
        EXPECT_EQ(status, 0) << typed << "\n" << out;
        return words(out);
    };
    // The folder is empty so that no file names mix with the commands offered for the first word.
    EXPECT_EQ(offered("''", empty.path()), std::set<std::string>(Commands.begin(), Commands.end()));
    for (const std::string& c : Commands) {
        // The help is the reference, so an option missing from the completion fails here, and so
        // does a hidden one that is offered.
        EXPECT_EQ(offered(c + " -", empty.path()), optionNames(help(c))) << c;
    }
    /* No command is the default one: its options follow a scenario too. */
    EXPECT_EQ(offered("my.json -", empty.path()), optionNames(help("run")));

    /* A FILE value completes file names, a choice its names, any other value nothing. */
    const ScratchDir files;
    simtest::writeFile(files + "/report.xml", "");
    simtest::writeFile(files + "/scenario.json", "");
    // The folder holds both files throughout, so an empty expectation for --seed shows that files
    // are not offered where they make no sense, and "rep" that the prefix is respected.
    const struct {
        const char*           typed;
        std::set<std::string> expected;
    } values[] = {
        { "validate --junit rep", { "report.xml" } },
        { "run -l ''", { "report.xml", "scenario.json" } },
        { "run --table ''", { "all", "changes", "none" } },
        { "validate --seed ''", {} },
        { "compare lib.so ''", { "report.xml", "scenario.json" } },
        { "completion ''", { "bash" } },
        { "sce", { "scenario.json" } },
    };
    for (const auto& v : values) {
        EXPECT_EQ(offered(v.typed, files.path()), v.expected) << v.typed;
    }
}

/* Roff text as read: fonts and escapes gone. */
std::string plain(std::string roff)
{
    // Font changes and spacing escapes are removed first, then "\-" becomes a plain hyphen, so
    // "\-\-trace" reads "--trace" and can be searched for by the name in the help.
    roff = std::regex_replace(roff, std::regex("\\\\f[BIRP]|\\\\/|\\\\,"), "");
    return std::regex_replace(roff, std::regex("\\\\-"), "-");
}

TEST(Toolkit, EachManualPageNamesItsCommandsOptions)
{
    // The empty name stands for the tool's own page, chi-node-host.1, while "run" leads to
    // chi-node-host-run.1. There is no entry for completion here.
    for (const std::string& c : std::vector<std::string>{ "", "run", "validate", "import", "compare", "new" }) {
        const std::string page = std::string(MAN_DIR) + "/chi-node-host" + (c.empty() ? "" : "-" + c) + ".1";
        const std::string text = plain(simtest::readFile(page));
        ASSERT_FALSE(text.empty()) << page;
        std::string title = "CHI-NODE-HOST" + std::string(c.empty() ? "" : "-") + c;
        // Page titles are in capitals: "run" gives CHI-NODE-HOST-RUN. Only a to z are changed, so
        // the hyphens stay.
        std::transform(title.begin(), title.end(), title.begin(), [](char ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; });
        EXPECT_NE(text.find(".TH " + title + " \"1\""), std::string::npos) << page;
        for (const std::string& name : optionNames(help(c))) {
            // The name must stand alone between blanks, commas or line ends, so the "-l" inside
            // "--library" does not count as a mention of -l. The check goes one way: an option
            // that only the page names is not noticed.
            EXPECT_TRUE(std::regex_search(text, std::regex("(^|[\n ,])" + name + "($|[ ,\n])"))) << page << ": " << name;
        }
        EXPECT_NE(text.find("share/doc/chi-node-host/"), std::string::npos) << page << ": no word of where the documents are";
        if (c.empty()) {
            // The main page must mention every command, completion included.
            for (const std::string& command : Commands) {
                EXPECT_NE(text.find(command), std::string::npos) << command;
            }
        }
    }
}

} /* namespace */
