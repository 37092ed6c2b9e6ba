/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/countingalloc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <malloc.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include "chi/hostlog.h"
#include "host/core/marks.h"
#include "host/core/processrules.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Replaces the process's allocation functions to count calls and bytes on threads that switched
// counting on. The C functions note the call and pass it to glibc's internal entry points, while
// operator new and delete note it themselves and use rawAllocate and rawFree. Under a sanitizer,
// which brings its own malloc, the C replacements drop out and the operators alone count. The
// totals are shared by all threads; the switch belongs to each thread.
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
std::atomic<int64_t>  g_liveBytes{ 0 };
std::atomic<int64_t>  g_mappedBytes{ 0 };
std::atomic<uint64_t> g_failedBytes{ 0 };
// Off until countAllocations turns it on. A block is counted by the thread that frees it, so a
// free on a thread without counting goes unnoticed.
thread_local bool     t_counting = false;

/* What the host does on a thread the node runs on is not the node's. */
struct Uncounted {
    bool was = t_counting;
    Uncounted() { t_counting = false; }
    ~Uncounted() { t_counting = was; }
};

inline void noteAllocation(std::size_t asked, std::size_t held)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(asked, std::memory_order_relaxed);
    g_liveBytes.fetch_add(static_cast<int64_t>(held), std::memory_order_relaxed);
}

/* The first of the node's allocations that failed: growth that levels off at a limit is not memory that settled. */
inline void noteFailure(std::size_t asked)
{
    if (t_counting && asked != 0) {
        uint64_t none = 0;
        g_failedBytes.compare_exchange_strong(none, asked, std::memory_order_relaxed);
    }
}

inline void noteFree(std::size_t held)
{
    g_frees.fetch_add(1, std::memory_order_relaxed);
    g_liveBytes.fetch_sub(static_cast<int64_t>(held), std::memory_order_relaxed);
}

/*
 * A sanitizer runtime maps memory through these before it is up, so they and what they call on the way carry no
 * instrumentation, resolve without a guarded static and read their state with the compiler's atomics.
 */
#define CHI_BEFORE_RUNTIME __attribute__((no_sanitize("thread")))

/* The definition after the executable's: the sanitizer's interceptor where there is one, else libc's. */
template <typename Fn>
CHI_BEFORE_RUNTIME Fn nextDefinition(Fn interceptor, Fn* resolved, const char* name)
{
    if (interceptor != nullptr) {
        return interceptor;
    }
    Fn fn = __atomic_load_n(resolved, __ATOMIC_ACQUIRE);
    if (fn == nullptr) {
        const Uncounted host;
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(resolved, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

} /* namespace */

extern "C" {
void* __interceptor_mmap(void*, std::size_t, int, int, int, off_t) __attribute__((weak));
void* __interceptor_mmap64(void*, std::size_t, int, int, int, off_t) __attribute__((weak));
int   __interceptor_munmap(void*, std::size_t) __attribute__((weak));
void* __interceptor_mremap(void*, std::size_t, std::size_t, int, ...) __attribute__((weak));
int   __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) __attribute__((weak));
}

#if !defined(CHI_SANITIZER_MALLOC)
extern "C" {
void* __libc_malloc(std::size_t size);
void  __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

inline void* counted(void* p, std::size_t asked)
{
    if (t_counting && p != nullptr) {
        noteAllocation(asked, malloc_usable_size(p));
    } else if (p == nullptr) {
        noteFailure(asked);
    }
    return p;
}

inline void* rawAllocate(std::size_t size)
{
    return counted(__libc_malloc(size), size);
}

inline void rawFree(void* p)
{
    if (t_counting && p != nullptr) {
        noteFree(malloc_usable_size(p));
    }
    __libc_free(p);
}

} /* namespace */

extern "C" {

void* malloc(std::size_t size) noexcept
{
    return rawAllocate(size);
}

void free(void* p) noexcept
{
    rawFree(p);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    return counted(__libc_calloc(count, size), count * size);
}

/* A move to a new block: one freed, one taken, so a buffer grown on every request shows in the live bytes. */
void* realloc(void* p, std::size_t size) noexcept
{
    if (!t_counting || p == nullptr) {
        return counted(__libc_realloc(p, size), size);
    }
    const std::size_t held = malloc_usable_size(p);
    void*             q    = __libc_realloc(p, size);
    if (q != nullptr || size == 0) {
        noteFree(held);
    }
    return counted(q, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size), size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size), size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        noteFailure(size);
        return ENOMEM;
    }
    *out = counted(p, size);
    return 0;
}

