/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What a node may not take over in the process that hosts it: the host's
 * signal dispositions and mask, processes and threads that outlive its last
 * callback, and more memory than the host allows. The child holds the first
 * two itself; the parent watches the memory, so a sanitizer build, whose
 * allocator reserves far more address space than it uses, is held to the
 * same limit as a plain one.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

namespace chicore {

/*
 * Puts the dispositions a node must leave alone that the host does not handle
 * at their default, whatever the parent process holds, so every command
 * judges the node against one baseline; then takes this process's
 * dispositions of the guarded signals and the calling thread's mask as the
 * host's.
 */
void holdSignalState();
/*
 * Whether the dispositions and this thread's mask are still as held. When
 * not, marks the first change in the marks' `rule` ("replaced the host's
 * SIGSEGV handler in pCreate", `where` appended when given) and puts the
 * host's back. True before any holdSignalState. Allocates nothing.
 */
bool signalStateHeld(const char* where);

/* What the node left running in this process after its last callback; ended by the caller. */
struct Leftovers {
    uint32_t    processes = 0;
    uint32_t    threads   = 0;
    /* Where the first thread left was started ("started during pCreate"), or when it was seen; empty for none. */
    std::string threadOrigin;
    /* Where the first process left was started, when the C library started it inside a callback; one that left
       this process's tree (CLONE_PARENT) is ended by the parent, and named here while it runs. */
    std::string processOrigin;
};
/* A descriptor by what it is, not its number: a node that closes one of the host's and opens its own under the
   same number keeps a descriptor of its own. */
struct DescriptorId {
    int   fd  = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
bool operator==(const DescriptorId& a, const DescriptorId& b);
/* The callback the C library opened descriptor `id` in, as noted; null when none was. */
const char* descriptorOrigin(const DescriptorId& id);
/* "pipe:[1234], opened during pCreate", or "..., seen first after pDestroy, its last callback" when `during` is
   null. */
std::string descriptorText(const std::string& target, const char* during, const char* lastCallback);
/* Notes, from the thread that opened it, the callback during which descriptor `fd` was opened (a string literal;
   null outside any). Allocates nothing. */
void noteDescriptorOrigin(int fd, const char* during);
/*
 * What a parent needs to judge its child's descriptors from outside, written by the child after the node's last
 * callback: the host's own, the limit the host held and the node's descriptors noted with their callback.
 */
struct DescriptorNotes {
    static constexpr uint32_t Most = 128;
    struct Origin {
        DescriptorId id;
        char         during[40];
    };
    char         last[40]    = {}; /* the node's last callback, for a descriptor no note names */
    uint32_t     hostCount   = 0; /* Most + 1: more than the notes hold, judged by the child itself */
    uint32_t     originCount = 0;
    uint64_t     limit       = ~0ull; /* the host's soft RLIMIT_NOFILE: above it, a debugger's, not the node's */
    DescriptorId host[Most];
    Origin       origins[Most];
};
void takeDescriptorNotes(DescriptorNotes& notes);
/* The origins and the last callback of `notes`, from the descriptors the node opened. */
void takeDescriptorOrigins(DescriptorNotes& notes);
/* In the parent: the descriptors process `pid` holds now that the notes do not name as the host's, each known
   by readlink and stat of /proc/<pid>/fd/N. `first` says what the first is and where it was opened. False when
   the listing cannot be read. */
bool leftDescriptorsOf(pid_t pid, const DescriptorNotes& notes, uint32_t& count, std::string& first);
/* Notes, in the parent, the callback during which it started process `pid`. Allocates nothing. */
void noteProcessOrigin(pid_t pid, const char* during);
/* Notes, from the thread itself, the callback during which it was started (a string literal; null outside any).
   Allocates nothing. */
void noteThreadOrigin(const char* during);
/*
 * What the node's leftovers are judged against: the threads and descriptors
 * of this process before the node loads, taken on the calling thread, the
 * host's. While a library stays loaded, what its constructors hold is its
 * own, not a leftover: the loader takes the state again after dlopen, and
 * brings back the state before load once dlclose took the library out.
 */
void holdHostResources();
void libraryLoaded();
void libraryUnloading();
void libraryUnloaded(bool gone);
/*
 * From a crash handler, async-signal-safe: whether the calling thread is one
 * the node left running into code dlclose took away. Such a thread waits in
 * the handler for the count of leftovers, and ends with the process.
 */
bool leftoverThreadFault();
/* Ends every descendant of this process (it is their subreaper) and counts them; threads above the host's. */
Leftovers endLeftovers();
/*
 * Closes the descriptors the node left open, all but `keep` (the channel) and those of the host's state,
 * each known by number and by what it is (standard input, output and error included: a node's own under
 * those numbers is the node's), and counts them. A debugger's or valgrind's own, above the descriptor limit
 * the host held, are not the node's, whatever limit the node set; one the node opened there is. `first`
 * takes what the first is and where it was opened. The parent's listing from outside comes first; this is for
 * a replay in one process and a child the parent cannot read.
 */
uint32_t closeLeftDescriptors(int keep, std::string* first = nullptr);
/* The limits file of process `pid` (0: this one), as /proc shows it; it stays readable while the process is a
   zombie, so a parent reads it from outside after the process ended. Empty when unreadable. */
std::string processLimits(pid_t pid);
/* The limits that differ between two such texts ("lowered RLIMIT_NOFILE from 1024 to 4"); empty when none. */
std::string limitsChanged(const std::string& before, const std::string& after);
/* "made its process undumpable" when the dumpable flag is no longer as holdHostResources found it. */
std::string dumpableChanged();
/* Both for this process since holdHostResources, for a node run in the host's own process. */
std::string resourceRulesBroken();
/* "1 process and 2 threads"; empty for none. */
std::string leftoversText(uint32_t processes, uint32_t threads);

/* The fields of a stat file of /proc after the command name (" S 1234 ..."), field 3 on; empty when gone. */
std::string statFields(const char* statPath);
std::string processStat(pid_t pid);

/* The children of `pid`, of every one of its threads, as /proc lists them now, appended to `out`. */
void childrenOf(pid_t pid, std::vector<pid_t>& out);

/* A process by identity: a pidfd for `pid` (-1 where the kernel has none), and a signal sent through one. */
int  pidfdOpen(pid_t pid);
bool pidfdSignal(int pidfd, int sig);

/* Default resident limit of a child, before the host's own. */
constexpr uint64_t DefaultMemoryLimit = 4ull << 30;
/* "4G", "512M", "64k", "1048576" (bytes); false for anything else or 0. */
bool parseByteSize(const std::string& text, uint64_t& bytes);
/* "4 GiB", "512 MiB", "12345 bytes". */
std::string byteSizeText(uint64_t bytes);
/* The limit the host itself runs under (its RLIMIT_AS, its cgroup's memory limit); 0 for none. */
uint64_t hostMemoryCeiling();
/* The limit every child gets unless its options say otherwise: `bytes`, never above the host's own. */
void     setMemoryLimit(uint64_t bytes);
uint64_t memoryLimit();

} /* namespace chicore */
