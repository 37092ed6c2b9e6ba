/* SPDX-License-Identifier: Apache-2.0 */
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "host/report/plot.h"
#include "scratchdir.h"

namespace {

using chisim::FrameResult;
using chisim::SessionPlot;

// The index counts from 0 even when the plot starts at a later frame, and the same value goes in
// as eisX and negated as eisY. With eis 1e17 one call therefore puts both 1e17 and -1e17 into the
// plot.
FrameResult frame(uint64_t index, double eis)
{
    FrameResult r;
    r.index     = index;
    r.hasCrop   = true;
    r.before    = { 10, 20, 100, 100 };
    r.after     = { 11, 19, 100, 100 };
    r.eisX      = eis;
    r.eisY      = -eis;
    r.zoomRatio = 2.0;
    return r;
}

/* The frame-axis labels of a drawing. */
std::vector<uint64_t> frameTicks(const std::string& svg)
{
    // Matches just the centred labels made of digits alone, so text with another anchor, a sign or
    // a decimal point is passed over.
    static const std::regex label("text-anchor=\"middle\">([0-9]+)</text>");
    std::vector<uint64_t> out;
    for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end; ++it) {
        // Labels near 2^62 need the full 64-bit parse; going through a double would round them to
        // multiples of 1024 and hide a wrong label.
        out.push_back(std::stoull((*it)[1]));
    }
    return out;
}

struct TickCase {
    const char* name;
    uint64_t    first;
    uint64_t    frames;
};

class PlotTicksTest : public ::testing::TestWithParam<TickCase> {};

/* Any frame number the format allows gives a few exact ticks inside the session, and the drawing ends. */
TEST_P(PlotTicksTest, FrameTicksAreExactAndFew)
{
    const TickCase& c = GetParam();
    SessionPlot plot("ticks", c.frames, c.first);
    // At most 5000 frames are added, spread over the session. For 10000000 frames the stride is
    // 2000, so the indices run 0, 2000, up to 9998000; for 3 frames the stride is 1.
    for (uint64_t i = 0; i < std::min<uint64_t>(c.frames, 5000); ++i) {
        plot.add(frame(i * (c.frames / std::min<uint64_t>(c.frames, 5000)), 1.0));
    }
    const std::string svg = plot.render();
    EXPECT_LT(svg.size(), 4u << 20);
    const std::vector<uint64_t> ticks = frameTicks(svg);
    ASSERT_FALSE(ticks.empty());
    /* Two panels draw the same axis. */
    EXPECT_LE(ticks.size(), 2u * 12);
    for (uint64_t t : ticks) {
        // Checked before the subtraction below, because a tick smaller than the first frame would
        // wrap around as unsigned.
        EXPECT_GE(t, c.first);
        EXPECT_LE(t - c.first, c.frames - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, PlotTicksTest,
    ::testing::Values(TickCase{ "OneFrameAtZero", 0, 1 }, TickCase{ "ThreeFramesAt2To52", 4503599627370496ull, 3 },
                      TickCase{ "TenMillionAt2To62", 1ull << 62, 10000000 },
                      TickCase{ "OddStart", 7, 100000 }),
    [](const auto& p) { return std::string(p.param.name); });

/* A flat series where adding 1 no longer changes a double still gets a bounded value axis. */
TEST(PlotAxesTest, FlatHugeValuesEnd)
{
    // Doubles near 1e17 lie 16 apart, so a tick loop that steps by 1 would stay on the same value
    // forever. 1e300 is also beyond the range of a float.
    for (double v : { 1e17, -1e30, 3e38, 1e300 }) {
        SessionPlot plot("flat", 10, 0);
        for (uint64_t i = 0; i < 10; ++i) {
            plot.add(frame(i, v));
        }
        EXPECT_LT(plot.render().size(), 1u << 20) << v;
    }
}

/* Control characters and stray bytes in the title and description leave valid XML, and both are shown. */
TEST(PlotTextTest, TitleAndDescriptionAreValidXml)
{
    // 0xff is never valid UTF-8, and 0xc3 opens a two-byte sequence that the following 0x28, a
    // plain parenthesis, does not continue.
    SessionPlot plot(std::string("name \x1b[31mred\x07 <&> \xff\xc3\x28 \"q\" 'a'"), 2, 0);
    plot.setDescription("moon mode \x01 ramp\x7f, caf\xc3\xa9");
    plot.add(frame(0, 1.0));
    plot.add(frame(1, 2.0));
    const std::string svg = plot.render();

    for (char c : svg) {
        // Without the cast, bytes from 0x80 up are negative where char is signed and would be
        // taken for control characters.
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 || c == '\n') << "raw control byte " << static_cast<int>(u);
    }
    // The two stray bytes become one U+FFFD each and the parenthesis survives.
    EXPECT_NE(svg.find("name \\x1b[31mred\\x07 &lt;&amp;&gt; \xEF\xBF\xBD\xEF\xBF\xBD( &quot;q&quot; &apos;a&apos;"),
              std::string::npos);
    EXPECT_NE(svg.find("moon mode \\x01 ramp\\x7f, caf\xc3\xa9"), std::string::npos);

    const chitest::ScratchDir dir;
    const std::string         path = dir + "/plot.svg";
    std::string               error;
    ASSERT_TRUE(plot.write(path, error)) << error;
    // A real parser decides: the exit status is nonzero when parsing raises an exception, and also
    // when python3 is absent.
    const std::string check = std::string("/usr/bin/python3 -c 'import sys, xml.dom.minidom; "
                                          "xml.dom.minidom.parse(sys.argv[1])' ") + path;
    EXPECT_EQ(std::system(check.c_str()), 0) << "not well-formed XML: " << path;
}

/* A write error names the file and the reason. */
TEST(PlotTextTest, WriteErrorNamesFileAndReason)
{
    SessionPlot plot("full", 1, 0);
    plot.add(frame(0, 0.0));
    std::string error;
    // On Linux this device opens normally and then fails each write with ENOSPC, so this covers an
    // error after the open, while the missing folder below covers the open itself.
    EXPECT_FALSE(plot.write("/dev/full", error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_FALSE(plot.write("/nonexistent-folder/p.svg", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

} /* namespace */
