/* SPDX-License-Identifier: Apache-2.0 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "chi/chiboundscheck.h"

namespace {

/* Guard bytes the fill must never reach. */
constexpr uint8_t Untouched = 0x11;

/*
 * Pointer and sizes go through volatiles so the compiler knows neither the
 * object's size nor the counts. With a known object size libsafec checks
 * against that size instead of the capacity passed, which is not the check
 * we are after here.
 */
int fillBytes(uint8_t* dest, size_t capacity, int fill, size_t count)
{
    uint8_t* volatile destAtRun     = dest;
    volatile size_t   capacityAtRun = capacity;
    volatile size_t   countAtRun    = count;
    return static_cast<int>(memset_s(destAtRun, capacityAtRun, fill, countAtRun));
}

/* Capacity, fill and count are distinct, so any swap of the arguments shows up. */
TEST(BoundsCheckTest, FillsCountBytesInAnnexKArgumentOrder)
{
    std::array<uint8_t, 32> buffer;
    buffer.fill(Untouched);

    EXPECT_EQ(fillBytes(buffer.data(), 24, 0x5A, 10), 0);

    for (size_t i = 0; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], i < 10 ? 0x5A : Untouched) << "byte " << i;
    }
}

/* A count past the capacity is refused, and nothing past the capacity is written. */
TEST(BoundsCheckTest, CountBeyondCapacityFailsWithoutWritingPastCapacity)
{
    std::array<uint8_t, 32> buffer;
    buffer.fill(Untouched);

    EXPECT_NE(fillBytes(buffer.data(), 16, 0x5A, 20), 0);

    /* Annex K lets the first `capacity` bytes be set on this error; only the rest is promised. */
    for (size_t i = 16; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], Untouched) << "byte " << i;
    }
}

} /* namespace */
