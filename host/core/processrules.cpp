/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/processrules.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <dirent.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <initializer_list>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/core/marks.h"

namespace chicore {

std::string statFields(const char* statPath)
{
    char        buf[1024];
    FILE* const f = std::fopen(statPath, "re");
    if (f == nullptr) {
        return "";
    }
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n]                 = '\0';
    const char* const name = std::strrchr(buf, ')'); /* the command name may hold spaces and parentheses */
    return name == nullptr ? std::string() : std::string(name + 1);
}

std::string processStat(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    return statFields(path);
}

namespace {

/* The crash signals the host handles and those whose default keeps a camera process alive or stops it. */
constexpr int Guarded[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU };
constexpr size_t GuardedCount = sizeof(Guarded) / sizeof(Guarded[0]);

struct HeldState {
    bool             held = false;
    struct sigaction actions[GuardedCount];
    sigset_t         mask;
};
HeldState g_held;


bool finished(const char* statPath);

/* A process the library's constructors started, known by a pidfd so that a reused pid is not taken for it. */
struct HeldProcess {
    pid_t pid;
    int   pidfd;
};

/* The host's threads and descriptors: before load, and after load while a library stays loaded. */
struct HostResources {
    std::vector<pid_t>        threads;
    std::vector<DescriptorId> descriptors;
    std::vector<HeldProcess>  processes; /* after load: the constructors' */
};
HostResources     g_beforeLoad;
HostResources     g_afterLoad;
const HostResources* g_host = nullptr;
uint32_t          g_loads   = 0;
pid_t             g_hostThread = 0;
std::atomic<bool> g_unloading{ false };
/* Limits as the host set them, and whether its process could be inspected (dumpable). */
struct rlimit     g_limits[RLIM_NLIMITS];
int               g_dumpable = -1;

/* Threads started through pthread_create inside a callback, with the callback: a fixed table, filled lock-free. */
struct ThreadOrigin {
    std::atomic<pid_t>       tid{ 0 };
    std::atomic<const char*> during{ nullptr };
};
constexpr int          OriginCount = 256;
ThreadOrigin           g_origins[OriginCount];
std::atomic<int>       g_nextOrigin{ 0 };

const char* originOf(pid_t tid)
{
    for (const ThreadOrigin& o : g_origins) {
        if (o.tid.load(std::memory_order_acquire) == tid) {
            return o.during.load(std::memory_order_relaxed);
        }
    }
    return nullptr;
}

/* The tasks of this process still running, a finishing one left out. */
void liveThreads(std::vector<pid_t>& out)
{
    out.clear();
    DIR* const dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return;
    }
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char stat[300];
        std::snprintf(stat, sizeof(stat), "/proc/self/task/%s/stat", e->d_name);
        if (!finished(stat)) {
            out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
        }
    }
    closedir(dir);
}

void openDescriptors(std::vector<DescriptorId>& out)
{
    out.clear();
    DIR* const dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    while (const dirent* e = readdir(dir)) {
        char*      end = nullptr;
        const long fd  = std::strtol(e->d_name, &end, 10);
        struct stat st = {};
        if (e->d_name[0] != '.' && *end == '\0' && fd != dirfd(dir) && fstat(static_cast<int>(fd), &st) == 0) {
            out.push_back({ static_cast<int>(fd), st.st_dev, st.st_ino });
        }
    }
    closedir(dir);
}

