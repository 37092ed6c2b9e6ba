/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Every operator new of the process counts here. The node binds its own
 * allocations to this executable's operators, so its create counts too.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelbench {

uint64_t allocationCount();
/* Size asked for by the latest allocation. */
size_t lastAllocationSize();

} /* namespace zelbench */
