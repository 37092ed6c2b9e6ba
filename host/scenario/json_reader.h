/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A pull reader of JSON text (RFC 8259) for the scenario parser.
 *
 * It builds no document: the caller walks the text value by value and keeps
 * only what it needs, so time and memory follow the file size whatever the
 * file holds. A reader is a position in the text; copying one looks ahead.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace chisim {
namespace json {

enum class Kind { Null, Boolean, Number, String, Array, Object, Invalid };

struct Number {
    bool     integer  = false; /* written without fraction or exponent */
    bool     negative = false;
    bool     exact    = false; /* an integer that fits 64 bits: `u` when not negative, `i` when negative */
    uint64_t u        = 0;
    int64_t  i        = 0;
    double   d        = 0;     /* nearest double; +-infinity past its range */
};

class Reader {
public:
    Reader(const char* text, size_t size) : m_begin(text), m_pos(text), m_end(text + size) {}

    /* What the next value is, after whitespace; Invalid when no value can start there. */
    Kind peek();
    /* Offset of the next character after whitespace. */
    size_t offset();

    bool beginObject();
    /*
     * Steps to the next member of an object begun with beginObject: 1 with its key, 0 at the
     * closing brace, -1 on a syntax error. `first` is true before the first member.
     */
    int nextMember(bool& first, std::string& key, size_t& keyOffset);
    bool beginArray();
    /* As nextMember, for the elements of an array. */
    int nextElement(bool& first);

    bool readNull();
    bool readBoolean(bool& out);
    /* The number and its text as written. */
    bool readNumber(Number& out, std::string& literal);
    /* The decoded string; with `out` null it is only checked. */
    bool readString(std::string* out);
    /* Checks and passes over one value, refusing nesting deeper than `maxDepth` in all. */
    bool skipValue(unsigned maxDepth = 64);
    /* True when only whitespace is left. */
    bool atEnd();

    /* The last syntax error: what was expected, and the offset where it was found. */
    const std::string& error() const { return m_error; }
    size_t errorOffset() const { return m_errorOffset; }
    /* True when the error is nesting beyond the bound of skipValue rather than syntax. */
    bool tooDeep() const { return m_tooDeep; }

private:
    void skipSpace();
    bool fail(const char* at, const std::string& what);
    bool expected(const std::string& what);
    bool literal(const char* word);
    bool skipNested(unsigned maxDepth);

    const char* m_begin;
    const char* m_pos;
    const char* m_end;
    std::string m_error;
    size_t      m_errorOffset = 0;
    bool        m_tooDeep     = false;
};

/* A string as it may stand in a one-line message: quotes, backslashes and control characters escaped. */
std::string escaped(const std::string& text);

/* "line L, column C" of an offset; columns count bytes from 1. */
std::string lineAndColumn(const char* text, size_t size, size_t offset);

} /* namespace json */
} /* namespace chisim */
