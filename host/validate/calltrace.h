/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A check's callbacks and platform calls, timed in its child when a trace
 * was asked for. Events go over the core's channel, staged in the shared
 * page, so the calls up to a crash reach the trace too. Recording takes a
 * lock: a check's threads share the channel.
 */
#pragma once

#include <cstdint>

#include "host/core/channel.h"
#include "host/session/timedcall.h"

namespace chivalidate {

/* A check's events are the ones a run times, named the same way. */
using namespace chisim::timed;

/* The channel's one message kind of a check: TraceEvent[]. */
constexpr uint32_t TraceEventsMessage = 1;

/* The id of a callback named by its literal ("pCreate", "dlopen"); TraceUnknown otherwise. */
uint32_t traceIdOf(const char* name);

/* In the child: record from now on into `channel`. Times count from `baseNs`. */
void startTrace(chicore::ChannelWriter* channel, uint64_t baseNs);
/* True once startTrace ran in this process. */
bool tracing();
/* Nanoseconds since the trace's base. */
uint64_t traceNow();
/* Stages one event; `e.thread` is filled in. */
void traceEvent(TraceEvent e);
/* Sends what is staged: at the end of the check. */
void flushTrace();

} /* namespace chivalidate */
