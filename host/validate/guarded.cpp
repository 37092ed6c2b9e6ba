/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/guarded.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace chivalidate {

namespace {

// The least room in front of the data. The leading guard is usually much longer, since make()
// pushes the data towards the end of its pages and leaves the rest of them in front.
constexpr size_t MinGuard = 16;

// The value depends on the position, so a run of one repeated byte or a shifted copy does not pass
// for an intact guard. Index 0 gives 0xA5 and index 1 gives 0x9E; only the low eight bits are
// kept, so index 256 gives 0xA5 again.
constexpr uint8_t guardByte(size_t i)
{
    return static_cast<uint8_t>(0xA5u ^ (i * 0x3Bu));
}

/* The guard bytes repeat every 256: filled and compared a period at a time, as every request makes several. */
struct GuardPattern {
    uint8_t bytes[256] = {};
    constexpr GuardPattern()
    {
        for (size_t i = 0; i < sizeof(bytes); ++i) {
            bytes[i] = guardByte(i);
        }
    }
};
constexpr GuardPattern g_pattern;

/* Fills [from, to) of the mapping at `base` with its guard bytes. */
void fillGuard(uint8_t* base, size_t from, size_t to)
{
    // The phase of the pattern follows the offset in the mapping, not the start of the guard, so
    // firstDamaged can check any range without knowing how it was filled. From 250 to 600 the
    // chunks are 6, 256 and 88 bytes.
    while (from < to) {
        const size_t at    = from % sizeof(g_pattern.bytes);
        const size_t chunk = std::min(sizeof(g_pattern.bytes) - at, to - from);
        std::memcpy(base + from, g_pattern.bytes + at, chunk);
        from += chunk;
    }
}

/* The first offset in [from, to) whose guard byte changed, or `to`. */
size_t firstDamaged(const uint8_t* base, size_t from, size_t to)
{
    while (from < to) {
        const size_t at    = from % sizeof(g_pattern.bytes);
        const size_t chunk = std::min(sizeof(g_pattern.bytes) - at, to - from);
        if (std::memcmp(base + from, g_pattern.bytes + at, chunk) != 0) {
            // Needs no bound of its own: memcmp has just shown that a byte of this chunk differs,
            // so the loop stops inside it.
            while (base[from] == g_pattern.bytes[from % sizeof(g_pattern.bytes)]) {
                ++from;
            }
            return from;
        }
        from += chunk;
    }
    return to;
}

size_t pageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

/* A fixed table the crash handler can read without allocating. */
struct Region {
    // Also the state of the slot: 0 is free, 1 is being filled in, anything else is the address of
    // a live mapping. A reader must skip 0 and 1, as the other fields mean nothing then.
    std::atomic<uintptr_t> begin{ 0 };
    uintptr_t              dataBegin = 0;
    uintptr_t              dataEnd   = 0;
    uintptr_t              end       = 0;
    std::atomic<int>       poisoned{ 0 };
    char                   label[96] = {};
};
// The most buffers that can be named at one time. Further ones still work with their guards, but a
// crash report cannot tell whose they are.
constexpr int RegionCount = 4096;
Region        g_regions[RegionCount];
std::atomic<int> g_nextRegion{ 0 };

int claimRegion(uint8_t* base, size_t mapped, uint8_t* data, size_t size, const std::string& label)
{
    for (int tries = 0; tries < RegionCount; ++tries) {
        // The shared counter spreads claims over the table, so a search rarely starts among slots
        // still in use.
        const int slot = g_nextRegion.fetch_add(1) % RegionCount;
        Region&   r    = g_regions[slot];
        // Set afresh on each try, because a failed exchange overwrites it with the value it found
        // in the slot.
        uintptr_t free = 0;
        if (r.begin.compare_exchange_strong(free, 1)) {
            r.dataBegin = reinterpret_cast<uintptr_t>(data);
            r.dataEnd   = r.dataBegin + size;
            r.end       = reinterpret_cast<uintptr_t>(base) + mapped;
            r.poisoned  = 0;
            // Copied into the slot itself and cut to 95 characters, so the crash handler never
            // follows a pointer into a string that may be gone.
            std::strncpy(r.label, label.c_str(), sizeof(r.label) - 1);
            r.label[sizeof(r.label) - 1] = '\0';
            // Stored last: from here on the crash handler believes the slot, so its bounds and
            // label must already be in place.
            r.begin.store(reinterpret_cast<uintptr_t>(base));
            return slot;
        }
    }
    return -1;
}

/*
 * Mappings of buffers gone, kept for the next buffer of their size: mapping
 * and unmapping one per value handed over was most of a hostile run's time,
 * all of it in the kernel. A kept mapping keeps its inaccessible last page.
 */
struct KeptMapping {
    uint8_t* base     = nullptr;
    // Says whether the readable pages are still closed, so that the next user knows to open them
    // first.
    bool     poisoned = false;
};
constexpr size_t KeptPages     = 8;  /* readable pages of the largest mapping kept */
constexpr size_t KeptPerSize   = 512;
struct MappingPool {
    std::mutex               mutex;
    // Indexed by the number of readable pages. The extra element lets the index be that number
    // itself; make() needs at least one page, so element 0 stays empty.
    std::vector<KeptMapping> bySize[KeptPages + 1];
};
MappingPool& mappingPool()
{
    // Never deleted, so a buffer destroyed late in the program's exit still finds a working pool
    // to give its mapping to.
    static MappingPool* pool = new MappingPool();
    return *pool;
}

/* The kept mappings of `readable` bytes, or null for a size not kept; the caller holds the pool's lock. */
std::vector<KeptMapping>* keptOfSize(MappingPool& pool, size_t readable)
{
    const size_t pages = readable / pageSize();
    return pages <= KeptPages ? &pool.bySize[pages] : nullptr;
}

bool takeKept(size_t readable, KeptMapping& out)
{
    MappingPool&                      pool = mappingPool();
    const std::lock_guard<std::mutex> lock(pool.mutex);
    std::vector<KeptMapping>* const   kept = keptOfSize(pool, readable);
    if (kept == nullptr || kept->empty()) {
        return false;
    }
    // The mapping now belongs to the caller, who must put it into a buffer or unmap it.
    out = kept->back();
    kept->pop_back();
    return true;
}

bool keep(uint8_t* base, size_t readable, bool poisoned)
{
    MappingPool&                      pool = mappingPool();
    const std::lock_guard<std::mutex> lock(pool.mutex);
    std::vector<KeptMapping>* const   kept = keptOfSize(pool, readable);
    // On false the caller still owns the mapping and has to unmap it. This happens for sizes above
    // KeptPages and once 512 mappings of the size are held.
    if (kept == nullptr || kept->size() >= KeptPerSize) {
        return false;
    }
    kept->push_back({ base, poisoned });
    return true;
}

// Copies without allocating, for use in the crash handler. It cuts the text to leave room for the
// terminator, so a capacity of 8 holds 7 characters; the capacity must be at least 1.
void append(char* out, size_t capacity, size_t& used, const char* s)
{
    while (*s != '\0' && used + 1 < capacity) {
        out[used++] = *s++;
    }
    out[used] = '\0';
}

} /* namespace */

std::unique_ptr<GuardedBuffer> GuardedBuffer::make(size_t size, unsigned misalign, const std::string& label)
{
    const size_t page = pageSize();
    misalign %= 8;
    /* Tail guard long enough that the data starts `misalign` bytes past an 8-byte boundary. */
    const size_t tail     = 8 + ((8 - (size + misalign) % 8) % 8);
    const size_t readable = ((MinGuard + size + tail + page - 1) / page) * page;
    const size_t mapped   = readable + page;
    void*        base     = nullptr;
    KeptMapping  kept;
    if (takeKept(readable, kept)) {
        base = kept.base;
        // A mapping that was never poisoned is still readable and writable and skips the system
        // call. If reopening fails, the mapping has already left the pool, so it is unmapped here
        // or it would be lost.
        if (kept.poisoned && mprotect(base, readable, PROT_READ | PROT_WRITE) != 0) {
            munmap(base, mapped);
            return nullptr;
        }
    } else {
        base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            return nullptr;
        }
        mprotect(static_cast<uint8_t*>(base) + readable, page, PROT_NONE);
    }
    std::unique_ptr<GuardedBuffer> b(new GuardedBuffer());
    b->m_base     = static_cast<uint8_t*>(base);
    b->m_mapped   = mapped;
    b->m_readable = readable;
    b->m_size     = size;
    // Counted back from the end of the readable pages, so the inaccessible page follows right
    // after the short tail guard.
    b->m_data     = b->m_base + readable - tail - size;
    b->m_label    = label;
    const size_t dataAt = static_cast<size_t>(b->m_data - b->m_base);
    fillGuard(b->m_base, 0, dataAt);
    // Fresh anonymous pages are zero already. Only a reused mapping still holds an earlier
    // buffer's bytes and needs clearing.
    if (kept.base != nullptr) {
        std::memset(b->m_data, 0, size);
    }
    fillGuard(b->m_base, dataAt + size, readable);
    b->m_slot = claimRegion(b->m_base, mapped, b->m_data, size, label);
    return b;
}

