/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A node's code runs in a child process that the host supervises. The child
 * is forked before anything of the node is loaded, with a page mapped
 * MAP_SHARED for its marks, its channel's staging area and the command's own
 * state. The parent reads the channel as it comes, ends a callback that
 * outlives the watchdog's deadline (and a child that outlives its own), ends
 * the child when the user stops the host, and learns how the child ended
 * from waitpid and the shared page, never from the child's word.
 *
 * The child leads a process group of its own and keeps three descriptors
 * and its channel: standard input on /dev/null, standard output and error
 * on a pipe the parent forwards to its own standard error (a sanitizer's
 * report still reaches the user), the channel on 3. After the body returns
 * the child ends what the node left running; the parent, a subreaper, ends
 * the group and, by pidfd, every child of its own that is none of its
 * supervised children and started after this one (a process that left the
 * tree through CLONE_PARENT or setsid, an orphan handed up), whatever way the
 * child ended. It reads the child's limits from /proc before any node code
 * runs and again while the ended child is a zombie.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "host/core/channel.h"
#include "host/core/marks.h"

namespace chicore {

struct ChildOptions {
    double           callTimeout  = 5.0; /* seconds a single node callback may take */
    double           totalTimeout = 0.0; /* seconds the whole child may take; 0: no bound */
    bool             stopOnSignal = true; /* SIGINT, SIGTERM and SIGHUP to the host end the child */
    bool             endLingering = true; /* end a child that closed its channel and idles outside any callback */
    uint64_t         memoryLimit  = 0;    /* resident bytes the child may use; 0: the host's (memoryLimit()) */
    size_t           stateBytes   = 0;    /* room in the shared page for the command's state */
    CrashHook        crashHook    = nullptr;
};

/* What the child's body gets: its channel's writer and the command's part of the shared page. */
struct ChildContext {
    ChannelWriter* channel;
    void*          state; /* stateBytes, zeroed */
};

/* Runs in the child and returns its exit status. */
using ChildBody = std::function<int(ChildContext&)>;

struct ChildEnd {
    enum class How {
        Ended,        /* the child ended by itself: see `status` */
        CallTimeout,  /* a callback outlived the watchdog; the host ended the child */
        TotalTimeout, /* the child outlived its own deadline; the host ended it */
        Lingered,     /* the channel closed but the child lived on outside any callback; the host ended it */
        Stopped,      /* the handler stopped the channel; the host ended the child */
        Interrupted,  /* the host got a stop signal; the host ended the child */
        MemoryLimit,  /* the child's resident memory went past its limit; the host ended it */
        NodeSignal,   /* the node's processes sent the host a stop signal: `hostSignal`; the host ended the child */
        SystemError,  /* fork, pipe or mmap failed: `message` */
    };
    How         how    = How::Ended;
    int         status = 0; /* waitpid's status */
    int         signal = 0; /* Interrupted: the stop signal */
    double      seconds = 0;
    std::string message;

    /* The rules the node broke, however the child ended. */
    bool        channelBroken = false; /* the node closed or replaced the channel's descriptor */
    std::string rule;                  /* the first signal disposition or mask it changed, with where */
    std::string resources;             /* the resource limits or dumpable flag it changed */
    int         hostSignal    = 0;     /* a stop signal it sent the host */
    uint32_t    leftProcesses = 0;     /* still running after its last callback, or after the child ended */
    uint32_t    leftThreads   = 0;     /* still running after its last callback */
    std::string threadOrigin;          /* where the first of them was started, or when it was seen */
    std::string processOrigin;         /* where the first process left was started, when known */
    uint32_t    leftDescriptors = 0;   /* open after its last callback, the host's own apart */
    std::string descriptorOrigin;      /* what the first of them is, and where it was opened or seen */
    bool        overMemory    = false; /* its resident memory went past `memoryLimit` */
    uint64_t    peakBytes     = 0;     /* the child's peak resident memory */
    uint64_t    memoryLimit   = 0;

    /* "closed the channel to the host; left 1 process running", for "the node ..."; empty when none. */
    std::string broken() const;
};

/*
 * One supervised child. The shared page lives as long as the object, so the
 * parent reads the marks and the command's state after the child ended.
 */
class SupervisedChild {
public:
    explicit SupervisedChild(const ChildOptions& options);
    ~SupervisedChild();
    SupervisedChild(const SupervisedChild&)            = delete;
    SupervisedChild& operator=(const SupervisedChild&) = delete;

    /*
     * Forks, runs `body` in the child and supervises it to its end, handing
     * every message to `handler`; then takes what the child staged and never
     * sent, unless the handler stopped the channel or the user stopped the host.
     */
    ChildEnd run(const ChildBody& body, ChannelHandler& handler);

    const CallMarks& marks() const;
    void*            state();

private:
    ChildOptions m_options;
    void*        m_page  = nullptr;
    size_t       m_bytes = 0;
};

/* A child of the host that is the host's own (a SideProcess) while `alive`: never taken for a node's process that
   left its child's tree. */
void ownChild(pid_t pid, bool alive);

} /* namespace chicore */
