/* SPDX-License-Identifier: Apache-2.0 */
#include "host/model/result.h"

namespace chisim {

const char* adjustmentName(Adjustment a)
{
    switch (a) {
    case Adjustment::NotRun: return "-";
    case Adjustment::None:   return "none";
    case Adjustment::Eis:    return "eis";
    case Adjustment::Moon:   return "moon";
    }
    // Reached only by a value outside the enumerators; without a default label the compiler can
    // warn when a new one has no case.
    return "?";
}

const char* statusName(const FrameResult& r)
{
    // Order decides when several flags are set: a failure hides stuck, and stuck hides satisfied,
    // so a frame both failed and stuck prints "failed".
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
