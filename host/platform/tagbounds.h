/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What every host of this tree agrees on about tags and their values: raw
 * bytes, identifiers keyed without their selector bits, the bounds of a
 * write-back a sane node sends.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace chihost {

using Bytes = std::vector<uint8_t>;

/* The bits a reader may OR into a tag identifier. */
constexpr uint32_t TagSelectorMask = 0x78000000u;

/* Identifiers a host hands out for vendor tags start here, clear of every selector bit. */
constexpr uint32_t FirstVendorTag = 0x80000000u;

/* Bounds of a write-back a sane node sends; larger counts are refused unread. */
constexpr uint32_t MaxWriteTags    = 64;
constexpr uint64_t MaxPayloadBytes = 1u << 20;

constexpr uint32_t stripSelector(uint32_t tagId)
{
    return tagId & ~TagSelectorMask;
}

template <typename T>
Bytes bytesOf(const T& value)
{
    Bytes out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

} /* namespace chihost */