void* valloc(std::size_t size) noexcept
{
    return counted(__libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size), size);
}

} /* extern "C" */

#else
/* The runtime owns malloc and its operator new calls it: its hooks see every block once. */
extern "C" {
int    __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                 void (*)(const volatile void*));
int    __sanitizer_get_ownership(const volatile void* p);
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

void mallocHook(const volatile void* p, std::size_t size)
{
    if (t_counting && p != nullptr) {
        noteAllocation(size, size);
    }
}

void freeHook(const volatile void* p)
{
    /* A block freed twice is the runtime's to report, not a size to ask it for. */
    if (t_counting && p != nullptr && __sanitizer_get_ownership(p) != 0) {
        noteFree(__sanitizer_get_allocated_size(p));
    }
}

const int g_hooks = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);

inline void* rawAllocate(std::size_t size)
{
    void* const p = std::malloc(size);
    if (p == nullptr) {
        noteFailure(size);
    }
    return p;
}

inline void rawFree(void* p)
{
    std::free(p);
}

} /* namespace */
#endif

/*
 * The node's mappings, by start: the ranges it mapped and has not unmapped.
 * Each call is seen, not the process's map lines, which the kernel merges.
 */
namespace {

std::mutex                      g_mapLock;
std::size_t                     g_mapRanges = 0; /* ranges held; read without the lock */
/* A range of the node's, with the callback in progress or last entered when it was mapped. */
struct Range {
    uintptr_t   end;
    const char* during;
    bool        inCall;
    uint64_t    serial; /* the newest mapping has the highest */
};
std::map<uintptr_t, Range>* g_maps = nullptr;
uint64_t                    g_mapSerial = 0;

uintptr_t pageEnd(const void* p, std::size_t length)
{
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return (reinterpret_cast<uintptr_t>(p) + length + page - 1) & ~(page - 1);
}

/* Takes [begin, end) out of the node's ranges; the caller holds the lock and counts nothing. */
void forget(uintptr_t begin, uintptr_t end)
{
    auto it = g_maps->upper_bound(begin);
    if (it != g_maps->begin()) {
        --it;
    }
    while (it != g_maps->end() && it->first < end) {
        const Range     r = it->second;
        const uintptr_t s = it->first, e = r.end;
        if (e <= begin) {
            ++it;
            continue;
        }
        it = g_maps->erase(it);
        g_mappedBytes.fetch_sub(static_cast<int64_t>(std::min(e, end) - std::max(s, begin)), std::memory_order_relaxed);
        if (s < begin) {
            (*g_maps)[s] = { begin, r.during, r.inCall, r.serial };
        }
        if (e > end) {
            it = g_maps->emplace(end, Range{ e, r.during, r.inCall, r.serial }).first;
        }
    }
    __atomic_store_n(&g_mapRanges, g_maps->size(), __ATOMIC_RELAXED);
}

/* A mapping made, moved or replaced: the node's when the node made it, or when it moved one of the node's. */
CHI_BEFORE_RUNTIME void noteMapping(const void* p, std::size_t length, bool replaces, const void* moved = nullptr,
                                    std::size_t was = 0)
{
    if (p == MAP_FAILED ||
        (!t_counting && (__atomic_load_n(&g_mapRanges, __ATOMIC_RELAXED) == 0 || (!replaces && moved == nullptr)))) {
        return;
    }
    const Uncounted             host;
    std::lock_guard<std::mutex> lock(g_mapLock);
    if (g_maps == nullptr) {
        g_maps = new std::map<uintptr_t, Range>();
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p), end = pageEnd(p, length);
    bool            nodes = host.was;
    if (moved != nullptr) {
        const int64_t before = g_mappedBytes.load(std::memory_order_relaxed);
        forget(reinterpret_cast<uintptr_t>(moved), pageEnd(moved, was));
        nodes = nodes || g_mappedBytes.load(std::memory_order_relaxed) != before;
    }
    forget(begin, end);
    if (nodes) {
        const chicore::CallMarks& m = chicore::marks();
        (*g_maps)[begin] = { end, reinterpret_cast<const char*>(m.callback.load(std::memory_order_relaxed)),
                             m.inCall.load(std::memory_order_relaxed) != 0, ++g_mapSerial };
        g_mappedBytes.fetch_add(static_cast<int64_t>(end - begin), std::memory_order_relaxed);
        __atomic_store_n(&g_mapRanges, g_maps->size(), __ATOMIC_RELAXED);
    }
}

CHI_BEFORE_RUNTIME void noteUnmapping(const void* p, std::size_t length)
{
    if (__atomic_load_n(&g_mapRanges, __ATOMIC_RELAXED) == 0) {
        return;
    }
    const Uncounted             host;
    std::lock_guard<std::mutex> lock(g_mapLock);
    forget(reinterpret_cast<uintptr_t>(p), pageEnd(p, length));
}

/* A shared segment detached: the node's range that starts there goes, whatever its length. */
void noteDetach(const void* p)
{
    if (__atomic_load_n(&g_mapRanges, __ATOMIC_RELAXED) == 0) {
        return;
    }
    const Uncounted             host;
    std::lock_guard<std::mutex> lock(g_mapLock);
    const auto                  it = g_maps->find(reinterpret_cast<uintptr_t>(p));
    if (it != g_maps->end()) {
        forget(it->first, it->second.end);
    }
}

using MmapFn    = void* (*)(void*, std::size_t, int, int, int, off_t);
using SbrkFn    = void* (*)(intptr_t);
using BrkFn     = int (*)(void*);
using ShmatFn   = void* (*)(int, const void*, int);
using ShmdtFn   = int (*)(const void*);
using MunmapFn  = int (*)(void*, std::size_t);
using MremapFn  = void* (*)(void*, std::size_t, std::size_t, int, ...);
using CreateFn  = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
MmapFn   g_mmap = nullptr, g_mmap64 = nullptr;
MunmapFn g_munmap = nullptr;
MremapFn g_mremap = nullptr;
CreateFn g_create = nullptr;
SbrkFn   g_sbrk   = nullptr;
BrkFn    g_brk    = nullptr;
ShmatFn  g_shmat  = nullptr;
ShmdtFn  g_shmdt  = nullptr;

/* The data segment moved from `from` to `to`: growth is a mapping of the caller's, shrinking gives one back. */
void noteBreak(uintptr_t from, uintptr_t to)
{
    if (to > from) {
        noteMapping(reinterpret_cast<void*>(from), to - from, true);
    } else if (to < from) {
        noteUnmapping(reinterpret_cast<void*>(to), from - to);
    }
}

CHI_BEFORE_RUNTIME void* mapCounted(MmapFn real, void* addr, std::size_t length, int prot, int flags, int fd, off_t offset)
{
    void* p = real(addr, length, prot, flags, fd, offset);
    if (p == MAP_FAILED && errno == ENOMEM) {
        noteFailure(length);
    }
    noteMapping(p, length, (flags & MAP_FIXED) != 0);
    return p;
}

/* A thread the node starts is the node's for all its life, and so are the ones it starts. */
struct NodeThread {
    void* (*start)(void*);
    void* arg;
    const char*      during; /* the callback it was started in */
    std::atomic<int> noted;  /* its origin is in the table: the creator may go on */
};

void* runNodeThread(void* p)
{
    auto& t                    = *static_cast<NodeThread*>(p);
    void* (*const start)(void*) = t.start;
    void* const arg             = t.arg;
    chicore::noteThreadOrigin(t.during);
    t.noted.store(1, std::memory_order_release);
    t_counting = true;
    return start(arg);
}

/*
 * The log sinks are the host's: they write the writer's line with counting off, as the platform's calls run.
 * Set before main, so the node's first line costs its callback nothing; a host that takes the lines sets its own.
 */
void writeLineAsHost(const chihost::LogRecord& record)
{
    const Uncounted host;
    std::fprintf(stderr, "%s\n", chihost::formatLogLine(record).c_str());
    std::fflush(stderr);
}

const bool g_sinks = [] {
    chihost::setLogHandler(writeLineAsHost);
    return true;
}();

} /* namespace */

