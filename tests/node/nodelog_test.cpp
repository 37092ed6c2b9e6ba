/* SPDX-License-Identifier: Apache-2.0 */
#include "nodefixture.h"

namespace nodetest {
namespace {

using chihost::LogRecord;
using chihost::LogSink;

// Checks which log lines the node writes, to which sink, and with what fields. Each test sets the
// global gate words and the system-log switch, provokes a line through a call the node refuses or
// logs, then reads the records back from m_log. The library entry called with null serves as the
// source of an Error line, and set-buffer-info supplies the per-level lines. Expected records come
// in pairs, Android before System, when the Android copy is on.
class NodeLogTest : public NodeTest {};

// One setting of the gate words and the switch, with the sinks that must receive the Error line.
struct GateCase {
    const char* name;
    uint32_t    errorEntry;    /* g_enableChxLogs[0] */
    uint32_t    otherEntries;  /* every other entry */
    int32_t     systemLog;
    bool        android;
    bool        system;
};

// Lets GoogleTest print the case name in a failure message instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const GateCase& c)
{
    return os << c.name;
}

class NodeLogGateTest : public NodeLogTest, public ::testing::WithParamInterface<GateCase> {};

/* Only bit 11 of the level's own entry opens the gate; only a system-log switch of 1 adds the Android copy. */
TEST_P(NodeLogGateTest, SinksReached)
{
    const GateCase& c = GetParam();
    // Fills the whole table first; the Error entry is set afterwards, since this loop would
    // otherwise overwrite it.
    for (unsigned i = 0; i < chihost::LogMaskEntries; ++i) {
        g_enableChxLogs[i] = c.otherEntries;
    }
    g_enableChxLogs[chihost::LogEntryError] = c.errorEntry;
    g_enableSystemLog                       = c.systemLog;

    library().entry()(nullptr);

    std::vector<LogSink> want;
    // Pushed in the order the node writes, because the final comparison covers order and count as
    // well as the kinds of sink.
    if (c.android) {
        want.push_back(LogSink::Android);
    }
    if (c.system) {
        want.push_back(LogSink::System);
    }
    std::vector<LogSink> got;
    for (const LogRecord& r : m_log->records()) {
        got.push_back(r.sink);
    }
    EXPECT_EQ(got, want);
}

// 0x800 is 1 << 11, and 0xFFFFF7FF is its complement. The values 2 and -1 show that the switch is
// compared with 1 rather than tested for non-zero, and Closed shows that a switch of 1 does not
// open the gate by itself.
INSTANTIATE_TEST_SUITE_P(Switches, NodeLogGateTest,
    ::testing::Values(
        GateCase{ "Bit11SystemLog0", 0x800, 0, 0, false, true },
        GateCase{ "Bit11SystemLog1", 0x800, 0, 1, true, true },
        GateCase{ "Bit11SystemLog2", 0x800, 0, 2, false, true },
        GateCase{ "Bit11SystemLogMinus1", 0x800, 0, -1, false, true },
        GateCase{ "Bit11Only", 0x800, 0xFFFFFFFF, 1, true, true },
        GateCase{ "AllButBit11", 0xFFFFF7FF, 0xFFFFFFFF, 1, false, false },
        GateCase{ "Closed", 0, 0, 1, false, false }),
    [](const auto& p) { return std::string(p.param.name); });

/* Both sinks get the fixed texts, the same call site and the format with its values, never a formatted line. */
TEST_F(NodeLogTest, ErrorLineThroughBothSinks)
{
    enableLevel(chihost::LogEntryError, true);
    library().entry()(nullptr);

    const auto records = m_log->records();
    // Fatal, because the next lines index both records.
    ASSERT_EQ(records.size(), 2u);
    const LogRecord& android = records[0];
    const LogRecord& system  = records[1];

    EXPECT_EQ(system.levelTag, "[ERROR]");
    EXPECT_EQ(system.levelLetter, "E");
    EXPECT_EQ(system.group, "[ChiNode]");
    EXPECT_EQ(system.fileName, "ZELDependNode.cpp");
    EXPECT_EQ(system.functionName, "ChiNodeEntry");
    // The number shifts whenever the node's source is edited, so only its sign is checked here;
    // the Android text below must then carry the same number.
    EXPECT_GT(system.line, 0);
    EXPECT_EQ(system.format, "Invalid Argument: %p");
    // "(nil)" is how glibc prints a null pointer for %p.
    EXPECT_EQ(system.text, "Invalid Argument: (nil)");

    EXPECT_EQ(android.priority, 6);
    EXPECT_EQ(android.androidTag, "ChiX");
    // The level tag is part of the literal format, while group, file, line and function arrive as
    // arguments ahead of the message's own pointer.
    EXPECT_EQ(android.format, "[ERROR]%s %s:%d %s() Invalid Argument: %p\n");
    EXPECT_EQ(android.text, "[ERROR][ChiNode] ZELDependNode.cpp:" + std::to_string(system.line) +
                                " ChiNodeEntry() Invalid Argument: (nil)\n");
}

struct LevelCase {
    const char*            name;
    chihost::LogLevelEntry entry;
    const char*            levelTag;
    const char*            letter;
    int                    priority;
};

std::ostream& operator<<(std::ostream& os, const LevelCase& c)
{
    return os << c.name;
}

class NodeLogLevelTest : public NodeLogTest, public ::testing::WithParamInterface<LevelCase> {};

/* Each level's node line carries its level tag and letter, and Verbose goes out at priority 4. */
TEST_P(NodeLogLevelTest, LevelTable)
{
    const LevelCase& c = GetParam();
    // The gate opens before the node is created, so the count of two below also requires that
    // creation writes nothing at this level.
    enableLevel(c.entry, true);

    /* Set-buffer-info writes a Verbose line; its record checks write Error lines. */
    CHIHANDLE       handle = createNode();
    ChiBufferFormat format = { 640, 480, 0 };
    ChiNodeSetBufferPropertiesInfo info = {};
    // A size of 55 fails the record check and yields the Error line; the true size passes it and
    // yields the Verbose line.
    info.size         = c.entry == chihost::LogEntryError ? 55 : sizeof(info);
    info.hNodeSession = handle;
    info.pFormat      = &format;
    node().pSetBufferInfo(&info);

    const auto records = m_log->records();
    // One line, seen once by each sink.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].sink, LogSink::Android);
    EXPECT_EQ(records[0].priority, c.priority);
    // rfind with position 0 can match only at the start, so a result of 0 means the format begins
    // with the level tag.
    EXPECT_EQ(records[0].format.rfind(c.levelTag, 0), 0u) << records[0].format;
    EXPECT_EQ(records[1].levelTag, c.levelTag);
    EXPECT_EQ(records[1].levelLetter, c.letter);
}

INSTANTIATE_TEST_SUITE_P(Levels, NodeLogLevelTest,
    ::testing::Values(LevelCase{ "Error", chihost::LogEntryError, "[ERROR]", "E", 6 },
                      LevelCase{ "Verbose", chihost::LogEntryVerbose, "[VERBOSE]", "V", 4 }),
    [](const auto& p) { return std::string(p.param.name); });

} /* namespace */
} /* namespace nodetest */
