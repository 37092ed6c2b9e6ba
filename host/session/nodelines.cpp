/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/nodelines.h"

#include <algorithm>

#include "host/session/protocol.h"

namespace chisim {

namespace {

void escapeInto(std::string& out, const std::string& field)
{
    size_t from = 0;
    for (size_t at = field.find_first_of("\\\t\n"); at != std::string::npos;
         at = field.find_first_of("\\\t\n", from)) {
        out.append(field, from, at - from);
        out += field[at] == '\\' ? "\\\\" : field[at] == '\t' ? "\\t" : "\\n";
        from = at + 1;
    }
    out.append(field, from, std::string::npos);
}

} /* namespace */

bool wantedLine(const LogOptions& options, const chihost::LogRecord& r)
{
    char level = 0;
    if (r.sink == chihost::LogSink::System) {
        level = r.levelLetter.empty() ? 0 : r.levelLetter[0];
    } else if (r.priority == 6) {
        level = 'E';
    } else if (r.priority == 5) {
        level = 'W';
    } else {
        level = r.format.rfind("[VERBOSE]", 0) == 0 ? 'V' : 'I';
    }
    switch (level) {
    case 'E': return options.error;
    case 'W': return options.warning;
    case 'I': return options.info;
    case 'V': return options.verbose;
    default:  return false;
    }
}

std::string observedLine(const chihost::LogRecord& r)
{
    std::string line(1, wire::ObservedLineMark);
    if (r.sink == chihost::LogSink::System) {
        escapeInto(line, r.levelLetter);
        line += '\t';
        escapeInto(line, r.functionName);
    } else {
        /* A direct Android line: its priority and tag. */
        line += "android:" + std::to_string(r.priority) + '\t';
        escapeInto(line, r.androidTag);
    }
    line += '\t';
    std::string text = r.text;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    escapeInto(line, text);
    line.resize(std::min(line.size(), wire::MaxMessageBytes - 1));
    line += '\n';
    return line;
}

} /* namespace chisim */