template <typename T>
bool holds(const std::vector<T>& v, const T& x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

void takeResources(HostResources& r)
{
    liveThreads(r.threads);
    openDescriptors(r.descriptors);
}

/* Appends to the marks' rule without allocating; the first change stays. */
struct RuleText {
    char*  out;
    size_t capacity;
    size_t used = 0;

    void put(const char* s)
    {
        while (s != nullptr && *s != '\0' && used + 1 < capacity) {
            out[used++] = *s++;
        }
        out[used] = '\0';
    }
    void signal(int sig)
    {
        const char* abbrev = sigabbrev_np(sig);
        put("SIG");
        put(abbrev != nullptr ? abbrev : "?");
    }
};

bool isHandler(const struct sigaction& a)
{
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

void describeChange(RuleText& t, int sig, const struct sigaction& was, const struct sigaction& now)
{
    if (now.sa_handler == SIG_DFL) {
        t.put("reset ");
        t.signal(sig);
        t.put(" to its default action");
    } else if (now.sa_handler == SIG_IGN) {
        t.put("set ");
        t.signal(sig);
        t.put(" to be ignored");
    } else if (!isHandler(was)) {
        t.put("installed a handler of its own for ");
        t.signal(sig);
    } else if (now.sa_handler != was.sa_handler) {
        t.put("replaced the host's ");
        t.signal(sig);
        t.put(" handler");
    } else {
        t.put("changed the flags of the host's ");
        t.signal(sig);
        t.put(" handler");
    }
}

/* The C library adds its restorer to every action it sets, the host's put back included. */
#ifdef SA_RESTORER
constexpr int LibraryFlags = SA_RESTORER;
#else
constexpr int LibraryFlags = 0;
#endif

/* A default or ignored disposition has no flags that matter. */
bool sameAction(const struct sigaction& a, const struct sigaction& b)
{
    return a.sa_handler == b.sa_handler &&
           (!isHandler(a) || (a.sa_flags & ~LibraryFlags) == (b.sa_flags & ~LibraryFlags));
}

/* Whether /proc/self/task/<tid> or /proc/<pid> is a task that has finished (a zombie or dead). */
bool finished(const char* statPath)
{
    const std::string fields = statFields(statPath);
    return fields.size() < 2 || fields[1] == 'Z' || fields[1] == 'X';
}

/* The parent of `pid` as /proc says, 0 when it is gone. */
pid_t parentOf(pid_t pid)
{
    const std::string fields = processStat(pid);
    int               parent = 0;
    char              state  = 0;
    return std::sscanf(fields.c_str(), " %c %d", &state, &parent) == 2 ? static_cast<pid_t>(parent) : 0;
}

struct Descendant {
    pid_t pid;
    pid_t parent;
};

/* Every descendant of this process still running, each once, with the parent it was found under. */
void descendants(std::vector<Descendant>& out)
{
    std::vector<Descendant> queue = { { getpid(), 0 } };
    std::vector<pid_t>      children;
    for (size_t at = 0; at < queue.size() && queue.size() < 4096; ++at) {
        children.clear();
        childrenOf(queue[at].pid, children);
        for (const pid_t pid : children) {
            queue.push_back({ pid, queue[at].pid });
        }
    }
    for (size_t k = 1; k < queue.size(); ++k) {
        char stat[64];
        std::snprintf(stat, sizeof(stat), "/proc/%d/stat", static_cast<int>(queue[k].pid));
        if (!finished(stat)) {
            out.push_back(queue[k]);
        }
    }
}

/* Kills `d` by identity: the pidfd names the process that has the pid now, and its parent shows it is the one found. */
void killDescendant(const Descendant& d)
{
    const int fd = pidfdOpen(d.pid);
    if (fd < 0) {
        kill(d.pid, SIGKILL); /* a kernel without pidfds */
        return;
    }
    if (parentOf(d.pid) == d.parent) {
        pidfdSignal(fd, SIGKILL);
    }
    close(fd);
}

/* Whether `pid` is a process the library's constructors started and that still runs. */
bool libraryProcess(pid_t pid)
{
    if (g_host == nullptr) {
        return false;
    }
    for (const HeldProcess& p : g_host->processes) {
        if (p.pid == pid && pidfdSignal(p.pidfd, 0)) {
            return true;
        }
    }
    return false;
}

/* Where a process the node started beside this one (CLONE_PARENT), which the parent ends, was started. */
std::string siblingOrigin()
{
    const pid_t parent = getppid();
    for (const ThreadOrigin& o : g_origins) {
        const pid_t pid    = o.tid.load(std::memory_order_acquire);
        const char* during = o.during.load(std::memory_order_relaxed);
        char task[64];
        std::snprintf(task, sizeof(task), "/proc/self/task/%d", static_cast<int>(pid));
        if (pid > 0 && during != nullptr && access(task, F_OK) != 0 && parentOf(pid) == parent &&
            !libraryProcess(pid)) {
            return std::string("started during ") + during;
        }
    }
    return {};
}

void releaseProcesses(HostResources& r)
{
    for (const HeldProcess& p : r.processes) {
        close(p.pidfd);
    }
    r.processes.clear();
}

/* The lines of /proc/<pid>/limits, with the resource each names. */
struct LimitName {
    const char* line;
    const char* name;
};
constexpr LimitName LimitNames[] = {
    { "Max cpu time", "RLIMIT_CPU" },           { "Max file size", "RLIMIT_FSIZE" },
    { "Max data size", "RLIMIT_DATA" },         { "Max stack size", "RLIMIT_STACK" },
    { "Max core file size", "RLIMIT_CORE" },    { "Max resident set", "RLIMIT_RSS" },
    { "Max processes", "RLIMIT_NPROC" },        { "Max open files", "RLIMIT_NOFILE" },
    { "Max locked memory", "RLIMIT_MEMLOCK" },  { "Max address space", "RLIMIT_AS" },
    { "Max file locks", "RLIMIT_LOCKS" },       { "Max pending signals", "RLIMIT_SIGPENDING" },
    { "Max msgqueue size", "RLIMIT_MSGQUEUE" }, { "Max nice priority", "RLIMIT_NICE" },
    { "Max realtime priority", "RLIMIT_RTPRIO" }, { "Max realtime timeout", "RLIMIT_RTTIME" },
};

/* The soft and hard value of the line for `l` in a limits file's text; false when it has none. */
bool limitValues(const std::string& text, const LimitName& l, std::string& soft, std::string& hard)
{
    const size_t at = text.find(std::string("\n") + l.line + "  ");
    if (at == std::string::npos) {
        return false;
    }
    const size_t end  = text.find('\n', at + 1);
    const std::string rest = text.substr(at + 1 + std::strlen(l.line), end - at - 1 - std::strlen(l.line));
    char              a[32] = {}, b[32] = {};
    if (std::sscanf(rest.c_str(), "%31s %31s", a, b) != 2) {
        return false;
    }
    soft = a;
    hard = b;
    return true;
}

uint64_t limitNumber(const std::string& v)
{
    return v == "unlimited" ? ~0ull : std::strtoull(v.c_str(), nullptr, 10);
}

std::string g_heldLimits; /* this process's limits file as the host left it */


} /* namespace */

void childrenOf(pid_t pid, std::vector<pid_t>& out)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/task", static_cast<int>(pid));
    DIR* const dir = opendir(path);
    if (dir == nullptr) {
        return;
    }
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char children[352];
        std::snprintf(children, sizeof(children), "%s/%s/children", path, e->d_name);
        FILE* const f     = std::fopen(children, "re");
        long        child = 0;
        while (f != nullptr && std::fscanf(f, "%ld", &child) == 1) {
            out.push_back(static_cast<pid_t>(child));
        }
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    closedir(dir);
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool pidfdSignal(int pidfd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
    (void)pidfd, (void)sig;
    return false;
#endif
}

void holdSignalState()
{
    for (int sig : { SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU }) {
        std::signal(sig, SIG_DFL);
    }
    for (size_t k = 0; k < GuardedCount; ++k) {
        sigaction(Guarded[k], nullptr, &g_held.actions[k]);
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &g_held.mask);
    g_held.held = true;
}

bool signalStateHeld(const char* where)
{
    if (!g_held.held) {
        return true;
    }
    CallMarks& m    = marks();
    bool       kept = true;
    auto note = [&](RuleText& t) {
        if (where != nullptr) {
            t.put(" in ");
            t.put(where);
        }
    };
    for (size_t k = 0; k < GuardedCount; ++k) {
        struct sigaction now;
        sigaction(Guarded[k], nullptr, &now);
        if (sameAction(now, g_held.actions[k])) {
            continue;
        }
        if (kept && m.rule[0] == '\0') {
            RuleText t{ m.rule, sizeof(m.rule) };
            describeChange(t, Guarded[k], g_held.actions[k], now);
            note(t);
        }
        kept = false;
        sigaction(Guarded[k], &g_held.actions[k], nullptr);
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == sigismember(&g_held.mask, sig)) {
            continue;
        }
        if (kept && m.rule[0] == '\0') {
            RuleText t{ m.rule, sizeof(m.rule) };
            t.put(sigismember(&mask, sig) == 1 ? "blocked " : "unblocked ");
            t.signal(sig);
            t.put(" in the host's thread");
            note(t);
        }
        kept = false;
        pthread_sigmask(SIG_SETMASK, &g_held.mask, nullptr);
        break;
    }
    return kept;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CHI_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CHI_THREAD_SANITIZER 1
#endif

/*
 * ThreadSanitizer's runtime starts a thread of its own with a process's first
 * new thread: start it before the host counts its threads, so the node is
 * never charged with it.
 */
namespace {
void startSanitizerThread()
{
#if defined(CHI_THREAD_SANITIZER)
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        pthread_join(thread, nullptr);
    }
#endif
}
} /* namespace */

