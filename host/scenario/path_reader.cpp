/* SPDX-License-Identifier: Apache-2.0 */
#include "host/scenario/path_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "host/scenario/scenario.h"

namespace chisim {
namespace reading {

namespace {

// Reads typed, range-checked fields from a JSON body and reports a failure as one message with the
// source, a path and the line and column. The field methods take the next value through m_reader,
// test it, and return false when it does not fit. fail and syntax keep the message that is already
// in m_error, so the innermost cause survives while callers pass the false upwards. wellFormed
// checks the whole body with a reader of its own and leaves m_reader where it was. The free
// functions shorten and escape what goes into messages, and the edit distance here finds likely
// misspellings of keys.
size_t editDistance(const std::string& a, const std::string& b)
{
    // One row of the distance table is enough: after round i, row[j] is the distance between the
    // first i characters of `a` and the first j of `b`. `diag` saves the upper-left cell, which
    // the update of the row has already overwritten.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0]      = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            // A difference in letter case costs nothing, so a key that is wrong only in its
            // capitals has distance 0 and is a sure suggestion.
            const bool   same =
                std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1) });
            diag   = up;
        }
    }
    return row[b.size()];
}

} /* namespace */

std::string number(double v)
{
    std::ostringstream s;
    // Twelve significant digits print a limit such as 4294967295 in full, where the default of six
    // would give 4.29497e+09.
    s.precision(12);
    s << v;
    return s.str();
}

// `limit` counts bytes and includes the three dots. It must be at least 3, because limit - 3 is
// unsigned and would wrap.
std::string clipped(const std::string& text, size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    size_t cut = limit - 3;
    // Moves the cut back over UTF-8 continuation bytes, so that a multi-byte character is dropped
    // whole and not split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut) + "...";
}

std::string printable(const std::string& key)
{
    // Escaping comes first because it can lengthen the text, and the limit has to hold for what is
    // printed.
    return clipped(json::escaped(key), 64);
}

std::string describe(const Token& t)
{
    switch (t.kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Boolean: return t.boolean ? "a boolean true" : "a boolean false";
    case json::Kind::Number: return "a number " + clipped(t.text);
    case json::Kind::String: return "a string " + clipped("\"" + json::escaped(t.text) + "\"");
    case json::Kind::Array: return "an array";
    case json::Kind::Object: return "an object";
    case json::Kind::Invalid: break;
    }
    return "no value";
}

bool PathReader::wellFormed()
{
    json::Reader check(m_body, m_size);
    const bool   value = check.skipValue(MaxNesting);
    if (value && check.atEnd()) {
        return true;
    }
    // If the value itself was accepted, the fault is the text after it, and offset() gives its
    // first character. Otherwise the reader has recorded the place.
    const size_t      offset = value ? check.offset() : check.errorOffset();
    const std::string where  = json::lineAndColumn(m_body, m_size, offset);
    if (check.tooDeep()) {
        m_error = m_source + ": $: expected JSON nested at most " + std::to_string(MaxNesting) +
                  " levels deep, got deeper at " + where;
    } else if (value) {
        m_error = m_source + ": $: expected valid JSON: parse error at " + where +
                  ": expected the end of the text after the value";
    } else {
        m_error = m_source + ": $: expected valid JSON: parse error at " + where + ": " + check.error();
    }
    return false;
}

bool PathReader::fail(const std::string& what, size_t offset)
{
    // The first error wins: an outer method that fails because an inner one did cannot replace the
    // more exact message.
    if (m_error.empty()) {
        m_error = m_source + ": " + m_path + ": " + what + " (" +
                  json::lineAndColumn(m_body, m_size, offset) + ")";
    }
    return false;
}

bool PathReader::syntax()
{
    if (m_error.empty()) {
        m_error = m_source + ": " + m_path + ": expected valid JSON: parse error at " +
                  json::lineAndColumn(m_body, m_size, m_reader.errorOffset()) + ": " +
                  m_reader.error();
    }
    return false;
}

bool PathReader::token(Token& t)
{
    // Taken before the read, which moves the cursor. offset() skips whitespace, so this is the
    // first character of the value itself.
    t.offset = m_reader.offset();
    t.kind   = m_reader.peek();
    switch (t.kind) {
    case json::Kind::Null: return m_reader.readNull() || syntax();
    case json::Kind::Boolean: return m_reader.readBoolean(t.boolean) || syntax();
    case json::Kind::Number: return m_reader.readNumber(t.number, t.text) || syntax();
    // readString appends, so text left in a reused token must be cleared.
    case json::Kind::String: t.text.clear(); return m_reader.readString(&t.text) || syntax();
    case json::Kind::Array:
    case json::Kind::Object:
    // Containers are checked and passed over, and the token keeps only their kind and offset.
    // Invalid takes the same call because skipValue then fails with a fitting error.
    case json::Kind::Invalid: return m_reader.skipValue() || syntax();
    }
    return syntax();
}

