/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A copy of the host that runs one job beside it and streams what the job
 * writes through a pipe, so that two supervised runs go at once without a
 * thread that forks. The copy keeps its own stop signals, ends when the
 * host does, and is ended and reaped by the host whatever way it went.
 */
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace chicore {

class SideProcess {
public:
    SideProcess() = default;
    ~SideProcess();
    SideProcess(const SideProcess&)            = delete;
    SideProcess& operator=(const SideProcess&) = delete;

    /* Forks a copy that runs `job` with the pipe's write end and exits with its result; false, with `error`, when
       it could not. */
    bool start(const std::function<int(int fd)>& job, std::string& error);
    /* The pipe's read end; the caller's to close. */
    int readFd() const { return m_read; }
    /* Waits at most `seconds` for the copy, then ends it (SIGTERM, then SIGKILL); its waitpid status. */
    int finish(double seconds);

private:
    pid_t m_pid  = -1;
    int   m_read = -1;
};

} /* namespace chicore */
