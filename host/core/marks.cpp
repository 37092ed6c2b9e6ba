/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/marks.h"

#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "host/core/processrules.h"

namespace chicore {

namespace {

CallMarks  g_ownMarks;
CallMarks* g_marks = &g_ownMarks;
CrashHook  g_hook  = nullptr;

/* Big enough for the handler's few frames; static, so no allocation is needed when it is installed. */
alignas(16) char g_altStack[64 * 1024];

void onFatalSignal(int signal, siginfo_t* info, void*)
{
    if (leftoverThreadFault()) {
        /* The verdict is the leftover, counted with this thread parked here. */
        for (;;) {
            pause();
        }
    }
    CallMarks& m = *g_marks;
    m.crashAddress.store(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
    m.crashCode.store(info != nullptr ? info->si_code : 0);
    m.crashSignal.store(signal);
    if (g_hook != nullptr) {
        g_hook(signal, info, m);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} /* namespace */

bool kernelFault(int signal, int code)
{
    return (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE) && code > 0;
}

CallMarks& marks()
{
    return *g_marks;
}

void useMarks(CallMarks* shared)
{
    g_marks = shared != nullptr ? shared : &g_ownMarks;
}

void installCrashMarks(CrashHook hook)
{
    g_hook        = hook;
    stack_t stack = {};
    stack.ss_sp   = g_altStack;
    stack.ss_size = sizeof(g_altStack);
    sigaltstack(&stack, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    /* No SA_RESETHAND: the handler resets the action itself, and a thread parked in it leaves it in place. */
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int signal : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT }) {
        sigaction(signal, &action, nullptr);
    }
}

} /* namespace chicore */
