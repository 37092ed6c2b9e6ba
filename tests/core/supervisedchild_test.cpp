/* SPDX-License-Identifier: Apache-2.0 */
/* The isolation core on its own: a child's messages, its end and the watchdog, whatever the child does. */
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "host/core/marks.h"
#include "host/core/processrules.h"
#include "host/core/signals.h"
#include "host/core/supervisedchild.h"
#include "scratchdir.h"

namespace {

using chicore::ChildEnd;

/* Keeps every message, in order. */
class Inbox final : public chicore::ChannelHandler {
public:
    // The payload is copied by its length, since it need not end in a null byte. The result tells
    // the host whether to go on: true takes more messages, false makes it end the child.
    bool message(uint32_t kind, const uint8_t* payload, uint32_t bytes) override
    {
        kinds.push_back(kind);
        texts.emplace_back(reinterpret_cast<const char*>(payload), bytes);
        // The message is already stored when this is asked. With stopAfter at 1 the first message
        // makes the size 1, 1 < 1 is false, and the inbox ends up holding exactly that one; 0
        // means no limit.
        return stopAfter == 0 || kinds.size() < stopAfter;
    }
    // The text stays empty as long as the host finds nothing wrong with the channel, which is what
    // the tests of well-formed children check for.
    void corrupt(const std::string& what) override { corruption = what; }

