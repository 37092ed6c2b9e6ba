/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/supervisedchild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
};

constexpr int ChannelFd = 3;

constexpr size_t StateAlign = 64;

size_t stateOffset()
{
    return (sizeof(SharedPage) + StateAlign - 1) / StateAlign * StateAlign;
}

/* Reads per wake-up: a child that floods its channel still leaves the watchdog its turn. */
constexpr int ReadsPerWake = 16;

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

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
void startSanitizerThread()
{
#if defined(CHI_THREAD_SANITIZER)
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        pthread_join(thread, nullptr);
    }
#endif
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
    startSanitizerThread();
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
    page->leftDescriptors.store(closeLeftDescriptors(channelFd));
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

} /* namespace */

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
    if (hostSignal != 0) {
        add("sent " + signalName(hostSignal) + " to chi-node-host");
    }
    if (leftProcesses != 0 || leftThreads != 0) {
        add("left " + leftoversText(leftProcesses, leftThreads) + " running after its last callback");
    }
    if (leftDescriptors != 0) {
        add("left " + std::to_string(leftDescriptors) + (leftDescriptors == 1 ? " descriptor" : " descriptors") +
            " open after its last callback");
    }
    if (overMemory) {
        add("went past the memory limit of " + byteSizeText(memoryLimit) + " (" + byteSizeText(peakBytes) +
            " resident; --memory-limit)");
    }
    return text;
}

