/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/compare.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/compare/declaredsteps.h"
#include "host/compare/observation.h"
#include "host/compare/recording.h"
#include "host/compare/startend.h"
#include "host/core/loader.h"
#include "host/platform/toolversion.h"
#include "host/report/writers.h"

namespace chicompare {

namespace {

constexpr int ExitSame   = 0;
constexpr int ExitDiffer = 1;
constexpr int ExitError  = 2;

enum Kind : unsigned {
    StartKind, Results, Dependencies, RequestFlags, WriteBack, Publishes, LogLines, EndKind, KindCount
};
const char* const KindNames[KindCount] = { "start",     "results",   "dependencies", "request flags", "write-back",
                                           "publishes", "log lines", "end" };

constexpr int Column = 40;

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%#x", v);
    return buf;
}

std::string listOf(const uint32_t* values, uint32_t count, bool hex)
{
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        out += (i ? "," : "") + (hex ? hex32(values[i]) : std::to_string(values[i]));
    }
    return out.empty() ? "-" : out;
}

/* The tags of each call, as far as the record kept them: "call 1: 0xe0010 0x80000003; call 2: -". */
std::string dependencyText(const chisim::ObservedFrame& r)
{
    std::string out;
    uint32_t    kept = 0;
    for (uint32_t c = 0; c < r.calls && c < chisim::MaxCallsLimit; ++c) {
        const uint32_t count = r.dependencyCounts[c];
        out += (c ? "; " : "") + std::to_string(count) + (count ? ":" : "");
        const uint32_t read = std::min(count, MaxDependencyEntries);
        for (uint32_t i = 0; i < read; ++i, ++kept) {
            if (kept >= chisim::ObservedTags) {
                out += " ...";
                break;
            }
            out += " " + hex32(r.dependencyTags[kept]);
        }
    }
    return out;
}

/* The members of a dependency record a difference is named by; the count is shown with the tags. */
struct RecordMember {
    const char* name;
    size_t      offset, bytes, count;
};
constexpr RecordMember DependencyMembers[] = {
    { "size", offsetof(DependencyRecord, size), 4, 1 },
    { "reserved0", offsetof(DependencyRecord, reserved0), 4, 1 },
    { "hNodeSession", offsetof(DependencyRecord, hNodeSession), 8, 1 },
    { "tags", offsetof(DependencyRecord, tags), 4, MaxDependencyTags },
    { "entries", offsetof(DependencyRecord, entries), 8, MaxDependencyEntries },
    { "dependencyFlag0", offsetof(DependencyRecord, dependencyFlag0), 4, 1 },
    { "reserved1", offsetof(DependencyRecord, reserved1), 1, sizeof(DependencyRecord::reserved1) },
    { "dependencyFlag1", offsetof(DependencyRecord, dependencyFlag1), 4, 1 },
    { "reserved2", offsetof(DependencyRecord, reserved2), 4, 1 },
};

uint64_t memberValue(const DependencyRecord& r, const RecordMember& m, size_t i)
{
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + m.offset + i * m.bytes, m.bytes);
    return v;
}

std::string memberName(const RecordMember& m, size_t i)
{
    return m.count == 1 ? m.name : std::string(m.name) + "[" + std::to_string(i) + "]";
}

/* Tags and handles in hexadecimal, as the tags are shown elsewhere; numbers in decimal. */
std::string memberText(const RecordMember& m, uint64_t v)
{
    if (v == 0 || (std::strcmp(m.name, "tags") != 0 && std::strcmp(m.name, "hNodeSession") != 0)) {
        return std::to_string(v);
    }
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(v));
    return buf;
}

/* A record holding only what is observed after every call: the size, the handle and the flags. */
DependencyRecord perCallRecord(const void* handle, uint32_t flag0, uint32_t flag1)
{
    DependencyRecord out{};
    out.size = sizeof(out);
    std::memcpy(&out.hNodeSession, handle, sizeof(out.hNodeSession));
    out.dependencyFlag0 = flag0;
    out.dependencyFlag1 = flag1;
    return out;
}

/* The record a call left, the count and tags aside; false when an earlier call's record was the one kept, and
   only the handle and the flags are known. */
bool dependencyRecordAt(const chisim::ObservedFrame& r, uint32_t call, DependencyRecord& out)
{
    const bool known = r.dependencySampleCall == call || r.dependencySampleCall == 0 || r.dependencySampleCall > call;
    const DependencyRecord perCall =
        perCallRecord(&r.dependencyHandles[call - 1], r.dependencyFlags[call - 1][0], r.dependencyFlags[call - 1][1]);
    out = perCall;
    if (r.dependencySampleCall == call) {
        out                 = r.dependencySample;
        out.hNodeSession    = perCall.hNodeSession;
        out.dependencyFlag0 = perCall.dependencyFlag0;
        out.dependencyFlag1 = perCall.dependencyFlag1;
    }
    return known;
}

