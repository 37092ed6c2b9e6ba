/* SPDX-License-Identifier: Apache-2.0 */
/* The one clock of the host: CLOCK_MONOTONIC, which a forked child shares with its parent. */
#pragma once

#include <cstdint>
#include <time.h>

namespace chicore {

inline uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} /* namespace chicore */
