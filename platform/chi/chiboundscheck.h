/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The bounds-checked fill memset_s(dest, capacity, fill, count), 0 on
 * success, from whichever Annex K library the build found.
 */
#pragma once

#if defined(CHI_HAVE_LIBBOUNDSCHECK)
#include <securec.h>
#elif defined(CHI_HAVE_LIBSAFEC)
#include <safe_mem_lib.h>
#else
#error "no bounds-checking library configured"
#endif
