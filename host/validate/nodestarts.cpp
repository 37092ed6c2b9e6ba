/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The processes and descriptors a node starts through the C library, each
 * noted with the callback it was started in, so a leftover is named where it
 * began. The executable defines these; the library binds to them as to the
 * counting allocator's.
 */
#undef _FORTIFY_SOURCE
#include <cstdarg>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/core/marks.h"
#include "host/core/processrules.h"
#include "host/validate/countingalloc.h"

extern "C" {
// Stands in front of the C library's calls that start processes or open descriptors, and notes the
// running callback against each new process id or descriptor. Each wrapper gets the real function
// from next, calls it with the caller's arguments, and passes the result through noteStarted,
// spawned, opened or openedPair. Those record only successes, and only while counting is on; the
// caller gets the result unchanged. The __interceptor_ declarations are weak, so a name that
// nothing in the program defines is a null address instead of a link error.
pid_t __interceptor_fork() __attribute__((weak));
int   __interceptor_clone(int (*)(void*), void*, int, void*, ...) __attribute__((weak));
int   __interceptor_posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                char* const[], char* const[]) __attribute__((weak));
int   __interceptor_posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                 char* const[], char* const[]) __attribute__((weak));
int   __interceptor_open(const char*, int, ...) __attribute__((weak));
int   __interceptor_open64(const char*, int, ...) __attribute__((weak));
int   __interceptor_openat(int, const char*, int, ...) __attribute__((weak));
int   __interceptor_creat(const char*, mode_t) __attribute__((weak));
int   __interceptor_pipe(int*) __attribute__((weak));
int   __interceptor_pipe2(int*, int) __attribute__((weak));
int   __interceptor_socket(int, int, int) __attribute__((weak));
int   __interceptor_socketpair(int, int, int, int*) __attribute__((weak));
int   __interceptor_accept(int, sockaddr*, socklen_t*) __attribute__((weak));
int   __interceptor_accept4(int, sockaddr*, socklen_t*, int) __attribute__((weak));
int   __interceptor_dup(int) __attribute__((weak));
int   __interceptor_dup2(int, int) __attribute__((weak));
int   __interceptor_dup3(int, int, int) __attribute__((weak));
int   __interceptor_eventfd(unsigned int, int) __attribute__((weak));
int   __interceptor_epoll_create1(int) __attribute__((weak));
int   __interceptor_memfd_create(const char*, unsigned int) __attribute__((weak));
}

namespace {

// Fn comes from the interceptor's declaration unless the wrapper names it, and the address found
// is called through that type. The declarations above therefore have to match the real signatures.
template <typename Fn>
Fn next(Fn interceptor, void** resolved, const char* name)
{
    return reinterpret_cast<Fn>(chivalidate::nextSymbol(reinterpret_cast<void*>(interceptor), resolved, name));
}

// The mark carries the name's address, not a copy of its text, so the string has to outlive the
// callback it names.
const char* duringNow()
{
    return reinterpret_cast<const char*>(chicore::marks().callback.load(std::memory_order_relaxed));
}

void noteStarted(pid_t pid)
{
    // Zero is what fork returns in the child and -1 is a failure, so only the parent's view of a
    // real child is noted.
    if (pid > 0 && chivalidate::countingNow()) {
        chicore::noteProcessOrigin(pid, duringNow());
    }
}

int opened(int fd)
{
    // Descriptor 0 is valid, so the test is >= 0, unlike the one for process ids. A failed call
    // stops at this test, before any other call could disturb errno.
    if (fd >= 0 && chivalidate::countingNow()) {
        chicore::noteDescriptorOrigin(fd, duringNow());
    }
    return fd;
}

int spawned(int result, const pid_t* pid)
{
    // The posix_spawn calls return 0 or an error number, not -1, and *pid is meaningful only after
    // a 0. Callers may pass a null pid, which leaves no id to note.
    if (result == 0 && pid != nullptr) {
        noteStarted(*pid);
    }
    return result;
}

int openedPair(int result, const int* fds)
{
    // A failed call need not have filled the array, so its entries are read only after a 0.
    if (result == 0 && fds != nullptr) {
        opened(fds[0]);
        opened(fds[1]);
    }
    return result;
}

/* The mode argument, where the flags say one was passed. */
mode_t modeOf(int flags, va_list args)
{
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared: O_RDONLY |
    // O_DIRECTORY yields 0 and reads no argument. Reading one the caller did not pass would be
    // undefined.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

using ForkFn   = pid_t (*)();
using CloneFn  = int (*)(int (*)(void*), void*, int, void*, ...);
using SpawnFn  = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                         char* const[], char* const[]);
using OpenFn   = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
// One slot per wrapped function, untyped because the signatures differ. A slot goes to nextSymbol
// together with its function's name, so two functions must not share one.
void* g_fork = nullptr;
void* g_clone = nullptr;
void* g_spawn = nullptr;
void* g_spawnp = nullptr;
void* g_open = nullptr;
void* g_open64 = nullptr;
void* g_openat = nullptr;
void* g_creat = nullptr;
void* g_pipe = nullptr;
void* g_pipe2 = nullptr;
void* g_socket = nullptr;
void* g_socketpair = nullptr;
void* g_accept = nullptr;
void* g_accept4 = nullptr;
void* g_dup = nullptr;
void* g_dup2 = nullptr;
void* g_dup3 = nullptr;
void* g_eventfd = nullptr;
void* g_epoll = nullptr;
void* g_memfd = nullptr;

} /* namespace */

