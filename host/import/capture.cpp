/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/capture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace chimport {

namespace {

// Turns the text of a logcat capture, or raw node output, into CaptureLine records and joins node
// messages that span several lines. readCaptureMessages drives it: readCaptureLines cuts the input
// into lines, CaptureReader::read tracks entries of the long layout, and other lines go to
// parseCaptureLine, which tries the one-line layouts in turn. The layouts meet in classify, which
// records the line's head and tag and hands ordinary messages to nodeBody to look for a node
// statement. The helpers pass a position by reference through one string_view, and classify
// subtracts pointers, so the views must stay within the line being parsed.
constexpr std::string_view GroupTag = "[ChiNode] ";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Upper case only. The layouts are told apart largely by where such a letter stands, so widening
// this set changes which lines each parser accepts.
bool isLevel(char c)
{
    return c == 'V' || c == 'D' || c == 'I' || c == 'W' || c == 'E' || c == 'F' || c == 'S' || c == 'A';
}

// Strips blanks and tabs only. An all-blank string comes back empty, which the callers also use as
// their test for a blank line.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

void skipBlanks(std::string_view s, size_t& i)
{
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
}

// Reads at most 12 digits, which keeps a 64-bit long from overflowing. A longer run stops early
// with `i` in the middle of it, so a caller that needs the whole token numeric must check where
// `i` ended, as writerIds and nodeBody do. Without a digit it returns false and sets `out` to 0.
bool number(std::string_view s, size_t& i, long& out)
{
    const size_t start = i;
    long         v     = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 12) {
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    out = v;
    return i > start;
}

/* A token of non-blank characters. */
std::string_view token(std::string_view s, size_t& i)
{
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') {
        ++i;
    }
    return s.substr(start, i - start);
}

/* Seconds with a fraction, as -v epoch and -v monotonic print them. */
bool seconds(std::string_view t)
{
    // Both sides of the dot need digits: "12.", ".5" and a plain "12" are refused, and a second
    // dot fails the digit test below. A plain pid is therefore never taken for a time.
    const size_t dot = t.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == t.size()) {
        return false;
    }
    for (size_t k = 0; k < t.size(); ++k) {
        if (k != dot && !isDigit(t[k])) {
            return false;
        }
    }
    return true;
}

/*
 * "MM-DD HH:MM:SS.mmm", "YYYY-MM-DD HH:MM:SS.mmm[uuu[nnn]]" or seconds
 * ("1798142462.123", "  1234.123"), optionally followed by a zone.
 */
bool timestamp(std::string_view s, size_t& i)
{
    skipBlanks(s, i);
    const std::string_view date = token(s, i);
    const bool shortDate = date.size() == 5 && isDigit(date[0]) && date[2] == '-';
    const bool longDate  = date.size() == 10 && isDigit(date[0]) && date[4] == '-' && date[7] == '-';
    // A seconds value is a single token, so the clock token is read only after a calendar date.
    if (!seconds(date)) {
        if (!shortDate && !longDate) {
            return false;
        }
        skipBlanks(s, i);
        const std::string_view time = token(s, i);
        if (time.size() < 8 || time[2] != ':' || time[5] != ':') {
            return false;
        }
    }
    // Looks ahead with a copy, so that without a zone `i` stays right after the time and the ids
    // that follow are untouched.
    size_t j = i;
    skipBlanks(s, j);
    if (j < s.size() && (s[j] == '+' || s[j] == '-') && j + 1 < s.size() && isDigit(s[j + 1])) {
        token(s, j); /* a zone such as +0000 */
        i = j;
    }
    return true;
}

/* A uid printed as a name ("root", or a long one where logcat gives no colon). */
bool uidName(std::string_view t)
{
    // A lone level letter is the line's level, not a user. Taking "I" as a name would swallow the
    // letter the callers look for after the ids.
    if (t.size() == 1 && isLevel(t[0])) {
        return false;
    }
    for (char c : t) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') {
            return false;
        }
    }
    return !t.empty();
}

/*
 * The writer's ids, blanks or colons between them: "[uid] pid tid",
 * "[uid:] pid:tid" or the like, as many as there are up to three; a uid
 * given as a name counts as -1. Leaves `i` after the last.
 */
