/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Buffers the host hands to a node, fenced so that a stray access shows:
 * guard bytes of a known pattern before and after the data, and an
 * inaccessible page right behind the trailing guard, so a read or write past
 * the end faults. Once the node may no longer touch a buffer it is poisoned
 * (made inaccessible as a whole): a pointer the node kept faults on its next
 * use. The crash handler can name the buffer an address belongs to.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chivalidate {

class GuardedBuffer {
public:
    /* `size` bytes whose address is `misalign` (0..7) past an 8-byte boundary; zero-filled. */
    static std::unique_ptr<GuardedBuffer> make(size_t size, unsigned misalign, const std::string& label);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&)            = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t*           data() { return m_data; }
    const uint8_t*     data() const { return m_data; }
    size_t             size() const { return m_size; }
    const std::string& label() const { return m_label; }

    /* Offset of the first changed guard byte relative to data() (negative: before it); false when intact. */
    bool damagedGuard(long* offset) const;
    /* Inaccessible from now on; the memory stays reserved until the buffer goes. */
    void poison();
    /* For another use of an accessible buffer: its guards whole again and its label, for the crash handler,
       the new one. */
    void rearm(const std::string& label);

private:
    GuardedBuffer() = default;

    uint8_t*    m_base     = nullptr;
    size_t      m_mapped   = 0;  /* readable pages plus the trailing inaccessible one */
    size_t      m_readable = 0;
    uint8_t*    m_data     = nullptr;
    size_t      m_size     = 0;
    int         m_slot     = -1;
    bool        m_poisoned = false;
    std::string m_label;
};

/* Keeps the most recent poisoned buffers mapped, so that late accesses fault; releases older ones. */
class PoisonRing {
public:
    explicit PoisonRing(size_t capacity = 512) : m_capacity(capacity) {}
    void add(std::unique_ptr<GuardedBuffer> buffer);
    void clear() { m_buffers.clear(); m_next = 0; }

private:
    size_t                                      m_capacity;
    size_t                                      m_next = 0;
    std::vector<std::unique_ptr<GuardedBuffer>> m_buffers;
};

/* For the crash handler: what `address` is (async-signal-safe). False when no guarded buffer holds it. */
bool describeGuardedAddress(const void* address, char* out, size_t capacity);

} /* namespace chivalidate */