extern "C" {

pid_t fork() noexcept
{
    // With a successful fork the lines below run in both processes: the parent notes the child's
    // id, the child gets 0 and notes nothing.
    const pid_t pid = next<ForkFn>(__interceptor_fork, &g_fork, "fork")();
    noteStarted(pid);
    return pid;
}

/* The C library's wrapper; a thread it starts (CLONE_THREAD) is a thread, not a process. */
int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept
{
    va_list args;
    va_start(args, arg);
    // The C library takes its optional arguments in this order, and va_arg has to follow it.
    void* const parentTid = va_arg(args, void*);
    void* const tls       = va_arg(args, void*);
    void* const childTid  = va_arg(args, void*);
    va_end(args);
    const int pid = next<CloneFn>(__interceptor_clone, &g_clone, "clone")(fn, stack, flags, arg, parentTid, tls,
                                                                          childTid);
    if ((flags & CLONE_THREAD) == 0) {
        noteStarted(pid);
    }
    return pid;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) noexcept
{
    // pid goes along as a pointer and is read inside spawned, once the call has filled it. Passing
    // *pid as an argument here could read it before the call.
    return spawned(next<SpawnFn>(__interceptor_posix_spawn, &g_spawn, "posix_spawn")(pid, path, actions, attr, argv,
                                                                                     envp),
                   pid);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) noexcept
{
    // Has its own symbol and slot, because this variant searches PATH for file while posix_spawn
    // takes the path as given.
    return spawned(next<SpawnFn>(__interceptor_posix_spawnp, &g_spawnp, "posix_spawnp")(pid, file, actions, attr,
                                                                                        argv, envp),
                   pid);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    // The mode is always passed on; it is 0 when the flags ask for none, and the C library then
    // ignores it.
    return opened(next<OpenFn>(__interceptor_open, &g_open, "open")(path, flags, mode));
}

// Code built against the large-file interface binds to this name and would not pass through open
// above.
int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return opened(next<OpenFn>(__interceptor_open64, &g_open64, "open64")(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    // dir only anchors a relative path, so the origin is noted for the returned descriptor alone.
    return opened(next<OpenAtFn>(__interceptor_openat, &g_openat, "openat")(dir, path, flags, mode));
}

int creat(const char* path, mode_t mode)
{
    // The mode is a named parameter here, so modeOf is not needed.
    return opened(next(__interceptor_creat, &g_creat, "creat")(path, mode));
}

int pipe(int fds[2]) noexcept
{
    // Both ends are noted under the same callback, so either one left open can be traced.
    return openedPair(next(__interceptor_pipe, &g_pipe, "pipe")(fds), fds);
}

int pipe2(int fds[2], int flags) noexcept
{
    return openedPair(next(__interceptor_pipe2, &g_pipe2, "pipe2")(fds, flags), fds);
}

int socket(int domain, int type, int protocol) noexcept
{
    return opened(next(__interceptor_socket, &g_socket, "socket")(domain, type, protocol));
}

int socketpair(int domain, int type, int protocol, int fds[2]) noexcept
{
    return openedPair(next(__interceptor_socketpair, &g_socketpair, "socketpair")(domain, type, protocol, fds), fds);
}

// Notes the new connection, not the listening fd. There is no noexcept, as on open and creat: the
// C library declares these cancellation points without it.
int accept(int fd, sockaddr* address, socklen_t* length)
{
    return opened(next(__interceptor_accept, &g_accept, "accept")(fd, address, length));
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags)
{
    return opened(next(__interceptor_accept4, &g_accept4, "accept4")(fd, address, length, flags));
}

int dup(int fd) noexcept
{
    return opened(next(__interceptor_dup, &g_dup, "dup")(fd));
}

int dup2(int fd, int to) noexcept
{
    // The result is the target number: dup2(3, 7) returns 7, so the origin is noted for 7.
    return opened(next(__interceptor_dup2, &g_dup2, "dup2")(fd, to));
}

int dup3(int fd, int to, int flags) noexcept
{
    // Unlike dup2, equal descriptors are an error here, so -1 comes back and nothing is noted.
    return opened(next(__interceptor_dup3, &g_dup3, "dup3")(fd, to, flags));
}

int eventfd(unsigned int count, int flags) noexcept
{
    return opened(next(__interceptor_eventfd, &g_eventfd, "eventfd")(count, flags));
}

int epoll_create1(int flags) noexcept
{
    return opened(next(__interceptor_epoll_create1, &g_epoll, "epoll_create1")(flags));
}

int memfd_create(const char* name, unsigned int flags) noexcept
{
    // The name is just a label and may repeat between files, so the origin is tied to the
    // descriptor.
    return opened(next(__interceptor_memfd_create, &g_memfd, "memfd_create")(name, flags));
}

} /* extern "C" */