int writerIds(std::string_view s, size_t& i, long (&ids)[3])
{
    int count = 0;
    // For "root 12 34 I Tag: x" this yields -1, 12, 34. For "12 34 I Tag: x" it yields 12, 34 and
    // stops at "I", because a name is accepted only in first place. The last id is thus at `count
    // - 1` and the pid before a tid at `count - 2`, with or without a uid.
    while (count < 3) {
        size_t k = i;
        // A colon separates ids only once one has been read; before the first it ends the scan
        // with a count of 0.
        while (k < s.size() && (s[k] == ' ' || (count > 0 && s[k] == ':'))) {
            ++k;
        }
        const size_t start = k;
        while (k < s.size() && s[k] != ' ' && s[k] != ':' && s[k] != ')') {
            ++k;
        }
        const std::string_view t = s.substr(start, k - start);
        long       v       = 0;
        size_t     d       = 0;
        const bool numeric = number(t, d, v) && d == t.size();
        if (!numeric && (count > 0 || !uidName(t))) {
            break;
        }
        ids[count++] = numeric ? v : -1;
        // Moved only for an accepted id, so a token that ends the list is left for the caller to
        // read.
        i            = k;
    }
    return count;
}

/* The node's statement: "[LEVEL][ChiNode] file:line function() message". */
void nodeBody(std::string_view text, CaptureLine& out)
{
    const size_t group = text.find(GroupTag);
    if (group == std::string_view::npos) {
        return;
    }
    // Set before the checks, so each early return below leaves the line marked as a malformed node
    // statement; only passing them all makes it Node. Text without the group tag keeps the kind
    // the caller gave it.
    out.kind         = LineKind::BadNode;
    // Searches backwards from just before the group tag, so text ahead of the level tag, such as
    // an unrecognised prefix, does not matter.
    const size_t open = text.rfind('[', group == 0 ? 0 : group - 1);
    if (group == 0 || open == std::string_view::npos) {
        return;
    }
    out.level = levelLetter(text.substr(open, group - open));
    if (out.level == 0) {
        return;
    }
    std::string_view rest  = text.substr(group + GroupTag.size());
    const size_t     colon = rest.find(':');
    const size_t     space = rest.find(' ');
    // The first colon must come before the first space, so a file name containing either is
    // refused.
    if (colon == std::string_view::npos || space == std::string_view::npos || colon > space) {
        return;
    }
    size_t i    = colon + 1;
    long   line = 0;
    // The digits must run right up to the space; "a.cpp:12x f()" is refused, as is an empty
    // number.
    if (!number(rest, i, line) || i != space) {
        return;
    }
    // The first "() " ends the function, so a later one stays part of the message.
    const size_t call = rest.find("() ", space + 1);
    if (call == std::string_view::npos) {
        /* An empty message leaves "()" at the end of the text. */
        if (rest.size() < 2 || rest.substr(rest.size() - 2) != "()") {
            return;
        }
    }
    const size_t funcEnd = call == std::string_view::npos ? rest.size() - 2 : call;
    out.file     = std::string(rest.substr(0, colon));
    out.line     = static_cast<int>(line);
    out.function = std::string(rest.substr(space + 1, funcEnd - space - 1));
    out.message  = call == std::string_view::npos ? std::string() : std::string(rest.substr(call + 3));
    out.kind     = LineKind::Node;
}

/* A log statement's start, "[LEVEL][GROUP] ...", of this node or another. */
bool statement(std::string_view msg)
{
    // In "[ INFO][Other] x" the "][" is at 6, and the 7 characters up to it form the level tag.
    // readCaptureMessages uses this to keep a new statement from being joined to the message
    // before it.
    const size_t close = msg.find("][");
    return close != std::string_view::npos && levelLetter(msg.substr(0, close + 1)) != 0;
}

