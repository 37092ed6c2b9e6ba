/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Replaces every scalar and array operator new and delete of the executable
 * that links it, and counts the allocations. The node binds its own
 * allocations to the executable's operators (link with ENABLE_EXPORTS), so
 * its allocations count too. Linked as object code, never from an archive,
 * so that the replacements cannot be left out.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace chihost {

uint64_t allocationCount();
/* Size asked for by the latest allocation. */
size_t lastAllocationSize();

} /* namespace chihost */
