/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What a supervised child marks for its parent while the node runs: the
 * callback in progress, progress for the watchdog, and what its crash
 * handler saw. The marks live in the page shared with the parent, which
 * reads them however the child ended; the parent never waits on the child's
 * word. The crash handler runs on an alternate signal stack, so a stack
 * overflow inside the node still leaves its marks, then the signal takes its
 * default course.
 */
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

namespace chicore {

struct CallMarks {
    std::atomic<uint64_t>  entries{ 0 };      /* callbacks entered so far: the watchdog sees progress */
    std::atomic<uint32_t>  inCall{ 0 };       /* callbacks running now, on every thread */
    std::atomic<uint32_t>  call{ 0 };         /* process-request call of the frame, from 1 */
    std::atomic<uintptr_t> callback{ 0 };     /* the callback in progress or last entered, in the command's terms */
    std::atomic<uint64_t>  frameNumber{ 0 };
    std::atomic<uint64_t>  callbackStart{ 0 }; /* with a trace: when the callback in progress began */
    std::atomic<int32_t>   crashSignal{ 0 };  /* set by the crash handler, when it ran */
    std::atomic<uint64_t>  crashAddress{ 0 };
    std::atomic<int32_t>   crashCode{ 0 };    /* its si_code: above 0 when the kernel raised it for a fault */
    char                   fault[256] = {};   /* the command's own words on the fault, from its hook */
    char                   rule[256]  = {};   /* the first process-wide rule the node broke, in the core's words */
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters must work across processes");

/* Whether a signal with this si_code is a fault the kernel raised, whose address means something: not a
   kill(), raise() or abort() of a SIGSEGV, SIGBUS, SIGILL or SIGFPE, nor any other signal. */
bool kernelFault(int signal, int code);

/* The marks of this process: the shared page's in a supervised child, a private set otherwise. */
CallMarks& marks();
void       useMarks(CallMarks* shared);

/*
 * Called from the crash handler, on the alternate stack, after the signal and
 * address are marked: async-signal-safe code only.
 */
using CrashHook = void (*)(int signal, const siginfo_t* info, CallMarks& marks);

/* Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an alternate stack. */
void installCrashMarks(CrashHook hook);

} /* namespace chicore */
