/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The host's hashes, each written once. Recordings made on one machine are
 * compared on another, and seeded inputs replay bit for bit, so each is a
 * pure function of little-endian words.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chihost {

/* One step of a digest of what a platform observed. */
constexpr uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

/* Bytes as little-endian words, then the tail and the size. */
inline uint64_t mixBytes(uint64_t h, const uint8_t* bytes, size_t size)
{
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        h = mix(h, word);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, bytes + i, size - i);
    return mix(mix(h, tail), size);
}

/* splitmix64: the seeds of jitter and of hostile requests. */
constexpr uint64_t splitmix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} /* namespace chihost */