extern "C" {

CHI_BEFORE_RUNTIME void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
    return mapCounted(nextDefinition<MmapFn>(__interceptor_mmap, &g_mmap, "mmap"), addr, length, prot, flags, fd,
                      offset);
}

CHI_BEFORE_RUNTIME void* mmap64(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
    return mapCounted(nextDefinition<MmapFn>(__interceptor_mmap64, &g_mmap64, "mmap64"), addr, length, prot, flags,
                      fd, offset);
}

CHI_BEFORE_RUNTIME int munmap(void* addr, std::size_t length) noexcept
{
    const int result = nextDefinition<MunmapFn>(__interceptor_munmap, &g_munmap, "munmap")(addr, length);
    if (result == 0) {
        noteUnmapping(addr, length);
    }
    return result;
}

CHI_BEFORE_RUNTIME void* mremap(void* old, std::size_t oldLength, std::size_t length, int flags, ...) noexcept
{
    const MremapFn real = nextDefinition<MremapFn>(__interceptor_mremap, &g_mremap, "mremap");
    void*          to   = nullptr;
    if ((flags & MREMAP_FIXED) != 0) {
        va_list args;
        va_start(args, flags);
        to = va_arg(args, void*);
        va_end(args);
    }
    void* p = real(old, oldLength, length, flags, to);
    noteMapping(p, length, true, old, oldLength);
    return p;
}

