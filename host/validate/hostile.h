/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Seeded hostile input: the plan of each request a check hands over, and the
 * bytes of every value and payload the platform serves. Everything is a
 * pure function of the seed and the request's index, so a failing request
 * replays alone and exactly.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace chivalidate {

/* Stateless 64-bit mixing: the same inputs always give the same word. */
uint64_t mix(uint64_t a, uint64_t b);
inline uint64_t mix(uint64_t a, uint64_t b, uint64_t c)
{
    return mix(mix(a, b), c);
}
inline uint64_t mix(uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    return mix(mix(a, b, c), d);
}

/* Fills `size` bytes with one of the hostile patterns chosen by `h`; returns the pattern's name. */
const char* fillHostile(uint8_t* out, size_t size, uint64_t h);

struct RequestPlan {
    uint64_t index        = 0;
    uint64_t frame        = 0;
    uint32_t sizeMember   = 0;     /* what the record's size member says */
    size_t   recordBytes  = 0;     /* how long the host's record really is */
    bool     dependency   = true;  /* a DependencyRecord is handed over */
    bool     requestFlags = true;  /* the 16-byte flag record is handed over */
    bool     renegotiate  = false; /* buffer query and properties run before the request */
    uint32_t frameWidth   = 0;     /* output port 0, when renegotiating */
    uint32_t frameHeight  = 0;

    std::string describe() const;
};

RequestPlan planRequest(uint64_t seed, uint64_t index);

} /* namespace chivalidate */
