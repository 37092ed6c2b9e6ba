/* SPDX-License-Identifier: Apache-2.0 */
/* A translation unit of its own: the compiler must not see these operators inlined into their callers. */
#include "host/platform/countingnew.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{ 0 };
std::atomic<size_t>   g_lastSize{ 0 };

void* countedAllocation(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_lastSize.store(size, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

} /* namespace */

namespace chihost {

uint64_t allocationCount()
{
    return g_allocations.load(std::memory_order_relaxed);
}

size_t lastAllocationSize()
{
    return g_lastSize.load(std::memory_order_relaxed);
}

} /* namespace chihost */

/* Every scalar and array form goes through malloc and free, so the pairs always match. */
void* operator new(std::size_t size)
{
    void* p = countedAllocation(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return countedAllocation(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
