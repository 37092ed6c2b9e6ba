/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/supervisedchild.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/core/clock.h"
#include "host/core/processrules.h"
#include "host/core/signals.h"

namespace chicore {

namespace {

struct SharedPage {
    CallMarks             marks;
    ChannelPage           channel;
    std::atomic<uint32_t> leftProcesses{ 0 };
    std::atomic<uint32_t> leftThreads{ 0 };
    std::atomic<uint32_t> leftDescriptors{ 0 };
    std::atomic<uint32_t> watched{ 0 }; /* the parent knows the child's group: its signals are the node's */
    char                  resources[256] = {}; /* the dumpable flag the node changed */
    char                  threadOrigin[160] = {}; /* where the first thread left was started */
    char                  processOrigin[160] = {}; /* and the first process */
    char                  firstDescriptor[320] = {}; /* what the first descriptor left is, when the child listed */
    /* The child asks, its last callback done, and waits while the parent lists its descriptors from outside. */
    DescriptorNotes       descriptors;
    std::atomic<uint32_t> listing{ 0 };
    std::atomic<uint32_t> listed{ 0 };
    std::atomic<uint32_t> listedOk{ 0 };
};

/* The host's own message on the channel, never handed to the command: list my descriptors now. */
constexpr uint32_t ListDescriptorsKind = 0xFFFFFFFFu;

/* Whether the parent listed the child's descriptors; false where it could not (an undumpable process). */
bool listedByParent(SharedPage* page, ChannelWriter& writer)
{
    if (!writer.intact()) {
        return false;
    }
    takeDescriptorNotes(page->descriptors);
    const uint32_t ask = page->listing.load(std::memory_order_relaxed) + 1;
    page->listing.store(ask, std::memory_order_release);
    const uint8_t none = 0;
    writer.append(ListDescriptorsKind, &none, 0);
    writer.flush();
    while (page->listed.load(std::memory_order_acquire) != ask) {
        usleep(20);
    }
    return page->listedOk.load(std::memory_order_acquire) != 0;
}

constexpr int ChannelFd = 3;

constexpr size_t StateAlign = 64;

size_t stateOffset()
{
    return (sizeof(SharedPage) + StateAlign - 1) / StateAlign * StateAlign;
}

/* Reads per wake-up: a child that floods its channel still leaves the watchdog its turn. */
constexpr int ReadsPerWake = 16;

/* The child's descriptors: /dev/null, the output pipe twice, the channel on 3, nothing else. */
int keepOnlyOwnDescriptors(int channelFd, int outFd)
{
    /* Above every target first, so no dup2 below overwrites a source. */
    const int channel = fcntl(channelFd, F_DUPFD, 10);
    const int out     = fcntl(outFd, F_DUPFD, 10);
    const int null    = open("/dev/null", O_RDONLY);
    const int nullFd  = null >= 0 ? fcntl(null, F_DUPFD, 10) : -1;
    if (channel < 0 || out < 0 || nullFd < 0) {
        _exit(3);
    }
    dup2(nullFd, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    dup2(channel, ChannelFd);
    if (close_range(ChannelFd + 1, ~0u, 0) != 0) {
        for (int fd = ChannelFd + 1; fd < 65536; ++fd) {
            close(fd);
        }
    }
    return ChannelFd;
}

[[noreturn]] void startChild(const ChildOptions& options, SharedPage* page, void* state, int writeFd, int outFd,
                             pid_t parent, const ChildBody& body)
{
    leaveStopSignalsToParent();
    /* The child never outlives the host, even one stuck in a callback. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(3);
    }
    /* The node's processes share the child's group, and its orphans come back to the child. */
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int channelFd = keepOnlyOwnDescriptors(writeFd, outFd);
    useMarks(&page->marks);
    /* Past a file-size limit the node's writes fail with EFBIG; its process is not killed for them. */
    std::signal(SIGXFSZ, SIG_IGN);
    installCrashMarks(options.crashHook);
    holdSignalState();
    holdHostResources();
    ChannelWriter  writer(&page->channel, channelFd);
    ChildContext   context = { &writer, state };
    while (page->watched.load(std::memory_order_acquire) == 0) {
        usleep(20);
    }
    const int      status  = body(context);
    std::fflush(stdout);
    std::fflush(stderr);
    (void)writer.intact();
    const Leftovers left = endLeftovers();
    page->leftProcesses.store(left.processes);
    page->leftThreads.store(left.threads);
    std::snprintf(page->threadOrigin, sizeof(page->threadOrigin), "%s", left.threadOrigin.c_str());
    std::snprintf(page->processOrigin, sizeof(page->processOrigin), "%s", left.processOrigin.c_str());
    if (!listedByParent(page, writer)) {
        std::string first;
        page->leftDescriptors.store(closeLeftDescriptors(channelFd, &first));
        std::snprintf(page->firstDescriptor, sizeof(page->firstDescriptor), "%s", first.c_str());
    }
    const std::string dumpable = dumpableChanged();
    std::snprintf(page->resources, sizeof(page->resources), "%s", dumpable.c_str());
    /* No static destructors: the node's state is not the host's to tear down. */
    _exit(status);
}

/* Bytes resident in `statm`, an open /proc/<pid>/statm; 0 when unreadable. */
uint64_t residentBytes(int statm)
{
    char          buf[128];
    const ssize_t n = statm >= 0 ? pread(statm, buf, sizeof(buf) - 1, 0) : -1;
    if (n <= 0) {
        return 0;
    }
    buf[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) {
        return 0;
    }
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

/* Copies what the child printed to the host's standard error; false at the pipe's end. */
bool forwardOutput(int fd)
{
    char buf[64 * 1024];
    for (int k = 0; k < ReadsPerWake; ++k) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(STDERR_FILENO, buf + done, static_cast<size_t>(n - done));
            if (w <= 0 && errno != EINTR) {
                break; /* a host without standard error drops the child's */
            }
            done += w > 0 ? w : 0;
        }
    }
    return true;
}

/* Ends what is left of the child's group after the child was reaped, and reaps the orphans that came to the host. */
uint32_t endGroup(pid_t group)
{
    uint32_t reaped = 0;
    for (int k = 0; k < 1000 && kill(-group, SIGKILL) == 0; ++k) {
        pid_t got;
        while ((got = waitpid(-group, nullptr, __WALL | WNOHANG)) > 0) {
            ++reaped;
        }
        if (got == 0 || errno == ECHILD) {
            usleep(1000); /* still dying, or not yet handed to the host */
        }
    }
    while (waitpid(-group, nullptr, __WALL | WNOHANG) > 0) {
        ++reaped;
    }
    return reaped;
}

/* The supervised children alive in this process: every other child of the host is a node's process that left its
   child's tree (CLONE_PARENT, or an orphan handed up after the child ended), whatever session it moved to. */
std::mutex         g_childrenMutex;
std::vector<pid_t> g_children;

void registerChild(pid_t pid, bool alive)
{
    const std::lock_guard<std::mutex> lock(g_childrenMutex);
    g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
    if (alive) {
        g_children.push_back(pid);
    }
}

bool supervisedChild(pid_t pid)
{
    const std::lock_guard<std::mutex> lock(g_childrenMutex);
    return std::find(g_children.begin(), g_children.end(), pid) != g_children.end();
}

/* Clock ticks after boot at which `pid` started, 0 when it is gone. */
unsigned long long startTicks(pid_t pid)
{
    const std::string fields = processStat(pid);
    const char*       at     = fields.c_str();
    /* Field 22; the text after the command name starts at the blank before field 3. */
    for (int field = 3; at != nullptr && field < 22; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    unsigned long long start = 0;
    return !fields.empty() && at != nullptr && std::sscanf(at + 1, "%llu", &start) == 1 ? start : 0;
}

/* The host's direct children now, from /proc. */
std::vector<pid_t> ownChildren()
{
    std::vector<pid_t> out;
    childrenOf(getpid(), out);
    return out;
}

/* Ends, by pidfd, every child of the host that is none of its supervised children and started no earlier than the
   child that started at `since`: the node's processes that left the child's tree. Their own children come to the
   host, a subreaper, and go in the next round. */
uint32_t endEscaped(unsigned long long since)
{
    std::vector<pid_t> ended;
    for (int round = 0; round < 100; ++round) {
        bool found = false;
        for (pid_t pid : ownChildren()) {
            const unsigned long long started = startTicks(pid);
            if (supervisedChild(pid) || started == 0 || started < since) {
                continue;
            }
            const int fd = pidfdOpen(pid);
            if (fd >= 0) {
                pidfdSignal(fd, SIGKILL);
                close(fd);
            } else {
                kill(pid, SIGKILL);
            }
            waitpid(pid, nullptr, __WALL);
            found = true;
            if (std::find(ended.begin(), ended.end(), pid) == ended.end()) {
                ended.push_back(pid);
            }
        }
        if (!found) {
            break;
        }
    }
    return static_cast<uint32_t>(ended.size());
}

} /* namespace */

void ownChild(pid_t pid, bool alive)
{
    registerChild(pid, alive);
}

SupervisedChild::SupervisedChild(const ChildOptions& options) : m_options(options)
{
    m_bytes      = stateOffset() + options.stateBytes;
    void* mapped = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
        m_page = mapped;
        new (mapped) SharedPage();
    }
}

SupervisedChild::~SupervisedChild()
{
    if (m_page != nullptr) {
        static_cast<SharedPage*>(m_page)->~SharedPage();
        munmap(m_page, m_bytes);
    }
}

const CallMarks& SupervisedChild::marks() const
{
    return static_cast<const SharedPage*>(m_page)->marks;
}

void* SupervisedChild::state()
{
    return static_cast<uint8_t*>(m_page) + stateOffset();
}

std::string ChildEnd::broken() const
{
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (channelBroken) {
        add("closed the channel to the host");
    }
    if (!rule.empty()) {
        add(rule);
    }
    if (!resources.empty()) {
        add(resources);
    }
    if (hostSignal != 0) {
        add("sent " + signalName(hostSignal) + " to chi-node-host");
    }
    if (leftProcesses != 0 || leftThreads != 0) {
        std::string where;
        if (leftProcesses != 0 && !processOrigin.empty()) {
            where = "the first process " + processOrigin;
        }
        if (leftThreads != 0 && !threadOrigin.empty()) {
            where += (where.empty() ? "" : "; ") + std::string("the first thread ") + threadOrigin;
        }
        add("left " + leftoversText(leftProcesses, leftThreads) + " running after its last callback" +
            (where.empty() ? "" : " (" + where + ")"));
    }
    if (leftDescriptors != 0) {
        add("left " + std::to_string(leftDescriptors) + (leftDescriptors == 1 ? " descriptor" : " descriptors") +
            " open after its last callback" +
            (descriptorOrigin.empty() ? "" : " (the first: " + descriptorOrigin + ")"));
    }
    if (overMemory) {
        add("went past the memory limit of " + byteSizeText(memoryLimit) + " (" + byteSizeText(peakBytes) +
            " resident; --memory-limit)");
    }
    return text;
}

namespace {

/* Hands the command its messages, and takes the host's own request to list the child's descriptors. */
class Relay : public ChannelHandler {
public:
    Relay(ChannelHandler& next, std::function<void()> list) : m_next(next), m_list(std::move(list)) {}
    bool message(uint32_t kind, const uint8_t* payload, uint32_t bytes) override
    {
        if (kind == ListDescriptorsKind) {
            m_list();
            return true;
        }
        return m_next.message(kind, payload, bytes);
    }
    void corrupt(const std::string& what) override { m_next.corrupt(what); }

private:
    ChannelHandler&       m_next;
    std::function<void()> m_list;
};

/* The parent's side of one running child: its pipes, its clocks, and how it is ending. */
struct Watch {
    const ChildOptions& options;
    SharedPage*         page;
    ChildEnd&           end;
    pid_t               pid;
    int                 channelFd;
    int                 outFd;
    double              start;
    Relay               relay;
    ChannelReader       reader;
    int                 pidFd  = -1;
    int                 stopFd = -1;
    int                 statm  = -1;
    int                 status = 0;
    bool                reaped = false;
    bool                killed = false;
    bool                pipeOpen = true;
    bool                outOpen  = true;
    double              closedAt = 0;
    double              memoryAt = 0;
    uint64_t            seenEntries = ~0ull;
    double              seenAt      = 0;
    int                 idleMs      = 1;
    struct rusage       usage       = {};
    std::string         limitsBefore;
    std::string         limitsAfter;
    bool                listed = false; /* the child's descriptors, read from outside */
    uint32_t            listedCount = 0;
    std::string         listedFirst;