    std::vector<uint32_t>    kinds;
    std::vector<std::string> texts;
    std::string              corruption;
    size_t                   stopAfter = 0;
};

// Only stages the message. A body that wants it in the pipe calls flush() itself, and the cases
// below depend on that difference.
void send(chicore::ChildContext& c, uint32_t kind, const std::string& text)
{
    c.channel->append(kind, text.data(), text.size());
}

/* Enters a callback the way a command marks one. */
void enter()
{
    // The mark is not taken back, so a child that pauses after this still counts as being inside a
    // callback and runs into callTimeout.
    chicore::marks().entries.fetch_add(1);
    chicore::marks().inCall.store(1);
}

// Options with a call limit of 0.2 seconds, so that a hung callback ends soon. Tests that need
// other limits change the returned copy.
chicore::ChildOptions quick()
{
    chicore::ChildOptions o;
    o.callTimeout = 0.2;
    return o;
}

// Each body hands over message 1 "a" and message 2 "b" and then ends in its own way. The host must
// deliver both, in order and once, whether the second went through the pipe or was only staged.
TEST(SupervisedChild, EveryMessageArrivesOnceHoweverTheChildEnds)
{
    struct Case {
        const char* name;
        // A plain function pointer, so a body in the table cannot capture anything; what it needs
        // comes in through the context.
        int (*body)(chicore::ChildContext&);
        ChildEnd::How how;
        int           signal; /* 0: exited */
        // Compared only when signal is 0; the rows that die by a signal leave it at 0.
        int           status;
    };
    const Case cases[] = {
        { "sent and exited", [](chicore::ChildContext& c) { send(c, 1, "a"); c.channel->flush(); send(c, 2, "b");
                                                            // Both messages have gone down the pipe here, so
                                                            // this row would show one delivered a second time
                                                            // from the page. The body's return value becomes the
                                                            // exit status, 4.
                                                            c.channel->flush(); return 4; },
          ChildEnd::How::Ended, 0, 4 },
        /* The second message never went down the pipe: the page holds it. */
        { "staged and crashed", [](chicore::ChildContext& c) { send(c, 1, "a"); c.channel->flush(); send(c, 2, "b");
                                                               std::raise(SIGSEGV); return 0; },
          ChildEnd::How::Ended, SIGSEGV, 0 },
        { "staged and exited", [](chicore::ChildContext& c) { send(c, 1, "a"); send(c, 2, "b"); _exit(7); return 0; },
          ChildEnd::How::Ended, 0, 7 },
        { "hung in a callback", [](chicore::ChildContext& c) { send(c, 1, "a"); c.channel->flush(); send(c, 2, "b");
                                                               // Without enter() the wait would not count as a
                                                               // call. SIGKILL cannot be handled, so the child gets
                                                               // no chance to flush "b" at its end and the host has
                                                               // to find it staged.
                                                               enter(); for (;;) { pause(); } return 0; },
          ChildEnd::How::CallTimeout, SIGKILL, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Child and inbox are new for each case, so messages left from one row cannot satisfy the
        // next.
        chicore::SupervisedChild child(quick());
        Inbox                    inbox;
        const ChildEnd           end = child.run(c.body, inbox);
        EXPECT_EQ(end.how, c.how);
        if (c.signal != 0) {
            // The signal number means something only if a signal ended the child, so a failure
            // here leaves the test before it is read.
            ASSERT_TRUE(WIFSIGNALED(end.status));
            EXPECT_EQ(WTERMSIG(end.status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(end.status));
            EXPECT_EQ(WEXITSTATUS(end.status), c.status);
        }
        EXPECT_EQ(inbox.kinds, (std::vector<uint32_t>{ 1, 2 }));
        EXPECT_EQ(inbox.texts, (std::vector<std::string>{ "a", "b" }));
        EXPECT_EQ(inbox.corruption, "");
    }
}

TEST(SupervisedChild, TheCrashMarksNameTheSignalAndTheCommandsHookRuns)
{
    chicore::ChildOptions o = quick();
    // The hook runs in the crashing child, yet the host reads its text below: the marks are memory
    // both processes see, and they outlast the child.
    o.crashHook             = [](int, const siginfo_t*, chicore::CallMarks& m) { std::strcpy(m.fault, "hooked"); };
    /* A page the process may not read: a fault the kernel raises, which no sanitizer takes first. */
    void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null.
    ASSERT_NE(page, MAP_FAILED);
    chicore::SupervisedChild child(o);
    Inbox                    inbox;
    // The page is mapped before the child starts, so the child has it at the same address and the
    // crash address can be compared with the host's own pointer.
    const ChildEnd           end = child.run(
        [page](chicore::ChildContext&) {
            enter();
            chicore::marks().callback.store(42);
            // The volatile read must really happen, as its value is otherwise of no interest to
            // the compiler. It faults, so the return is never completed.
            return *static_cast<volatile int*>(page);
        },
        inbox);
    munmap(page, 4096);
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
    EXPECT_EQ(child.marks().crashSignal.load(), SIGSEGV);
    EXPECT_EQ(child.marks().crashAddress.load(), reinterpret_cast<uintptr_t>(page));
    EXPECT_EQ(child.marks().callback.load(), 42u);
    EXPECT_STREQ(child.marks().fault, "hooked");
    // SEGV_ACCERR says the address is mapped but the access is not allowed; an unmapped address
    // would give SEGV_MAPERR. Both are positive, as codes of kernel faults are.
    EXPECT_EQ(child.marks().crashCode.load(), SEGV_ACCERR);
    EXPECT_TRUE(chicore::kernelFault(SIGSEGV, child.marks().crashCode.load()));
}

/* A signal sent, not raised by a fault, carries the sender's pid where a fault's address would be. */
TEST(SupervisedChild, OnlyAFaultTheKernelRaisedHasAnAddress)
{
    const struct {
        int  signal;
        bool fault;
    } cases[] = { { SIGABRT, false }, { SIGSEGV, false }, { SIGBUS, false }, { SIGFPE, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        chicore::SupervisedChild child(quick());
        Inbox                    inbox;
        const int                signal = c.signal;
        const ChildEnd           end    = child.run(
            [signal](chicore::ChildContext&) {
                raise(signal);
                return 0;
            },
            inbox);
        ASSERT_TRUE(WIFSIGNALED(end.status));
        EXPECT_EQ(child.marks().crashSignal.load(), c.signal);
        // Linux gives signals sent by a process a code of 0 or less; raise() yields SI_TKILL,
        // which is -6. The signal number alone cannot tell a sent SIGSEGV from a real one.
        EXPECT_LE(child.marks().crashCode.load(), 0);
        EXPECT_EQ(chicore::kernelFault(c.signal, child.marks().crashCode.load()), c.fault);
    }
    // A positive code is not enough: SIGABRT is no fault whatever its code, while SIGILL with an
    // illegal-opcode code is one.
    EXPECT_FALSE(chicore::kernelFault(SIGABRT, 1));
    EXPECT_TRUE(chicore::kernelFault(SIGILL, ILL_ILLOPC));
}

/* Past a file-size limit the child's write fails with EFBIG; the limit does not kill it. */
TEST(SupervisedChild, AFileSizeLimitFailsTheChildsWriteInsteadOfKillingIt)
{
    const chitest::ScratchDir dir;
    chicore::SupervisedChild child(quick());
    Inbox                    inbox;
    const std::string        path = dir.path() + "/big";
    const ChildEnd           end  = child.run(
        [&path](chicore::ChildContext&) {
            // Set inside the child, because the hard limit goes down too and an ordinary process
            // could not raise it again.
            const rlimit limit = { 4096, 4096 };
            setrlimit(RLIMIT_FSIZE, &limit);
            const int  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            char       block[8192] = {};
            // The first write is cut short at the limit, 4096 of 8192 bytes. The second starts
            // right at the limit, can write nothing and fails with EFBIG. By default SIGXFSZ would
            // end the process at that point, so exit status 7 shows that it does not.
            const bool refused = write(fd, block, sizeof(block)) == 4096 && write(fd, block, 1) < 0 && errno == EFBIG;
            close(fd);
            return refused ? 7 : 1;
        },
        inbox);
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 7);
}

// Three ends that are the host's doing: each body pauses for good, so none of these children would
// finish by itself.
TEST(SupervisedChild, TheHostEndsAChildThatBreaksItsChannelOrOutstaysIt)
{
    {
        SCOPED_TRACE("a header no child writes");
        chicore::SupervisedChild child(quick());
        Inbox                    inbox;
        const ChildEnd           end = child.run(
            [](chicore::ChildContext&) {
                /* The channel is the child's one write-only pipe. */
                const chicore::MessageHeader bad = { 1, 1u << 30, 0 };
                // Looks for the channel by its access mode, from 3 on to pass over the standard
                // streams, and writes past append(). The header claims 1u << 30 bytes, the
                // 1073741824 of the message expected below.
                for (int fd = 3; fd < 64; ++fd) {
                    const int flags = fcntl(fd, F_GETFL);
                    if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) {
                        (void)!write(fd, &bad, sizeof(bad));
                    }
                }
                for (;;) {
                    pause();
                }
                return 0;
            },
            inbox);
        EXPECT_EQ(end.how, ChildEnd::How::Stopped);
        EXPECT_EQ(inbox.corruption, "a message of 1073741824 bytes");
    }
    {
        SCOPED_TRACE("the handler stops it");
        chicore::SupervisedChild child(quick());
        Inbox                    inbox;
        // Both messages are flushed together, so the second may already be with the host when the
        // handler refuses. It must still not be delivered.
        inbox.stopAfter    = 1;
        const ChildEnd end = child.run(
            [](chicore::ChildContext& c) {
                send(c, 1, "a");
                send(c, 2, "b");
                c.channel->flush();
                for (;;) {
                    pause();
                }
                return 0;
            },
            inbox);
        EXPECT_EQ(end.how, ChildEnd::How::Stopped);
        EXPECT_EQ(inbox.kinds.size(), 1u);
    }
    {
        SCOPED_TRACE("the whole child outlives its deadline");
        chicore::ChildOptions o = quick();
        // Longer than the 0.2 seconds of callTimeout, yet this is the limit that ends the child:
        // the body never calls enter(), so no call is being timed.
        o.totalTimeout          = 0.3;
        chicore::SupervisedChild child(o);
        Inbox                    inbox;
        const ChildEnd           end = child.run(
            [](chicore::ChildContext&) {
                for (;;) {
                    pause();
                }
                return 0;
            },
            inbox);
        EXPECT_EQ(end.how, ChildEnd::How::TotalTimeout);
    }
}

/* The child's end after `body`, with what it printed on its standard output and error, as the host forwarded it. */
struct Captured {
    ChildEnd    end;
    std::string printed;
};

// The host forwards a child's output to its own standard error. That descriptor is pointed at a
// temporary file while the child runs and put back afterwards, before any check can print.
Captured runCapturing(const chicore::ChildOptions& options, int (*body)(chicore::ChildContext&))
{
    const char* tmp     = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/coretestXXXXXX";
    // mkstemp writes the final name over the six X characters in place, so pattern has to live
    // until the unlink below.
    char*       path    = pattern.data();
    const int file = mkstemp(path);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    Captured                 c;
    chicore::SupervisedChild child(options);
    Inbox                    inbox;
    c.end = child.run(body, inbox);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char   buf[4096];
    // Reads from offset 0 whatever the file position is; the duplicated descriptor shares that
    // position, and the forwarded writes have moved it. Only the first 4096 bytes are kept.
    const ssize_t n = pread(file, buf, sizeof(buf), 0);
    c.printed.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    close(file);
    unlink(path);
    return c;
}

TEST(SupervisedChild, TheChildKeepsNullInputOneForwardedOutputAndItsChannelOnly)
{
    /* A descriptor of the host's own, as a report file is, never reaches the node. */
    const int report = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Fails on -1 from open and also on 0 to 2, which would mean that a standard stream of the
    // test itself was closed.
    ASSERT_GE(report, 3);
    const Captured c = runCapturing(quick(), [](chicore::ChildContext& ctx) {
        struct stat in = {}, null = {}, out = {}, err = {}, channel = {};
        stat("/dev/null", &null);
        // Input is recognised as the null device by its device number. Output and error must be
        // the same pipe, hence one inode, and descriptor 3 must be something else, the channel.
        if (fstat(0, &in) != 0 || in.st_rdev != null.st_rdev || fstat(1, &out) != 0 || fstat(2, &err) != 0 ||
            out.st_ino != err.st_ino || !S_ISFIFO(out.st_mode) || fstat(3, &channel) != 0 || channel.st_ino == out.st_ino) {
            return 10;
        }
        // F_GETFD succeeds only for an open descriptor, so anything from 4 up, the host's report
        // file included, gives exit status 11.
        for (int fd = 4; fd < 1024; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) {
                return 11;
            }
        }
        send(ctx, 1, "a");
        std::printf("to stdout\n");
        // Standard output is fully buffered when it goes to a pipe. Without the flush this line
        // would come after the one on standard error, and the expected text fixes the order.
        std::fflush(stdout);
        std::fprintf(stderr, "to stderr\n");
        return 0;
    });
    close(report);
    ASSERT_TRUE(WIFEXITED(c.end.status));
    EXPECT_EQ(WEXITSTATUS(c.end.status), 0);
    EXPECT_EQ(c.printed, "to stdout\nto stderr\n");
    EXPECT_EQ(c.end.broken(), "");
}

TEST(SupervisedChild, TheRulesANodeBreaksAreNamedHoweverTheChildEnds)
{
    struct Case {
        const char* name;
        int (*body)(chicore::ChildContext&);
        // What ChildEnd::broken() must return, word for word; an empty text means that no rule was
        // broken.
        const char* broken;
    };
    const Case cases[] = {
        { "closes the channel", [](chicore::ChildContext&) { close(3); return 0; }, "closed the channel to the host" },
        /* The number taken again by another file: the host's bytes must not land in it. */
        { "replaces the channel", [](chicore::ChildContext& c) { close(3); (void)open("/dev/null", O_WRONLY);
                                                                 send(c, 1, "a"); c.channel->flush(); return 0; },
          "closed the channel to the host" },
        { "replaces a crash handler", [](chicore::ChildContext&) { std::signal(SIGSEGV, [](int) { _exit(0); });
                                                                   // The body makes the check itself, as after a
                                                                   // callback. The name passed ends up in the text as
                                                                   // "in pCreate"; rows that pass null expect the text
                                                                   // without it.
                                                                   chicore::signalStateHeld("pCreate"); return 0; },
          "replaced the host's SIGSEGV handler in pCreate" },
        { "ignores SIGPIPE's", [](chicore::ChildContext&) { std::signal(SIGPIPE, SIG_IGN);
                                                            chicore::signalStateHeld(nullptr); return 0; },
          "set SIGPIPE to be ignored" },
        /* The host's SIGPIPE is the default, whatever the parent ignores. */
        { "sets SIGPIPE's default", [](chicore::ChildContext&) { std::signal(SIGPIPE, SIG_DFL);
                                                                 chicore::signalStateHeld(nullptr); return 0; },
          "" },
        { "signals the host", [](chicore::ChildContext&) { kill(getppid(), SIGTERM); sleep(5); return 0; },
          "sent SIGTERM to chi-node-host" },
        { "blocks a signal", [](chicore::ChildContext&) { sigset_t s; sigemptyset(&s); sigaddset(&s, SIGUSR1);
                                                          pthread_sigmask(SIG_BLOCK, &s, nullptr);
                                                          chicore::signalStateHeld("pDestroy"); return 0; },
          "blocked SIGUSR1 in the host's thread in pDestroy" },
        { "a thread runs on", [](chicore::ChildContext&) { pthread_t t; pthread_create(&t, nullptr,
                                                               [](void*) -> void* { for (;;) { pause(); } }, nullptr);
                                                           // The thread is neither joined nor ended when the
                                                           // body returns. The last row is its counterpart: it
                                                           // joins the thread and waits for the process, and
                                                           // nothing is reported.
                                                           return 0; },
          "left 1 thread running after its last callback" },
        { "a process runs on", [](chicore::ChildContext&) { if (fork() == 0) { for (;;) { pause(); } } return 0; },
          "left 1 process running after its last callback" },
        /* The child dies first: the host ends the group it leaves. */
        { "a process outlives a crash", [](chicore::ChildContext&) { if (fork() == 0) { for (;;) { pause(); } }
                                                                     // SIGKILL leaves the child no moment to look for
                                                                     // leftovers, so the report can only come from the
                                                                     // host.
                                                                     std::raise(SIGKILL); return 0; },
          "left 1 process running after its last callback" },
        /* Held from before the last load, as a library's constructors hold them: its own until dlclose. */
        { "holds what it loaded with", [](chicore::ChildContext&) { (void)open("/dev/null", O_RDONLY);
                                                                    pthread_t t; pthread_create(&t, nullptr,
                                                                        [](void*) -> void* { for (;;) { pause(); } },
                                                                        nullptr);
                                                                    // Called after the descriptor and the thread exist,
                                                                    // so both count as held since loading and are not
                                                                    // reported.
                                                                    chicore::libraryLoaded(); return 0; },
          "" },
        { "holds them past dlclose", [](chicore::ChildContext&) { chicore::libraryLoaded();
                                                                  (void)open("/dev/null", O_RDONLY);
                                                                  // Here the descriptor was opened after
                                                                  // libraryLoaded(), and it is still open once the
                                                                  // unload is reported, so it is named.
                                                                  chicore::libraryUnloading();
                                                                  chicore::libraryUnloaded(true); return 0; },
          "left 1 descriptor open after its last callback (the first: /dev/null)" },
        /* Outside the child's tree and its group: the host's own child, ended there. */
        { "a sibling in a session of its own", [](chicore::ChildContext&) {
              static char stack[64 * 1024];
              // The stack grows down, so clone gets its upper end. CLONE_PARENT makes the new
              // process a child of the host instead of this one, and setsid() takes it out of the
              // group, so neither the tree nor the group leads to it.
              clone([](void*) -> int { setsid(); for (;;) { pause(); } }, stack + sizeof(stack),
                    CLONE_PARENT | SIGCHLD, nullptr);
              return 0; },
          "left 1 process running after its last callback" },
        /* Known by what it is: the number of standard error, now a file of the node's. */
        { "its own file as standard error", [](chicore::ChildContext&) { close(STDERR_FILENO);
                                                                         (void)open("/dev/zero", O_RDONLY); return 0; },
          "left 1 descriptor open after its last callback (the first: /dev/zero)" },
        /* Read by the host from outside, after the child ended. */
        { "lowers a limit", [](chicore::ChildContext&) { struct rlimit r = {}; getrlimit(RLIMIT_RTTIME, &r);
                                                         // Only the soft limit changes; the hard one keeps
                                                         // the value getrlimit returned. The expected text
                                                         // also relies on the soft limit being unlimited
                                                         // beforehand.
                                                         r.rlim_cur = 1000000; setrlimit(RLIMIT_RTTIME, &r);
                                                         return 0; },
          "lowered RLIMIT_RTTIME from unlimited to 1000000" },
        { "makes itself undumpable", [](chicore::ChildContext&) { prctl(PR_SET_DUMPABLE, 0); return 0; },
          "made its process undumpable" },
        { "helpers done right", [](chicore::ChildContext&) { pthread_t t; pthread_create(&t, nullptr,
                                                                 [](void*) -> void* { return nullptr; }, nullptr);
                                                             pthread_join(t, nullptr);
                                                             const pid_t p = fork(); if (p == 0) { _exit(0); }
                                                             waitpid(p, nullptr, 0); return 0; },
          "" },
    };
    /* The stop signals as chi-node-host holds them, SIGPIPE ignored with them. */
    chicore::installStopSignals();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Captured r = runCapturing(quick(), c.body);
        EXPECT_EQ(r.end.broken(), c.broken);
    }
    // One row sent SIGTERM to this very process. It must be charged to the child and not be kept
    // as a request to stop the host.
    EXPECT_EQ(chicore::stopSignal(), 0);
    /* No process of the node's is left for the host to inherit. */
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means there is no child at all. A child still running would have made waitpid return
    // 0.
    EXPECT_EQ(errno, ECHILD);
}

