/* SPDX-License-Identifier: Apache-2.0 */
#include "host/report/trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "chi/chidefs.h"
#include "host/platform/decimal.h"
#include "host/platform/tagbounds.h"

namespace chisim {

namespace {

/* The host is one process to a trace viewer. */
constexpr int TracePid = 1;

/* Appends digits without a temporary: a long trace formats millions of numbers. */
void appendNumber(std::string& out, uint64_t v)
{
    // Enough for the largest 64-bit value, 18446744073709551615, which has 20 digits. No
    // terminator is needed, since the count is passed on.
    char digits[20];
    out.append(digits, chihost::decimalDigits(v, digits));
}

/* Nanoseconds as the microseconds the format counts in, without losing the fraction. */
void appendMicros(std::string& out, uint64_t ns)
{
    // 1234567 ns becomes "1234.567" and 5 ns becomes "0.005". The three digits are written one by
    // one so that leading zeros of the fraction stay.
    appendNumber(out, ns / 1000);
    const unsigned frac = static_cast<unsigned>(ns % 1000);
    out += '.';
    out += static_cast<char>('0' + frac / 100);
    out += static_cast<char>('0' + frac / 10 % 10);
    out += static_cast<char>('0' + frac % 10);
}

// Takes a length, so a string with a zero byte inside is written whole.
void appendJsonString(std::string& out, const char* s, size_t n)
{
    out += '"';
    for (size_t i = 0; i < n; ++i) {
        // Without the cast a byte above 0x7F could be negative, and the format below would print
        // it sign-extended.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            /* Bytes beyond ASCII are shown one by one: a node's text need not be UTF-8. */
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

} /* namespace */

std::string jsonString(const std::string& s)
{
    std::string out;
    appendJsonString(out, s.data(), s.size());
    return out;
}

// Writes the opening of the document at once; it is valid JSON only after finish() has closed it.
TraceWriter::TraceWriter(std::FILE* out, std::string name) : m_out(out), m_name(std::move(name))
{
    // This unit only tells the viewer how to display times; "ts" and "dur" are still in
    // microseconds.
    put("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
}

// The label is a string while end() writes only numeric arguments, so this event is closed by
// hand: one brace for the arguments, one for the event.
void TraceWriter::thread(uint32_t tid, const std::string& label)
{
    begin("M", "thread_name", "__metadata", 0, tid);
    m_line += ",\"args\":{\"name\":";
    appendJsonString(m_line, label.data(), label.size());
    m_line += "}}";
    put(m_line);
}

void TraceWriter::complete(const std::string& name, const char* category, uint64_t startNs, uint64_t durationNs,
                           uint32_t tid, Args args, const std::string& tagJson)
{
    begin("X", name, category, startNs, tid);
    m_line += ",\"dur\":";
    appendMicros(m_line, durationNs);
    end(args, tagJson);
}

void TraceWriter::instant(const std::string& name, const char* category, uint64_t atNs, uint32_t tid, Args args)
{
    begin("i", name, category, atNs, tid);
    // The scope "t" ties the mark to its own thread's track rather than to the whole process.
    m_line += ",\"s\":\"t\"";
    end(args);
}

// Starts an event in m_line and leaves its object open; the caller adds fields and closes it with
// end() or by hand. Reusing m_line spares an allocation per event.
void TraceWriter::begin(const char* phase, const std::string& name, const char* category, uint64_t atNs,
                        uint32_t tid)
{
    // The comma goes before every event but the first, because JSON allows none after the last.
    m_line.assign(m_first ? "" : ",\n");
    m_first = false;
    m_line += "{\"ph\":\"";
    m_line += phase;
    m_line += "\",\"name\":";
    appendJsonString(m_line, name.data(), name.size());
    m_line += ",\"cat\":\"";
    // Phase and category are copied unescaped, so they must be plain literals; only the name may
    // hold any text.
    m_line += category;
    m_line += "\",\"pid\":";
    appendNumber(m_line, TracePid);
    m_line += ",\"tid\":";
    appendNumber(m_line, tid);
    m_line += ",\"ts\":";
    appendMicros(m_line, atNs);
}

void TraceWriter::end(Args args, const std::string& tagJson)
{
    // The tag's name is written inside the arguments, so it is dropped when there are none.
    if (args.size() != 0) {
        m_line += ",\"args\":{";
        bool first = true;
        for (const auto& [key, value] : args) {
            if (!first) {
                m_line += ',';
            }
            appendJsonString(m_line, key, std::strlen(key));
            m_line += ':';
            appendNumber(m_line, value);
            first = false;
        }
        if (!tagJson.empty()) {
            m_line += ",\"tag_name\":";
            // Already a quoted literal from jsonString(); escaping it again would spoil it.
            m_line += tagJson;
        }
        m_line += "}";
    }
    m_line += "}";
    put(m_line);
}

// After the first error nothing more is written, so the first reason is kept. As m_errno 0 means
// no error, a failure that sets no errno is stored as EIO.
void TraceWriter::put(const std::string& text)
{
    if (m_errno == 0 && std::fwrite(text.data(), 1, text.size(), m_out) != text.size()) {
        m_errno = errno != 0 ? errno : EIO;
    }
}

void traceCall(TraceWriter& trace, const TimedCall& c, uint32_t tid, const TagNamer* namer)
{
    static const std::string unnamed;
    // `arg` is a tag only for these calls: a metadata write carries a count of entries, and a tag
    // base means something only when the lookup succeeded.
    const bool         named = namer != nullptr && (c.kind == TimedCall::MetadataCall ||
                                             (c.kind == TimedCall::VendorTagBase && c.result == ResultSuccess));
    // Both choices are lasting strings, so the reference binds without a copy.
    const std::string& tag   = named ? (*namer)(chihost::stripSelector(c.arg)) : unnamed;
    switch (c.kind) {
    case TimedCall::ProcessRequest:
        trace.complete(c.name, "callback", c.startNs, c.durationNs, tid,
                       { { "frame", c.frameNumber }, { "call", c.call } });
        return;
    case TimedCall::VendorTagBase:
        trace.complete(c.name, "platform", c.startNs, c.durationNs, tid,
                       { { "tag_base", c.arg }, { "result", c.result } }, tag);
        return;
    case TimedCall::MetadataWrite:
    case TimedCall::MetadataCall:
        trace.complete(c.name, "platform", c.startNs, c.durationNs, tid,
                       { { c.kind == TimedCall::MetadataWrite ? "entries" : "tag", c.arg },
                         { "frame", c.frameNumber },
                         { "result", c.result } },
                       tag);
        return;
    // Leaves the switch for the plain event below, which has no arguments.
    case TimedCall::Callback:
        break;
    }
    trace.complete(c.name, "callback", c.startNs, c.durationNs, tid);
}

bool TraceWriter::finish(std::string& error)
{
    put("\n]}\n");
    // Stream writes are buffered, so a full disk may show only here. The caller still has to close
    // the file and check that as well.
    if (m_errno == 0 && std::fflush(m_out) != 0) {
        m_errno = errno != 0 ? errno : EIO;
    }
    if (m_errno != 0) {
        error = "cannot write the trace " + m_name + ": " + std::strerror(m_errno);
        return false;
    }
    return true;
}

} /* namespace chisim */