/* The C library's own allocator moves the break through its internal names; these are the node's direct calls. */
void* sbrk(intptr_t increment) noexcept
{
    void* const old = nextDefinition<SbrkFn>(nullptr, &g_sbrk, "sbrk")(increment);
    if (old != reinterpret_cast<void*>(-1) && increment != 0) {
        noteBreak(reinterpret_cast<uintptr_t>(old), reinterpret_cast<uintptr_t>(old) + increment);
    }
    return old;
}

int brk(void* to) noexcept
{
    void* const old    = nextDefinition<SbrkFn>(nullptr, &g_sbrk, "sbrk")(0);
    const int   result = nextDefinition<BrkFn>(nullptr, &g_brk, "brk")(to);
    if (result == 0 && old != reinterpret_cast<void*>(-1)) {
        noteBreak(reinterpret_cast<uintptr_t>(old), reinterpret_cast<uintptr_t>(to));
    }
    return result;
}

void* shmat(int id, const void* addr, int flags) noexcept
{
    void* const at = nextDefinition<ShmatFn>(nullptr, &g_shmat, "shmat")(id, addr, flags);
    struct shmid_ds segment = {};
    if (at != reinterpret_cast<void*>(-1) && shmctl(id, IPC_STAT, &segment) == 0) {
        noteMapping(at, segment.shm_segsz, true);
    }
    return at;
}

int shmdt(const void* addr) noexcept
{
    const int result = nextDefinition<ShmdtFn>(nullptr, &g_shmdt, "shmdt")(addr);
    if (result == 0) {
        noteDetach(addr);
    }
    return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) noexcept
{
    const CreateFn real = nextDefinition<CreateFn>(__interceptor_pthread_create, &g_create, "pthread_create");
    if (!t_counting) {
        return real(thread, attr, start, arg);
    }
    /* What it takes to start a thread is libc's; what the thread then does is the node's. */
    const Uncounted host;
    auto*           t = static_cast<NodeThread*>(rawAllocate(sizeof(NodeThread)));
    if (t == nullptr) {
        return EAGAIN;
    }
    const auto* during = reinterpret_cast<const char*>(chicore::marks().callback.load(std::memory_order_relaxed));
    new (t) NodeThread{ start, arg, during, { 0 } };
    const int result = real(thread, attr, runNodeThread, t);
    /* Until the thread has said where it came from, a leftover check that runs first could only guess. */
    while (result == 0 && t->noted.load(std::memory_order_acquire) == 0) {
        sched_yield();
    }
    rawFree(t);
    return result;
}

} /* extern "C" */

