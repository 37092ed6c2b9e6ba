/* SPDX-License-Identifier: Apache-2.0 */
#include "host/cli/help.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/cli/command.h"

namespace chicli {

namespace {

/* Narrower than this, a description beside the names would be a word a line. */
constexpr size_t MinDescriptionWidth = 20;

/* One line, no newline in it. */
void wrapLine(const std::string& line, size_t width, const std::string& indent, std::string& out)
{
    size_t column = 0;
    size_t at     = 0;
    bool   first  = true;
    while (at < line.size()) {
        // Runs of spaces between words collapse to one. A line of nothing but spaces adds nothing
        // to `out`, and trailing spaces are dropped.
        const size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos) {
            break;
        }
        size_t end = line.find(' ', start);
        end        = end == std::string::npos ? line.size() : end;
        const std::string word = line.substr(start, end - start);
        // The first word is written without a width check, as a break before it would only leave
        // an empty line.
        if (first) {
            /* The line's own leading spaces are kept. */
            out += line.substr(0, start) + word;
            column = end;
            // With width 10 and no indent, "aaaa bbbb cccc" puts the column at 4, then at 4 + 1 +
            // 4 = 9, which fits. The third word would reach 14, so it starts a new line.
            first  = false;
        } else if (column + 1 + word.size() <= width) {
            out += ' ' + word;
            column += 1 + word.size();
        } else {
            out += '\n' + indent + word;
            column = indent.size() + word.size();
        }
        at = end;
    }
}

} /* namespace */

size_t helpWidth()
{
    winsize ws{};
    // A terminal may answer with zero columns when it does not know its size; that counts as no
    // answer and $COLUMNS is tried.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS")) {
        char*               end   = nullptr;
        const unsigned long value = std::strtoul(columns, &end, 10);
        // The whole string must be a number from 1 to 9999: "", "80x" and "0" are refused. "-5" is
        // too, since strtoul turns it into a huge value.
        if (end != columns && *end == '\0' && value > 0 && value < 10000) {
            return value;
        }
    }
    return 80;
}

std::string wrapText(const std::string& text, size_t width, size_t indent)
{
    const std::string pad(indent, ' ');
    std::string       out;
    size_t            at = 0;
    // `<=` lets a text that ends in a newline make one last pass over an empty line, where the
    // search finds no newline and the loop ends. An empty text takes the same way out.
    while (at <= text.size()) {
        const size_t end = text.find('\n', at);
        wrapLine(text.substr(at, end == std::string::npos ? std::string::npos : end - at), width, pad, out);
        if (end == std::string::npos) {
            break;
        }
        out += '\n';
        at = end + 1;
    }
    return out;
}

size_t WrappingFormatter::descriptionWidth() const
{
    const size_t width = helpWidth();
    // The comparison comes before the subtraction because both are unsigned and a narrow terminal
    // would wrap around. With a name column of 30, a width of 80 leaves 50, while a width of 45
    // gets the minimum of 20.
    return width > column_width_ + MinDescriptionWidth ? width - column_width_ : MinDescriptionWidth;
}

std::string WrappingFormatter::make_description(const CLI::App* app) const
{
    return wrapText(CLI::Formatter::make_description(app), helpWidth());
}

std::string WrappingFormatter::make_usage(const CLI::App* app, std::string name) const
{
    return wrapText(CLI::Formatter::make_usage(app, std::move(name)), helpWidth(), 4);
}

std::string WrappingFormatter::make_footer(const CLI::App* app) const
{
    return wrapText(CLI::Formatter::make_footer(app), helpWidth());
}

std::string WrappingFormatter::make_subcommand(const CLI::App* sub) const
{
    std::stringstream out;
    // The description is wrapped without an indent, because format_help itself moves the lines
    // after the first under the description column.
    CLI::detail::format_help(out, sub->get_display_name(true), wrapText(sub->get_description(), descriptionWidth()),
                             column_width_);
    return out.str();
}

std::string WrappingFormatter::make_option_desc(const CLI::Option* opt) const
{
    return wrapText(CLI::Formatter::make_option_desc(opt), descriptionWidth());
}

} /* namespace chicli */

namespace chicli {

bool mistypedCommand(const std::vector<std::string>& args, const std::vector<Command>& commands)
{
    // False lets main() hand the arguments to the default command. An option, or a word with a
    // slash or dot, is taken as meant for it: `scenario.json` passes even if no such file exists,
    // while `valdate` goes on to the check below.
    if (args.empty() || args[0].empty() || args[0][0] == '-' || args[0].find_first_of("/.") != std::string::npos) {
        return false;
    }
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as a file and is left
    // for the default command to report.
    if (std::filesystem::exists(std::filesystem::symlink_status(args[0], ec))) {
        return false;
    }
    std::string names;
    for (const Command& c : commands) {
        names += (names.empty() ? "" : ", ") + c.sub->get_name();
    }
    std::fprintf(stderr,
                 "chi-node-host: '%s' is neither a command nor a file\ncommands: %s\n"
                 "Try 'chi-node-host --help'.\n",
                 args[0].c_str(), names.c_str());
    return true;
}

} /* namespace chicli */