    Watch(const ChildOptions& o, SharedPage* pg, ChildEnd& e, pid_t child, int channel, int out, double started,
          ChannelHandler& handler)
        : options(o), page(pg), end(e), pid(child), channelFd(channel), outFd(out), start(started),
          relay(handler, [this] { listDescriptors(); }), reader(relay),
          seenAt(started)
    {
        pidFd  = pidfdOpen(pid);
        stopFd = options.stopOnSignal ? stopSignalFd() : -1;
        char statmPath[64];
        std::snprintf(statmPath, sizeof(statmPath), "/proc/%d/statm", static_cast<int>(pid));
        statm = open(statmPath, O_RDONLY | O_CLOEXEC);
    }

    /* While the child waits, its last callback done: what it holds, whatever its limit or listing means. */
    void listDescriptors()
    {
        const uint32_t ask = page->listing.load(std::memory_order_acquire);
        if (reaped || ask == page->listed.load(std::memory_order_relaxed)) {
            return;
        }
        uint32_t    count = 0;
        std::string first;
        const bool  ok = leftDescriptorsOf(pid, page->descriptors, count, first);
        if (ok) {
            listed      = true;
            listedCount = count;
            listedFirst = first;
        }
        page->listedOk.store(ok ? 1 : 0, std::memory_order_relaxed);
        page->listed.store(ask, std::memory_order_release);
    }