bool mentionsLoss(std::string_view msg)
{
    for (std::string_view w : { "lines lost", "lines dropped", "messages lost", "messages dropped",
                                "lines were lost", "lost lines", "dropped lines" }) {
        if (msg.find(w) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

/* What a message under a known tag means; `msg` lies within `line`, whose rest is the head. */
void classify(std::string_view line, std::string_view tag, std::string_view msg, CaptureLine& out)
{
    // A pointer difference, valid only because `msg` is a view into `line`; a copied message would
    // break it.
    const size_t start = static_cast<size_t>(msg.data() - line.data());
    // The head is all of the line but the message, with a separator between the parts before and
    // after. For "I( 123) msg  (TAG)" it is "I( 123) ", the separator, then "  (TAG)". Equal heads
    // are what lets readCaptureMessages join lines, so time, ids and tag all count.
    out.head           = std::string(line.substr(0, start)) + '\x1f' + std::string(line.substr(start + msg.size()));
    out.tag            = std::string(tag);
    out.message        = std::string(msg);
    if (tag == "chatty") {
        /* "uid=1047(cameraserver) CameraProvider identical 3 lines" */
        const size_t at = msg.find("identical ");
        if (at != std::string_view::npos) {
            // Skips the 10 characters of "identical "; the example gives a repeat of 3. Without a
            // number the line falls through to the checks below.
            size_t i = at + 10;
            long   v = 0;
            if (number(msg, i, v)) {
                out.kind   = LineKind::Chatty;
                out.repeat = static_cast<uint64_t>(v);
                return;
            }
        }
        if (msg.find("expire") != std::string_view::npos) {
            out.kind = LineKind::Lost;
            return;
        }
    }
    if ((tag == "logd" || tag == "logcat" || tag == "liblog") && mentionsLoss(msg)) {
        out.kind = LineKind::Lost;
        return;
    }
    // Set before nodeBody, which overrides it only when the message holds the node's group tag.
    out.kind = LineKind::Other;
    nodeBody(msg, out);
}

/* "L/TAG( PID): msg" or "L/TAG: msg", from position i. */
bool slashFormat(std::string_view s, size_t i, CaptureLine& out)
{
    if (i + 2 > s.size() || !isLevel(s[i]) || s[i + 1] != '/') {
        return false;
    }
    const size_t tagStart = i + 2;
    const size_t colon    = s.find(": ", tagStart);
    const size_t paren    = s.find('(', tagStart);
    // A parenthesis before the first ": " means the pid layout. In "I/Tag: f(1): x" the colon
    // comes first, so the parenthesis belongs to the message.
    if (paren != std::string_view::npos && (colon == std::string_view::npos || paren < colon)) {
        const size_t close = s.find("):", paren);
        if (close == std::string_view::npos) {
            return false;
        }
        size_t    j      = paren + 1;
        long      ids[3] = {};
        const int count  = writerIds(s, j, ids); /* [uid:] pid */
        skipBlanks(s, j);
        // The ids must fill the parentheses exactly, and the last must be a number, since it is
        // the pid. In "(root: 123)" the name counts as -1 and 123 is taken.
        if (count == 0 || count > 2 || j != close || ids[count - 1] < 0) {
            return false;
        }
        out.pid = ids[count - 1];
        std::string_view msg = s.substr(close + 2);
        // Drops a single blank, the layout's own; further ones are the message's indentation.
        if (!msg.empty() && msg.front() == ' ') {
            msg.remove_prefix(1);
        }
        classify(s, trim(s.substr(tagStart, paren - tagStart)), msg, out);
        return true;
    }
    if (colon == std::string_view::npos) {
        return false;
    }
    classify(s, trim(s.substr(tagStart, colon - tagStart)), s.substr(colon + 2), out);
    return true;
}

/*
 * Where the tag of a -v process line begins, from its end: "  (TAG)" as
 * logcat prints it (`exact`), or " (TAG)"; npos when there is none.
 */
size_t processSuffix(std::string_view msg, std::string_view& tag, bool& exact)
{
    if (msg.empty() || msg.back() != ')') {
        return std::string_view::npos;
    }
    // For "msg  (TAG)" this finds 4, the second blank. The blank at 3 makes it `exact`, and the
    // tag is the 3 characters between the parentheses. A tag holding a blank or a parenthesis is
    // refused, so ordinary text in brackets is less often taken for one.
    const size_t open = msg.rfind(" (");
    if (open == std::string_view::npos) {
        return std::string_view::npos;
    }
    tag   = msg.substr(open + 2, msg.size() - open - 3);
    exact = open > 0 && msg[open - 1] == ' ';
    return tag.find_first_of(" ()") == std::string_view::npos ? open : std::string_view::npos;
}

/*
 * "L([uid:] PID: TID) msg" (thread) or "L([uid:] PID) msg  (TAG)" (process).
 * A uid and a pid look as a pid and a tid do: the process layout's tag at
 * the end tells them apart.
 */
bool parenFormat(std::string_view s, CaptureLine& out)
{
    if (s.size() < 4 || !isLevel(s[0]) || s[1] != '(') {
        return false;
    }
    size_t    i      = 2;
    long      ids[3] = {};
    const int count  = writerIds(s, i, ids);
    skipBlanks(s, i);
    if (count == 0 || i >= s.size() || s[i] != ')' || ids[count - 1] < 0) {
        return false;
    }
    std::string_view msg = s.substr(i + 1);
    if (!msg.empty() && msg.front() == ' ') {
        msg.remove_prefix(1);
    }
    std::string_view tag;
    bool             exact   = false;
    const size_t     suffix  = processSuffix(msg, tag, exact);
    const bool       tagged  = suffix != std::string_view::npos && exact;
    // One id can only be a pid. With two, a named first id must be a uid, and a numeric one counts
    // as a uid only when the two-blank tag ends the line: "I( 1000: 123) msg  (TAG)" has pid 123,
    // while "I( 1000: 123) msg" has pid 1000 and tid 123. Three ids are uid, pid and tid.
    const bool       process = count == 1 || (count == 2 && (ids[0] < 0 || tagged));
    if (!process) {
        out.pid = ids[count - 2];
        out.tid = ids[count - 1];
        // The thread layout carries no tag, so the checks in classify that depend on one cannot
        // match.
        classify(s, "", msg, out);
        return true;
    }
    out.pid = ids[count - 1];
    if (suffix != std::string_view::npos) {
        // An exact suffix has one more blank before it, which belongs to the layout and not to the
        // message.
        msg = msg.substr(0, suffix - (exact ? 1 : 0));
    } else {
        tag = {};
    }
    classify(s, tag, msg, out);
    return true;
}

/* The escape sequences -v color puts around a line. */
std::string_view withoutColor(std::string_view s)
{
    // Parameters run until a byte from 0x40 to 0x7e, which ends the sequence. A sequence cut off
    // by the end of the line leaves nothing.
    while (s.size() >= 2 && s[0] == '\x1b' && s[1] == '[') {
        size_t k = 2;
        while (k < s.size() && !(s[k] >= 0x40 && s[k] <= 0x7e)) {
            ++k;
        }
        s.remove_prefix(std::min(k + 1, s.size()));
    }
    for (size_t esc; (esc = s.rfind("\x1b[")) != std::string_view::npos;) {
        size_t k = esc + 2;
        while (k < s.size() && !(s[k] >= 0x40 && s[k] <= 0x7e)) {
            ++k;
        }
        // Only sequences that close the line are removed; the first one from the end with text
        // after it stops the loop, so colour inside a message stays.
        if (k + 1 != s.size()) {
            break;
        }
        s = s.substr(0, esc);
    }
    return s;
}

/* A -v long entry's header: "[ TIME [uid:] PID: TID L/TAG ]". */
bool longHeader(std::string_view s, CaptureLine& out)
{
    s = trim(s);
    if (s.size() < 4 || s[0] != '[' || s[1] != ' ' || s.back() != ']') {
        return false;
    }
    s = trim(s.substr(1, s.size() - 2));
    size_t i = 0;
    if (!timestamp(s, i)) {
        return false;
    }
    long      ids[3] = {};
    const int count  = writerIds(s, i, ids);
    skipBlanks(s, i);
    // Two or more ids are required, the last two numeric, as pid and tid. `out` is written only
    // after all checks pass, so a refused line leaves it alone.
    if (count < 2 || ids[count - 2] < 0 || ids[count - 1] < 0 || i + 2 > s.size() || !isLevel(s[i]) ||
        s[i + 1] != '/') {
        return false;
    }
    out     = CaptureLine();
    out.pid = ids[count - 2];
    out.tid = ids[count - 1];
    out.tag = std::string(trim(s.substr(i + 2)));
    return true;
}

} /* namespace */

// The tag must match to the character, padding blank included. 0 means no level, which nodeBody
// and statement take as "not a log statement".
char levelLetter(std::string_view tag)
{
    if (tag == "[ERROR]") {
        return 'E';
    }
    if (tag == "[ WARN]") {
        return 'W';
    }
    if (tag == "[ INFO]") {
        return 'I';
    }
    if (tag == "[VERBOSE]") {
        return 'V';
    }
    return 0;
}

namespace {

/* Standard input, which the passes read more than once: kept the first time in an unlinked file under
   TMPDIR, each pass reading it from its start. */
std::FILE* openStandardInput(std::string& error)
{
    // Lives as long as the process and is set only once the copy is complete, so a failed copy is
    // never replayed as if it were whole.
    static int kept = -1;
    if (kept < 0) {
        const char* tmp  = std::getenv("TMPDIR");
        std::string path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/chi-node-host-captureXXXXXX";
        const int   fd   = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
            error = "cannot keep standard input in " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        ::unlink(path.c_str());
        char    buf[1 << 16];
        ssize_t n = 0;
        while ((n = ::read(STDIN_FILENO, buf, sizeof(buf))) != 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 || ::write(fd, buf, static_cast<size_t>(n)) != n) {
                error = std::string(n < 0 ? "cannot read standard input: " : "cannot keep standard input: ") +
                        std::strerror(n < 0 || errno != 0 ? errno : EIO);
                ::close(fd);
                return nullptr;
            }
        }
        kept = fd;
    }
    // A duplicate shares its file offset with `kept`, so the seek is needed after an earlier pass
    // has read to the end. For the same reason one pass must finish before the next opens; two at
    // once would move each other's position. Closing the stream closes only the duplicate.
    const int fd = ::dup(kept);
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        error = std::string("cannot read standard input again: ") + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        error = std::string("cannot read standard input again: ") + std::strerror(errno);
        ::close(fd);
    }
    return f;
}

} /* namespace */