bool observedPerCall(const RecordMember& m)
{
    return std::strcmp(m.name, "hNodeSession") == 0 || std::strncmp(m.name, "dependencyFlag", 14) == 0;
}

/* Each member of `x` and `y` that differs, tags below `read` aside, in record order; with `perCallOnly` only
   those observed after every call. */
template <typename F>
void recordDifferences(const DependencyRecord& x, const DependencyRecord& y, uint32_t read, bool perCallOnly,
                       F&& each)
{
    for (const RecordMember& m : DependencyMembers) {
        if (perCallOnly && !observedPerCall(m)) {
            continue;
        }
        const size_t from = std::strcmp(m.name, "tags") == 0 ? read : 0;
        for (size_t i = from; i < m.count; ++i) {
            const uint64_t u = memberValue(x, m, i), v = memberValue(y, m, i);
            if (u != v) {
                each(m, i, u, v);
            }
        }
    }
}

constexpr const char* RequestFlagNames[chisim::RequestFlagWords] = { "reserved0", "flagLow", "flagHigh",
                                                                    "reserved1" };

/* "flagLow 1, flagHigh 0", and a reserved word when either side wrote one. */
std::string requestFlagsText(const uint32_t (&words)[chisim::RequestFlagWords],
                             const uint32_t (&other)[chisim::RequestFlagWords])
{
    std::string out;
    for (uint32_t w : { 1u, 2u, 0u, 3u }) {
        if (w == 1 || w == 2 || words[w] != 0 || other[w] != 0) {
            out += (out.empty() ? "" : ", ") + std::string(RequestFlagNames[w]) + " " + std::to_string(words[w]);
        }
    }
    return out;
}

struct Payload {
    const char*    name;
    bool           held;
    uint32_t       bytes;
    const uint8_t* data;
    uint32_t       kept;
};

Payload payload(const chisim::ObservedFrame& r, unsigned which)
{
    if (which == 0) {
        return { chisim::fieldInfo(chisim::Field::Transform).tag, r.transformHeld, r.transformBytes,
                 r.transformPayload, chisim::TransformPayloadBytes };
    }
    return { chisim::fieldInfo(chisim::Field::StreamCrop).tag, r.streamCropHeld, r.streamCropBytes,
             r.streamCropPayload, chisim::StreamCropPayloadBytes };
}

bool samePayload(const Payload& x, const Payload& y)
{
    return x.held == y.held && x.bytes == y.bytes && std::memcmp(x.data, y.data, x.kept) == 0;
}

std::string hexBytes(const uint8_t* data, size_t from, size_t to)
{
    std::string out;
    char        buf[4];
    for (size_t i = from; i < to; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", data[i]);
        out += (i > from ? " " : "") + std::string(buf);
    }
    return out;
}

std::string residualCrop(const chisim::ObservedFrame& r)
{
    const Payload p = payload(r, 1);
    if (!p.held || p.bytes < offsetof(StreamCropInfoPayload, residualCrop) + sizeof(ChiRect)) {
        return "-";
    }
    ChiRect c;
    std::memcpy(&c, p.data + offsetof(StreamCropInfoPayload, residualCrop), sizeof(c));
    return std::to_string(c.left) + "," + std::to_string(c.top) + " " + std::to_string(c.width) + "x" +
           std::to_string(c.height);
}

/* "V\tUpdate\tpSetPSMetadata res = 0" as "V Update() pSetPSMetadata res = 0". */
std::string readableLine(std::string line)
{
    const size_t level = line.find('\t');
    if (level != std::string::npos) {
        line[level]           = ' ';
        const size_t function = line.find('\t', level + 1);
        if (function != std::string::npos) {
            line.replace(function, 1, "() ");
        }
    }
    return line;
}

std::vector<std::string> splitLines(const Lines& lines)
{
    std::vector<std::string> out;
    size_t                   at = 0;
    while (at < lines.text.size()) {
        const size_t nl = lines.text.find('\n', at);
        const size_t to = nl == std::string::npos ? lines.text.size() : nl;
        out.push_back(lines.text.substr(at, to - at));
        at = to + 1;
    }
    return out;
}

nlohmann::json linesJson(const Lines& lines)
{
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& l : splitLines(lines)) {
        out.push_back(l);
    }
    return out;
}