// Reads the unwanted value only to be able to say what was found, and returns false either way.
bool PathReader::wrongType(const std::string& expected, size_t at)
{
    Token t;
    if (!token(t)) {
        return false;
    }
    return fail(expected + ", got " + describe(t), at);
}

bool PathReader::unknownKey(const std::string& key, const Keys& allowed, size_t at)
{
    std::string best;
    // Starting at 3 limits suggestions to keys at distance 2 or less. The strict comparison below
    // keeps the first of several equally close keys.
    size_t      bestDistance = 3;
    for (const char* a : allowed) {
        const std::string candidate(a);
        const size_t      gap = key.size() > candidate.size() ? key.size() - candidate.size()
                                                              : candidate.size() - key.size();
        // The distance is never smaller than the difference in length, so such a candidate cannot
        // win and the table need not be computed.
        if (gap >= bestDistance) {
            continue;
        }
        const size_t d = editDistance(key, candidate);
        if (d < bestDistance) {
            best         = candidate;
            bestDistance = d;
        }
    }
    std::string what = "unknown key \"" + printable(key) + "\"";
    if (!best.empty()) {
        what += " (did you mean \"" + best + "\"?)";
    }
    what += "; expected one of:";
    for (const char* a : allowed) {
        what += ' ';
        what += a;
    }
    return fail(what, at);
}

// Checks the keys of the coming object on a copy of the reader, so m_reader stays in front of the
// object for the real pass. `found` is only ever set to true here, so the caller must start it as
// false.
bool PathReader::probe(const Keys& allowed, const char* wanted, json::Reader& wantedAt, bool& found)
{
    json::Reader look = m_reader;
    look.beginObject();
    bool        first = true;
    std::string key;
    size_t      keyOffset = 0;
    for (;;) {
        const int step = look.nextMember(first, key, keyOffset);
        if (step <= 0) {
            return step == 0 || syntax();
        }
        if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) ==
            allowed.end()) {
            const Step in(m_path, key);
            return unknownKey(key, allowed, keyOffset);
        }
        // Saves a reader that stands right before the value of the wanted key. With a repeated key
        // the first occurrence is the one kept.
        if (!found && wanted != nullptr && key == wanted) {
            found    = true;
            wantedAt = look;
        }
        if (!look.skipValue()) {
            return syntax();
        }
    }
}

bool PathReader::checkNumber(const Token& t, bool integer, double min, double max, double& out)
{
    const bool number = t.kind == json::Kind::Number && (!integer || t.number.integer);
    // Written as a negated "inside the range" test, so a NaN would fail as well. A number past the
    // range of a double, such as 1e999, has an infinite `d` and fails against a finite maximum.
    if (!number || !(t.number.d >= min && t.number.d <= max)) {
        return fail(std::string(integer ? "expected an integer" : "expected a number") + " from " +
                        reading::number(min) + " to " + reading::number(max) + ", got " +
                        (number ? clipped(t.text) : describe(t)),
                    t.offset);
    }
    out = t.number.d;
    return true;
}

// `min` and `max` arrive as doubles and must fit int64_t, since they are cast before the
// comparison.
bool PathReader::exactInteger(double min, double max, int64_t& out)
{
    Token t;
    if (!token(t)) {
        return false;
    }
    const json::Number& n = t.number;
    const bool integer    = t.kind == json::Kind::Number && n.integer;
    /* Compared as integers: a double rounds 9000000000000000001 into a range that ends at 9e18. */
    const auto lo = static_cast<int64_t>(min);
    const auto hi = static_cast<int64_t>(max);
    // `exact` rules out integers beyond 64 bits. A value that is not negative is held in `u` and
    // must be shown to fit int64_t before it is cast.
    const bool inRange = integer && n.exact &&
                         (n.negative ? n.i >= lo && n.i <= hi
                                     : n.u <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(n.u) >= lo &&
                                           static_cast<int64_t>(n.u) <= hi);
    if (!inRange) {
        return fail("expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got " +
                        (integer ? clipped(t.text) : describe(t)),
                    t.offset);
    }
    out = n.negative ? n.i : static_cast<int64_t>(n.u);
    return true;
}

