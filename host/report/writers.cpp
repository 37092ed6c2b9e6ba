/* SPDX-License-Identifier: Apache-2.0 */
#include "writers.h"

#include <cinttypes>

namespace chisim {

namespace {

const char* const g_columns[] = {
    "frame", "calls", "dependencies", "depends_on", "status", "adjustment", "scene_replaced",
    "clamp", "before_left", "before_top", "before_width", "before_height", "after_left",
    "after_top", "after_width", "after_height", "results", "check",
};

std::string rect(bool has, const ChiRect& r)
{
    if (!has) {
        return "-";
    }
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d,%d %dx%d", r.left, r.top, r.width, r.height);
    return buf;
}

/* What a reader tells frames apart by, crops aside. */
bool sameKind(const FrameResult& a, const FrameResult& b)
{
    return a.calls == b.calls && a.dependsOn == b.dependsOn && a.satisfied == b.satisfied &&
           a.adjustment == b.adjustment && a.sceneReplaced == b.sceneReplaced && a.clamp == b.clamp;
}

} /* namespace */

const char* const* columnNames(size_t& count)
{
    count = sizeof(g_columns) / sizeof(g_columns[0]);
    return g_columns;
}

void TableWriter::header()
{
    if (m_mode == TableMode::None) {
        return;
    }
    std::fprintf(m_out, "%10s %5s %4s %-22s %-6s %-6s %-5s %-5s %-22s %-22s %-12s %s\n", "frame",
                 "calls", "deps", "depends on", "status", "adjust", "scene", "clamp",
                 "crop before", "crop after", "results", "check");
}

void TableWriter::frame(const FrameResult& r)
{
    if (m_mode == TableMode::None) {
        return;
    }
    if (m_mode == TableMode::Changes) {
        const bool show = !m_havePrevious || !sameKind(r, m_previous) || r.stuck || r.failed ||
                          r.check == Check::Mismatch;
        m_previous     = r;
        m_havePrevious = true;
        if (!show) {
            return;
        }
    }
    std::fprintf(m_out, "%10" PRIu64 " %5u %4u %-22s %-6s %-6s %-5s %-5s %-22s %-22s %-12s %s\n",
                 r.frameNumber, r.calls, r.dependencies, dependencyNames(r.dependsOn).c_str(),
                 statusName(r), adjustmentName(r.adjustment), r.sceneReplaced ? "68" : "-",
                 clampNames(r.clamp).c_str(), rect(r.hasCrop, r.before).c_str(),
                 rect(r.hasCrop, r.after).c_str(), resultList(r).c_str(),
                 r.check == Check::Mismatch ? ("DIFF, expected " + rect(true, r.expected)).c_str()
                                            : checkName(r.check));
}

void CsvWriter::header()
{
    size_t n = 0;
    const char* const* cols = columnNames(n);
    for (size_t i = 0; i < n; ++i) {
        std::fprintf(m_out, "%s%s", i ? "," : "", cols[i]);
    }
    std::fputc('\n', m_out);
}

void CsvWriter::frame(const FrameResult& r)
{
    /* No value holds a comma or a quote; results use ';' between calls. */
    std::string results = resultList(r);
    for (char& c : results) {
        c = c == ',' ? ';' : c;
    }
    if (r.hasCrop) {
        std::fprintf(m_out, "%" PRIu64 ",%u,%u,%s,%s,%s,%d,%s,%d,%d,%d,%d,%d,%d,%d,%d,%s,%s\n",
                     r.frameNumber, r.calls, r.dependencies, dependencyNames(r.dependsOn).c_str(),
                     statusName(r), adjustmentName(r.adjustment), r.sceneReplaced ? 1 : 0,
                     clampNames(r.clamp).c_str(), r.before.left, r.before.top, r.before.width,
                     r.before.height, r.after.left, r.after.top, r.after.width, r.after.height,
                     results.c_str(), checkName(r.check));
    } else {
        std::fprintf(m_out, "%" PRIu64 ",%u,%u,%s,%s,%s,%d,%s,,,,,,,,,%s,%s\n", r.frameNumber,
                     r.calls, r.dependencies, dependencyNames(r.dependsOn).c_str(), statusName(r),
                     adjustmentName(r.adjustment), r.sceneReplaced ? 1 : 0,
                     clampNames(r.clamp).c_str(), results.c_str(), checkName(r.check));
    }
}

void JsonlWriter::frame(const FrameResult& r)
{
    std::fprintf(m_out,
                 "{\"frame\":%" PRIu64 ",\"calls\":%u,\"dependencies\":%u,\"depends_on\":\"%s\","
                 "\"status\":\"%s\",\"adjustment\":\"%s\",\"scene_replaced\":%s,\"clamp\":\"%s\",",
                 r.frameNumber, r.calls, r.dependencies, dependencyNames(r.dependsOn).c_str(),
                 statusName(r), adjustmentName(r.adjustment), r.sceneReplaced ? "true" : "false",
                 clampNames(r.clamp).c_str());
    if (r.hasCrop) {
        std::fprintf(m_out,
                     "\"before_left\":%d,\"before_top\":%d,\"before_width\":%d,\"before_height\":%d,"
                     "\"after_left\":%d,\"after_top\":%d,\"after_width\":%d,\"after_height\":%d,",
                     r.before.left, r.before.top, r.before.width, r.before.height, r.after.left,
                     r.after.top, r.after.width, r.after.height);
    } else {
        std::fputs("\"before_left\":null,\"before_top\":null,\"before_width\":null,"
                   "\"before_height\":null,\"after_left\":null,\"after_top\":null,"
                   "\"after_width\":null,\"after_height\":null,",
                   m_out);
    }
    std::fputs("\"results\":[", m_out);
    for (uint32_t i = 0; i < r.calls; ++i) {
        std::fprintf(m_out, "%s%u", i ? "," : "", r.results[i]);
    }
    std::fprintf(m_out, "],\"check\":\"%s\"}\n", checkName(r.check));
}

void writeSummary(std::FILE* out, const Summary& s)
{
    std::fprintf(out,
                 "summary: frames %" PRIu64 ", calls %" PRIu64 ", dependencies %" PRIu64
                 ", stuck frames %" PRIu64 ", write-backs %" PRIu64 ", failures %" PRIu64
                 ", crop mismatches %" PRIu64 "\n",
                 s.frames, s.calls, s.dependencies, s.stuck, s.writeBacks, s.failures, s.mismatches);
}

} /* namespace chisim */
