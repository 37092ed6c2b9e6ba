/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/signals.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace chicore {

namespace {

// Turns SIGINT, SIGTERM and SIGHUP into a flag and a byte in a pipe, so a poll loop wakes and then
// reads which signal came. The handler sorts by sender: signals from the group given to
// setNodeGroup go to g_nodeSignal, others to g_stopSignal. A forked child calls
// leaveStopSignalsToParent before it may install a pipe of its own.
std::atomic<int> g_stopSignal{ 0 };
std::atomic<int> g_nodeGroup{ 0 };
std::atomic<int> g_nodeSignal{ 0 };
int              g_stopPipe[2] = { -1, -1 };

void onStopSignal(int signal, siginfo_t* info, void*)
{
    const int   group  = g_nodeGroup.load();
    const pid_t sender = info != nullptr && info->si_code <= 0 ? info->si_pid : 0; /* sent, not the terminal's */
    // The exchange succeeds only from 0, so the first signal stays: SIGINT, then SIGTERM, leaves
    // SIGINT.
    int         expected = 0;
    if (group != 0 && sender > 0 && (sender == group || getpgid(sender) == group)) {
        g_nodeSignal.compare_exchange_strong(expected, signal);
    } else {
        g_stopSignal.compare_exchange_strong(expected, signal);
    }
    // Written for either flag; a full pipe drops the byte, but is readable already.
    const char byte = static_cast<char>(signal);
    (void)!write(g_stopPipe[1], &byte, 1);
}

} /* namespace */

void installStopSignals()
{
    if (g_stopPipe[0] >= 0 || pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = onStopSignal;
    action.sa_flags     = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        sigaction(signal, &action, nullptr);
    }
    /* A closed reader of an output is an output error, reported, not a silent death. */
    std::signal(SIGPIPE, SIG_IGN);
}

int stopSignal()
{
    return g_stopSignal.load();
}

int stopSignalFd()
{
    return g_stopPipe[0];
}

void setNodeGroup(int group)
{
    // Cleared before the group is published, or a signal from the new group could be erased.
    g_nodeSignal.store(0);
    g_nodeGroup.store(group);
}

int nodeStopSignal()
{
    return g_nodeSignal.load();
}

void leaveStopSignalsToParent()
{
    // Ignored before the pipe closes, so the handler cannot write to a closed descriptor.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    if (g_stopPipe[0] >= 0) {
        close(g_stopPipe[0]);
        close(g_stopPipe[1]);
        // With -1 here, a later installStopSignals opens a new pipe instead of returning early.
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
}

std::string signalName(int signal)
{
    const char* abbrev = sigabbrev_np(signal);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

} /* namespace chicore */
