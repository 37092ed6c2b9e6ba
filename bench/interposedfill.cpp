/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The bounds-checked fill, interposed, for the zel_bench_fill_* programs.
 *
 * The node binds memset_s to this executable's definition (as it binds the
 * log sinks), so these programs show where the time of the write-back's two
 * clears goes. libsafec's memset_s ends in a full memory fence, so that the
 * clear cannot be optimized away:
 *   zel_bench_fill_plain  the same checks and an ordinary memset, no fence;
 *   zel_bench_fill_none   the same checks and no write at all. The node has
 *                         zeroed both records just before, so their bytes are
 *                         the same either way.
 * The node's arguments, bytes and results do not change.
 */
#include <cstring>

#include "chi/chiboundscheck.h"

#if !defined(CHI_HAVE_LIBSAFEC)
#error "the zel_bench_fill_* programs interpose libsafec's memset_s; this build uses another library"
#endif

extern "C" errno_t _memset_s_chk(void* dest, rsize_t dmax, int value, rsize_t n, const size_t /*destbos*/)
{
    if (dest == nullptr) {
        return ESNULLP;
    }
    if (dmax > RSIZE_MAX_MEM) {
        return ESLEMAX;
    }
    if (n > dmax) {
        std::memset(dest, value, dmax);
        return ESNOSPC;
    }
#if ZEL_BENCH_FILL_WRITES
    std::memset(dest, value, n);
#endif
    return EOK;
}
