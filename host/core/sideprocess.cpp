/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/sideprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/core/clock.h"
#include "host/core/signals.h"
#include "host/core/supervisedchild.h"

namespace chicore {

bool SideProcess::start(const std::function<int(int fd)>& job, std::string& error)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot open a pipe: ") + std::strerror(errno);
        return false;
    }
    /* Room for a few thousand frames: the side ahead waits there, not in memory. */
    (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid    = fork();
    if (pid < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(3);
        }
        /* A self-pipe of its own: the host's would wake both for either's signal. */
        leaveStopSignalsToParent();
        installStopSignals();
        /* No static destructors nor buffered streams of the host's: they are the host's to finish. */
        _exit(job(fds[1]));
    }
    ownChild(pid, true);
    close(fds[1]);
    m_pid  = pid;
    m_read = fds[0];
    return true;
}

int SideProcess::finish(double seconds)
{
    if (m_pid < 0) {
        return 0;
    }
    int          status   = 0;
    const double deadline = monotonicSeconds() + seconds;
    int          sent     = 0;
    for (;;) {
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || (done < 0 && errno != EINTR)) {
            break;
        }
        /* Its own supervision ends its child on SIGTERM; SIGKILL a second later. */
        const double now  = monotonicSeconds();
        const int    next = now >= deadline + 1.0 ? SIGKILL : now >= deadline ? SIGTERM : 0;
        if (next != 0 && next != sent) {
            kill(m_pid, next);
            sent = next;
        }
        usleep(1000);
    }
    ownChild(m_pid, false);
    m_pid = -1;
    return status;
}

SideProcess::~SideProcess()
{
    finish(0);
}

} /* namespace chicore */