void holdHostResources()
{
    startSanitizerThread();
    releaseProcesses(g_afterLoad);
    takeResources(g_beforeLoad);
    g_host       = &g_beforeLoad;
    g_loads      = 0;
    g_hostThread = static_cast<pid_t>(syscall(SYS_gettid));
    g_unloading.store(false);
    getrlimit(RLIMIT_NOFILE, &g_limits[RLIMIT_NOFILE]);
    g_heldLimits = processLimits(0);
    g_dumpable   = prctl(PR_GET_DUMPABLE);
}

void libraryLoaded()
{
    if (g_host != nullptr && g_loads++ == 0) {
        /* The constructors' processes first: their pidfds are the host's descriptors from here on. */
        releaseProcesses(g_afterLoad);
        std::vector<Descendant> found;
        descendants(found);
        for (const Descendant& d : found) {
            const int fd = pidfdOpen(d.pid);
            if (fd >= 0 && parentOf(d.pid) == d.parent) {
                g_afterLoad.processes.push_back({ d.pid, fd });
            } else if (fd >= 0) {
                close(fd);
            }
        }
        takeResources(g_afterLoad);
        g_host = &g_afterLoad;
    }
}

void libraryUnloading()
{
    if (g_host != nullptr && g_loads == 1) {
        g_unloading.store(true);
    }
}

