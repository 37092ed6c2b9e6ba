/* SPDX-License-Identifier: Apache-2.0 */
#include "host/model/expectation.h"

#include <cmath>

namespace chisim {

namespace {

/* Truncation toward zero; false where the result would not fit. */
bool truncated(double v, int32_t& out)
{
    // The bounds are exclusive and one beyond the range, since -2147483648.9 still truncates to
    // INT32_MIN. Written as a negated test, it also turns NaN away before the cast, which would be
    // undefined.
    if (!(v > -2147483649.0 && v < 2147483648.0)) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool sumFits(int64_t v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

} /* namespace */

// Shifts the crop, replaces it if asked, then clamps it. An early return leaves `modelled` false,
// even if the replacement would have discarded the shift that failed.
Expectation expectCrop(const ExpectationInput& in)
{
    Expectation e;
    ChiRect     c = in.crop;
    if (in.moonPath) {
        if (in.teleToWide > 0.0f) {
            const double r = static_cast<double>(in.teleToWide);
            if (!truncated(std::fma(-in.eisX, r, static_cast<double>(c.left)), c.left) ||
                !truncated(std::fma(-in.eisY, r, static_cast<double>(c.top)), c.top)) {
                return e;
            }
        }
        if (in.shiftX != 0.0f || in.shiftY != 0.0f) {
            if (!truncated(static_cast<double>(static_cast<float>(c.left) + in.shiftX), c.left) ||
                !truncated(static_cast<double>(static_cast<float>(c.top) + in.shiftY), c.top)) {
                return e;
            }
        }
    } else if (in.eisX != 0.0 || in.eisY != 0.0) {
        if (!truncated(static_cast<double>(c.left) - in.eisX, c.left) ||
            !truncated(static_cast<double>(c.top) - in.eisY, c.top)) {
            return e;
        }
    }
    if (in.replace) {
        c = in.smooth;
    }
    e.beforeClamp = c;
    // Checked in 64 bits first, so that the 32-bit sums and differences of the clamp cannot
    // overflow.
    if (!sumFits(int64_t(c.left) + c.width) || !sumFits(int64_t(c.top) + c.height) ||
        !sumFits(int64_t(in.frameWidth) - c.width) || !sumFits(int64_t(in.frameHeight) - c.height)) {
        return e;
    }
    if (c.left < 0) {
        c.left = 0;
        e.clamp |= ClampLeft;
    }
    if (c.top < 0) {
        c.top = 0;
        e.clamp |= ClampTop;
    }
    // Right comes after left and wins for a crop wider than the frame: left -5, width 1200 and
    // frame 1000 go to 0, then to -200, with both bits set.
    if (c.left + c.width > in.frameWidth) {
        c.left = in.frameWidth - c.width;
        e.clamp |= ClampRight;
    }
    if (c.top + c.height > in.frameHeight) {
        c.top = in.frameHeight - c.height;
        e.clamp |= ClampBottom;
    }
    e.crop     = c;
    e.modelled = true;
    return e;
}

} /* namespace chisim */