GuardedBuffer::~GuardedBuffer()
{
    // The slot is freed before the mapping goes back to the pool. In the other order a new buffer
    // could take the mapping while the old slot still described the same addresses.
    if (m_slot >= 0) {
        g_regions[m_slot].begin.store(0);
    }
    if (m_base != nullptr && !keep(m_base, m_readable, m_poisoned)) {
        munmap(m_base, m_mapped);
    }
}

// Reads the guards, so it must come before poison(), after which the same read would fault. The
// leading guard is looked at first and wins when both are damaged.
bool GuardedBuffer::damagedGuard(long* offset) const
{
    const size_t dataAt = static_cast<size_t>(m_data - m_base);
    const size_t before = firstDamaged(m_base, 0, dataAt);
    if (before < dataAt) {
        *offset = -static_cast<long>(dataAt - before);
        return true;
    }
    // Offsets here count from the start of the data, so for a buffer of 10 bytes the first byte
    // past the end is reported as 10. Two bytes before the start would be -2.
    const size_t after = firstDamaged(m_base, dataAt + m_size, m_readable);
    if (after < m_readable) {
        *offset = static_cast<long>(after - dataAt);
        return true;
    }
    return false;
}

// Closes the guards as well as the data, for the host too, so whatever the host wants to read must
// be read first. The flag goes with the mapping into the pool, and the one in the slot changes
// what the crash handler says.
void GuardedBuffer::poison()
{
    mprotect(m_base, m_readable, PROT_NONE);
    m_poisoned = true;
    if (m_slot >= 0) {
        g_regions[m_slot].poisoned = 1;
    }
}