bool readCaptureLines(const std::string& path, const std::function<void(std::string_view, uint64_t)>& each,
                      std::string& error)
{
    /* "-" is standard input, as for run and compare. */
    std::FILE* f = path == "-" ? openStandardInput(error) : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // openStandardInput has already filled in `error` for "-".
        if (path != "-") {
            error = path + ": " + std::strerror(errno);
        }
        return false;
    }
    std::string line;
    uint64_t    number = 0;
    bool        start  = true;
    char        buf[1 << 16];
    size_t      n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        size_t i = 0;
        if (start) {
            /* A UTF-8 byte-order mark, as some editors and Windows tools begin a text file. */
            i     = n >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
            start = false;
        }
        for (; i < n; ++i) {
            if (buf[i] == '\n') {
                // The view points into a buffer that is cleared right after the call, so `each`
                // must copy what it keeps. Numbers start at 1, and empty lines are counted and
                // delivered too.
                each(line, ++number);
                line.clear();
            } else if (line.size() < 65536) {
                // Bytes past 65536 are dropped until the next newline, which bounds memory on
                // input without line ends and keeps the line numbers right.
                line.push_back(buf[i]);
            }
        }
    }
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may change errno.
    const int  err    = errno;
    std::fclose(f);
    if (failed) {
        error = path + ": " + std::strerror(err);
        return false;
    }
    // A last line without a newline is still delivered; a file that ends in one yields no extra
    // empty line.
    if (!line.empty()) {
        each(line, ++number);
    }
    return true;
}