void libraryUnloaded(bool gone)
{
    if (g_host == nullptr || g_loads == 0) {
        return;
    }
    if (--g_loads == 0 && gone) {
        /* What the constructors started and the destructors did not end is a leftover now. */
        releaseProcesses(g_afterLoad);
        g_host = &g_beforeLoad;
        return;
    }
    /* The library stays: its threads run code that is still there. */
    g_unloading.store(false);
}

void noteProcessOrigin(pid_t pid, const char* during)
{
    /* Thread and process ids share one number space: one table holds both. */
    ThreadOrigin& o = g_origins[g_nextOrigin.fetch_add(1, std::memory_order_relaxed) % OriginCount];
    o.tid.store(0, std::memory_order_relaxed);
    o.during.store(during, std::memory_order_relaxed);
    o.tid.store(pid, std::memory_order_release);
}

void noteThreadOrigin(const char* during)
{
    noteProcessOrigin(static_cast<pid_t>(syscall(SYS_gettid)), during);
}

bool leftoverThreadFault()
{
    return g_unloading.load() && static_cast<pid_t>(syscall(SYS_gettid)) != g_hostThread;
}

Leftovers endLeftovers()
{
    Leftovers          left;
    std::vector<pid_t> now;
    /* By identity: a thread the node started as one of the host's ended is still the node's. */
    pid_t first    = 0;
    auto  notHosts = [&now, &first] {
        liveThreads(now);
        uint32_t n = 0;
        first      = 0;
        for (pid_t tid : now) {
            const bool theNodes = g_host == nullptr ? tid != getpid() : !holds(g_host->threads, tid);
            if (theNodes && first == 0) {
                first = tid;
            }
            n += theNodes ? 1 : 0;
        }
        return n;
    };
    /* A thread on its way out, detached at its end, is given a moment to go. */
    uint32_t threads = notHosts();
    for (int k = 0; k < 20 && threads > 0; ++k) {
        usleep(1000);
        threads = notHosts();
    }
    left.threads = threads;
    if (threads != 0) {
        const char*     during = originOf(first);
        const uintptr_t last   = marks().callback.load();
        left.threadOrigin      = during != nullptr ? std::string("started during ") + during
                                 : last != 0 ? std::string("seen first after ") + reinterpret_cast<const char*>(last) +
                                                   ", its last callback"
                                             : std::string();
    }

    std::vector<pid_t> ended;
    for (int round = 0; round < 100; ++round) {
        std::vector<Descendant> found;
        descendants(found);
        if (found.empty()) {
            break;
        }
        for (const Descendant& d : found) {
            const bool own = libraryProcess(d.pid);
            killDescendant(d);
            if (!own && !holds(ended, d.pid)) {
                if (ended.empty()) {
                    const char* during = originOf(d.pid);
                    left.processOrigin = during != nullptr ? std::string("started during ") + during : std::string();
                }
                ended.push_back(d.pid);
            }
        }
        /* Their orphans come to this process, the subreaper, and are reaped in the next round. */
        while (waitpid(-1, nullptr, __WALL) > 0 || errno == EINTR) {
        }
    }
    while (waitpid(-1, nullptr, __WALL | WNOHANG) > 0) {
    }
    left.processes = static_cast<uint32_t>(ended.size());
    if (left.processOrigin.empty()) {
        left.processOrigin = siblingOrigin();
    }
    return left;
}