TEST(SupervisedChild, TheSignalStateIsTheHostsAgainAfterACheck)
{
    // This test checks its own process, with no child. The handler is read after the call, so the
    // comparison uses the state that the call established.
    chicore::holdSignalState();
    struct sigaction host;
    sigaction(SIGBUS, nullptr, &host);
    std::signal(SIGBUS, SIG_IGN);
    EXPECT_FALSE(chicore::signalStateHeld(nullptr));
    struct sigaction now;
    sigaction(SIGBUS, nullptr, &now);
    EXPECT_EQ(now.sa_handler, host.sa_handler);
    EXPECT_STREQ(chicore::marks().rule, "set SIGBUS to be ignored");
    // Emptied so that the second check starts without a broken rule. That it then returns true
    // shows the first check put the handler back and did not merely report it.
    chicore::marks().rule[0] = '\0';
    EXPECT_TRUE(chicore::signalStateHeld(nullptr)) << chicore::marks().rule;
    chicore::marks().rule[0] = '\0';
}

TEST(SupervisedChild, AChildPastItsMemoryLimitIsEndedAndNamed)
{
    chicore::ChildOptions o = quick();
    // 128 MiB, against the 32 blocks of 16 MiB, 512 MiB in all, that the body asks for.
    o.memoryLimit           = 128u << 20;
    const Captured over     = runCapturing(o, [](chicore::ChildContext&) {
        for (int k = 0; k < 32; ++k) {
            // Writing to the blocks makes the kernel back them with real pages; malloc alone would
            // mostly reserve addresses.
            std::memset(std::malloc(16u << 20), 1, 16u << 20);
        }
        // Keeps the memory in use until the host acts; returning would end the child normally
        // instead.
        for (;;) {
            pause();
        }
        return 0;
    });
    EXPECT_EQ(over.end.how, ChildEnd::How::MemoryLimit);
    EXPECT_TRUE(over.end.overMemory);
    // rfind with position 0 tests for a prefix. The text after the parenthesis is left open, since
    // what was measured varies from run to run.
    EXPECT_EQ(over.end.broken().rfind("went past the memory limit of 128 MiB (", 0), 0u) << over.end.broken();
    const Captured under = runCapturing(o, [](chicore::ChildContext&) { return 0; });
    EXPECT_EQ(under.end.how, ChildEnd::How::Ended);
    EXPECT_FALSE(under.end.overMemory);
}

