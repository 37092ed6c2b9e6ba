/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Import's table of the node's messages, held against the Android formats
 * compiled into the node library: a line the node changed, dropped or added
 * fails here by name, before a capture of it is read as malformed.
 */
#include "host/import/messages.h"

#include <cstring>

#include <gtest/gtest.h>

#include "compiledformats.h"
#include "host/import/capture.h"

namespace {

using chimport::Msg;
using chimport::NodeMessage;
using chimport::Parsed;
using chimport::Phase;

std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

/* Whether a row stands for a library line of that level and format. */
bool covers(const NodeMessage& row, char level, const std::string& format)
{
    if (row.level != level) {
        return false;
    }
    return row.msg == Msg::Refusal ? format.compare(0, std::strlen(row.format), row.format) == 0
                                   : format == row.format;
}

TEST(NodeMessageTable, HasARowForEveryLineOfTheLibraryAtItsLevel)
{
    const auto compiled = nodetest::compiledFormats(ZEL_NODE_LIBRARY);
    ASSERT_GE(compiled.size(), 25u) << ZEL_NODE_LIBRARY;
    const chimport::MessageTable table = chimport::nodeMessages();
    for (const auto& [tag, format] : compiled) {
        const char level = chimport::levelLetter(tag);
        bool       found = false;
        for (const NodeMessage& row : table) {
            found = found || covers(row, level, trimmed(format));
        }
        EXPECT_TRUE(found) << "the library prints " << tag << " \"" << format << "\": no row of import's table";
    }
    for (const NodeMessage& row : table) {
        bool printed = false;
        for (const auto& [tag, format] : compiled) {
            printed = printed || covers(row, chimport::levelLetter(tag), trimmed(format));
        }
        EXPECT_TRUE(printed) << "import's row " << row.level << " \"" << row.format
                             << "\": the library prints no such line at that level";
        /* The frame number is the first number of the line; only update lines have a place in its order. */
        const char* pct = std::strchr(row.format, '%');
        EXPECT_EQ(row.frame, pct != nullptr && std::strncmp(pct, "%lu", 3) == 0) << row.format;
        EXPECT_EQ(row.order < 0, row.phase == Phase::Check) << row.format;
    }
}

TEST(NodeMessageTable, HasARowForEveryMessageImportReads)
{
    for (int m = 0; m <= static_cast<int>(Msg::Refusal); ++m) {
        EXPECT_EQ(static_cast<int>(chimport::messageInfo(static_cast<Msg>(m)).msg), m);
    }
}

/* A message as the node prints it, with plain values in place of the conversions. */
std::string printed(const std::string& format)
{
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        const std::string rest = format.substr(i + 1, 2);
        if (rest == "lu") {
            out += "42";
            i += 2;
        } else {
            const char c = format[++i];
            out += c == 'f' ? "-1.500000" : c == 'x' ? "8000000a" : c == 'p' ? "0x7ffd1234" : "3";
        }
    }
    return out;
}

/* A node line that import does not know would be reported malformed and its input lost. */
TEST(NodeMessages, ImportReadsEveryLineTheLibraryCanPrint)
{
    const auto compiled = nodetest::compiledFormats(ZEL_NODE_LIBRARY);
    EXPECT_GE(compiled.size(), 25u);
    for (const auto& [tag, format] : compiled) {
        EXPECT_TRUE(chimport::knownNodeMessage(printed(format))) << tag << " " << format;
    }
}

struct MessageCase {
    const char* text;
    Parsed      parsed;
    Msg         msg;
    uint64_t    frame;
    unsigned    count;
    double      firstNumber;
};

const MessageCase g_messages[] = {
    { "Request: 5 m_nodeInstanceId -7 satisfied 1", Parsed::Known, Msg::Satisfied, 5, 2, -7 },
    { "  Request: 18446744073709551615 preview_eis_offset[1.5, -2]", Parsed::Known, Msg::EisRead,
      18446744073709551615ull, 2, 1.5 },
    { "GetVendorTagBase icaTransformTag = 80000401 ", Parsed::Known, Msg::IcaTag, 0, 1, 2147484673.0 },
    { "Request: 9teleToWideBufRatio 2.000000 residual crop (96 56)", Parsed::Known, Msg::RatioStep, 9, 3, 2 },
    /* A frame number below zero, a 32-bit value out of range, a missing value: known texts, broken numbers. */
    { "Request: -5 m_nodeInstanceId 7 satisfied 1", Parsed::BadNumbers, Msg::Refusal, 0, 0, 0 },
    { "Request: 5 m_nodeInstanceId 7 satisfied 4294967296", Parsed::BadNumbers, Msg::Refusal, 0, 0, 0 },
    { "[VL_SAT] is enableMoonMode = ", Parsed::BadNumbers, Msg::Refusal, 0, 0, 0 },
    { "Request: 5 m_nodeInstanceId 7 satisfied 1 and more", Parsed::BadNumbers, Msg::Refusal, 0, 0, 0 },
    { "Invalid argument: pCreateInfo is NULL", Parsed::Refusal, Msg::Refusal, 0, 0, 0 },
    { "something new", Parsed::Unknown, Msg::Refusal, 0, 0, 0 },
};

class NodeMessageRead : public testing::TestWithParam<MessageCase> {};

TEST_P(NodeMessageRead, TakesTheNumbersAsPrinted)
{
    const MessageCase& c = GetParam();
    chimport::Event    e;
    ASSERT_EQ(chimport::parseMessage(c.text, e), c.parsed);
    if (c.parsed != Parsed::Known) {
        return;
    }
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_EQ(e.frame, c.frame);
    EXPECT_EQ(e.count, c.count);
    EXPECT_EQ(e.num[0], c.firstNumber);
}

void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Messages, NodeMessageRead, testing::ValuesIn(g_messages));

} /* namespace */
