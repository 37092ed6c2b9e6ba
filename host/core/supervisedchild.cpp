/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/supervisedchild.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/core/clock.h"
#include "host/core/signals.h"

namespace chicore {

namespace {

struct SharedPage {
    CallMarks   marks;
    ChannelPage channel;
};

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

[[noreturn]] void startChild(const ChildOptions& options, SharedPage* page, void* state, int writeFd, pid_t parent,
                             const ChildBody& body)
{
    leaveStopSignalsToParent();
    /* The child never outlives the host, even one stuck in a callback. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(3);
    }
    for (int fd : options.closeInChild) {
        if (fd >= 0) {
            close(fd);
        }
    }
    /* Whatever the node prints never lands in the parent's report on standard output. */
    dup2(STDERR_FILENO, STDOUT_FILENO);
    useMarks(&page->marks);
    installCrashMarks(options.crashHook);
    ChannelWriter writer(&page->channel, writeFd);
    ChildContext  context = { &writer, state };
    const int     status  = body(context);
    std::fflush(stderr);
    /* No static destructors: the node's state is not the host's to tear down. */
    _exit(status);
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
    if (pipe2(fds, O_CLOEXEC) != 0) {
        end.how     = ChildEnd::How::SystemError;
        end.message = std::string("cannot open a pipe to the node's process: ") + std::strerror(errno);
        return end;
    }
    (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);

    /* Every stream: a child must not write the parent's buffered bytes again when it ends. */
    std::fflush(nullptr);
    const pid_t  parent = getpid();
    const double start  = monotonicSeconds();
    const pid_t  pid    = fork();
    if (pid < 0) {
        end.how     = ChildEnd::How::SystemError;
        end.message = std::string("cannot start the node's process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return end;
    }
    if (pid == 0) {
        close(fds[0]);
        startChild(m_options, page, state(), fds[1], parent, body);
    }
    close(fds[1]);
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const int pidFd  = openPidFd(pid);
    const int stopFd = m_options.stopOnSignal ? stopSignalFd() : -1;

    ChannelReader reader(handler);
    const CallMarks& m = page->marks;
    int      status     = 0;
    bool     reaped     = false;
    bool     killed     = false;
    bool     pipeOpen   = true;
    double   closedAt   = 0;
    uint64_t seenEntries = ~0ull;
    double   seenAt      = start;
    int      idleMs      = 1;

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

    while (!killed) {
        if (m_options.stopOnSignal && stopSignal() != 0) {
            end.signal = stopSignal();
            endChild(ChildEnd::How::Interrupted);
            break;
        }
        pollfd p[3];
        nfds_t n = 0;
        if (pipeOpen) {
            p[n++] = { fds[0], POLLIN, 0 };
        }
        if (stopFd >= 0) {
            p[n++] = { stopFd, POLLIN, 0 };
        }
        if (pidFd >= 0) {
            p[n++] = { pidFd, POLLIN, 0 };
        }
        const int ready = poll(p, n, pidFd >= 0 ? 50 : idleMs);
        if (ready > 0 && pipeOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const bool wasOpen = pipeOpen;
            drain();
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
        /* A process the node started may hold the pipe open after the child ended. */
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            reaped = true;
            while (pipeOpen && !reader.stopped()) {
                drain();
                pollfd more = { fds[0], POLLIN, 0 };
                if (!pipeOpen || poll(&more, 1, 0) <= 0) {
                    break;
                }
            }
            break;
        }
        /* A child that closed its channel but lives on outside any callback gets the watchdog's time, then goes. */
        if (m_options.endLingering && !pipeOpen && !inCall && now - closedAt > m_options.callTimeout) {
            endChild(ChildEnd::How::Lingered);
            break;
        }
    }
    while (!reaped) {
        const pid_t done = waitpid(pid, &status, 0);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
    }
    end.seconds = monotonicSeconds() - start;
    end.status  = status;
    if (end.how != ChildEnd::How::Stopped && end.how != ChildEnd::How::Interrupted) {
        while (pipeOpen && !reader.stopped()) {
            drain();
            pollfd more = { fds[0], POLLIN, 0 };
            if (!pipeOpen || poll(&more, 1, 0) <= 0) {
                break;
            }
        }
        /* Messages the child finished but had not sent yet wait in the shared page. */
        reader.recover(page->channel);
    }
    if (pidFd >= 0) {
        close(pidFd);
    }
    close(fds[0]);
    return end;
}

} /* namespace chicore */
