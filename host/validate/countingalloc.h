/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Counts the allocations a node library makes. The executable defines
 * operator new and delete (every form) and, outside the sanitizers, malloc,
 * free, calloc, realloc and the aligned forms; the library binds to them
 * because the executable exports its symbols. Only the calling thread's
 * allocations made while counting is on are counted, so the host's own
 * allocations between node calls stay out of the figures.
 */
#pragma once

#include <cstdint>

namespace chivalidate {

struct AllocationTotals {
    uint64_t allocations = 0;
    uint64_t frees       = 0;
    uint64_t bytes       = 0; /* asked for by the counted allocations */

    int64_t live() const { return static_cast<int64_t>(allocations) - static_cast<int64_t>(frees); }
};

AllocationTotals allocationTotals();

/* Turns counting on or off for the calling thread; returns the previous state. */
bool countAllocations(bool on);

/* False where the sanitizer runtime owns malloc: only operator new and delete are counted then. */
bool countsMalloc();

} /* namespace chivalidate */