    void endChild(ChildEnd::How how)
    {
        end.how = how;
        kill(pid, SIGKILL);
        killed = true;
    }
    void drain()
    {
        for (int k = 0; pipeOpen && k < ReadsPerWake; ++k) {
            if (!reader.read(channelFd)) {
                pipeOpen = !reader.atEnd();
                return;
            }
        }
    }
    void drainAll()
    {
        while (pipeOpen && !reader.stopped()) {
            drain();
            pollfd more = { channelFd, POLLIN, 0 };
            if (!pipeOpen || poll(&more, 1, 0) <= 0) {
                break;
            }
        }
    }

    /* Waits for the channel, the output, a stop or the child's end, and reads what came. */
    void pollOnce()
    {
        pollfd p[4];
        nfds_t n       = 0;
        int    channel = -1;
        int    output  = -1;
        if (pipeOpen) {
            channel = static_cast<int>(n);
            p[n++]  = { channelFd, POLLIN, 0 };
        }
        if (outOpen) {
            output = static_cast<int>(n);
            p[n++] = { outFd, POLLIN, 0 };
        }
        if (stopFd >= 0) {
            p[n++] = { stopFd, POLLIN, 0 };
        }
        if (pidFd >= 0) {
            p[n++] = { pidFd, POLLIN, 0 };
        }
        const int ready = poll(p, n, pidFd >= 0 ? 50 : idleMs);
        if (ready > 0 && output >= 0 && (p[output].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            outOpen = forwardOutput(outFd);
        }
        if (ready > 0 && channel >= 0 && (p[channel].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const bool   wasOpen = pipeOpen;
            const double before  = monotonicSeconds();
            drain();
            /* A handler that held the host back held the node back too: that wait is not the callback's. */
            seenAt += monotonicSeconds() - before;
            if (wasOpen && !pipeOpen) {
                closedAt = monotonicSeconds();
            }
            idleMs = 1;
        } else if (idleMs < 50) {
            idleMs *= 2;
        }
    }

    /* The deadlines and the memory limit; false once the child is being ended for one. */
    bool withinLimits(double now)
    {
        const CallMarks& m       = page->marks;
        const uint64_t   entries = m.entries.load(std::memory_order_acquire);
        const bool       inCall  = m.inCall.load(std::memory_order_acquire) != 0;
        if (!inCall || entries != seenEntries) {
            seenEntries = inCall ? entries : ~0ull;
            seenAt      = now;
        } else if (now - seenAt >= options.callTimeout) {
            endChild(ChildEnd::How::CallTimeout);
            return false;
        }
        if (options.totalTimeout > 0 && now - start > options.totalTimeout) {
            endChild(ChildEnd::How::TotalTimeout);
            return false;
        }
        /* The parent, not an rlimit, holds the memory: a sanitizer's reserved shadow is not resident. */
        if (now - memoryAt >= 0.01) {
            memoryAt                = now;
            const uint64_t resident = residentBytes(statm);
            if (resident > end.memoryLimit) {
                end.peakBytes = resident;
                endChild(ChildEnd::How::MemoryLimit);
                return false;
            }
        }
        return true;
    }

    /* Supervises the child to its end, or ends it. */
    void supervise()
    {
        while (!killed) {
            if (nodeStopSignal() != 0) {
                endChild(ChildEnd::How::NodeSignal);
                break;
            }
            if (options.stopOnSignal && stopSignal() != 0) {
                end.signal = stopSignal();
                endChild(ChildEnd::How::Interrupted);
                break;
            }
            pollOnce();
            if (reader.stopped()) {
                endChild(ChildEnd::How::Stopped);
                break;
            }
            const double now = monotonicSeconds();
            if (!withinLimits(now)) {
                break;
            }
            /* A process the node started may hold the pipe open after the child ended. */
            if (reap(WNOHANG)) {
                reaped = true;
                drainAll();
                break;
            }
            /* A child that closed its channel but lives on outside any callback gets the watchdog's time, then goes. */
            const bool inCall = page->marks.inCall.load(std::memory_order_acquire) != 0;
            if (options.endLingering && !pipeOpen && !inCall && now - closedAt > options.callTimeout) {
                endChild(ChildEnd::How::Lingered);
                break;
            }
        }
        while (!reaped) {
            reaped = reap(0);
        }
    }

    /* Reaps the child once it ended, reading its limits from outside first, while it is a zombie. True once it is
       reaped (or cannot be waited for). */
    bool reap(int flags)
    {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) != 0) {
            return errno != EINTR;
        }
        if (info.si_pid != pid) {
            return false;
        }
        limitsAfter = processLimits(pid);
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        return true;
    }

