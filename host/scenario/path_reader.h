/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the scenario parser reads JSON with: a pull reader, over text checked
 * as JSON first, that keeps the JSON path as it goes, so that every complaint
 * is one line naming the source, the path and what was expected.
 */
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/scenario/json_reader.h"

namespace chisim {
namespace reading {

/* The keys an object may have; a key's index is its bit in a mask of keys given. */
using Keys = std::vector<const char*>;
/* The most keys one object may allow: a segment's, with every declared tag. */
constexpr size_t MaxObjectKeys = 320;

/* A number as a message writes it. */
std::string number(double v);

/* At most `limit` bytes of a text for a message, cut at a character boundary. */
std::string clipped(const std::string& text, size_t limit = 40);

/* A key as it may stand in a one-line message. */
std::string printable(const std::string& key);

/* One value as read, kept for its check and for "got ..." in a message. */
struct Token {
    json::Kind   kind    = json::Kind::Invalid;
    size_t       offset  = 0;
    json::Number number;
    bool         boolean = false;
    std::string  text; /* a number as written, or a string decoded */
};

std::string describe(const Token& t);

class PathReader {
public:
    PathReader(const std::string& text, std::string source)
        : m_body(text.data() + byteOrderMark(text)), m_size(text.size() - byteOrderMark(text)),
          m_reader(m_body, m_size), m_source(std::move(source)), m_path("$")
    {
    }

    /* Editors may start UTF-8 text with a byte order mark; it is no part of the JSON. */
    static size_t byteOrderMark(const std::string& text) { return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; }

    const std::string& error() const { return m_error; }

    /* The text as JSON alone: syntax and nesting. */
    bool wellFormed();

protected:
    /* Appends one step to the JSON path for as long as it lives. */
    class Step {
    public:
        Step(std::string& path, const std::string& key) : m_path(path), m_size(path.size())
        {
            path += '.';
            path += printable(key);
        }
        Step(std::string& path, size_t index) : m_path(path), m_size(path.size())
        {
            path += '[';
            path += std::to_string(index);
            path += ']';
        }
        Step(const Step&)            = delete;
        Step& operator=(const Step&) = delete;
        ~Step() { m_path.resize(m_size); }

    private:
        std::string& m_path;
        size_t       m_size;
    };

    /* Reads the value of member `key` found ahead at `at`, and comes back to where the reader was. */
    template <typename Read>
    bool readAt(const json::Reader& at, const char* key, Read&& read)
    {
        const Step         step(m_path, key);
        const json::Reader saved = m_reader;
        m_reader                 = at;
        const bool ok            = read();
        m_reader                 = saved;
        return ok;
    }

    /* Keeps the first complaint, at the path as it stands; always false. */
    bool fail(const std::string& what, size_t offset);

    /* A syntax error past the check of the whole text cannot happen; reported like one all the same. */
    bool syntax();

    /* Reads the value at hand as a token; arrays and objects are skipped. */
    bool token(Token& t);

    /* Reads the value at hand only to name it in a message. */
    bool wrongType(const std::string& expected, size_t at);

    bool unknownKey(const std::string& key, const Keys& allowed, size_t at);

    /* Reads member `key` of the object ahead before its other members, wherever it stands; `what` names it when missing. */
    template <typename Read>
    bool readFirst(const Keys& allowed, const char* key, const std::string& what, Read&& read)
    {
        const size_t at = m_reader.offset();
        if (m_reader.peek() != json::Kind::Object) {
            return wrongType("expected an object", at);
        }
        json::Reader keyAt(nullptr, 0);
        bool         found = false;
        if (!probe(allowed, key, keyAt, found)) {
            return false;
        }
        if (!found) {
            return fail(std::string("missing key \"") + key + "\": " + what, at);
        }
        return readAt(keyAt, key, std::forward<Read>(read));
    }

    /*
     * Looks over an object's keys before it is read: an unknown key is the first thing to name, and
     * `wanted`, when given, is found wherever it stands.
     */
    bool probe(const Keys& allowed, const char* wanted, json::Reader& wantedAt, bool& found);

    /* Reads an object whose keys are `allowed`, each given once; `member(k)` reads the value of allowed[k]. */
    template <typename Member>
    bool members(const Keys& allowed, Member&& member)
    {
        const size_t at = m_reader.offset();
        if (m_reader.peek() != json::Kind::Object) {
            return wrongType("expected an object", at);
        }
        m_reader.beginObject();
        bool        first = true;
        std::bitset<MaxObjectKeys> seen;
        std::string key;
        size_t      keyOffset = 0;
        for (;;) {
            const int step = m_reader.nextMember(first, key, keyOffset);
            if (step <= 0) {
                return step == 0 || syntax();
            }
            size_t k = 0;
            while (k < allowed.size() && key != allowed[k]) {
                ++k;
            }
            const Step in(m_path, key);
            if (k == allowed.size()) {
                return unknownKey(key, allowed, keyOffset);
            }
            if (seen.test(k)) {
                return fail("given twice; expected each key once", keyOffset);
            }
            seen.set(k);
            if (!member(k)) {
                return false;
            }
        }
    }

    /* The entries of the array at the reader, counted on a copy: a count is checked before anything is read. */
    size_t entriesAhead() const
    {
        json::Reader count = m_reader;
        count.beginArray();
        bool   first   = true;
        size_t entries = 0;
        while (count.nextElement(first) > 0 && count.skipValue()) {
            ++entries;
        }
        return entries;
    }

    /* Reads an array of at most `max` entries; `element(i)` reads each. The count is checked first. */
    template <typename Element>
    bool array(size_t max, Element&& element)
    {
        const size_t at = m_reader.offset();
        if (m_reader.peek() != json::Kind::Array) {
            return wrongType("expected an array", at);
        }
        const size_t entries = entriesAhead();
        bool         first   = true;
        if (entries > max) {
            return fail("expected at most " + std::to_string(max) + " entries, got " + std::to_string(entries),
                        at);
        }
        m_entries = entries;
        m_reader.beginArray();
        first = true;
        for (size_t i = 0;; ++i) {
            const int step = m_reader.nextElement(first);
            if (step <= 0) {
                return step == 0 || syntax();
            }
            const Step in(m_path, i);
            if (!element(i)) {
                return false;
            }
        }
    }

    /* A number (an integer when `integer`) or an unsigned integer from `min` to `max`. */
    bool checkNumber(const Token& t, bool integer, double min, double max, double& out);
    bool numberIn(bool integer, double min, double max, double& out);
    /* An integer from `min` to `max` (integral doubles), kept exact over the whole 64-bit range. */
    bool exactInteger(double min, double max, int64_t& out);
    bool unsignedIn(uint64_t min, uint64_t max, uint64_t& out);
    bool u32(uint32_t min, uint32_t max, uint32_t& out);

    /* An unsigned 64-bit word, as an integer or a "0x" hexadecimal string. */
    bool word64(uint64_t& out);

    /* A string, kept in `out` when given. */
    bool text(std::string* out);

    /* `count` numbers of one field: a bare number when it has one, an array otherwise. */
    bool numbers(bool integer, unsigned count, double min, double max, double* out);

    /* Checks an object's required keys once it is read; `given` has bit k for keys[k]. */
    bool required(size_t at, unsigned given, const Keys& keys, unsigned mask,
                  const char* const* what);

    const char*  m_body;
    size_t       m_size;
    json::Reader m_reader;
    std::string  m_source;
    std::string  m_error;
    std::string  m_path;
    size_t       m_entries = 0; /* of the array being read */
};

} /* namespace reading */
} /* namespace chisim */
