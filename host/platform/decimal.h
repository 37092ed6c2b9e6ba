/* SPDX-License-Identifier: Apache-2.0 */
/* Decimal digits without a temporary or a lock: for a crash handler and for traces of millions of numbers. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace chihost {

/* Writes v's digits to `out`, most significant first, and returns their count. Async-signal-safe. */
inline size_t decimalDigits(uint64_t v, char (&out)[20])
{
    char   reversed[20];
    size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) {
        out[i] = reversed[n - 1 - i];
    }
    return n;
}

} /* namespace chihost */
