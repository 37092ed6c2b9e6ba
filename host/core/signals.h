/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The host's own signals: the user's stop signals (SIGINT, SIGTERM, SIGHUP)
 * land in a flag and a self-pipe that every supervision loop watches, and
 * signals are named the same way by every command.
 */
#pragma once

#include <string>

namespace chicore {

/* Routes SIGINT, SIGTERM and SIGHUP into the flag and the self-pipe; SIGPIPE becomes a write error. Call once, early. */
void installStopSignals();
/* The stop signal received so far, or 0. */
int stopSignal();
/* The self-pipe's read end, readable once a stop signal came; -1 before installStopSignals. */
int stopSignalFd();
/*
 * The process group of the node's process while it runs, 0 after: a stop
 * signal sent from it is the node's fault, kept apart from the user's stop.
 */
void setNodeGroup(int group);
/* The stop signal the node's processes sent the host since setNodeGroup, or 0. */
int nodeStopSignal();
/* In a forked child: the parent handles the user's signals, so the child ignores them and drops the self-pipe. */
void leaveStopSignalsToParent();

/* "SIGSEGV"; "signal 77" for one without a name. */
std::string signalName(int signal);

} /* namespace chicore */
