/* SPDX-License-Identifier: Apache-2.0 */
#include "host/scenario/json_reader.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

namespace chisim {
namespace json {

namespace {

// Reads JSON text one value at a time from a single cursor, m_pos, and builds no tree. A caller
// peeks at the kind of the next value and calls the matching read, or opens a container and steps
// through it with a `first` flag that the caller owns. The reads skip leading whitespace and move
// past a scalar only once its syntax has been accepted. Failures are recorded in one place as a
// message and a byte offset, and come back as false or -1. The free functions at the end prepare
// text and positions for one-line messages.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Gives -1 for a character that is no hexadecimal digit, so the caller only has to test the sign.
// Both letter cases count: 'a' and 'A' give 10.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Takes a whole code point, not a UTF-16 unit: readString has joined surrogate pairs and refused
// lone halves before it calls this, so the last branch sees at most U+10FFFF. The lead byte holds
// the top bits and each later byte six more: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/* Length of the well-formed UTF-8 sequence at p, or 0. */
size_t utf8Length(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = p[0];
    size_t              n;
    // Only the second byte has limits that depend on the lead byte; later bytes are tested against
    // the full range 0x80 to 0xBF.
    unsigned char       lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin an overlong form of an ASCII character, so two-byte sequences
    // start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n  = 3;
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F would
        // encode a surrogate.
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n  = 4;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would lie
        // beyond U+10FFFF.
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so p[1] is read only when the whole sequence fits before `end`.
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (size_t k = 2; k < n; ++k) {
        if (p[k] < 0x80 || p[k] > 0xBF) {
            return 0;
        }
    }
    return n;
}

/* What stands at a position, for "got ..." in a syntax error. */
std::string found(const char* p, const char* end)
{
    if (p >= end) {
        return "the end of the text";
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    char                buf[16];
    // Only printable ASCII is quoted as a character. Other bytes, such as the first of a
    // multi-byte character, are shown in hex, because one byte of a sequence is not valid text on
    // its own.
    if (c >= 0x20 && c < 0x7F) {
        std::snprintf(buf, sizeof(buf), "'%c'", c);
    } else {
        std::snprintf(buf, sizeof(buf), "byte 0x%02X", c);
    }
    return buf;
}

} /* namespace */

void Reader::skipSpace()
{
    while (m_pos < m_end && (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t')) {
        ++m_pos;
    }
}

// Returns false in every case so that a caller can fail and return in one statement. `at` must lie
// within the text or at its end, as the offset is its distance from m_begin. A later failure
// replaces an earlier one.
bool Reader::fail(const char* at, const std::string& what)
{
    m_error       = what;
    m_errorOffset = static_cast<size_t>(at - m_begin);
    return false;
}

bool Reader::expected(const std::string& what)
{
    return fail(m_pos, "expected " + what + ", got " + found(m_pos, m_end));
}

// Decides by the first character alone and consumes only whitespace. A text such as "tru" is
// therefore still a Boolean here and is refused later, when readBoolean compares the whole word.
Kind Reader::peek()
{
    skipSpace();
    if (m_pos >= m_end) {
        return Kind::Invalid;
    }
    switch (*m_pos) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Boolean;
    case 'n': return Kind::Null;
    default: return *m_pos == '-' || isDigit(*m_pos) ? Kind::Number : Kind::Invalid;
    }
}

size_t Reader::offset()
{
    skipSpace();
    return static_cast<size_t>(m_pos - m_begin);
}

bool Reader::beginObject()
{
    if (peek() != Kind::Object) {
        return expected("'{'");
    }
    ++m_pos;
    return true;
}

bool Reader::beginArray()
{
    if (peek() != Kind::Array) {
        return expected("'['");
    }
    ++m_pos;
    return true;
}

// After a 1 the cursor stands just past the colon, and the caller must read or skip the value
// before calling again, or the test for a comma fails. keyOffset is the position of the key's
// opening quote. A repeated key is returned again like any other.
int Reader::nextMember(bool& first, std::string& key, size_t& keyOffset)
{
    skipSpace();
    if (first) {
        first = false;
        if (m_pos < m_end && *m_pos == '}') {
            ++m_pos;
            return 0;
        }
    } else {
        if (m_pos < m_end && *m_pos == '}') {
            ++m_pos;
            return 0;
        }
        if (m_pos >= m_end || *m_pos != ',') {
            expected("',' or '}' after an object member");
            return -1;
        }
        ++m_pos;
        skipSpace();
    }
    // After a comma only a name is accepted, so {"a":1,} fails here at the closing brace.
    if (m_pos >= m_end || *m_pos != '"') {
        expected("a member name in double quotes");
        return -1;
    }
    keyOffset = static_cast<size_t>(m_pos - m_begin);
    // readString appends, so the previous member's key has to go first.
    key.clear();
    if (!readString(&key)) {
        return -1;
    }
    skipSpace();
    if (m_pos >= m_end || *m_pos != ':') {
        expected("':' after a member name");
        return -1;
    }
    ++m_pos;
    return 1;
}

int Reader::nextElement(bool& first)
{
    skipSpace();
    if (first) {
        first = false;
        if (m_pos < m_end && *m_pos == ']') {
            ++m_pos;
            return 0;
        }
        // Whether a value really stands here is left to the read that follows: [,1] gets a 1 from
        // this method and then fails at the comma. A trailing comma as in [1,] is caught the same
        // way, at the bracket.
        return 1;
    }
    if (m_pos < m_end && *m_pos == ']') {
        ++m_pos;
        return 0;
    }
    if (m_pos >= m_end || *m_pos != ',') {
        expected("',' or ']' after an array element");
        return -1;
    }
    ++m_pos;
    return 1;
}

// Does not look at what follows the word: "nullx" passes as null, and the x is refused by the next
// step that needs a comma, a bracket or the end. The cursor moves only on a full match, so an
// error can quote the word from its start.
bool Reader::literal(const char* word)
{
    const char* p = m_pos;
    for (const char* w = word; *w != '\0'; ++w, ++p) {
        if (p >= m_end || *p != *w) {
            /* The word as written, as far as it looks like one. */
            const char* end = m_pos;
            while (end < m_end && end - m_pos < 16 && std::isalnum(static_cast<unsigned char>(*end))) {
                ++end;
            }
            return fail(m_pos, "expected a value, got '" + std::string(m_pos, end) + "'");
        }
    }
    m_pos = p;
    return true;
}

bool Reader::readNull()
{
    skipSpace();
    return literal("null");
}

bool Reader::readBoolean(bool& out)
{
    skipSpace();
    if (m_pos < m_end && *m_pos == 't') {
        out = true;
        return literal("true");
    }
    // Whatever does not begin with 't' is compared with "false", so a wrong character fails in
    // literal. `out` is already set by then and means something only when the result is true.
    out = false;
    return literal("false");
}

// Goes over the characters up to three times: a scan by the JSON grammar that finds the parts, an
// exact conversion for integers, and a conversion to double. `text` and the cursor are set after
// the scan, so a syntax error leaves `text` unchanged and the cursor at the start of the number.
bool Reader::readNumber(Number& out, std::string& text)
{
    skipSpace();
    out             = Number();
    const char* p   = m_pos;
    const char* num = p;
    if (p < m_end && *p == '-') {
        out.negative = true;
        ++p;
    }
    if (p >= m_end || !isDigit(*p)) {
        return fail(p, "expected a digit, got " + found(p, m_end));
    }
    const char* intBegin = p;
    // A leading zero stands alone: in 012 the number ends after the 0, and the next step finds the
    // 1 where it needs a separator or the end.
    if (*p == '0') {
        ++p;
    } else {
        while (p < m_end && isDigit(*p)) {
            ++p;
        }
    }
    const char* intEnd = p;
    const char* fracBegin = p;
    const char* fracEnd   = p;
    out.integer           = true;
    if (p < m_end && *p == '.') {
        out.integer = false;
        ++p;
        if (p >= m_end || !isDigit(*p)) {
            return fail(p, "expected a digit after the decimal point, got " + found(p, m_end));
        }
        fracBegin = p;
        while (p < m_end && isDigit(*p)) {
            ++p;
        }
        fracEnd = p;
    }
    int64_t exponent = 0;
    if (p < m_end && (*p == 'e' || *p == 'E')) {
        out.integer = false;
        ++p;
        bool negativeExponent = false;
        if (p < m_end && (*p == '+' || *p == '-')) {
            negativeExponent = *p == '-';
            ++p;
        }
        if (p >= m_end || !isDigit(*p)) {
            return fail(p, "expected a digit in the exponent, got " + found(p, m_end));
        }
        while (p < m_end && isDigit(*p)) {
            // Further digits are still consumed but no longer counted. The last counted step gives
            // at most 9999999999, so the exponent cannot overflow however many digits are written.
            if (exponent < 1000000000) {
                exponent = exponent * 10 + (*p - '0');
            }
            ++p;
        }
        if (negativeExponent) {
            exponent = -exponent;
        }
    }
    text.assign(num, p);
    m_pos = p;

    if (out.integer) {
        uint64_t v        = 0;
        bool     overflow = false;
        for (const char* d = intBegin; d < intEnd; ++d) {
            const uint64_t digit = static_cast<uint64_t>(*d - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. For
            // 18446744073709551615 the last step has v = 1844674407370955161 and digit 5, which
            // just passes; with digit 6 the limit drops to 1844674407370955160 and the number
            // counts as overflowing.
            if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + digit;
        }
        if (!overflow) {
            if (!out.negative) {
                out.exact = true;
                out.u     = v;
            } else if (v <= (uint64_t(1) << 63)) {
                out.exact = true;
                // A magnitude of 2^63 has no positive int64_t, so it is mapped to the minimum
                // directly instead of being cast and negated. Larger magnitudes leave `exact`
                // false, and only `d` then carries the value.
                out.i     = v == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min()
                                                     : -static_cast<int64_t>(v);
            }
        }
    }
    double                 d   = 0;
    // from_chars takes a dot as the decimal point whatever the locale is. Integers are converted
    // too, so `d` is set for each accepted number.
    const std::from_chars_result res = std::from_chars(num, p, d);
    if (res.ec == std::errc::result_out_of_range) {
        /* Past the range of a double: the decimal magnitude tells overflow from underflow. */
        const char* firstSignificant = intBegin;
        while (firstSignificant < intEnd && *firstSignificant == '0') {
            ++firstSignificant;
        }
        int64_t magnitude = 0;
        if (firstSignificant < intEnd) {
            // Counts integer digits from the first significant one and adds the exponent: 1e400
            // gives 1 + 400 = 401, which is positive and so means infinity.
            magnitude = (intEnd - firstSignificant) + exponent;
        } else {
            const char* f = fracBegin;
            while (f < fracEnd && *f == '0') {
                ++f;
            }
            // With no significant integer digit, the zeros after the point count downwards:
            // 0.001e-400 gives -2 - 400 = -402, so the result is zero.
            magnitude = -(f - fracBegin) + exponent;
        }
        d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (out.negative) {
            d = -d;
        }
    } else if (res.ec != std::errc()) {
        return fail(num, "expected a number, got " + found(num, m_end));
    }
    out.d = d;
    return true;
}

// Appends to `out` without clearing it. Pieces are added as the scan goes on, so a failure can
// leave part of the string there, while m_pos moves only when the closing quote is reached.
bool Reader::readString(std::string* out)
{
    skipSpace();
    if (m_pos >= m_end || *m_pos != '"') {
        return expected("a string");
    }
    const char* p = m_pos + 1;
    for (;;) {
        const char* run = p;
        // Plain ASCII is gathered as one run and appended at once. The loop stops at what needs a
        // decision: the end, a quote, a backslash, a control character or a byte from 0x80 up.
        while (p < m_end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\' &&
               static_cast<unsigned char>(*p) < 0x80) {
            ++p;
        }
        if (out != nullptr && p > run) {
            out->append(run, p);
        }
        if (p >= m_end) {
            return fail(p, "expected '\"' to end the string, got the end of the text");
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            m_pos = p + 1;
            return true;
        }
        if (c < 0x20) {
            char buf[128];
            std::snprintf(buf, sizeof(buf), "expected a character of a string, got control character U+%04X "
                                            "(write it as an escape)", c);
            return fail(p, buf);
        }
        if (c >= 0x80) {
            const size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p),
                                        reinterpret_cast<const unsigned char*>(m_end));
            if (n == 0) {
                return fail(p, "expected UTF-8 text in a string, got " + found(p, m_end) +
                                   " that is not well-formed UTF-8");
            }
            if (out != nullptr) {
                out->append(p, n);
            }
            p += n;
            continue;
        }
        /* A backslash. */
        const char* escape = p;
        ++p;
        if (p >= m_end) {
            return fail(p, "expected an escape after '\\', got the end of the text");
        }
        const char e = *p++;
        char       plain = 0;
        switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default:
            return fail(escape, "expected an escape \\\" \\\\ \\/ \\b \\f \\n \\r \\t or \\uXXXX, got " +
                                    found(escape + 1, m_end) + " after '\\'");
        }
        if (e != 'u') {
            if (out != nullptr) {
                *out += plain;
            }
            continue;
        }
        // On success p stands after the fourth digit; on failure it stays on the character that is
        // no digit, which is where the error points. The end of the text is treated as a bad
        // digit, so nothing is read beyond it.
        auto hex4 = [&](uint32_t& v) {
            v = 0;
            for (int k = 0; k < 4; ++k) {
                const int h = p < m_end ? hexValue(*p) : -1;
                if (h < 0) {
                    return fail(p, "expected four hexadecimal digits after \\u, got " + found(p, m_end));
                }
                v = (v << 4) | static_cast<uint32_t>(h);
                ++p;
            }
            return true;
        };
        uint32_t cp = 0;
        if (!hex4(cp)) {
            return false;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(escape, "expected a high surrogate before a low one, got a lone \\u escape of U+DC00..U+DFFF");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (m_end - p < 2 || p[0] != '\\' || p[1] != 'u') {
                return fail(p, "expected a low surrogate \\uDC00..\\uDFFF after a high one, got " + found(p, m_end));
            }
            p += 2;
            uint32_t low = 0;
            if (!hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                // hex4 has already passed the second escape, which is six characters long, so this
                // points back at its backslash.
                return fail(p - 6, "expected a low surrogate \\uDC00..\\uDFFF after a high one");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) {
            appendUtf8(*out, cp);
        }
    }
}

// Scalars go through the ordinary reads, so a skipped value is checked as strictly as one that is
// kept. maxDepth counts containers only: with 0 a scalar still passes and an opening bracket is
// refused.
bool Reader::skipValue(unsigned maxDepth)
{
    switch (peek()) {
    case Kind::Null: return readNull();
    case Kind::Boolean: {
        bool b = false;
        return readBoolean(b);
    }
    case Kind::Number: {
        Number      n;
        std::string text;
        return readNumber(n, text);
    }
    case Kind::String: return readString(nullptr);
    case Kind::Array:
    case Kind::Object: return skipNested(maxDepth);
    case Kind::Invalid: break;
    }
    return expected("a value");
}

// Loops instead of recursing, so deep nesting uses no call stack. For [1,{}] the bracket makes
// depth 1 and sets bit 0, the 1 is skipped, the brace makes depth 2 with bit 1 clear, and the two
// closings bring depth back to 0, which ends the walk.
bool Reader::skipNested(unsigned maxDepth)
{
    /* One bit per open container: set for an array. */
    constexpr unsigned MaxTracked = 64;
    if (maxDepth > MaxTracked) {
        maxDepth = MaxTracked;
    }
    uint64_t    arrays = 0;
    unsigned    depth  = 0;
    bool        first  = true;
    std::string key;
    for (;;) {
        /* At the start of a value. */
        const Kind kind = peek();
        if (kind == Kind::Array || kind == Kind::Object) {
            if (depth == maxDepth) {
                m_tooDeep = true;
                return fail(m_pos, "nested deeper than " + std::to_string(maxDepth) + " levels");
            }
            // The bit is cleared before it is set, because an array closed earlier at the same
            // depth may have left it on.
            arrays = (arrays & ~(uint64_t(1) << depth)) | (uint64_t(kind == Kind::Array) << depth);
            ++depth;
            ++m_pos;
            first = true;
        } else if (!skipValue(0)) {
            return false;
        } else {
            first = false;
        }
        /* After a value or an opening bracket: find the next value, closing what ends. */
        for (;;) {
            if (depth == 0) {
                return true;
            }
            const bool inArray = (arrays >> (depth - 1)) & 1;
            int        step;
            if (inArray) {
                step = nextElement(first);
            } else {
                size_t keyOffset = 0;
                step             = nextMember(first, key, keyOffset);
            }
            if (step < 0) {
                return false;
            }
            if (step > 0) {
                break;
            }
            --depth;
            // The container just closed was itself an element or member of its parent, so the
            // parent now needs a comma or its own closing bracket.
            first = false;
        }
    }
}

bool Reader::atEnd()
{
    skipSpace();
    return m_pos >= m_end;
}

std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // DEL is escaped along with the control characters. Bytes from 0x80 up pass through
            // unchanged, so UTF-8 text stays readable.
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::string lineAndColumn(const char* text, size_t size, size_t offset)
{
    size_t line = 1;
    size_t col  = 1;
    for (size_t i = 0; i < offset && i < size; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

} /* namespace json */
} /* namespace chisim */
