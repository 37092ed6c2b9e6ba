/* SPDX-License-Identifier: Apache-2.0 */
#include "host/report/writers.h"

namespace chisim {

namespace {

/* A declared output's name for one of its numbers: "scaledCrop[2]", or "scaledCrop" for a single one. */
std::string numberName(const InputRow& tag, unsigned k)
{
    return tag.count == 1 ? tag.key : std::string(tag.key) + "[" + std::to_string(k) + "]";
}

// Writes text in double quotes. JSON escapes a quote as \" and a backslash as \\, while CSV
// doubles the quote and leaves a backslash alone.
void quoted(OutFile& out, const std::string& text, bool json)
{
    std::string q = "\"";
    for (const char c : text) {
        if (c == '"') {
            q += json ? "\\\"" : "\"\"";
        } else if (json && c == '\\') {
            // Bytes below 0x20 are dropped in both formats, so a newline in the text cannot split
            // a CSV row or a JSON line. The unsigned cast keeps UTF-8 bytes from 0x80 up, which a
            // signed char would make negative.
            q += "\\\\";
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            q += c;
        }
    }
    out.puts((q + "\"").c_str());
}

} /* namespace */

// Gives number k of output o as text, or false when there is none; each writer turns false into
// its own gap. With 4-byte numbers and 10 bytes held, k = 0 and 1 pass (4 and 8 bytes) and k = 2
// fails (12).
bool DeclaredColumns::number(const FrameResult& r, size_t o, unsigned k, std::string& text) const
{
    if (r.declared == nullptr || o >= r.declared->outputs.size()) {
        return false;
    }
    const InputRow&              tag = m_declared->tags[m_declared->outputs[o]];
    const ObservedDeclared::Output& got = r.declared->outputs[o];
    /* A short write shows the numbers it holds whole. */
    if (!got.written || (k + 1) * tagTypeBytes(tag.type) > got.bytes.size()) {
        return false;
    }
    text = tagNumberText(tag.type, decodeTagNumber(tag.type, got.bytes.data(), k));
    return true;
}

// The column order here must match csv(): for each output its numbers, then its byte count, and
// "missed" last.
void DeclaredColumns::csvHeader(OutFile& out) const
{
    for (const uint32_t o : m_declared->outputs) {
        const InputRow& tag = m_declared->tags[o];
        for (unsigned k = 0; k < tag.count; ++k) {
            out.printf(",%s", numberName(tag, k).c_str());
        }
        out.printf(",%s_bytes", tag.key);
    }
    out.puts(",missed");
}

// Each comma is written whether or not a value follows, so a missing number leaves an empty cell
// and later columns stay under their headings.
void DeclaredColumns::csv(OutFile& out, const FrameResult& r) const
{
    std::string text;
    for (size_t o = 0; o < m_declared->outputs.size(); ++o) {
        const InputRow& tag = m_declared->tags[m_declared->outputs[o]];
        for (unsigned k = 0; k < tag.count; ++k) {
            out.puts(",");
            if (number(r, o, k, text)) {
                out.puts(text.c_str());
            }
        }
        out.puts(",");
        if (r.declared != nullptr && r.declared->outputs[o].written) {
            out.printf("%llu", static_cast<unsigned long long>(r.declared->outputs[o].size));
        }
    }
    out.puts(",");
    if (!r.missed.empty()) {
        quoted(out, r.missed, false);
    }
}

// Writes a run of members, each with a leading comma, so the caller must already have opened the
// object and written a member. A missing value becomes null and its key stays.
void DeclaredColumns::jsonl(OutFile& out, const FrameResult& r) const
{
    std::string text;
    for (size_t o = 0; o < m_declared->outputs.size(); ++o) {
        const InputRow& tag = m_declared->tags[m_declared->outputs[o]];
        for (unsigned k = 0; k < tag.count; ++k) {
            out.printf(",\"%s\":", numberName(tag, k).c_str());
            const bool has = number(r, o, k, text);
            /* NaN and infinities have no JSON number: a string says which. */
            const bool word = has && (text == "NaN" || text == "Infinity" || text == "-Infinity");
            out.puts(!has ? "null" : word ? ("\"" + text + "\"").c_str() : text.c_str());
        }
        out.printf(",\"%s_bytes\":", tag.key);
        if (r.declared != nullptr && r.declared->outputs[o].written) {
            out.printf("%llu", static_cast<unsigned long long>(r.declared->outputs[o].size));
        } else {
            out.puts("null");
        }
    }
    out.puts(",\"missed\":");
    if (r.missed.empty()) {
        out.puts("null");
    } else {
        quoted(out, r.missed, true);
    }
}

// Joins the labels of the frame's dependencies with "+", or gives "-" when there are none.
// r.declared must be set, as it is read without a test.
std::string DeclaredColumns::dependsOn(const FrameResult& r) const
{
    std::string names;
    for (const uint32_t id : r.declared->dependencies) {
        names += (names.empty() ? "" : "+") + m_declared->label(id);
    }
    return names.empty() ? "-" : names;
}

std::string DeclaredColumns::table(const FrameResult& r) const
{
    constexpr unsigned Shown = 16; /* numbers of one output on a table line */
    std::string        line;
    std::string        text;
    for (size_t o = 0; o < m_declared->outputs.size(); ++o) {
        const InputRow& tag = m_declared->tags[m_declared->outputs[o]];
        line += " " + std::string(tag.key) + "=";
        if (r.declared == nullptr || !r.declared->outputs[o].written) {
            line += "-";
            continue;
        }
        const ObservedDeclared::Output& got = r.declared->outputs[o];
        // number() returning false ends the list, so a short write shows just the numbers it holds
        // whole.
        for (unsigned k = 0; k < tag.count && k < Shown && number(r, o, k, text); ++k) {
            line += (k ? "," : "") + text;
        }
        // This goes by the declared count: 20 numbers print as at most 16 and then ",...".
        if (tag.count > Shown) {
            line += ",...";
        }
        // The byte count appears only when the size written differs from the declared one.
        if (got.size != tag.bytes()) {
            line += " (" + std::to_string(got.size) + " bytes)";
        }
    }
    return line;
}

} /* namespace chisim */
