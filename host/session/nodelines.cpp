/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/nodelines.h"

#include <algorithm>
#include <cstring>

#include "host/session/protocol.h"

namespace chisim {

namespace {

/* The first of the characters escaped, or `end`: three fast scans, where a set searched at each character costs a
   scan of the set per character. */
const char* nextEscaped(const char* from, const char* end)
{
    const char* next = end;
    for (const char c : { '\\', '\t', '\n' }) {
        // Each scan covers only the bytes before the nearest match so far, so the result is the
        // earliest of the three. If a backslash is at 3 and a tab at 1, the newline scan looks at
        // one byte.
        const void* at = std::memchr(from, c, static_cast<size_t>(next - from));
        next           = at != nullptr ? static_cast<const char*>(at) : next;
    }
    return next;
}

void escapeInto(std::string& out, const char* field, size_t bytes)
{
    const char* from = field;
    const char* end  = field + bytes;
    for (const char* at = nextEscaped(from, end); at != end; at = nextEscaped(from, end)) {
        // Plain runs are copied whole and only the special character is replaced: a, tab, b
        // becomes four characters, with a backslash and a t in the middle.
        out.append(from, at);
        out += *at == '\\' ? "\\\\" : *at == '\t' ? "\\t" : "\\n";
        from = at + 1;
    }
    out.append(from, end);
}

void escapeInto(std::string& out, const std::string& field)
{
    escapeInto(out, field.data(), field.size());
}

} /* namespace */

bool wantedLine(const LogOptions& options, const chihost::LogRecord& r)
{
    char level = 0;
    if (r.sink == chihost::LogSink::System) {
        // An empty level letter gives 0, which falls to the default case below, so the line is not
        // shown.
        level = r.levelLetter.empty() ? 0 : r.levelLetter[0];
    } else if (r.priority == 6) {
        level = 'E';
    } else if (r.priority == 5) {
        level = 'W';
    } else {
        // Looks for the prefix in the format string, not in the finished text.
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

void observedLine(const chihost::LogRecord& r, std::string& line)
{
    line.assign(1, wire::ObservedLineMark);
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
    size_t text = r.text.size();
    // Trailing newlines go before escaping, so "ok\n\n" ends as "ok" and the single newline added
    // below; inner ones are escaped.
    while (text > 0 && r.text[text - 1] == '\n') {
        --text;
    }
    escapeInto(line, r.text.data(), text);
    // Cut after escaping, which can double a field's length, and one byte short so the closing
    // newline still fits within MaxMessageBytes.
    line.resize(std::min(line.size(), wire::MaxMessageBytes - 1));
    line += '\n';
}

} /* namespace chisim */