std::string processLimits(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), pid == 0 ? "/proc/self/limits" : "/proc/%d/limits", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr && errno == EMFILE && g_dumpable >= 0) {
        /* A descriptor limit the node lowered, for the reading only. */
        struct rlimit nodes = {};
        getrlimit(RLIMIT_NOFILE, &nodes);
        struct rlimit room = nodes;
        room.rlim_cur      = std::min(g_limits[RLIMIT_NOFILE].rlim_cur, nodes.rlim_max);
        setrlimit(RLIMIT_NOFILE, &room);
        f = std::fopen(path, "re");
        setrlimit(RLIMIT_NOFILE, &nodes);
    }
    if (f == nullptr) {
        return "";
    }
    std::string text = "\n";
    char        buf[512];
    size_t      n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

std::string limitsChanged(const std::string& before, const std::string& after)
{
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    for (const LimitName& l : LimitNames) {
        std::string soft0, hard0, soft1, hard1;
        if (!limitValues(before, l, soft0, hard0) || !limitValues(after, l, soft1, hard1)) {
            continue;
        }
        if (soft0 != soft1) {
            add(std::string(limitNumber(soft1) < limitNumber(soft0) ? "lowered " : "raised ") + l.name + " from " +
                soft0 + " to " + soft1);
        } else if (hard0 != hard1) {
            add(std::string("changed the hard limit of ") + l.name + " from " + hard0 + " to " + hard1);
        }
    }
    return text;
}

