/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Names the callback and frame in which a node library crashed.
 *
 * A fault inside the node kills the host; without this the user learns only
 * "Segmentation fault". The handler writes one line with async-signal-safe
 * calls, then lets the signal take its default course (core dump included).
 */
#pragma once

#include <cstdint>

namespace chisim {

/* Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. */
void installCrashReport();

/* Marks a node callback in progress for the life of the object. */
class NodeCallScope {
public:
    NodeCallScope(const char* callback, uint64_t frameNumber = 0, uint32_t call = 0);
    ~NodeCallScope();
    NodeCallScope(const NodeCallScope&)            = delete;
    NodeCallScope& operator=(const NodeCallScope&) = delete;
};

} /* namespace chisim */
