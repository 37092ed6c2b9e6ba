/* SPDX-License-Identifier: Apache-2.0 */
#include "fillfailure.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include "chi/chiboundscheck.h"

namespace nodetest {
namespace {

// Stands in for the library's checked fill for the whole process: a call either fails and is
// counted, or goes on to the next definition the dynamic linker finds. FillFailure's constructor
// and destructor flip g_failing to choose between the two. Both variables are process-wide, so two
// overlapping objects would share one count, and the first to die would end the failing for both.
std::atomic<bool>     g_failing{ false };
std::atomic<unsigned> g_failedCalls{ 0 };

/* Any nonzero code will do: the node only tests for 0. */
constexpr errno_t FillFailed = 406;

template <typename Fn>
Fn realFill(const char* name)
{
    // RTLD_NEXT skips this executable's own definition, which would otherwise call itself without
    // end. The static is kept per Fn type, not per name.
    static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) {
        std::fprintf(stderr, "fillfailure: no %s after the test executable: %s\n", name, dlerror());
        std::abort();
    }
    return fn;
}

} /* namespace */

FillFailure::FillFailure()
{
    g_failedCalls = 0;
    g_failing     = true;
}

FillFailure::~FillFailure()
{
    g_failing = false;
}

unsigned FillFailure::calls() const
{
    return g_failedCalls;
}

} /* namespace nodetest */

#if defined(CHI_HAVE_LIBSAFEC)
/* libsafec's memset_s is a macro over this checked entry point. */
extern "C" errno_t _memset_s_chk(void* dest, rsize_t dmax, int value, rsize_t n, const size_t destbos)
{
    if (nodetest::g_failing) {
        ++nodetest::g_failedCalls;
        return nodetest::FillFailed;
    }
    using Fill = errno_t (*)(void*, rsize_t, int, rsize_t, const size_t);
    return nodetest::realFill<Fill>("_memset_s_chk")(dest, dmax, value, n, destbos);
}
#else
extern "C" errno_t memset_s(void* dest, rsize_t dmax, int value, rsize_t n)
{
    if (nodetest::g_failing) {
        ++nodetest::g_failedCalls;
        return nodetest::FillFailed;
    }
    using Fill = errno_t (*)(void*, rsize_t, int, rsize_t);
    return nodetest::realFill<Fill>("memset_s")(dest, dmax, value, n);
}
#endif