nlohmann::json stepJson(const Step& s)
{
    nlohmann::json j;
    switch (s.kind) {
    case Step::Start:
        j["step"] = "start";
        startJson(s.start, j);
        break;
    case Step::Frame: {
        const chisim::ObservedFrame& r = s.frame;
        j["step"]              = "frame";
        j["calls"]             = r.calls;
        j["results"]           = std::vector<uint32_t>(r.results, r.results + r.calls);
        j["status"]            = statusOf(r);
        j["dependency_counts"] = std::vector<uint32_t>(r.dependencyCounts, r.dependencyCounts + r.calls);
        uint32_t tags          = 0;
        for (uint32_t c = 0; c < r.calls; ++c) {
            tags += std::min(r.dependencyCounts[c], MaxDependencyEntries);
        }
        j["dependency_tags"] =
            std::vector<uint32_t>(r.dependencyTags, r.dependencyTags + std::min(tags, chisim::ObservedTags));
        j["write_backs"]    = r.writeBacks;
        j["publishes"]      = r.publishes;
        j["published_tags"] = std::vector<uint32_t>(r.publishedTags,
                                                    r.publishedTags + std::min(r.publishes, chisim::ObservedTags));
        for (unsigned k = 0; k < 2; ++k) {
            const Payload p   = payload(r, k);
            nlohmann::json pj = nullptr;
            if (p.held) {
                pj = { { "bytes", p.bytes }, { "hex", hexBytes(p.data, 0, std::min(p.bytes, p.kept)) } };
            }
            j["payloads"][p.name] = pj;
        }
        if (r.recordsObserved) {
            nlohmann::json flags = nlohmann::json::array(), dependency = nlohmann::json::array();
            for (uint32_t c = 0; c < r.calls && c < chisim::MaxCallsLimit; ++c) {
                nlohmann::json words = nlohmann::json::object();
                for (uint32_t w = 0; w < chisim::RequestFlagWords; ++w) {
                    words[RequestFlagNames[w]] = r.requestFlags[c][w];
                }
                flags.push_back(words);
                dependency.push_back({ r.dependencyFlags[c][0], r.dependencyFlags[c][1] });
            }
            j["request_flags"]    = flags;
            j["dependency_flags"] = dependency;
            /* The kept record's members beyond what the host set, the count, the tags read and the flags. */
            nlohmann::json kept = nullptr;
            if (r.dependencySampleCall != 0) {
                const DependencyRecord plain =
                    perCallRecord(&r.dependencySample.hNodeSession, r.dependencySample.dependencyFlag0,
                                  r.dependencySample.dependencyFlag1);
                kept = { { "call", r.dependencySampleCall } };
                recordDifferences(plain, r.dependencySample,
                                  std::min(r.dependencySample.count, MaxDependencyEntries), false,
                                  [&kept](const RecordMember& m, size_t i, uint64_t, uint64_t v) {
                                      kept[memberName(m, i)] = v;
                                  });
            }
            j["dependency_record"] = kept;
        }
        break;
    }
    case Step::End:
        j["step"] = "end";
        j["end"]  = endText(s);
        if (s.startHeld) {
            startJson(s.start, j["start"]);
        }
        break;
    }
    j["log_lines"] = linesJson(s.lines);
    return j;
}

/* Compares the two sides step by step and prints the first differing ones side by side. */
class Comparator {
public:
    Comparator(chisim::OutFile& out, const CompareOptions& options, const chisim::Scenario& scenario)
        : m_out(out), m_options(options), m_scenario(scenario)
    {
    }

    bool done() const { return m_done; }

    void compare(const Step& a, const Step& b)
    {
        if (m_done) {
            return;
        }
        unsigned                     kinds = 0;
        const chisim::ObservedStart* x     = startOf(a);
        const chisim::ObservedStart* y     = startOf(b);
        /* A node not created, against one that was or another not created: the start it held says how. */
        const bool startDiffers = x != nullptr && y != nullptr && !sameStart(*x, *y);
        if (a.kind != b.kind) {
            kinds  = startDiffers ? 1u << StartKind : 1u << EndKind;
            m_done = true;
        } else if (a.kind == Step::End) {
            kinds  = (sameEnd(a, b) ? 0 : 1u << EndKind) | (startDiffers ? 1u << StartKind : 0);
            m_done = true;
        } else if (a.kind == Step::Start) {
            if (!sameStart(a.start, b.start)) {
                kinds |= 1u << StartKind;
            }
        } else {
            kinds = frameKinds(a.frame, b.frame) | (sameDeclared(a.declared, b.declared) ? 0u : 1u << WriteBack);
            ++m_frames;
        }
        /* Against a side that ended, the end is the difference; its lines of a cut frame say no more. */
        if (a.kind == b.kind && !a.lines.same(b.lines)) {
            kinds |= 1u << LogLines;
        }
        if (kinds == 0) {
            return;
        }
        ++m_differing;
        for (unsigned k = 0; k < KindCount; ++k) {
            if (kinds & (1u << k)) {
                if (m_count[k]++ == 0) {
                    m_first[k] = where(a, b, 1u << k);
                }
            }
        }
        if (m_shown.size() < m_options.show) {
            show(a, b, kinds);
        }
    }