bool PathReader::numberIn(bool integer, double min, double max, double& out)
{
    Token t;
    return token(t) && checkNumber(t, integer, min, max, out);
}

bool PathReader::unsignedIn(uint64_t min, uint64_t max, uint64_t& out)
{
    Token t;
    if (!token(t)) {
        return false;
    }
    const json::Number& n        = t.number;
    // Negative zero is let through: -0 is read as an exact integer with i equal to 0 and yields 0.
    // With any other negative number `integer` is false, so the message describes the whole value.
    const bool          integer  = t.kind == json::Kind::Number && n.integer &&
                                   (!n.negative || (n.exact && n.i == 0));
    const bool          inRange  = integer && n.exact && (n.negative ? 0 : n.u) >= min &&
                                   (n.negative ? 0 : n.u) <= max;
    if (!inRange) {
        return fail("expected an integer from " + std::to_string(min) + " to " + std::to_string(max) +
                        ", got " + (integer ? clipped(t.text) : describe(t)),
                    t.offset);
    }
    out = n.negative ? 0 : n.u;
    return true;
}

bool PathReader::u32(uint32_t min, uint32_t max, uint32_t& out)
{
    uint64_t v = 0;
    if (!unsignedIn(min, max, v)) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Takes a plain integer or a hexadecimal string; "0x1F" gives 31. The kind is peeked first, so
// that unsignedIn can read and report whatever is not a string.
bool PathReader::word64(uint64_t& out)
{
    if (m_reader.peek() != json::Kind::String) {
        return unsignedIn(0, UINT64_MAX, out);
    }
    Token t;
    if (!token(t)) {
        return false;
    }
    const std::string& s = t.text;
    // Two characters of prefix and at most 16 digits make 18, so the conversion cannot overflow 64
    // bits. "0x" without digits is refused by the lower bound.
    if (s.size() > 2 && s.size() <= 18 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
        out = std::strtoull(s.c_str() + 2, nullptr, 16);
        return true;
    }
    return fail("expected an unsigned integer or a \"0x\" hexadecimal string of up to 16 digits, got " +
                    describe(t),
                t.offset);
}

bool PathReader::text(std::string* out)
{
    const size_t at = m_reader.offset();
    if (m_reader.peek() != json::Kind::String) {
        return wrongType("expected a string", at);
    }
    if (out != nullptr) {
        out->clear();
    }
    return m_reader.readString(out) || syntax();
}

// A count of 1 means a bare number, not an array of one. `out` needs room for `count` values, and
// some may already be written when a later element fails.
bool PathReader::numbers(bool integer, unsigned count, double min, double max, double* out)
{
    if (count == 1) {
        return numberIn(integer, min, max, out[0]);
    }
    const size_t      at   = m_reader.offset();
    const std::string what = "expected an array of " + std::to_string(count) +
                             (integer ? " integers" : " numbers");
    if (m_reader.peek() != json::Kind::Array) {
        return wrongType(what, at);
    }
    m_reader.beginArray();
    // Holds the elements until their number is known, so `count` must not exceed MaxFieldValues.
    Token  elements[MaxFieldValues];
    size_t n     = 0;
    bool   first = true;
    for (;;) {
        const int step = m_reader.nextElement(first);
        if (step < 0) {
            return syntax();
        }
        if (step == 0) {
            break;
        }
        // Surplus elements are skipped, not stored, but still counted, so the message can give the
        // real length of the array.
        if (n < count ? !token(elements[n]) : !m_reader.skipValue()) {
            return syntax();
        }
        ++n;
    }
    if (n != count) {
        return fail(what + ", got an array of " + std::to_string(n), at);
    }
    for (unsigned k = 0; k < count; ++k) {
        const Step in(m_path, k);
        if (!checkNumber(elements[k], integer, min, max, out[k])) {
            return false;
        }
    }
    return true;
}

// Bit k of `mask` and of `given` belongs to keys[k], and what[k] explains that key, so the three
// must follow the same order and the keys must fit in the bits of an unsigned. With mask 5 and
// given 1 the third key is reported, and when several are absent only the first one is.
bool PathReader::required(size_t at, unsigned given, const Keys& keys, unsigned mask,
              const char* const* what)
{
    for (size_t k = 0; k < keys.size(); ++k) {
        if (((mask >> k) & 1u) && !((given >> k) & 1u)) {
            return fail(std::string("missing key \"") + keys[k] + "\": " + what[k], at);
        }
    }
    return true;
}

} /* namespace reading */
} /* namespace chisim */
