/* SPDX-License-Identifier: Apache-2.0 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "chi/chilog.h"
#include "chi/hostlog.h"

namespace {

using chihost::LogRecord;
using chihost::LogSink;

/* Bit 11 of a level's entry: the node's group. Spelled out so a wrong bit in the header shows. */
constexpr uint32_t GroupBit = 0x800u;

/* Message values come through a call so the test sees whether, and how often, they are evaluated. */
using ValueFn = int (*)();

int g_evaluations = 0;

int countedValue()
{
    return ++g_evaluations;
}

int fortyTwo()
{
    return 42;
}

/*
 * One statement per level. Each statement and its `return __LINE__` share a
 * line, so the returned number is the line the statement must report.
 */
int emitError(ValueFn value)
{
    CHI_LOG_ERROR("error value %d", value()); return __LINE__;
}

int emitWarn(ValueFn value)
{
    CHI_LOG_WARN("warn value %d", value()); return __LINE__;
}

int emitInfo(ValueFn value)
{
    CHI_LOG_INFO("info value %d", value()); return __LINE__;
}

int emitVerbose(ValueFn value)
{
    CHI_LOG_VERBOSE("verbose value %d", value()); return __LINE__;
}

/* Defined at the end of the file, behind #line directives that rename the file. */
int emitFromNestedPath();
int emitFromAbsolutePath();
int emitFromBareName();
int emitFromTrailingSlash();

void resetSwitches()
{
    for (unsigned i = 0; i < chihost::LogMaskEntries; ++i) {
        g_enableChxLogs[i] = 0;
    }
    g_enableSystemLog = 0;
    g_evaluations     = 0;
}

/* Every test starts with all gates shut and leaves them shut. */
class LogStatementFixture : public ::testing::Test {
protected:
    void SetUp() override { resetSwitches(); }
    void TearDown() override { resetSwitches(); }

    chihost::LogCapture capture;
};

struct LevelCase {
    const char* name;
    unsigned    entry;
    const char* levelTag;
    const char* letter;
    int         priority;
    int (*emit)(ValueFn);
    const char* functionName;
    const char* format;
    const char* message; /* the format with the value 42 */
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

const LevelCase Levels[] = {
    { "Error", 0, "[ERROR]", "E", 6, emitError, "emitError", "error value %d", "error value 42" },
    { "Warn", 1, "[ WARN]", "W", 5, emitWarn, "emitWarn", "warn value %d", "warn value 42" },
    { "Info", 4, "[ INFO]", "I", 4, emitInfo, "emitInfo", "info value %d", "info value 42" },
    /* Verbose goes out at the Info priority on purpose. */
    { "Verbose", 6, "[VERBOSE]", "V", 4, emitVerbose, "emitVerbose", "verbose value %d",
      "verbose value 42" },
};

class LogLevelTest : public LogStatementFixture,
                     public ::testing::WithParamInterface<LevelCase> {};

/* An open statement sends the level's exact Android line and the bare format to LogSystem. */
TEST_P(LogLevelTest, BothSinksGetTheLevelsRecord)
{
    const LevelCase& c = GetParam();
    g_enableChxLogs[c.entry] = GroupBit;
    g_enableSystemLog        = 1;

    const int line = c.emit(fortyTwo);

    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 2u);

    const LogRecord& android = records[0];
    ASSERT_EQ(android.sink, LogSink::Android);
    EXPECT_EQ(android.priority, c.priority);
    EXPECT_EQ(android.androidTag, "ChiX");
    EXPECT_EQ(android.format, std::string(c.levelTag) + "%s %s:%d %s() " + c.format + "\n");
    EXPECT_EQ(android.text, std::string(c.levelTag) + "[ChiNode] logstatement_test.cpp:" +
                                std::to_string(line) + " " + c.functionName + "() " + c.message +
                                "\n");