    void ends(const Step& a, const Step& b)
    {
        m_endA      = endText(a);
        m_endB      = endText(b);
        m_endWordsA = endWords(a, m_scenario.firstFrameNumber);
        m_endWordsB = endWords(b, m_scenario.firstFrameNumber);
        m_endWordsBoth = endWords(a, m_scenario.firstFrameNumber, true);
    }

    bool identical() const { return m_differing == 0; }

    void summary()
    {
        /* What was compared, how each side ended and what differed, in words that agree. */
        const std::string sides = m_endWordsA == m_endWordsB ? "A and B " + m_endWordsBoth
                                                             : "A " + m_endWordsA + ", B " + m_endWordsB;
        std::string       found = "no difference";
        if (!identical()) {
            std::string names;
            for (unsigned k = 0; k < KindCount; ++k) {
                if (m_count[k] != 0) {
                    names += (names.empty() ? "" : ", ") + std::string(KindNames[k]);
                }
            }
            found = std::to_string(m_differing) + (m_differing == 1 ? " difference (" : " differences (") + names + ")";
        }
        m_out.printf("\ncompared %llu frame%s; %s: %s\n", static_cast<unsigned long long>(m_frames),
                     m_frames == 1 ? "" : "s", chisim::escapeControls(sides).c_str(), found.c_str());
        for (unsigned k = 0; k < KindCount; ++k) {
            m_out.printf("  %-13s %llu%s\n", KindNames[k], static_cast<unsigned long long>(m_count[k]),
                         m_count[k] ? (" (first at " + m_first[k] + ")").c_str() : "");
        }
        m_out.printf("A: %s\nB: %s\n", chisim::escapeControls(m_endA).c_str(),
                     chisim::escapeControls(m_endB).c_str());
        if (m_differing > m_shown.size()) {
            m_out.printf("shown: the first %zu (--show N shows more)\n", m_shown.size());
        }
    }

    nlohmann::json json(const nlohmann::json& sides) const
    {
        nlohmann::json kinds = nlohmann::json::object();
        for (unsigned k = 0; k < KindCount; ++k) {
            kinds[KindNames[k]] = { { "count", m_count[k] },
                                    { "first", m_count[k] ? nlohmann::json(m_first[k]) : nlohmann::json(nullptr) } };
        }
        return { { "version", chihost::toolVersion() },
                 { "a", sides[0] },
                 { "b", sides[1] },
                 { "scenario", { { "source", m_options.scenarioSource }, { "name", m_scenario.name },
                                 { "frames", m_scenario.frames } } },
                 { "frames_compared", m_frames },
                 { "identical", identical() },
                 { "differing", m_differing },
                 { "differences", kinds },
                 { "ends", { { "a", m_endA }, { "b", m_endB } } },
                 { "shown", m_shown } };
    }

private:
    static unsigned frameKinds(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b)
    {
        const bool sameOutcome = a.satisfied == b.satisfied && a.stuck == b.stuck && a.failed == b.failed;
        unsigned   kinds       = 0;
        if (a.calls != b.calls || !sameOutcome || a.otherFailures != b.otherFailures ||
            std::memcmp(a.results, b.results, sizeof(a.results)) != 0) {
            kinds |= 1u << Results;
        }
        /* The records themselves, when both sides observed them. */
        const bool records = a.recordsObserved && b.recordsObserved;
        if (a.dependencyDigest != b.dependencyDigest ||
            std::memcmp(a.dependencyCounts, b.dependencyCounts, sizeof(a.dependencyCounts)) != 0 ||
            (records && std::memcmp(a.dependencyRecordDigests, b.dependencyRecordDigests,
                                    sizeof(a.dependencyRecordDigests)) != 0)) {
            kinds |= 1u << Dependencies;
        }
        if (records && std::memcmp(a.requestFlags, b.requestFlags, sizeof(a.requestFlags)) != 0) {
            kinds |= 1u << RequestFlags;
        }
        if (a.writeBacks != b.writeBacks || a.cropWritten != b.cropWritten || a.hasAfter != b.hasAfter ||
            a.failedClear != b.failedClear ||
            !samePayload(payload(a, 0), payload(b, 0)) ||
            !samePayload(payload(a, 1), payload(b, 1)) ||
            std::memcmp(a.payloadDigests, b.payloadDigests, sizeof(a.payloadDigests)) != 0) {
            kinds |= 1u << WriteBack;
        }
        if (a.publishes != b.publishes || a.publishDigest != b.publishDigest) {
            kinds |= 1u << Publishes;
        }
        return kinds;
    }

