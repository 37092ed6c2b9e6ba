/* SPDX-License-Identifier: Apache-2.0 */
/* The capture reader over logcat's line formats and its own lines. */
#include "host/import/capture.h"

#include <gtest/gtest.h>

namespace {

using chimport::LineKind;

// Checks how parseCaptureLine splits one line of a log into its writer and, for a node line, the
// parts of its message. Each row of a table pairs a line's text with the kind and parts it must
// yield, and googletest runs each row as a test of its own. The expected kind then decides which
// parts are compared, so a row can hold values that no check looks at. Each row is parsed by
// itself, so rows can be added in any order.
struct LineCase {
    // Becomes the end of the test's name through caseName, so it has to stay unique after
    // punctuation and blanks turn into underscores.
    const char* name;
    const char* text;
    LineKind    kind;
    // -1 where the layout prints no process id, as in tag and raw.
    long        pid;
    // -1 where the layout prints no thread id: brief, time, tag, process and raw. A process id
    // must not stand in for it.
    long        tid;
    const char* tag;
    char        level;
    const char* function;
    // What follows the function's "()" and one blank. Further blanks belong to the message:
    // "CheckDependency()  Request" yields " Request".
    const char* message;
};

// A node line with no logcat head. Only the raw row can use it as it is; the others spell the text
// out behind their heads, since a pointer cannot be joined to a string literal.
constexpr const char* Body = "[ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1";
// The tail of Body after "OnProcess() ". Rows that end in a carriage return, a color reset or "
// (ChiX)" expect it too, so those endings must be stripped.
constexpr const char* Msg  = "Request: 7 m_nodeInstanceId 3 satisfied 1";

// A head with two numbers, such as "E( a: b)", has two readings. When the text ends in two blanks
// and "(ChiX)", it is the process layout with a uid: ( 1047: 1234) gives pid 1234 and no thread.
// Otherwise it is the thread layout: ( 1234: 1300) gives pid 1234 and tid 1300. The row ending in
// "dim (1920 1080)", with one blank before the parenthesis, keeps a message's own parentheses from
// passing for a tag.
const LineCase g_cases[] = {
    { "threadtime", "12-24 10:00:00.123  1234  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, 1300, "ChiX", 'E', "OnProcess", Msg },
    { "threadtime with CRLF", "12-24 10:00:00.123  1234  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1\r",
      LineKind::Node, 1234, 1300, "ChiX", 'E', "OnProcess", Msg },
    { "threadtime, year and uid", "2026-12-24 10:00:00.123456 cameraserver  1234  1300 I ChiX: [VERBOSE][ChiNode] ZELDependNode.cpp:344 SetBufferInfo() W:1920 H:1080 port:0",
      LineKind::Node, 1234, 1300, "ChiX", 'V', "SetBufferInfo", "W:1920 H:1080 port:0" },
    { "threadtime, zone", "12-24 10:00:00.123 +0000  1234  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, 1300, "ChiX", 'E', "OnProcess", Msg },
    { "the host's platform sink", "12-24 10:00:00.123  1234  1300 V CHI     : [VERBOSE][ChiNode] ZELDependNode.cpp:657 WritePortMetadata() pSetPSMetadata res = 0",
      LineKind::Node, 1234, 1300, "CHI", 'V', "WritePortMetadata", "pSetPSMetadata res = 0" },
    { "brief", "E/ChiX    ( 1234): [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, -1, "ChiX", 'E', "OnProcess", Msg },
    { "time", "12-24 10:00:00.123 E/ChiX    ( 1234): [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, -1, "ChiX", 'E', "OnProcess", Msg },
    { "tag", "E/ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, -1, -1, "ChiX", 'E', "OnProcess", Msg },
    { "thread", "E( 1234: 1300) [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, 1300, "", 'E', "OnProcess", Msg },
    { "process", "E( 1234) [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1  (ChiX)",
      LineKind::Node, 1234, -1, "ChiX", 'E', "OnProcess", Msg },
    { "raw", Body, LineKind::Node, -1, -1, "", 'E', "OnProcess", Msg },
    /* The modifiers' heads: each still names its writer, none reads as raw text. */
    { "threadtime, epoch and uid", "         1798142462.123  1047:  1234  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, 1300, "ChiX", 'E', "OnProcess", Msg },
    { "threadtime, monotonic, uid without a blank", "  1234.123456 10047:12345  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 12345, 1300, "ChiX", 'E', "OnProcess", Msg },
    { "time, uid", "12-24 10:00:00.123 E/ChiX    ( 1047: 1234): [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, -1, "ChiX", 'E', "OnProcess", Msg },
    { "thread, uid name", "E( root: 1234: 1300) [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1",
      LineKind::Node, 1234, 1300, "", 'E', "OnProcess", Msg },
    { "process, uid", "E( 1047: 1234) [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1  (ChiX)",
      LineKind::Node, 1234, -1, "ChiX", 'E', "OnProcess", Msg },
    { "thread, a message ending in one blank and parentheses", "V( 1234: 1300) [VERBOSE][ChiNode] ZELDependNode.cpp:9 F() frame dim (1920 1080)",
      LineKind::Node, 1234, 1300, "", 'V', "F", "frame dim (1920 1080)" },
    { "color", "\x1b[38;5;196m12-24 10:00:00.123  1234  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:365 OnProcess() Request: 7 m_nodeInstanceId 3 satisfied 1\x1b[0m",
      LineKind::Node, 1234, 1300, "ChiX", 'E', "OnProcess", Msg },
    { "a message with its own leading blank", "12-24 10:00:00.123  1234  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:421 CheckDependency()  Request: 7 preview_eis_offset[1.500000, -2.000000]",
      LineKind::Node, 1234, 1300, "ChiX", 'E', "CheckDependency", " Request: 7 preview_eis_offset[1.500000, -2.000000]" },
    { "another tag", "12-24 10:00:00.123  1234  1300 I CameraService: Connect call (PID 99) for camera ID 0",
      LineKind::Other, 1234, 1300, "CameraService", 0, "", "" },
    { "logcat's banner", "--------- beginning of main", LineKind::Banner, -1, -1, "", 0, "", "" },
    { "chatty", "12-24 10:00:00.123  1234  1300 I chatty  : uid=1047(cameraserver) CamX identical 12 lines",
      LineKind::Chatty, 1234, 1300, "chatty", 0, "", "" },
    { "chatty's expiry", "12-24 10:00:00.123  1234  1300 I chatty  : uid=1047(cameraserver) expire 3 lines",
      LineKind::Lost, 1234, 1300, "chatty", 0, "", "" },
    { "logd's loss notice", "12-24 10:00:00.123   500   500 W logd    : 152 lines lost",
      LineKind::Lost, 500, 500, "logd", 0, "", "" },
    { "a banner of loss", "--------- 40 lines dropped", LineKind::Lost, -1, -1, "", 0, "", "" },
    { "blank", "   \r", LineKind::Blank, -1, -1, "", 0, "", "" },
    { "garbage", "@@@ not a log line", LineKind::Unparsed, -1, -1, "", 0, "", "" },
    { "a broken node head", "12-24 10:00:00.123  1234  1300 E ChiX    : [ERROR][ChiNode] ZELDependNode.cpp:abc OnProcess() Request: 7",
      LineKind::BadNode, 1234, 1300, "ChiX", 0, "", "" },
    { "an unknown level tag", "12-24 10:00:00.123  1234  1300 E ChiX    : [DEBUG][ChiNode] ZELDependNode.cpp:1 F() x",
      LineKind::BadNode, 1234, 1300, "ChiX", 0, "", "" },
};

// googletest finds this by argument-dependent lookup, so it has to stay in LineCase's namespace.
// Without it a failing row would be shown as the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.text;
}

class CaptureLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(CaptureLineTest, ReadsItsParts)
{
    const LineCase&              c = GetParam();
    const chimport::CaptureLine l = chimport::parseCaptureLine(c.text);
    EXPECT_EQ(l.kind, c.kind);
    // These kinds name no writer, so the -1 and "" in their rows are not compared. A loss banner
    // has the kind Lost instead and goes on to the checks below, which hold that its pid and tid
    // are -1 and its tag is empty.
    if (c.kind == LineKind::Unparsed || c.kind == LineKind::Banner || c.kind == LineKind::Blank) {
        return;
    }
    EXPECT_EQ(l.pid, c.pid);
    EXPECT_EQ(l.tid, c.tid);
    // Compared without logcat's padding: "ChiX    :" has to give "ChiX".
    EXPECT_EQ(l.tag, c.tag);
    // Tests the expected kind, not the parsed one. A BadNode row is still checked for its writer
    // above, but not for the parts of a head that could not be read.
    if (c.kind == LineKind::Node) {
        EXPECT_EQ(l.level, c.level);
        EXPECT_EQ(l.function, c.function);
        EXPECT_EQ(l.message, c.message);
    }
    if (c.kind == LineKind::Chatty) {
        // The count is fixed here because the table has one Chatty row, "identical 12 lines".
        // Another such row with a different count would need a field of its own.
        EXPECT_EQ(l.repeat, 12u);
    }
}

std::string caseName(const testing::TestParamInfo<LineCase>& info)
{
    std::string n;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        // A test name may hold only letters, digits and underscores, so "threadtime, zone" becomes
        // "threadtime__zone". The cast is needed because isalnum is undefined for a negative char.
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return n;
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureLineTest, testing::ValuesIn(g_cases), caseName);

} /* namespace */
