/* SPDX-License-Identifier: Apache-2.0 */
#include "trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace chisim {

namespace {

/* The host is one process to a trace viewer. */
constexpr int TracePid = 1;

/* Nanoseconds as the microseconds the format counts in, without losing the fraction. */
std::string micros(uint64_t ns)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%" PRIu64 ".%03u", ns / 1000, static_cast<unsigned>(ns % 1000));
    return buf;
}

} /* namespace */

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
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
    return out + "\"";
}

TraceWriter::TraceWriter(std::FILE* out, std::string name) : m_out(out), m_name(std::move(name))
{
    put("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
}

void TraceWriter::thread(uint32_t tid, const std::string& label)
{
    begin("M", "thread_name", "__metadata", 0, tid);
    m_line += ",\"args\":{\"name\":" + jsonString(label) + "}}";
    put(m_line);
}

void TraceWriter::complete(const std::string& name, const char* category, uint64_t startNs, uint64_t durationNs,
                           uint32_t tid, Args args)
{
    begin("X", name, category, startNs, tid);
    m_line += ",\"dur\":" + micros(durationNs);
    end(args);
}

void TraceWriter::instant(const std::string& name, const char* category, uint64_t atNs, uint32_t tid, Args args)
{
    begin("i", name, category, atNs, tid);
    m_line += ",\"s\":\"t\"";
    end(args);
}

void TraceWriter::begin(const char* phase, const std::string& name, const char* category, uint64_t atNs,
                        uint32_t tid)
{
    m_line = m_first ? "" : ",\n";
    m_first = false;
    m_line += "{\"ph\":\"" + std::string(phase) + "\",\"name\":" + jsonString(name) + ",\"cat\":\"" + category +
              "\",\"pid\":" + std::to_string(TracePid) + ",\"tid\":" + std::to_string(tid) + ",\"ts\":" +
              micros(atNs);
}

void TraceWriter::end(Args args)
{
    if (args.size() != 0) {
        m_line += ",\"args\":{";
        bool first = true;
        for (const auto& [key, value] : args) {
            m_line += (first ? "" : ",") + jsonString(key) + ":" + std::to_string(value);
            first = false;
        }
        m_line += "}";
    }
    m_line += "}";
    put(m_line);
}

void TraceWriter::put(const std::string& text)
{
    if (m_errno == 0 && std::fwrite(text.data(), 1, text.size(), m_out) != text.size()) {
        m_errno = errno != 0 ? errno : EIO;
    }
}

bool TraceWriter::finish(std::string& error)
{
    put("\n]}\n");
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