    /* A step's start, or the start an end of a node not created holds; null otherwise. */
    static const chisim::ObservedStart* startOf(const Step& s)
    {
        return s.kind == Step::Start || (s.kind == Step::End && s.startHeld) ? &s.start : nullptr;
    }

    std::string where(const Step& a, const Step& b, unsigned kinds) const
    {
        const Step& s = a.kind == Step::Frame ? a : b;
        if (s.kind == Step::Frame) {
            return "frame " + std::to_string(s.frame.index);
        }
        return a.kind == Step::Start || b.kind == Step::Start || (kinds & (1u << StartKind)) ? "the start"
                                                                                             : "the end";
    }

    /* A differing fact beyond the table's columns: a row, and the same words in the JSON. */
    void detail(const std::string& label, const std::string& member, const std::string& a, const std::string& b)
    {
        const std::string named = member.empty() ? "" : member + " ";
        row(true, label, named + a, named + b);
        m_details.push_back(label + ": " + named + a + " against " + b);
    }

    void row(bool differs, const std::string& label, const std::string& a, const std::string& b)
    {
        m_out.printf("%c %-24s %-*s %s\n", differs ? '*' : ' ', label.c_str(), Column,
                     chisim::escapeControls(a).c_str(), chisim::escapeControls(b).c_str());
    }

    void show(const Step& a, const Step& b, unsigned kinds)
    {
        std::string names;
        for (unsigned k = 0; k < KindCount; ++k) {
            if (kinds & (1u << k)) {
                names += (names.empty() ? "" : ", ") + std::string(KindNames[k]);
            }
        }
        const Step& s = a.kind == Step::Frame ? a : b;
        std::string title = where(a, b, kinds);
        m_details         = nlohmann::json::array();
        if (s.kind == Step::Frame) {
            title += " (frame number " + std::to_string(m_scenario.firstFrameNumber + s.frame.index) + ")";
        }
        m_out.printf("\n%s differs in %s\n", title.c_str(), names.c_str());
        m_out.printf("  %-24s %-*s %s\n", "", Column, "A", "B");
        const bool end = (kinds & (1u << EndKind)) != 0;
        if (a.kind == Step::Frame && b.kind == Step::Frame) {
            showFrame(a.frame, b.frame, kinds);
            for (const DeclaredRow& r : declaredRows(m_scenario.declared, a.declared, b.declared)) {
                detail(r.label, "", r.a, r.b);
            }
        } else if (startOf(a) != nullptr && startOf(b) != nullptr &&
                   ((a.kind == Step::Start && b.kind == Step::Start) || (kinds & (1u << StartKind)))) {
            for (const StartRow& r : startRows(*startOf(a), *startOf(b))) {
                if (r.always || r.a != r.b) {
                    row(r.a != r.b, r.label, r.a, r.b);
                }
            }
        }
        if (end) {
            row(true, "run", endText(a), endText(b));
        }
        if (kinds & (1u << LogLines)) {
            showLines(a.lines, b.lines);
        }
        nlohmann::json j = { { "at", title }, { "kinds", nlohmann::json::array() }, { "a", stepJson(a) },
                             { "b", stepJson(b) } };
        if (!m_details.empty()) {
            j["details"] = m_details;
        }
        for (unsigned k = 0; k < KindCount; ++k) {
            if (kinds & (1u << k)) {
                j["kinds"].push_back(KindNames[k]);
            }
        }
        if (s.kind == Step::Frame) {
            j["frame"]        = s.frame.index;
            j["frame_number"] = m_scenario.firstFrameNumber + s.frame.index;
        }
        m_shown.push_back(std::move(j));
    }

