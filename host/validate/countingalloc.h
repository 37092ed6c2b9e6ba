/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Counts the memory a node library takes. The executable defines operator
 * new and delete (every form), mmap, munmap and mremap, pthread_create and,
 * outside the sanitizers, malloc, free, calloc, realloc and the aligned
 * forms; the library binds to them because the executable exports its
 * symbols. Where a sanitizer runtime owns malloc, its allocation hooks count
 * instead, so the figures and verdicts hold in every build.
 *
 * Counting is on for a thread inside a node callback, off again inside the
 * platform's calls and the log sinks (the host's), and on for the whole life
 * of every thread the node starts, so the host's own allocations between
 * node calls stay out of the figures.
 */
#pragma once

#include <cstdint>
#include <string>

namespace chivalidate {

struct AllocationTotals {
    uint64_t allocations = 0;
    uint64_t frees       = 0;
    uint64_t bytes       = 0; /* asked for by the counted allocations */
    int64_t  liveBytes   = 0; /* held by the counted blocks alive */
    int64_t  mappedBytes = 0; /* mapped by the node and not unmapped */

    int64_t live() const { return static_cast<int64_t>(allocations) - static_cast<int64_t>(frees); }
};

AllocationTotals allocationTotals();

/* Turns counting on or off for the calling thread; returns the previous state. */
bool countAllocations(bool on);

/* "made during pProcessRequest" for the newest mapping the node holds, or "made after ..., outside any callback"
   for one a thread of the node's made between callbacks; empty for none. */
std::string newestMappingOrigin();

/* Whether the calling thread runs the node's code now: inside a callback, or on a thread the node started. */
bool countingNow();

/* The definition of `name` after the executable's: the sanitizer's interceptor where there is one, else libc's,
   resolved once into `resolved`. */
void* nextSymbol(void* interceptor, void** resolved, const char* name);

/* Bytes the first allocation or mapping of the node's that failed in this process asked for; 0 when none did. */
uint64_t failedAllocation();

/* How the count reaches malloc in this build, for the figures. */
const char* allocationCounter();

/*
 * Whether the node's memory grows on over a run of `steps` requests or
 * cycles. Growth is judged on live blocks, live bytes and mapped bytes
 * alike: it goes on when one of them, after every one of the last quarter of
 * the steps, stays above the most it reached by the end of the first half.
 * Memory a node keeps for at most half the steps (a cache, a pool) passes;
 * a block, a byte or a page lost on every request, or on one in a few, does not.
 */
class GrowthWatch {
public:
    explicit GrowthWatch(uint64_t steps);
    /* After step `step`, counted from 1. */
    void after(uint64_t step);
    /* Empty when the memory settles; otherwise what grew and by how much, per `unit`. */
    std::string verdict(const char* unit) const;

private:
    struct Live {
        int64_t blocks = 0, bytes = 0, mapped = 0;
    };
    static Live now();

    uint64_t m_steps;
    Live     m_base;
    Live     m_earlyMost;
    Live     m_lateLeast;
    Live     m_half;
    Live     m_last;
    bool     m_late = false;
};

} /* namespace chivalidate */
