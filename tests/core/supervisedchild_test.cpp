/* SPDX-License-Identifier: Apache-2.0 */
/* The isolation core on its own: a child's messages, its end and the watchdog, whatever the child does. */
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/marks.h"
#include "host/core/signals.h"
#include "host/core/supervisedchild.h"

namespace {

using chicore::ChildEnd;

/* Keeps every message, in order. */
class Inbox final : public chicore::ChannelHandler {
public:
    bool message(uint32_t kind, const uint8_t* payload, uint32_t bytes) override
    {
        kinds.push_back(kind);
        texts.emplace_back(reinterpret_cast<const char*>(payload), bytes);
        return stopAfter == 0 || kinds.size() < stopAfter;
    }
    void corrupt(const std::string& what) override { corruption = what; }

    std::vector<uint32_t>    kinds;
    std::vector<std::string> texts;
    std::string              corruption;
    size_t                   stopAfter = 0;
};

void send(chicore::ChildContext& c, uint32_t kind, const std::string& text)
{
    c.channel->append(kind, text.data(), text.size());
}

/* Enters a callback the way a command marks one. */
void enter()
{
    chicore::marks().entries.fetch_add(1);
    chicore::marks().inCall.store(1);
}

chicore::ChildOptions quick()
{
    chicore::ChildOptions o;
    o.callTimeout = 0.2;
    return o;
}

TEST(SupervisedChild, EveryMessageArrivesOnceHoweverTheChildEnds)
{
    struct Case {
        const char* name;
        int (*body)(chicore::ChildContext&);
        ChildEnd::How how;
        int           signal; /* 0: exited */
        int           status;
    };
    const Case cases[] = {
        { "sent and exited", [](chicore::ChildContext& c) { send(c, 1, "a"); c.channel->flush(); send(c, 2, "b");
                                                            c.channel->flush(); return 4; },
          ChildEnd::How::Ended, 0, 4 },
        /* The second message never went down the pipe: the page holds it. */
        { "staged and crashed", [](chicore::ChildContext& c) { send(c, 1, "a"); c.channel->flush(); send(c, 2, "b");
                                                               std::raise(SIGSEGV); return 0; },
          ChildEnd::How::Ended, SIGSEGV, 0 },
        { "staged and exited", [](chicore::ChildContext& c) { send(c, 1, "a"); send(c, 2, "b"); _exit(7); return 0; },
          ChildEnd::How::Ended, 0, 7 },
        { "hung in a callback", [](chicore::ChildContext& c) { send(c, 1, "a"); c.channel->flush(); send(c, 2, "b");
                                                               enter(); for (;;) { pause(); } return 0; },
          ChildEnd::How::CallTimeout, SIGKILL, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chicore::SupervisedChild child(quick());
        Inbox                    inbox;
        const ChildEnd           end = child.run(c.body, inbox);
        EXPECT_EQ(end.how, c.how);
        if (c.signal != 0) {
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
    o.crashHook             = [](int, const siginfo_t*, chicore::CallMarks& m) { std::strcpy(m.fault, "hooked"); };
    /* A page the process may not read: a fault the kernel raises, which no sanitizer takes first. */
    void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    chicore::SupervisedChild child(o);
    Inbox                    inbox;
    const ChildEnd           end = child.run(
        [page](chicore::ChildContext&) {
            enter();
            chicore::marks().callback.store(42);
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
}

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

TEST(Signals, NamesKnownSignalsAndNumbersTheRest)
{
    EXPECT_EQ(chicore::signalName(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(chicore::signalName(SIGVTALRM), "SIGVTALRM");
    EXPECT_EQ(chicore::signalName(0), "signal 0");
    EXPECT_EQ(chicore::signalName(200), "signal 200");
}

} /* namespace */