    void showFrame(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b, unsigned kinds)
    {
        const bool results = (kinds & (1u << Results)) != 0;
        row(results, "results", listOf(a.results, a.calls, false), listOf(b.results, b.calls, false));
        row(results, "status", statusOf(a), statusOf(b));
        if (a.otherFailures != b.otherFailures) {
            row(true, "buffer-properties failed", std::to_string(a.otherFailures), std::to_string(b.otherFailures));
        }
        if (kinds & (1u << Dependencies)) {
            row(true, "dependencies per call", dependencyText(a), dependencyText(b));
            if (a.recordsObserved && b.recordsObserved) {
                showDependencyRecord(a, b);
            }
        }
        if (kinds & (1u << RequestFlags)) {
            const uint32_t calls = std::min(std::max(a.calls, b.calls), chisim::MaxCallsLimit);
            for (uint32_t c = 0; c < calls; ++c) {
                if (std::memcmp(a.requestFlags[c], b.requestFlags[c], sizeof(a.requestFlags[c])) != 0) {
                    detail("request flags call " + std::to_string(c + 1), "",
                           requestFlagsText(a.requestFlags[c], b.requestFlags[c]),
                           requestFlagsText(b.requestFlags[c], a.requestFlags[c]));
                    break;
                }
            }
        }
        if (kinds & (1u << WriteBack)) {
            row(a.writeBacks != b.writeBacks, "set-port-metadata calls", std::to_string(a.writeBacks),
                std::to_string(b.writeBacks));
            auto written = [](const chisim::ObservedFrame& r) { return r.cropWritten ? "yes" : "no"; };
            if (a.cropWritten != b.cropWritten) {
                row(true, "stream crop written", written(a), written(b));
            }
            row(residualCrop(a) != residualCrop(b), "residual crop held", residualCrop(a), residualCrop(b));
            for (unsigned k = 0; k < 2; ++k) {
                const Payload x = payload(a, k);
                const Payload y = payload(b, k);
                if (samePayload(x, y)) {
                    continue;
                }
                if (x.held != y.held || x.bytes != y.bytes) {
                    auto size = [](const Payload& p) { return p.held ? std::to_string(p.bytes) + " bytes" : "none"; };
                    row(true, x.name, size(x), size(y));
                }
                size_t at = 0;
                while (at < x.kept && x.data[at] == y.data[at]) {
                    ++at;
                }
                if (at < x.kept) {
                    at &= ~size_t(3);
                    const size_t to = std::min<size_t>(at + 12, x.kept);
                    row(true, std::string(k == 0 ? chisim::fieldInfo(chisim::Field::Transform).key : "stream crop") + " @" + std::to_string(at),
                        hexBytes(x.data, at, to), hexBytes(y.data, at, to));
                }
            }
            const uint32_t calls = std::min(std::max(a.calls, b.calls), chisim::MaxCallsLimit);
            for (uint32_t c = 0; c + 1 < calls; ++c) {
                if (a.payloadDigests[c] != b.payloadDigests[c]) {
                    row(true, "payloads after call " + std::to_string(c + 1), "(digest) " + hex32(uint32_t(a.payloadDigests[c])),
                        "(digest) " + hex32(uint32_t(b.payloadDigests[c])));
                    break;
                }
            }
        }
        if (kinds & (1u << Publishes)) {
            row(true, "published tags", listOf(a.publishedTags, std::min(a.publishes, chisim::ObservedTags), true),
                listOf(b.publishedTags, std::min(b.publishes, chisim::ObservedTags), true));
        }
    }

    /* The first call whose record differs, member by member as far as both sides kept it. */
    void showDependencyRecord(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b)
    {
        const uint32_t calls = std::min(std::min(a.calls, b.calls), chisim::MaxCallsLimit);
        for (uint32_t c = 1; c <= calls; ++c) {
            if (a.dependencyRecordDigests[c - 1] == b.dependencyRecordDigests[c - 1]) {
                continue;
            }
            const std::string label = "dependency record call " + std::to_string(c);
            DependencyRecord  x, y;
            const bool        knownA = dependencyRecordAt(a, c, x);
            const bool        knownB = dependencyRecordAt(b, c, y); /* fills y whatever side A knew */
            const bool        known  = knownA && knownB;
            /* The tags either side reported are in the row above. */
            const uint32_t read = std::min(std::max(a.dependencyCounts[c - 1], b.dependencyCounts[c - 1]),
                                           MaxDependencyEntries);
            uint32_t shown = 0;
            recordDifferences(x, y, read, !known, [&](const RecordMember& m, size_t i, uint64_t u, uint64_t v) {
                if (shown++ < 4) {
                    detail(label, memberName(m, i), memberText(m, u), memberText(m, v));
                }
            });
            if (shown == 0 && !known) {
                detail(label, "(digest)", hex32(uint32_t(a.dependencyRecordDigests[c - 1])),
                       hex32(uint32_t(b.dependencyRecordDigests[c - 1])));
            }
            return;
        }
    }

    void showLines(const Lines& a, const Lines& b)
    {
        row(a.count != b.count, "log lines", std::to_string(a.count), std::to_string(b.count));
        const std::vector<std::string> x = splitLines(a);
        const std::vector<std::string> y = splitLines(b);
        size_t                         i = 0;
        while (i < x.size() && i < y.size() && x[i] == y[i]) {
            ++i;
        }
        if (i >= x.size() && i >= y.size()) {
            return; /* past the lines kept */
        }
        m_out.printf("* log line %zu\n    A  %s\n    B  %s\n", i + 1,
                     i < x.size() ? chisim::escapeControls(readableLine(x[i])).c_str() : "(none)",
                     i < y.size() ? chisim::escapeControls(readableLine(y[i])).c_str() : "(none)");
    }

