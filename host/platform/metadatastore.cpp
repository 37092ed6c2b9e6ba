/* SPDX-License-Identifier: Apache-2.0 */
#include "host/platform/metadatastore.h"

namespace chihost {

namespace {

// Keeps metadata bytes in three ordered maps, keyed by tag, by frame and tag, and by frame, port
// and tag. Setters, erasers and readers all strip the selector bits before using a key, so
// 0x08000012 and 0x12 reach the same value. The pointer readers share one lookup that treats a
// missing key and an empty value alike.
template <typename Map, typename Key>
uint8_t* lookup(Map& map, const Key& key)
{
    auto it = map.find(key);
    if (it == map.end()) {
        return nullptr;
    }
    return it->second.empty() ? nullptr : it->second.data();
}

} /* namespace */

void MetadataStore::setDevice(uint32_t tagId, Bytes value)
{
    m_device[stripSelector(tagId)] = std::move(value);
}

void MetadataStore::setFrame(uint64_t frame, uint32_t tagId, Bytes value)
{
    // Assigning over an existing value replaces its buffer, while other entries stay where they
    // are in the map.
    m_frame[{ frame, stripSelector(tagId) }] = std::move(value);
}

void MetadataStore::setPort(uint64_t frame, uint32_t portId, uint32_t tagId, Bytes payload)
{
    m_port[{ frame, portId, stripSelector(tagId) }] = std::move(payload);
}

void MetadataStore::eraseDevice(uint32_t tagId)
{
    m_device.erase(stripSelector(tagId));
}

void MetadataStore::eraseFrame(uint64_t frame, uint32_t tagId)
{
    m_frame.erase({ frame, stripSelector(tagId) });
}

void MetadataStore::erasePort(uint64_t frame, uint32_t portId, uint32_t tagId)
{
    m_port.erase({ frame, portId, stripSelector(tagId) });
}

void MetadataStore::clear()
{
    m_device.clear();
    m_frame.clear();
    m_port.clear();
}

uint8_t* MetadataStore::device(uint32_t tagId)
{
    return lookup(m_device, stripSelector(tagId));
}

uint8_t* MetadataStore::frame(uint64_t frame, uint32_t tagId)
{
    return lookup(m_frame, std::make_pair(frame, stripSelector(tagId)));
}

uint8_t* MetadataStore::port(uint64_t frame, uint32_t portId, uint32_t tagId)
{
    return lookup(m_port, std::make_tuple(frame, portId, stripSelector(tagId)));
}

const Bytes* MetadataStore::portBytes(uint64_t frame, uint32_t portId, uint32_t tagId) const
{
    auto it = m_port.find({ frame, portId, stripSelector(tagId) });
    // An empty payload that was stored gives a pointer to an empty vector here, whereas port()
    // gives null for it.
    return it == m_port.end() ? nullptr : &it->second;
}

} /* namespace chihost */