// Leaves the data bytes as they are; only the guards and the label are renewed. The label is also
// copied into the region slot, which keeps its own text.
void GuardedBuffer::rearm(const std::string& label)
{
    const size_t dataAt = static_cast<size_t>(m_data - m_base);
    fillGuard(m_base, 0, dataAt);
    fillGuard(m_base, dataAt + m_size, m_readable);
    m_label = label;
    if (m_slot >= 0) {
        Region& r = g_regions[m_slot];
        std::strncpy(r.label, label.c_str(), sizeof(r.label) - 1);
        r.label[sizeof(r.label) - 1] = '\0';
    }
}

void PoisonRing::add(std::unique_ptr<GuardedBuffer> buffer)
{
    if (!buffer) {
        return;
    }
    buffer->poison();
    if (m_buffers.size() < m_capacity) {
        m_buffers.push_back(std::move(buffer));
        return;
    }
    // Once full, the slot at m_next holds the oldest buffer, which the assignment destroys. With a
    // capacity of 3, the fourth buffer replaces the first and the fifth the second. The capacity
    // must be at least 1.
    m_buffers[m_next] = std::move(buffer);
    m_next            = (m_next + 1) % m_capacity;
}

bool describeGuardedAddress(const void* address, char* out, size_t capacity)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (const Region& r : g_regions) {
        const uintptr_t begin = r.begin.load();
        // The end of a region includes the inaccessible last page, so an access that faults there
        // is still matched to its buffer.
        if (begin <= 1 || a < begin || a >= r.end) {
            continue;
        }
        size_t used = 0;
        out[0]      = '\0';
        // Tested before the position: in a poisoned buffer any access faults, so the stale pointer
        // is the news and not where in the buffer it fell.
        if (r.poisoned.load() != 0) {
            append(out, capacity, used, "a kept pointer: ");
            append(out, capacity, used, r.label);
            append(out, capacity, used, " of an earlier call, no longer the node's");
        } else if (a >= r.dataEnd) {
            append(out, capacity, used, "past the end of ");
            append(out, capacity, used, r.label);
        } else if (a < r.dataBegin) {
            append(out, capacity, used, "before the start of ");
            append(out, capacity, used, r.label);
        } else {
            append(out, capacity, used, "inside ");
            append(out, capacity, used, r.label);
        }
        return true;
    }
    return false;
}

} /* namespace chivalidate */