namespace chivalidate {

AllocationTotals allocationTotals()
{
    AllocationTotals t;
    t.allocations = g_allocations.load(std::memory_order_relaxed);
    t.frees       = g_frees.load(std::memory_order_relaxed);
    t.bytes       = g_bytes.load(std::memory_order_relaxed);
    t.liveBytes   = g_liveBytes.load(std::memory_order_relaxed);
    t.mappedBytes = g_mappedBytes.load(std::memory_order_relaxed);
    return t;
}

std::string newestMappingOrigin()
{
    const Uncounted             host;
    std::lock_guard<std::mutex> lock(g_mapLock);
    const Range*                newest = nullptr;
    if (g_maps != nullptr) {
        for (const auto& r : *g_maps) {
            newest = newest == nullptr || r.second.serial > newest->serial ? &r.second : newest;
        }
    }
    if (newest == nullptr || newest->during == nullptr) {
        return {};
    }
    return std::string(newest->inCall ? "made during " : "made after ") + newest->during +
           (newest->inCall ? "" : ", outside any callback");
}

bool countingNow()
{
    return t_counting;
}

void* nextSymbol(void* interceptor, void** resolved, const char* name)
{
    return nextDefinition<void*>(interceptor, resolved, name);
}

// Returns the earlier state so that a nested caller can restore it.
bool countAllocations(bool on)
{
    const bool was = t_counting;
    t_counting     = on;
    return was;
}

uint64_t failedAllocation()
{
    return g_failedBytes.load(std::memory_order_relaxed);
}

const char* allocationCounter()
{
#if defined(CHI_SANITIZER_MALLOC)
    return "the sanitizer's allocation hooks";
#else
    return "the executable's malloc";
#endif
}

GrowthWatch::GrowthWatch(uint64_t steps) : m_steps(steps), m_base(now()) {}

GrowthWatch::Live GrowthWatch::now()
{
    const AllocationTotals t = allocationTotals();
    return { t.live(), t.liveBytes, t.mappedBytes };
}

void GrowthWatch::after(uint64_t step)
{
    Live l = now();
    l.blocks -= m_base.blocks;
    l.bytes -= m_base.bytes;
    l.mapped -= m_base.mapped;
    if (step <= m_steps / 2) {
        m_earlyMost = { std::max(m_earlyMost.blocks, l.blocks), std::max(m_earlyMost.bytes, l.bytes),
                        std::max(m_earlyMost.mapped, l.mapped) };
    }
    if (step == m_steps / 2) {
        m_half = l;
    }
    if (step > m_steps * 3 / 4) {
        m_lateLeast = !m_late ? l
                              : Live{ std::min(m_lateLeast.blocks, l.blocks), std::min(m_lateLeast.bytes, l.bytes),
                                      std::min(m_lateLeast.mapped, l.mapped) };
        m_late      = true;
    }
    m_last = l;
}

std::string GrowthWatch::verdict(const char* unit) const
{
    if (!m_late) {
        return {};
    }
    std::string grew;
    const auto  name = [&grew](const char* what) { grew += grew.empty() ? what : std::string(" and ") + what; };
    if (m_lateLeast.blocks > m_earlyMost.blocks) {
        name("live blocks");
    }
    if (m_lateLeast.bytes > m_earlyMost.bytes) {
        name("live bytes");
    }
    if (m_lateLeast.mapped > m_earlyMost.mapped) {
        name("mapped bytes");
    }
    if (grew.empty()) {
        return {};
    }
    const auto count = [](int64_t n, const char* one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
    };
    const auto figures = [&count](const Live& l) {
        return count(l.blocks, "block") + ", " + count(l.bytes, "byte") + " and " + count(l.mapped, "byte") +
               " mapped";
    };
    const auto rate = [this](int64_t from, int64_t to) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%.2f", static_cast<double>(to - from) / static_cast<double>(m_steps - m_steps / 2));
        return std::string(buf);
    };
    const std::string u = unit, half = std::to_string(m_steps / 2);
    const std::string where = m_lateLeast.mapped > m_earlyMost.mapped ? newestMappingOrigin() : std::string();
    return "the node's " + grew + " grow on: it held " + figures(m_half) + " more than before the first " + u +
           " after " + u + " " + half + ", and " + figures(m_last) + " after " + u + " " + std::to_string(m_steps) +
           " (" + rate(m_half.blocks, m_last.blocks) + " blocks, " + rate(m_half.bytes, m_last.bytes) + " bytes and " +
           rate(m_half.mapped, m_last.mapped) + " bytes mapped a " + u + "); after each of " + u + "s " +
           std::to_string(m_steps * 3 / 4 + 1) + " to " + std::to_string(m_steps) + " more than the most of " + u +
           "s 1 to " + half + (where.empty() ? "" : "; the newest mapping held was " + where);
}

} /* namespace chivalidate */

/* Every form goes through the same pair, so allocations and frees always match. */
namespace {

void* allocateOrThrow(std::size_t size)
{
    void* p = rawAllocate(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} /* namespace */

void* operator new(std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return rawAllocate(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return rawAllocate(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept
{
    rawFree(p);
}
void operator delete[](void* p) noexcept
{
    rawFree(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    rawFree(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    rawFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    rawFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    rawFree(p);
}