    /* After the child is reaped: what it left, what it broke, and what it sent but the parent had not read. */
    void finish(unsigned long long startedTicks)
    {
        end.seconds = monotonicSeconds() - start;
        end.status  = status;
        registerChild(pid, false);
        /* Whatever of the node's processes outlived the child goes now, before its output is read to the end. */
        end.leftProcesses = page->leftProcesses.load() + endGroup(pid) + endEscaped(startedTicks);
        /* The node's signal may come as its process ends: it is never the user's stop. */
        end.hostSignal = nodeStopSignal();
        setNodeGroup(0);
        if (end.hostSignal != 0 && stopSignalFd() >= 0 && stopSignal() == 0) {
            char drained[16];
            while (read(stopSignalFd(), drained, sizeof(drained)) > 0) {
            }
        }
        const CallMarks& m  = page->marks;
        end.leftThreads     = page->leftThreads.load();
        end.leftDescriptors  = listed ? listedCount : page->leftDescriptors.load();
        end.descriptorOrigin = listed ? listedFirst
                                      : std::string(page->firstDescriptor,
                                                    strnlen(page->firstDescriptor, sizeof(page->firstDescriptor)));
        end.channelBroken   = page->channel.broken.load(std::memory_order_acquire) != 0;
        end.rule            = std::string(m.rule, strnlen(m.rule, sizeof(m.rule)));
        /* The limits from outside; the dumpable flag, which /proc does not show, from the child. */
        const std::string limits   = limitsChanged(limitsBefore, limitsAfter);
        const std::string dumpable = std::string(page->resources, strnlen(page->resources, sizeof(page->resources)));
        end.resources = limits.empty() ? dumpable : dumpable.empty() ? limits : limits + "; " + dumpable;
        end.threadOrigin    = std::string(page->threadOrigin, strnlen(page->threadOrigin, sizeof(page->threadOrigin)));
        end.processOrigin =
            std::string(page->processOrigin, strnlen(page->processOrigin, sizeof(page->processOrigin)));
        end.peakBytes       = std::max<uint64_t>(end.peakBytes, static_cast<uint64_t>(usage.ru_maxrss) * 1024);
        end.overMemory      = end.peakBytes > end.memoryLimit;
        /* A stop signal ends the child too: what it finished before stays the run's. */
        if (end.how != ChildEnd::How::Stopped) {
            drainAll();
            /* Messages the child finished but had not sent yet wait in the shared page. */
            reader.recover(page->channel);
        }
        while (outOpen && forwardOutput(outFd)) {
            pollfd more = { outFd, POLLIN, 0 };
            if (poll(&more, 1, 0) <= 0) {
                break;
            }
        }
        for (int fd : { pidFd, statm, outFd, channelFd }) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

ChildEnd systemError(const std::string& what)
{
    ChildEnd end;
    end.how     = ChildEnd::How::SystemError;
    end.message = what + ": " + std::strerror(errno);
    return end;
}

} /* namespace */

ChildEnd SupervisedChild::run(const ChildBody& body, ChannelHandler& handler)
{
    if (m_page == nullptr) {
        return systemError("cannot map the page shared with the node's process");
    }
    auto* page = static_cast<SharedPage*>(m_page);
    int   fds[2];
    int   out[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return systemError("cannot open a pipe to the node's process");
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        const ChildEnd failed = systemError("cannot open a pipe to the node's process");
        close(fds[0]);
        close(fds[1]);
        return failed;
    }
    (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    /* Orphans of the node's processes come to the host, which ends and reaps them. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ChildEnd end;
    end.memoryLimit = m_options.memoryLimit != 0 ? m_options.memoryLimit : memoryLimit();

    /* Every stream: a child must not write the parent's buffered bytes again when it ends. */
    std::fflush(nullptr);
    const pid_t  parent = getpid();
    page->watched.store(0);
    const double start  = monotonicSeconds();
    const pid_t  pid    = fork();
    if (pid < 0) {
        const ChildEnd failed = systemError("cannot start the node's process");
        for (int fd : { fds[0], fds[1], out[0], out[1] }) {
            close(fd);
        }
        return failed;
    }
    if (pid == 0) {
        startChild(m_options, page, state(), fds[1], out[1], parent, body);
    }
    registerChild(pid, true);
    const unsigned long long started = startTicks(pid);
    /* The child waits for `watched` before any node code runs: its limits now are the host's. */
    const std::string limitsBefore = processLimits(pid);
    setNodeGroup(pid);
    page->watched.store(1, std::memory_order_release);
    setpgid(pid, pid);
    close(fds[1]);
    close(out[1]);
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    (void)fcntl(out[0], F_SETFL, O_NONBLOCK);

    Watch watch(m_options, page, end, pid, fds[0], out[0], start, handler);
    watch.limitsBefore = limitsBefore;
    watch.supervise();
    watch.finish(started);
    return end;
}

} /* namespace chicore */