    const LogRecord& system = records[1];
    ASSERT_EQ(system.sink, LogSink::System);
    EXPECT_EQ(system.levelTag, c.levelTag);
    EXPECT_EQ(system.levelLetter, c.letter);
    EXPECT_EQ(system.group, "[ChiNode]");
    EXPECT_EQ(system.fileName, "logstatement_test.cpp");
    EXPECT_EQ(system.functionName, c.functionName);
    EXPECT_EQ(system.line, line);
    EXPECT_EQ(system.format, c.format);
    EXPECT_EQ(system.text, c.message);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest, ::testing::ValuesIn(Levels),
                         [](const ::testing::TestParamInfo<LevelCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

struct GateCase {
    const char* name;
    uint32_t    ownMask;    /* the level's own entry */
    uint32_t    otherMask;  /* every other entry */
    int32_t     systemLog;
    bool        expectAndroid;
    bool        expectSystem;
};

void PrintTo(const GateCase& c, std::ostream* os)
{
    *os << c.name;
}

const GateCase Gates[] = {
    { "GroupBitOnly", GroupBit, 0, 0, false, true },
    { "GroupBitWithSystemLog", GroupBit, 0, 1, true, true },
    { "AllBits", 0xFFFFFFFFu, 0, 1, true, true },
    { "AllBitsButGroupBit", ~GroupBit, 0, 1, false, false },
    { "ShutWhileOtherEntriesOpen", ~GroupBit, 0xFFFFFFFFu, 1, false, false },
    { "OpenWhileOtherEntriesShut", GroupBit, ~GroupBit, 1, true, true },
    { "NothingSet", 0, 0, 1, false, false },
    { "SystemLogTwo", GroupBit, 0, 2, false, true },
    { "SystemLogMinusOne", GroupBit, 0, -1, false, true },
    { "SystemLogShutGateShut", 0, 0, 0, false, false },
};

class LogGateTest : public LogStatementFixture,
                    public ::testing::WithParamInterface<std::tuple<LevelCase, GateCase>> {};

/* Only bit 11 of the own entry opens, only 1 adds the Android copy first, values run once per sink reached. */
TEST_P(LogGateTest, GateDecidesSinksAndEvaluation)
{
    const LevelCase& level = std::get<0>(GetParam());
    const GateCase&  gate  = std::get<1>(GetParam());
    for (unsigned i = 0; i < chihost::LogMaskEntries; ++i) {
        g_enableChxLogs[i] = i == level.entry ? gate.ownMask : gate.otherMask;
    }
    g_enableSystemLog = gate.systemLog;

    level.emit(countedValue);

    std::vector<LogSink> expected;
    if (gate.expectAndroid) {
        expected.push_back(LogSink::Android);
    }
    if (gate.expectSystem) {
        expected.push_back(LogSink::System);
    }
    const std::vector<LogRecord> records = capture.records();
    std::vector<LogSink>         sinks;
    for (const LogRecord& r : records) {
        sinks.push_back(r.sink);
        EXPECT_NE(r.format.find(level.format), std::string::npos) << r.format;
    }
    EXPECT_EQ(sinks, expected);
    EXPECT_EQ(g_evaluations, static_cast<int>(expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Gates, LogGateTest, ::testing::Combine(::testing::ValuesIn(Levels), ::testing::ValuesIn(Gates)),
    [](const ::testing::TestParamInfo<std::tuple<LevelCase, GateCase>>& caseInfo) {
        return std::string(std::get<0>(caseInfo.param).name) + "_" + std::get<1>(caseInfo.param).name;
    });

struct BaseNameCase {
    const char* name;
    int (*emit)();
    const char* baseName;
    const char* functionName;
};

void PrintTo(const BaseNameCase& c, std::ostream* os)
{
    *os << c.name;
}

const BaseNameCase BaseNames[] = {
    { "NestedPath", emitFromNestedPath, "nested_name.cpp", "emitFromNestedPath" },
    { "AbsolutePath", emitFromAbsolutePath, "root_name.cpp", "emitFromAbsolutePath" },
    { "NoSlash", emitFromBareName, "bare_name.cpp", "emitFromBareName" },
    { "TrailingSlash", emitFromTrailingSlash, "", "emitFromTrailingSlash" },
};

class LogBaseNameTest : public LogStatementFixture,
                        public ::testing::WithParamInterface<BaseNameCase> {};

/* Both sinks name the file by the text after its last '/', whole without one, empty after a final '/'. */
TEST_P(LogBaseNameTest, FileIsNamedByItsBaseName)
{
    const BaseNameCase& c = GetParam();
    g_enableChxLogs[4] = GroupBit;
    g_enableSystemLog  = 1;

    const int line = c.emit();

    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, std::string("[ INFO][ChiNode] ") + c.baseName + ":" +
                                   std::to_string(line) + " " + c.functionName + "() base name\n");
    EXPECT_EQ(records[1].fileName, c.baseName);
    EXPECT_EQ(records[1].line, line);
}

INSTANTIATE_TEST_SUITE_P(BaseNames, LogBaseNameTest, ::testing::ValuesIn(BaseNames),
                         [](const ::testing::TestParamInfo<BaseNameCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

/*
 * The renamed statements. Kept last: a #line directive renames everything
 * after it, test failure locations included.
 */
#line 9000 "some/deeper/dir/nested_name.cpp"
int emitFromNestedPath()
{
    CHI_LOG_INFO("base name"); return __LINE__;
}

#line 9100 "/abs/root_name.cpp"
int emitFromAbsolutePath()
{
    CHI_LOG_INFO("base name"); return __LINE__;
}

#line 9200 "bare_name.cpp"
int emitFromBareName()
{
    CHI_LOG_INFO("base name"); return __LINE__;
}

#line 9300 "ends/in/slash/"
int emitFromTrailingSlash()
{
    CHI_LOG_INFO("base name"); return __LINE__;
}

} /* namespace */