CaptureLine parseCaptureLine(std::string_view s)
{
    CaptureLine out;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    s = withoutColor(s);
    if (trim(s).empty()) {
        return out;
    }
    if (s.rfind("--------- ", 0) == 0) {
        out.kind = mentionsLoss(s) ? LineKind::Lost : LineKind::Banner;
        return out;
    }
    size_t i = 0;
    // A time at the start leaves the time, threadtime or raw layouts; the others are tried only
    // without one.
    if (timestamp(s, i)) {
        skipBlanks(s, i);
        if (slashFormat(s, i, out)) { /* time format */
            return out;
        }
        /* threadtime: [uid] pid tid level tag: message */
        long      ids[3] = {};
        size_t    j      = i;
        const int count  = writerIds(s, j, ids);
        skipBlanks(s, j);
        // The blank after the level letter sets threadtime apart from the "L/TAG" layouts.
        if (count >= 2 && ids[count - 2] >= 0 && ids[count - 1] >= 0 && j + 1 < s.size() && isLevel(s[j]) &&
            s[j + 1] == ' ') {
            out.pid = ids[count - 2];
            out.tid = ids[count - 1];
            const size_t tagStart = j + 2;
            const size_t colon    = s.find(": ", tagStart);
            if (colon != std::string_view::npos) {
                classify(s, trim(s.substr(tagStart, colon - tagStart)), s.substr(colon + 2), out);
                return out;
            }
            if (s.size() > tagStart && s.back() == ':') { /* an empty message */
                // Passes an empty view at the end of `s` rather than a default one, because
                // classify needs a pointer into the line to work out the head.
                classify(s, trim(s.substr(tagStart, s.size() - tagStart - 1)), s.substr(s.size()), out);
                return out;
            }
        }
        // The threadtime attempt may have stored a pid and tid before it found no tag, so they are
        // cleared here.
        out = CaptureLine();
        out.kind = LineKind::Unparsed;
        nodeBody(s, out);
        return out;
    }
    if (slashFormat(s, 0, out) || parenFormat(s, out)) {
        return out;
    }
    out = CaptureLine();
    out.kind = LineKind::Unparsed;
    nodeBody(s, out); /* raw node text */
    return out;
}

