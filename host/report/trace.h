/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The calls between a host and its node as trace-event JSON, the format that
 * Perfetto and chrome://tracing open: one complete ("X") event per callback
 * and per platform call, on a track per thread, with its duration.
 *
 * Events stream out as they come, so a long run costs no memory; every write
 * is checked and the first error is kept with the file's name.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <functional>
#include <string>
#include <utility>

#include "host/session/timedcall.h"

namespace chisim {

class TraceWriter {
public:
    /* Writes into `out`, which the caller opened as `name` and closes. */
    TraceWriter(std::FILE* out, std::string name);
    TraceWriter(const TraceWriter&)            = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    using Args = std::initializer_list<std::pair<const char*, uint64_t>>;

    /* Names the track of `tid` ("node", "host", a check's name). */
    void thread(uint32_t tid, const std::string& label);
    /* One call that began at `startNs` and took `durationNs`, since the start of the run. */
    void complete(const std::string& name, const char* category, uint64_t startNs, uint64_t durationNs, uint32_t tid,
                  Args args = {}, const std::string& tagJson = std::string());
    /* A moment without duration: how the run ended, a check's verdict. */
    void instant(const std::string& name, const char* category, uint64_t atNs, uint32_t tid, Args args = {});

    /* True once a write failed: the run may stop early. */
    bool failed() const { return m_errno != 0; }
    /* Closes the JSON document; false, with the file and the reason, when any write failed. */
    bool finish(std::string& error);

private:
    void begin(const char* phase, const std::string& name, const char* category, uint64_t atNs, uint32_t tid);
    void end(Args args, const std::string& tagJson = std::string());
    void put(const std::string& text);

    std::FILE*  m_out;
    std::string m_name;
    bool        m_first = true;
    int         m_errno = 0;
    std::string m_line;
};

/* A tag identifier (selector bits clear) by section and name, as a JSON string literal; empty when unknown. */
using TagNamer = std::function<const std::string&(uint32_t)>;

/* One timed call as a complete event on track `tid`, with what the platform saw of it; `namer` names the tag
   beside its identifier. */
void traceCall(TraceWriter& trace, const TimedCall& c, uint32_t tid, const TagNamer* namer = nullptr);

/* A JSON string literal, quotes included; control characters and stray bytes escaped. */
std::string jsonString(const std::string& s);

} /* namespace chisim */
