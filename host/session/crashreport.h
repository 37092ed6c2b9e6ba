/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node process's marks of the callback in progress, and its own crash
 * report.
 *
 * The marks live in the page shared with the parent, which reads them when
 * the child ends however it ends; the parent's report never waits on the
 * child. The child's handler runs on an alternate signal stack, so a stack
 * overflow inside the node still gets its line, then the signal takes its
 * default course.
 */
#pragma once

#include <cstdint>

#include "host/session/protocol.h"

namespace chisim {

/* Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an alternate stack. */
void installCrashReport(wire::SharedPage* page);

/* With a trace: every callback is timed from `baseNs` and handed to `record` as it returns. */
void traceCallbacks(uint64_t baseNs, void (*record)(const wire::TraceEvent&));

/* Marks a node callback in progress for the life of the object. */
class NodeCallScope {
public:
    explicit NodeCallScope(wire::CallbackId callback, uint64_t frameNumber = 0, uint32_t call = 0);
    ~NodeCallScope();
    NodeCallScope(const NodeCallScope&)            = delete;
    NodeCallScope& operator=(const NodeCallScope&) = delete;

private:
    uint64_t m_start; /* with a trace only */
};

} /* namespace chisim */