CaptureLine CaptureReader::read(std::string_view text)
{
    std::string_view s = text;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    s = withoutColor(s);
    CaptureLine header;
    // Tested before the entry state, so a new header starts a new entry even when no blank line
    // closed the last one.
    if (longHeader(s, header)) {
        m_entry   = header;
        m_inEntry = true;
        return CaptureLine(); /* nothing of its own: its message lines follow */
    }
    if (!m_inEntry) {
        return parseCaptureLine(s);
    }
    CaptureLine out;
    if (trim(s).empty()) {
        m_inEntry = false; /* the blank line that ends an entry */
        return out;
    }
    out.pid = m_entry.pid;
    out.tid = m_entry.tid;
    // The whole line is the message, so lines in long entries share a head that is just the
    // separator, and the lines of one entry can be joined. The header's empty record has a
    // different head and so ends a message pending from the entry before.
    classify(s, m_entry.tag, s, out);
    return out;
}

bool readCaptureMessages(const std::string& path, const std::function<void(const CaptureLine&, uint64_t)>& each,
                         uint64_t& lines, std::string& error)
{
    CaptureReader reader;
    CaptureLine   pending; /* a node message that later lines may go on */
    uint64_t      pendingAt = 0;
    // `pendingAt` is 0 when nothing waits, which works because line numbers start at 1. It keeps
    // the number of the message's first line.
    auto          flush     = [&]() {
        if (pendingAt != 0) {
            each(pending, pendingAt);
            pendingAt = 0;
        }
    };
    lines         = 0;
    const bool ok = readCaptureLines(path, [&](std::string_view text, uint64_t number) {
        // Counts physical lines, including blank ones and those joined to a message.
        lines         = number;
        CaptureLine l = reader.read(text);
        /* A line under the head of the message before it goes on with it, unless it is a statement of its own. */
        if (pendingAt != 0 && l.kind == LineKind::Other && l.head == pending.head && !statement(l.message)) {
            pending.message += '\n' + l.message;
            ++pending.lines;
            return;
        }
        // The waiting message goes out before the line that ended it, so `each` sees messages in
        // file order.
        flush();
        if (l.kind == LineKind::Node) {
            pending   = std::move(l);
            pendingAt = number;
            return;
        }
        each(l, number);
    }, error);
    // The last node message has no later line to push it out. This also runs after a read error,
    // so `each` may have been given messages even when the result is false.
    flush();
    return ok;
}

} /* namespace chimport */