    chisim::OutFile&        m_out;
    const CompareOptions&   m_options;
    const chisim::Scenario& m_scenario;
    uint64_t                m_frames    = 0;
    uint64_t                m_differing = 0;
    uint64_t                m_count[KindCount] = {};
    std::string             m_first[KindCount];
    std::vector<nlohmann::json> m_shown;
    std::string             m_endA, m_endB, m_endWordsA, m_endWordsB, m_endWordsBoth;
    nlohmann::json          m_details;
    bool                    m_done = false;
};

/* One side of the comparison: a library run live, or a recording read back. */
struct Side {
    std::string                      argument;
    bool                             recording = false;
    std::string                      library; /* to load; for a recording, the one it names */
    int                              fd = -1;
    std::unique_ptr<RecordingReader> reader;
    Step                             last;    /* its last step read */
    bool                             ended = false;

    ~Side()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    nlohmann::json json() const
    {
        nlohmann::json j = { { "argument", argument }, { "kind", recording ? "recording" : "library" } };
        if (recording && reader) {
            j["recorded_library"] = reader->library();
            j["recorded_on"]      = reader->machine();
            j["recorded_by"]      = reader->tool().empty() ? nlohmann::json(nullptr) : nlohmann::json(reader->tool());
        }
        return j;
    }

    std::string label() const
    {
        if (!recording) {
            return argument + " (library)";
        }
        return argument + " (recording of " + reader->library() + " on " + reader->machine() + ")";
    }

    /* The next step of a recording; false at its end or on a fault. */
    bool next()
    {
        if (ended || !reader->next(last)) {
            return false;
        }
        ended = last.kind == Step::End;
        return true;
    }
};

/* Feeds the live side's steps and the other side's recorded ones to the comparator in pairs. */
class Pairing : public StepSink {
public:
    Pairing(Comparator& comparator, Side& other, bool liveIsA) : m_cmp(comparator), m_other(other), m_liveIsA(liveIsA)
    {
    }

    bool step(const Step& live) override
    {
        if (live.kind == Step::End) {
            m_liveEnd = live;
        }
        if (m_cmp.done()) {
            return true;
        }
        if (!m_other.next()) {
            return false; /* the recording failed to read: reported by the caller */
        }
        m_liveIsA ? m_cmp.compare(live, m_other.last) : m_cmp.compare(m_other.last, live);
        return true;
    }

    Step m_liveEnd;

private:
    Comparator& m_cmp;
    Side&       m_other;
    bool        m_liveIsA;
};

int fail(const std::string& message)
{
    std::fprintf(stderr, "chi-node-host: %s\n", chisim::escapeControls(message).c_str());
    return ExitError;
}

/* Exit status for a live run that could not be compared at all; -1 when it can be. */
int unusableRun(const chisim::RunEnd& end, const std::string& argument)
{
    switch (end.kind) {
    case chisim::RunEndKind::Interrupted:
        return 128 + end.signal;
    case chisim::RunEndKind::LibraryError:
    case chisim::RunEndKind::SystemError:
        return fail(argument + ": " + end.describe());
    default:
        return -1;
    }
}

bool openSide(Side& side, const chisim::Scenario& scenario, uint64_t digest, std::string& error)
{
    if (side.argument.empty()) {
        error = "a library or recording argument is empty";
        return false;
    }
    side.recording = looksLikeRecording(side.argument);
    if (side.recording) {
        side.fd = ::open(side.argument.c_str(), O_RDONLY | O_CLOEXEC);
        if (side.fd < 0) {
            error = "cannot read " + side.argument + ": " + std::strerror(errno);
            return false;
        }
        side.reader = std::make_unique<RecordingReader>(side.fd, side.argument);
        if (!side.reader->open(scenario, digest)) {
            error = side.reader->error();
            return false;
        }
        return true;
    }
    side.library                 = chicore::NodeLibrary::loadPath(side.argument);
    bool              foreign    = false;
    const std::string unusable   = chicore::NodeLibrary::unusable(side.library, &foreign);
    if (!unusable.empty()) {
        error = unusable + (foreign ? "; record it under qemu-user with run --record and compare the recording"
                                    : " (neither a node library for this machine nor a recording of chi-node-host "
                                      "run --record)");
        return false;
    }
    return true;
}

} /* namespace */

