/* SPDX-License-Identifier: Apache-2.0 */
#include "host/report/xml.h"

#include <cstdio>

namespace chisim {

namespace {

/* The entity for a character that is markup, or null for any other. */
const char* entity(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return nullptr;
    }
}

/* Length of the well-formed UTF-8 sequence at s[i], or 0. */
size_t utf8Length(const std::string& s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    /* Overlong forms, surrogates and code points past U+10FFFF. */
    const unsigned char c1 = byte(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90)) {
        return 0;
    }
    return n;
}

/* U+FFFE and U+FFFF, the two of the Basic Multilingual Plane XML 1.0 forbids (EF BF BE, EF BF BF). */
bool isNonCharacter(const std::string& s, size_t i)
{
    return static_cast<unsigned char>(s[i]) == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
           (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE;
}

} /* namespace */

std::string xmlText(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            /* XML 1.0 has no way to carry most control characters: show them as the terminal escape does. */
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t n = utf8Length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD"; /* U+FFFD for a byte that is not UTF-8 */
                ++i;
            } else {
                out.append(s, i, n);
                i += n;
            }
            continue;
        }
        if (const char* name = entity(c)) {
            out += name;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string xmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t        n = c >= 0x80 ? utf8Length(text, i) : 1;
        if (const char* name = entity(c)) {
            out += name;
        } else if (c == '\n' || c == '\t' || c == '\r') {
            out += c == '\n' ? "&#10;" : c == '\t' ? "&#9;" : "&#13;";
        } else if (c == '\\') {
            out += "\\\\"; /* doubled, so that \xNN below stays unambiguous */
        } else if (c < 0x20 || n == 0 || (n == 3 && isNonCharacter(text, i))) {
            /* No UTF-8, or a character XML 1.0 forbids: its bytes as \xNN, recoverable. */
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

} /* namespace chisim */