ChildEnd SupervisedChild::run(const ChildBody& body, ChannelHandler& handler)
{
    ChildEnd end;
    if (m_page == nullptr) {
        end.how     = ChildEnd::How::SystemError;
        end.message = std::string("cannot map the page shared with the node's process: ") + std::strerror(errno);
        return end;
    }
    auto* page = static_cast<SharedPage*>(m_page);
    int   fds[2];
    int   out[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        end.how     = ChildEnd::How::SystemError;
        end.message = std::string("cannot open a pipe to the node's process: ") + std::strerror(errno);
        return end;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        end.how     = ChildEnd::How::SystemError;
        end.message = std::string("cannot open a pipe to the node's process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return end;
    }
    (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    /* Orphans of the node's processes come to the host, which ends and reaps them. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    end.memoryLimit = m_options.memoryLimit != 0 ? m_options.memoryLimit : memoryLimit();

    /* Every stream: a child must not write the parent's buffered bytes again when it ends. */
    std::fflush(nullptr);
    const pid_t  parent = getpid();
    page->watched.store(0);
    const double start  = monotonicSeconds();
    const pid_t  pid    = fork();
    if (pid < 0) {
        end.how     = ChildEnd::How::SystemError;
        end.message = std::string("cannot start the node's process: ") + std::strerror(errno);
        for (int fd : { fds[0], fds[1], out[0], out[1] }) {
            close(fd);
        }
        return end;
    }
    if (pid == 0) {
        startChild(m_options, page, state(), fds[1], out[1], parent, body);
    }
    setNodeGroup(pid);
    page->watched.store(1, std::memory_order_release);
    setpgid(pid, pid);
    close(fds[1]);
    close(out[1]);
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    (void)fcntl(out[0], F_SETFL, O_NONBLOCK);
    const int pidFd  = openPidFd(pid);
    const int stopFd = m_options.stopOnSignal ? stopSignalFd() : -1;
    char      statmPath[64];
    std::snprintf(statmPath, sizeof(statmPath), "/proc/%d/statm", static_cast<int>(pid));
    const int statm = open(statmPath, O_RDONLY | O_CLOEXEC);

    ChannelReader reader(handler);
    const CallMarks& m = page->marks;
    int      status     = 0;
    bool     reaped     = false;
    bool     killed     = false;
    bool     pipeOpen   = true;
    bool     outOpen    = true;
    double   closedAt   = 0;
    double   memoryAt   = 0;
    uint64_t seenEntries = ~0ull;
    double   seenAt      = start;
    int      idleMs      = 1;
    struct rusage usage  = {};

    auto endChild = [&](ChildEnd::How how) {
        end.how = how;
        kill(pid, SIGKILL);
        killed = true;
    };
    auto drain = [&]() {
        for (int k = 0; pipeOpen && k < ReadsPerWake; ++k) {
            if (!reader.read(fds[0])) {
                pipeOpen = !reader.atEnd();
                return;
            }
        }
    };
    auto drainAll = [&]() {
        while (pipeOpen && !reader.stopped()) {
            drain();
            pollfd more = { fds[0], POLLIN, 0 };
            if (!pipeOpen || poll(&more, 1, 0) <= 0) {
                break;
            }
        }
    };

    while (!killed) {
        if (nodeStopSignal() != 0) {
            endChild(ChildEnd::How::NodeSignal);
            break;
        }
        if (m_options.stopOnSignal && stopSignal() != 0) {
            end.signal = stopSignal();
            endChild(ChildEnd::How::Interrupted);
            break;
        }
        pollfd p[4];
        nfds_t n       = 0;
        int    channel = -1;
        int    output  = -1;
        if (pipeOpen) {
            channel = static_cast<int>(n);
            p[n++]  = { fds[0], POLLIN, 0 };
        }
        if (outOpen) {
            output = static_cast<int>(n);
            p[n++] = { out[0], POLLIN, 0 };
        }
        if (stopFd >= 0) {
            p[n++] = { stopFd, POLLIN, 0 };
        }
        if (pidFd >= 0) {
            p[n++] = { pidFd, POLLIN, 0 };
        }
        const int ready = poll(p, n, pidFd >= 0 ? 50 : idleMs);
        if (ready > 0 && output >= 0 && (p[output].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            outOpen = forwardOutput(out[0]);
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
        if (reader.stopped()) {
            endChild(ChildEnd::How::Stopped);
            break;
        }

        const double   now     = monotonicSeconds();
        const uint64_t entries = m.entries.load(std::memory_order_acquire);
        const bool     inCall  = m.inCall.load(std::memory_order_acquire) != 0;
        if (!inCall || entries != seenEntries) {
            seenEntries = inCall ? entries : ~0ull;
            seenAt      = now;
        } else if (now - seenAt >= m_options.callTimeout) {
            endChild(ChildEnd::How::CallTimeout);
            break;
        }
        if (m_options.totalTimeout > 0 && now - start > m_options.totalTimeout) {
            endChild(ChildEnd::How::TotalTimeout);
            break;
        }
        /* The parent, not an rlimit, holds the memory: a sanitizer's reserved shadow is not resident. */
        if (now - memoryAt >= 0.01) {
            memoryAt              = now;
            const uint64_t resident = residentBytes(statm);
            if (resident > end.memoryLimit) {
                end.peakBytes = resident;
                endChild(ChildEnd::How::MemoryLimit);
                break;
            }
        }
        /* A process the node started may hold the pipe open after the child ended. */
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) {
            reaped = true;
            drainAll();
            break;
        }
        /* A child that closed its channel but lives on outside any callback gets the watchdog's time, then goes. */
        if (m_options.endLingering && !pipeOpen && !inCall && now - closedAt > m_options.callTimeout) {
            endChild(ChildEnd::How::Lingered);
            break;
        }
    }
    while (!reaped) {
        const pid_t done = wait4(pid, &status, 0, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
    }
    end.seconds = monotonicSeconds() - start;
    end.status  = status;
    /* Whatever of the node's processes outlived the child goes now, before its output is read to the end. */
    end.leftProcesses = page->leftProcesses.load() + endGroup(pid);
    /* The node's signal may come as its process ends: it is never the user's stop. */
    end.hostSignal = nodeStopSignal();
    setNodeGroup(0);
    if (end.hostSignal != 0 && stopSignalFd() >= 0 && stopSignal() == 0) {
        char drained[16];
        while (read(stopSignalFd(), drained, sizeof(drained)) > 0) {
        }
    }
    end.leftThreads   = page->leftThreads.load();
    end.leftDescriptors = page->leftDescriptors.load();
    end.channelBroken = page->channel.broken.load(std::memory_order_acquire) != 0;
    end.rule          = std::string(m.rule, strnlen(m.rule, sizeof(m.rule)));
    end.peakBytes     = std::max<uint64_t>(end.peakBytes, static_cast<uint64_t>(usage.ru_maxrss) * 1024);
    end.overMemory    = end.peakBytes > end.memoryLimit;
    /* A stop signal ends the child too: what it finished before stays the run's. */
    if (end.how != ChildEnd::How::Stopped) {
        drainAll();
        /* Messages the child finished but had not sent yet wait in the shared page. */
        reader.recover(page->channel);
    }
    while (outOpen && forwardOutput(out[0])) {
        pollfd more = { out[0], POLLIN, 0 };
        if (poll(&more, 1, 0) <= 0) {
            break;
        }
    }
    for (int fd : { pidFd, statm, out[0], fds[0] }) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return end;
}

} /* namespace chicore */
