/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/countingalloc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CHI_SANITIZER_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHI_SANITIZER_MALLOC 1
#endif

namespace {

std::atomic<uint64_t> g_allocations{ 0 };
std::atomic<uint64_t> g_frees{ 0 };
std::atomic<uint64_t> g_bytes{ 0 };
thread_local bool     t_counting = false;

inline void noteAllocation(std::size_t size)
{
    if (t_counting) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(size, std::memory_order_relaxed);
    }
}

inline void noteFree(const void* p)
{
    if (t_counting && p != nullptr) {
        g_frees.fetch_add(1, std::memory_order_relaxed);
    }
}

} /* namespace */

#if !defined(CHI_SANITIZER_MALLOC)
extern "C" {
void* __libc_malloc(std::size_t size);
void  __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
inline void* rawAllocate(std::size_t size)
{
    return __libc_malloc(size);
}
inline void rawFree(void* p)
{
    __libc_free(p);
}
} /* namespace */

extern "C" {

void* malloc(std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_malloc(size);
}

void free(void* p) noexcept
{
    noteFree(p);
    __libc_free(p);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    noteAllocation(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept
{
    if (p == nullptr) {
        noteAllocation(size);
    } else if (size == 0) {
        noteFree(p);
    }
    return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    noteAllocation(size);
    *out = p;
    return 0;
}

void* valloc(std::size_t size) noexcept
{
    noteAllocation(size);
    return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

} /* extern "C" */

#else
namespace {
inline void* rawAllocate(std::size_t size)
{
    return std::malloc(size);
}
inline void rawFree(void* p)
{
    std::free(p);
}
} /* namespace */
#endif

namespace chivalidate {

AllocationTotals allocationTotals()
{
    AllocationTotals t;
    t.allocations = g_allocations.load(std::memory_order_relaxed);
    t.frees       = g_frees.load(std::memory_order_relaxed);
    t.bytes       = g_bytes.load(std::memory_order_relaxed);
    return t;
}

bool countAllocations(bool on)
{
    const bool was = t_counting;
    t_counting     = on;
    return was;
}

bool countsMalloc()
{
#if defined(CHI_SANITIZER_MALLOC)
    return false;
#else
    return true;
#endif
}

} /* namespace chivalidate */

namespace {

void* counted(std::size_t size)
{
    noteAllocation(size);
    return rawAllocate(size == 0 ? 1 : size);
}

void* countedOrThrow(std::size_t size)
{
    void* p = counted(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release(void* p)
{
    noteFree(p);
    rawFree(p);
}

} /* namespace */

/* Every form goes through the same pair, so allocations and frees always match. */
void* operator new(std::size_t size)
{
    return countedOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return countedOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return counted(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return counted(size);
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
