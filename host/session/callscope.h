/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node process's marks of the callback in progress, kept in the core's
 * shared marks, and its own crash line: the parent's report never waits on
 * the child, but a user watching standard error sees where the node died.
 */
#pragma once

#include <cstdint>

#include "host/core/marks.h"
#include "host/session/protocol.h"

namespace chisim {

/* The core's crash hook for the node process: one line on standard error naming the callback. */
void reportCrash(int signal, const siginfo_t* info, chicore::CallMarks& marks);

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