std::string dumpableChanged()
{
    if (g_dumpable < 0 || prctl(PR_GET_DUMPABLE) == g_dumpable) {
        return "";
    }
    return g_dumpable != 0 ? "made its process undumpable" : "made its process dumpable";
}

std::string resourceRulesBroken()
{
    if (g_dumpable < 0) {
        return "";
    }
    std::string       text     = limitsChanged(g_heldLimits, processLimits(0));
    const std::string dumpable = dumpableChanged();
    return dumpable.empty() ? text : text.empty() ? dumpable : text + "; " + dumpable;
}

uint32_t closeLeftDescriptors(int keep, std::string* first)
{
    /* The limit the host set, not the node's: a node that lowers it hides nothing above it. */
    const rlim_t limit = g_dumpable >= 0 ? g_limits[RLIMIT_NOFILE].rlim_cur : RLIM_INFINITY;
    /* Room to open /proc/self/fd under a limit the node lowered, for the listing only: the parent reads the
       node's limit after the process ended. */
    struct rlimit nodes = {};
    getrlimit(RLIMIT_NOFILE, &nodes);
    if (g_dumpable >= 0) {
        struct rlimit room = nodes;
        room.rlim_cur      = std::min(g_limits[RLIMIT_NOFILE].rlim_cur, nodes.rlim_max);
        setrlimit(RLIMIT_NOFILE, &room);
    }
    std::vector<DescriptorId> open;
    openDescriptors(open);
    setrlimit(RLIMIT_NOFILE, &nodes);
    if (open.empty()) {
        /* No descriptor left to list them with: each number is asked in turn. */
        const rlim_t probe = std::min<rlim_t>(limit, 65536);
        for (int fd = 0; static_cast<rlim_t>(fd) < probe; ++fd) {
            struct stat st = {};
            if (fstat(fd, &st) == 0) {
                open.push_back({ fd, st.st_dev, st.st_ino });
            }
        }
    }
    uint32_t left = 0;
    for (const DescriptorId& d : open) {
        const bool above = static_cast<rlim_t>(d.fd) >= limit && descriptorOrigin(d) == nullptr;
        if (d.fd == keep || above || (g_host != nullptr && holds(g_host->descriptors, d))) {
            continue;
        }
        if (first != nullptr && left == 0) {
            char          path[64], target[256];
            std::snprintf(path, sizeof(path), "/proc/self/fd/%d", d.fd);
            const ssize_t n = readlink(path, target, sizeof(target) - 1);
            *first = descriptorText(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), descriptorOrigin(d),
                                    reinterpret_cast<const char*>(marks().callback.load()));
        }
        close(d.fd);
        ++left;
    }
    return left;
}

void takeDescriptorNotes(DescriptorNotes& notes)
{
    const std::vector<DescriptorId> none;
    const std::vector<DescriptorId>& host = g_host != nullptr ? g_host->descriptors : none;
    notes.hostCount = static_cast<uint32_t>(std::min<size_t>(host.size(), DescriptorNotes::Most + 1));
    std::copy_n(host.begin(), std::min<size_t>(host.size(), DescriptorNotes::Most), notes.host);
    notes.limit = g_dumpable >= 0 && g_limits[RLIMIT_NOFILE].rlim_cur != RLIM_INFINITY
                      ? static_cast<uint64_t>(g_limits[RLIMIT_NOFILE].rlim_cur)
                      : ~0ull;
    takeDescriptorOrigins(notes);
}

std::string leftoversText(uint32_t processes, uint32_t threads)
{
    auto count = [](uint32_t n, const char* one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "es");
    };
    std::string text;
    if (processes != 0) {
        text = count(processes, "process");
    }
    if (threads != 0) {
        text += (text.empty() ? "" : " and ") + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    }
    return text;
}

} /* namespace chicore */
