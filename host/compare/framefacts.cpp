/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/framefacts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/compare/startend.h"

namespace chicompare {

namespace {

// Renders what was observed in a step as text for side-by-side display and as JSON. Small
// formatters handle numbers, tag lists, flags, payload bytes and log lines; stepJson draws on
// several of them to build one object per step. Other helpers prepare facts for comparison, such
// as a call's dependency record rebuilt from the per-call arrays and the one full sample a frame
// keeps. Counts can exceed what was kept, so array reads for tags and payloads are capped while
// the reported counts stay whole.
constexpr const char* RequestFlagNames[chisim::RequestFlagWords] = { "reserved0", "flagLow", "flagHigh",
                                                                    "reserved1" };

nlohmann::json linesJson(const Lines& lines)
{
    // Starting from an array makes a step without lines give [] rather than null.
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& l : splitLines(lines)) {
        out.push_back(l);
    }
    return out;
}

} /* namespace */

// Zero prints as plain 0, since the # flag adds 0x only to nonzero values; 255 gives 0xff.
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

// Calls are separated by semicolons, each with its full count and then its tags: counts 2 and 0
// with tags 0x10 and 0x20 give "2: 0x10 0x20; 0".
std::string dependencyText(const chisim::ObservedFrame& r)
{
    std::string out;
    // Runs on across calls, because the tags of all calls lie one after another in a single array.
    uint32_t    kept = 0;
    for (uint32_t c = 0; c < r.calls && c < chisim::MaxCallsLimit; ++c) {
        const uint32_t count = r.dependencyCounts[c];
        out += (c ? "; " : "") + std::to_string(count) + (count ? ":" : "");
        const uint32_t read = std::min(count, MaxDependencyEntries);
        for (uint32_t i = 0; i < read; ++i, ++kept) {
            if (kept >= chisim::ObservedTags) {
                // The break ends only this call's tags; later calls still print their counts.
                out += " ...";
                break;
            }
            out += " " + hex32(r.dependencyTags[kept]);
        }
    }
    return out;
}

std::string memberName(const RecordMember& m, size_t i)
{
    return m.count == 1 ? m.name : std::string(m.name) + "[" + std::to_string(i) + "]";
}

std::string memberText(const RecordMember& m, uint64_t v)
{
    if (v == 0 || (std::strcmp(m.name, "tags") != 0 && std::strcmp(m.name, "hNodeSession") != 0)) {
        return std::to_string(v);
    }
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(v));
    return buf;
}

// Builds the record with nothing but size, handle and flags set and all else zero, which serves as
// the baseline that a kept sample is compared with. The handle is copied as raw bytes, so the
// pointer must lead to at least the member's size.
DependencyRecord perCallRecord(const void* handle, uint32_t flag0, uint32_t flag1)
{
    DependencyRecord out{};
    out.size = sizeof(out);
    std::memcpy(&out.hNodeSession, handle, sizeof(out.hNodeSession));
    out.dependencyFlag0 = flag0;
    out.dependencyFlag1 = flag1;
    return out;
}

// Calls are numbered from 1, so call must not be 0. Returns false when the sample comes from an
// earlier call: with a sample of call 2, calls 1 and 2 are known and call 3 is not. The record is
// filled in either way, but then holds only the per-call facts.
bool dependencyRecordAt(const chisim::ObservedFrame& r, uint32_t call, DependencyRecord& out)
{
    const bool known = r.dependencySampleCall == call || r.dependencySampleCall == 0 || r.dependencySampleCall > call;
    const DependencyRecord perCall =
        perCallRecord(&r.dependencyHandles[call - 1], r.dependencyFlags[call - 1][0], r.dependencyFlags[call - 1][1]);
    out = perCall;
    if (r.dependencySampleCall == call) {
        // The sample supplies the remaining members; handle and flags are put back from the
        // per-call arrays, which hold them for this very call.
        out                 = r.dependencySample;
        out.hNodeSession    = perCall.hNodeSession;
        out.dependencyFlag0 = perCall.dependencyFlag0;
        out.dependencyFlag1 = perCall.dependencyFlag1;
    }
    return known;
}

std::string requestFlagsText(const uint32_t (&words)[chisim::RequestFlagWords],
                             const uint32_t (&other)[chisim::RequestFlagWords])
{
    std::string out;
    // The low and high words come first and are always shown; a reserved word appears once either
    // side has it set, so both texts list the same words. Words 0,4,0,0 against 0,4,0,1 give
    // "flagLow 4, flagHigh 0, reserved1 0".
    for (uint32_t w : { 1u, 2u, 0u, 3u }) {
        if (w == 1 || w == 2 || words[w] != 0 || other[w] != 0) {
            out += (out.empty() ? "" : ", ") + std::string(RequestFlagNames[w]) + " " + std::to_string(words[w]);
        }
    }
    return out;
}

// Index 0 is the transform, any other the stream crop. The result refers to the frame's own bytes,
// so the frame must outlive it.
Payload payload(const chisim::ObservedFrame& r, unsigned which)
{
    if (which == 0) {
        return { chisim::fieldInfo(chisim::Field::Transform).name, r.transformHeld, r.transformBytes,
                 r.transformPayload, chisim::TransformPayloadBytes };
    }
    return { chisim::fieldInfo(chisim::Field::StreamCrop).name, r.streamCropHeld, r.streamCropBytes,
             r.streamCropPayload, chisim::StreamCropPayloadBytes };
}

bool samePayload(const Payload& x, const Payload& y)
{
    // One length bounds both reads, so the two must be payloads of the same field. Bytes past the
    // kept part are judged by the total size alone.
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
    // The payload must reach to the end of the member, not just its start, before the rectangle is
    // copied out.
    if (!p.held || p.bytes < offsetof(StreamCropInfoPayload, residualCrop) + sizeof(ChiRect)) {
        return "-";
    }
    ChiRect c;
    std::memcpy(&c, p.data + offsetof(StreamCropInfoPayload, residualCrop), sizeof(c));
    return std::to_string(c.left) + "," + std::to_string(c.top) + " " + std::to_string(c.width) + "x" +
           std::to_string(c.height);
}

// Rewrites the first two tabs only: "E", tab, "open", tab, "failed" becomes "E open() failed". A
// line without tabs comes back unchanged.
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

// A closing newline adds no empty last line, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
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
            // Capped per call as in dependencyText, so the sum matches how many tags were stored;
            // the total is then held to the array's size.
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
        // Without observed records the keys below are left out, so a reader can tell unobserved
        // from zero.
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
                // The baseline takes the sample's own handle and flags, so these cannot show up as
                // differences and only the other members are listed.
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
        // The start facts appear under the end step only when it carries them.
        if (s.startHeld) {
            startJson(s.start, j["start"]);
        }
        break;
    }
    j["log_lines"] = linesJson(s.lines);
    return j;
}

} /* namespace chicompare */