TEST(MemoryLimit, SizesParseAndTheHostsOwnLimitBoundsThem)
{
    // Suffixes are powers of 1024, in either case and with an optional "iB"; a bare number is
    // bytes. The last row is refused because 99999999999 times 2^40 is about 1.1e23, beyond the
    // 1.8e19 that 64 bits hold.
    const struct {
        const char* text;
        uint64_t    bytes; /* 0: refused */
    } sizes[] = { { "4G", 4ull << 30 }, { "512M", 512ull << 20 }, { "64k", 64ull << 10 }, { "2GiB", 2ull << 30 },
                  { "1048576", 1ull << 20 }, { "0", 0 }, { "", 0 }, { "4X", 0 }, { "G", 0 }, { "-1G", 0 },
                  { "99999999999T", 0 } };
    for (const auto& s : sizes) {
        uint64_t bytes = 0;
        EXPECT_EQ(chicore::parseByteSize(s.text, bytes), s.bytes != 0) << s.text;
        EXPECT_EQ(bytes, s.bytes) << s.text;
    }
    EXPECT_EQ(chicore::byteSizeText(4ull << 30), "4 GiB");
    // 3 << 29 is 1610612736, one and a half times 2^30.
    EXPECT_EQ(chicore::byteSizeText(3ull << 29), "1.5 GiB");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit starves the sanitizer's allocator";
#else
    // The limits are set in a forked copy, so that the lowered address space and the memory limit
    // do not reach later tests.
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit as = { 6ull << 30, 6ull << 30 };
        setrlimit(RLIMIT_AS, &as);
        // Asks for 16 GiB under an address-space limit of 6 GiB; the smaller of the two, 6 GiB,
        // must be what memoryLimit() gives.
        chicore::setMemoryLimit(16ull << 30);
        // _exit, not exit: the copy must not run the exit handlers or flush the buffers it
        // inherited from the test program.
        _exit(chicore::memoryLimit() == (6ull << 30) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

TEST(Signals, NamesKnownSignalsAndNumbersTheRest)
{
    EXPECT_EQ(chicore::signalName(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(chicore::signalName(SIGVTALRM), "SIGVTALRM");
    // 0 is no signal and 200 is above the highest Linux signal number, so both fall back to the
    // number.
    EXPECT_EQ(chicore::signalName(0), "signal 0");
    EXPECT_EQ(chicore::signalName(200), "signal 200");
}

} /* namespace */