int compare(const chisim::Scenario& scenario, const CompareOptions& options)
{
    const uint64_t digest = scenarioDigest(scenario);
    Side           sides[2];
    sides[0].argument = options.a;
    sides[1].argument = options.b;
    std::string error;
    for (Side& s : sides) {
        if (!openSide(s, scenario, digest, error)) {
            return fail(error);
        }
    }
    chisim::OutFile json;
    if (!options.json.empty() && !json.open(options.json, error)) {
        return fail(error);
    }

    chisim::OutFile out;
    out.attach(STDOUT_FILENO, "standard output");
    out.printf("scenario: %s (%s), %llu frames\n",
               scenario.name.empty() ? "unnamed" : chisim::escapeControls(scenario.name).c_str(),
               chisim::escapeControls(options.scenarioSource).c_str(),
               static_cast<unsigned long long>(scenario.frames));
    out.printf("A: %s\nB: %s\n", chisim::escapeControls(sides[0].label()).c_str(),
               chisim::escapeControls(sides[1].label()).c_str());
    out.flush();

    chisim::RunOptions run;
    run.observe     = true;
    run.check       = false;
    run.callTimeout = options.callTimeout;

    Comparator cmp(out, options, scenario);
    Step       ends[2];
    auto       drain = [](Side& s, Step& end) {
        while (s.next()) {
        }
        if (!s.ended) {
            return false;
        }
        end = s.last;
        return true;
    };

    if (sides[0].recording && sides[1].recording) {
        while (!cmp.done()) {
            if (chisim::stopSignal() != 0) {
                return 128 + chisim::stopSignal();
            }
            if (!sides[0].next() || !sides[1].next()) {
                break;
            }
            cmp.compare(sides[0].last, sides[1].last);
        }
        for (unsigned k = 0; k < 2; ++k) {
            if (!drain(sides[k], ends[k])) {
                return fail(sides[k].reader->error());
            }
        }
    } else {
        /* Two libraries: the first is recorded to a temporary file, then read back against the second. */
        const bool bothLive = !sides[0].recording && !sides[1].recording;
        if (bothLive) {
            const char* tmp  = std::getenv("TMPDIR");
            std::string path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/chi-node-host-compareXXXXXX";
            const int   fd   = mkostemp(path.data(), O_CLOEXEC);
            if (fd < 0) {
                return fail("cannot make a temporary file in " + path + ": " + std::strerror(errno));
            }
            ::unlink(path.c_str());
            sides[0].fd = fd;
            RecordingWriter writer(fd, "the temporary recording");
            writer.header(scenario, digest, sides[0].library);
            LiveObserver   observer(writer);
            chisim::Summary summary;
            chisim::RunOptions first = run;
            first.library            = sides[0].library;
            const chisim::RunEnd end = chisim::supervise(scenario, first, observer, summary);
            observer.finish(end);
            if (const int status = unusableRun(end, sides[0].argument); status >= 0) {
                return status;
            }
            if (!writer.flush() || end.kind == chisim::RunEndKind::OutputError) {
                return fail(writer.error().empty() ? "cannot write the temporary recording" : writer.error());
            }
            if (::lseek(fd, 0, SEEK_SET) != 0) {
                return fail(std::string("cannot read the temporary recording: ") + std::strerror(errno));
            }
            sides[0].recording = true;
            sides[0].reader    = std::make_unique<RecordingReader>(fd, "the temporary recording");
            if (!sides[0].reader->open(scenario, digest)) {
                return fail(sides[0].reader->error());
            }
            sides[0].recording = false; /* for the labels: still a library */
        }
        const unsigned live  = bothLive || sides[0].recording ? 1 : 0;
        Side&          other = sides[1 - live];
        Pairing        pairing(cmp, other, live == 0);
        LiveObserver   observer(pairing);
        chisim::Summary summary;
        run.library = sides[live].library;
        const chisim::RunEnd end = chisim::supervise(scenario, run, observer, summary);
        observer.finish(end);
        if (const int status = unusableRun(end, sides[live].argument); status >= 0) {
            return status;
        }
        if (!other.reader->error().empty()) {
            return fail(other.reader->error());
        }
        if (end.kind == chisim::RunEndKind::OutputError) {
            return fail("an output could not be written");
        }
        ends[live] = pairing.m_liveEnd;
        if (!drain(other, ends[1 - live])) {
            return fail(other.reader->error());
        }
    }
    cmp.ends(ends[0], ends[1]);
    cmp.summary();

    int status = cmp.identical() ? ExitSame : ExitDiffer;
    if (json.isOpen()) {
        const nlohmann::json doc = cmp.json({ sides[0].json(), sides[1].json() });
        json.puts(doc.dump(2).c_str());
        json.puts("\n");
        if (!json.close()) {
            status = chisim::writeFailed(json);
        }
    }
    if (!out.flush()) {
        status = chisim::writeFailed(out);
    }
    return status;
}

} /* namespace chicompare */
