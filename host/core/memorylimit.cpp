/* SPDX-License-Identifier: Apache-2.0 */
/* The memory a node's process may take: the limit given, never above the host's own. */
#include "host/core/processrules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>

namespace chicore {

namespace {

// The limit in force is worked out afresh on each memoryLimit() call: the value set here is
// weighed against the address-space rlimit and the limits of this process's own cgroups, and the
// lowest wins. Between these functions 0 stands for "no limit", so values are combined with
// lower(), not a plain minimum. Byte sizes are read from text and written back in units of 1024.
uint64_t g_limit = DefaultMemoryLimit;

uint64_t readLimit(const std::string& path)
{
    std::ifstream in(path);
    std::string   text;
    if (!(in >> text) || text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return 0; /* absent, or "max" */
    }
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    /* cgroup v1 writes "no limit" as a page-rounded 2^63. */
    return v >= (1ull << 60) ? 0 : v;
}

// lower(0, 5) is 5; the result is 0 only when neither side sets a limit.
uint64_t lower(uint64_t a, uint64_t b)
{
    return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

} /* namespace */

// `bytes` is written only on success. Case is ignored and "2g", "2GB" and "2GiB" all give
// 2147483648; zero, a space before the unit or an unknown unit is refused.
bool parseByteSize(const std::string& text, uint64_t& bytes)
{
    size_t   at = 0;
    uint64_t v  = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        // Checked before multiplying, so that v * 10 plus any digit still fits in 64 bits.
        if (v > (~0ull - 9) / 10) {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(text[at++] - '0');
    }
    if (at == 0) {
        return false;
    }
    std::string unit = text.substr(at);
    for (char& c : unit) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (unit.size() > 1 && (unit.substr(1) == "IB" || unit.substr(1) == "B")) {
        unit.resize(1);
    }
    int shift = 0;
    if (unit == "K") {
        shift = 10;
    } else if (unit == "M") {
        shift = 20;
    } else if (unit == "G") {
        shift = 30;
    } else if (unit == "T") {
        shift = 40;
    } else if (!unit.empty() && unit != "B") {
        return false;
    }
    // Keeps the shift from dropping high bits: with "T" the largest count accepted is 16777215.
    if (v == 0 || v > (~0ull >> shift)) {
        return false;
    }
    bytes = v << shift;
    return true;
}

std::string byteSizeText(uint64_t bytes)
{
    static const char* const units[] = { "bytes", "KiB", "MiB", "GiB", "TiB" };
    int                      u       = 0;
    // Stops at TiB, however large the value. 1536 stops at KiB and, not being a whole number of
    // them, prints as "1.5 KiB".
    while (u < 4 && bytes >= (1ull << (10 * (u + 1)))) {
        ++u;
    }
    char buf[48];
    if (u == 0) {
        std::snprintf(buf, sizeof(buf), "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes % (1ull << (10 * u)) == 0) {
        std::snprintf(buf, sizeof(buf), "%llu %s", static_cast<unsigned long long>(bytes >> (10 * u)), units[u]);
    } else {
        std::snprintf(buf, sizeof(buf), "%.1f %s", static_cast<double>(bytes) / static_cast<double>(1ull << (10 * u)),
                      units[u]);
    }
    return buf;
}

uint64_t hostMemoryCeiling()
{
    uint64_t      ceiling = 0;
    struct rlimit as      = {};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        ceiling = as.rlim_cur;
    }
    std::ifstream cgroups("/proc/self/cgroup");
    std::string   line;
    while (std::getline(cgroups, line)) {
        // Only the first two colons split the line, so a path may hold more. "0::/a" has no
        // controllers, which marks cgroup v2; "5:memory:/a" is v1.
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string       path        = line.substr(b + 1);
        if (path == "/") {
            path.clear();
        }
        if (controllers.empty()) {
            ceiling = lower(ceiling, readLimit("/sys/fs/cgroup" + path + "/memory.max"));
        } else if (controllers == "memory") {
            ceiling = lower(ceiling, readLimit("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
        }
    }
    return ceiling;
}

void setMemoryLimit(uint64_t bytes)
{
    g_limit = bytes;
}

uint64_t memoryLimit()
{
    return lower(g_limit, hostMemoryCeiling());
}

} /* namespace chicore */
