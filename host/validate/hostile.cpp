/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/hostile.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "chi/chinode.h"
#include "host/platform/digest.h"

namespace chivalidate {

namespace {

const int32_t Ints[] = { 0, 1, 2, 3, 7, 68, -1, -4096, INT32_MAX, INT32_MIN, 1080, 1920, 4000, 0x7FFF };
// Besides ordinary values: numbers far outside the int32 range, a subnormal (FLT_MIN / 4), NaN and
// both infinities, which defeat plain range comparisons and conversions to integers.
const float   Floats[] = { 0.0f, 1.0f, 3.0f, 10.2f, 10.5f, 20.0f, -1.0f, 1e30f, -1e30f, FLT_MAX, FLT_MIN / 4,
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity() };
const double  Doubles[] = { 0.0, 2.5, -1.5, 1e10, -1e10, 1e300, -1e300, 3e9,
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity() };
const uint32_t Sizes[] = { 0, 1, 640, 1080, 1920, 4000, 0x7FFFFFFFu, 0xFFFFFFFFu };
const uint32_t OddRecordSizes[] = { 0, 1, 103, 104, 111, 113, 128, 4096, 0xFFFFFFFFu };

// The length comes from the array's type. Adding or removing an entry therefore changes what an
// existing seed picks.
template <typename T, size_t N>
T pick(const T (&table)[N], uint64_t h)
{
    return table[h % N];
}

template <typename T>
void fillWith(uint8_t* out, size_t size, T value)
{
    // Writes whole values only. With doubles in 10 bytes, the last two keep the zeros fillHostile
    // put there.
    for (size_t i = 0; i + sizeof(T) <= size; i += sizeof(T)) {
        std::memcpy(out + i, &value, sizeof(T));
    }
}

} /* namespace */

uint64_t mix(uint64_t a, uint64_t b)
{
    // The multiplier on b makes the order of the arguments matter, so a seed and an index that
    // trade places give another word. The unsigned arithmetic wraps by definition.
    return chihost::splitmix64(a + 0x9E3779B97F4A7C15ull * b);
}

const char* fillHostile(uint8_t* out, size_t size, uint64_t h)
{
    std::memset(out, 0, size);
    // The low three bits choose the pattern and the bits from 8 up the value, so the two vary
    // independently. For h = 0x0301 the pattern is case 1 and the value Ints[3], which is 3.
    switch (h % 8) {
    case 0: return "zeros";
    case 1: fillWith(out, size, pick(Ints, h >> 8)); return "one int32 repeated";
    case 2: fillWith(out, size, pick(Floats, h >> 8)); return "one float repeated";
    case 3: fillWith(out, size, pick(Doubles, h >> 8)); return "one double repeated";
    case 4:
        for (size_t i = 0; i < size; ++i) {
            out[i] = static_cast<uint8_t>(mix(h, i) >> 24);
        }
        return "random bytes";
    case 5: std::memset(out, 0xFF, size); return "all 0xFF";
    case 6:
        for (size_t i = 0; i + 8 <= size; i += 8) {
            const double d = pick(Doubles, mix(h, i));
            std::memcpy(out + i, &d, sizeof(d));
        }
        return "doubles of the extreme set";
    default:
        for (size_t i = 0; i + 4 <= size; i += 4) {
            const uint64_t w = mix(h, i);
            // The lowest bit picks the type and the remaining bits the entry, so integers and
            // floats mix from word to word.
            if ((w & 1) != 0) {
                const int32_t v = pick(Ints, w >> 1);
                std::memcpy(out + i, &v, sizeof(v));
            } else {
                const float v = pick(Floats, w >> 1);
                std::memcpy(out + i, &v, sizeof(v));
            }
        }
        return "int32 and float of the extreme set";
    }
}

RequestPlan planRequest(uint64_t seed, uint64_t index)
{
    RequestPlan    p;
    const uint64_t h = mix(seed, index, 0x5245u);
    p.index          = index;
    /* Every frame number is the run's only one of its value: a node may still take a request it was left
       waiting on for the re-call of that frame. Frame 0 comes once, early. */
    if (index == mix(seed, 0x4630u) % 40) {
        // Falls somewhere in the first 40 requests and takes precedence over the other ranges.
        // Those stay apart: index 9 can become 10, 2^64 - 10 or 2^63 + 9, never 0.
        p.frame = 0;
    } else if (h % 40 == 1) {
        p.frame = UINT64_MAX - index;
    } else if (h % 40 == 2) {
        p.frame = (1ull << 63) | index;
    } else {
        p.frame = index + 1;
    }
    if ((h >> 8) % 100 < 85) {
        p.sizeMember = sizeof(ChiNodeProcessRequestInfo);
    } else {
        p.sizeMember = pick(OddRecordSizes, h >> 16);
    }
    // The real record is never shorter than the structure, whatever its size member claims. It
    // grows with the claim only up to 4096: a claim of 1 or of 0xFFFFFFFF still comes with a
    // record of the structure's size.
    p.recordBytes  = p.sizeMember >= sizeof(ChiNodeProcessRequestInfo) && p.sizeMember <= 4096
                         ? p.sizeMember
                         : sizeof(ChiNodeProcessRequestInfo);
    p.dependency   = (h >> 24) % 100 >= 7;
    p.requestFlags = (h >> 32) % 100 >= 7;
    // Request 0 always renegotiates, with the plain 1920x1080, so the hostile sizes first appear
    // at request 50.
    p.renegotiate  = index % 50 == 0;
    if (p.renegotiate) {
        p.frameWidth  = index == 0 ? 1920 : pick(Sizes, h >> 40);
        p.frameHeight = index == 0 ? 1080 : pick(Sizes, h >> 48);
    }
    return p;
}

std::string RequestPlan::describe() const
{
    std::string s = "request " + std::to_string(index) + ": frame " + std::to_string(frame) + ", size member " +
                    std::to_string(sizeMember) + " in a record of " + std::to_string(recordBytes) + " bytes";
    s += dependency ? "" : ", no DependencyRecord";
    s += requestFlags ? "" : ", no flag record";
    if (renegotiate) {
        s += ", output port 0 renegotiated to " + std::to_string(frameWidth) + "x" + std::to_string(frameHeight);
    }
    return s;
}

} /* namespace chivalidate */
