/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The host's metadata: device capabilities, per-request values and
 * port-specific payloads, each kept as raw bytes.
 *
 * Tags are keyed without their selector bits, so a value stored under a tag
 * answers a read of that tag with any selector. An empty value reads as
 * absent. A pointer the store hands out stays valid until that value is set
 * again or erased.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace chihost {

using Bytes = std::vector<uint8_t>;

/* The bits a reader may OR into a tag identifier. */
constexpr uint32_t TagSelectorMask = 0x78000000u;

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

class MetadataStore {
public:
    void setDevice(uint32_t tagId, Bytes value);
    void setFrame(uint64_t frame, uint32_t tagId, Bytes value);
    void setPort(uint64_t frame, uint32_t portId, uint32_t tagId, Bytes payload);

    void eraseDevice(uint32_t tagId);
    void eraseFrame(uint64_t frame, uint32_t tagId);
    void erasePort(uint64_t frame, uint32_t portId, uint32_t tagId);
    void clear();

    /* Null when absent. */
    uint8_t* device(uint32_t tagId);
    uint8_t* frame(uint64_t frame, uint32_t tagId);
    uint8_t* port(uint64_t frame, uint32_t portId, uint32_t tagId);
    /* The stored payload with its size, or null. */
    const Bytes* portBytes(uint64_t frame, uint32_t portId, uint32_t tagId) const;

private:
    std::map<uint32_t, Bytes>                                    m_device;
    std::map<std::pair<uint64_t, uint32_t>, Bytes>               m_frame;
    std::map<std::tuple<uint64_t, uint32_t, uint32_t>, Bytes>    m_port;
};

} /* namespace chihost */
