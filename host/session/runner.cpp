/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/runner.h"

namespace chisim {

// Turns enum values, bit sets and frame results into short words for output. Each function stands
// alone and keeps no state between calls. The enum switches have no default case, and a value
// outside the enum falls through to "?".
const char* adjustmentName(Adjustment a)
{
    switch (a) {
    case Adjustment::NotRun: return "-";
    case Adjustment::None:   return "none";
    case Adjustment::Eis:    return "eis";
    case Adjustment::Moon:   return "moon";
    }
    return "?";
}

// Joins the names of the set bits, lowest first: bits 5 gives "timestamp+smoothCrop", 0 gives "-".
// Bits above the fourth are ignored.
std::string dependencyNames(unsigned bits)
{
    static const char* names[] = { "timestamp", "eis", "smoothCrop", "other" };
    std::string out;
    for (unsigned i = 0; i < 4; ++i) {
        if (bits & (1u << i)) {
            out += (out.empty() ? "" : "+");
            out += names[i];
        }
    }
    return out.empty() ? "-" : out;
}

std::string clampNames(unsigned bits)
{
    static const char letters[] = "LTRB";
    std::string out;
    for (unsigned i = 0; i < 4; ++i) {
        if (bits & (1u << i)) {
            out += letters[i];
        }
    }
    return out.empty() ? "-" : out;
}

// Three calls with results 0, 0 and 5 give "0,0,5"; no calls give an empty string, not "-".
std::string resultList(const FrameResult& r)
{
    std::string out;
    for (uint32_t i = 0; i < r.calls; ++i) {
        out += (i ? "," : "") + std::to_string(r.results[i]);
    }
    return out;
}

// The first flag that holds wins, so a frame both failed and stuck reads "failed".
const char* statusName(const FrameResult& r)
{
    return r.failed ? "failed" : r.stuck ? "stuck" : r.satisfied ? "done" : "waiting";
}

const char* deviceCheckName(DeviceCheck c)
{
    switch (c) {
    case DeviceCheck::None:     return "-";
    case DeviceCheck::Match:    return "ok";
    case DeviceCheck::Mismatch: return "DIFF";
    case DeviceCheck::Lost:     return "lost";
    }
    return "?";
}

const char* checkName(Check c)
{
    switch (c) {
    case Check::NotChecked: return "-";
    case Check::Match:      return "ok";
    case Check::Mismatch:   return "DIFF";
    }
    return "?";
}

} /* namespace chisim */
