/* SPDX-License-Identifier: Apache-2.0 */
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/report/trace.h"

namespace {

using chisim::TraceWriter;

// The rewind also makes the switch from writing to reading, which a C stream needs in between. The
// stream must have been opened for both.
std::string contents(std::FILE* f)
{
    std::rewind(f);
    std::string out;
    char        buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) {
        out.append(buf, n);
    }
    return out;
}

/* Events come out as the viewers read them: microseconds with the nanoseconds kept, names escaped. */
TEST(TraceWriterTest, WritesTraceEventJson)
{
    // A temporary file is open for reading and writing and vanishes when closed, so there is
    // nothing to clean up.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    TraceWriter trace(f, "t.json");
    trace.thread(2, "node \"child\"");
    trace.complete("process-request callback", "callback", 1500, 2250, 2, { { "frame", 7 }, { "call", 2 } });
    trace.complete("pGetMetadata", "platform", 1600, 40, 2);
    trace.instant("SIGSEGV\n", "end", 5000, 2);
    std::string error;
    // Has to come before the contents are read, since the JSON is parsed as a whole document. The
    // stream stays open afterwards and the test closes it.
    ASSERT_TRUE(trace.finish(error)) << error;

    const nlohmann::json doc = nlohmann::json::parse(contents(f));
    std::fclose(f);
    const auto& events = doc.at("traceEvents");
    // One thread name, two complete events and one instant, in the order of the calls.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at("ph"), "M");
    EXPECT_EQ(events[0].at("args").at("name"), "node \"child\"");
    EXPECT_EQ(events[1].at("ph"), "X");
    EXPECT_EQ(events[1].at("name"), "process-request callback");
    EXPECT_DOUBLE_EQ(events[1].at("ts").get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(events[1].at("dur").get<double>(), 2.25);
    EXPECT_EQ(events[1].at("tid"), 2);
    EXPECT_EQ(events[1].at("args").at("frame"), 7);
    EXPECT_EQ(events[1].at("args").at("call"), 2);
    // 40 ns is 0.04 microseconds; whole microseconds would make it 0.
    EXPECT_DOUBLE_EQ(events[2].at("dur").get<double>(), 0.04);
    EXPECT_FALSE(events[2].contains("args"));
    EXPECT_EQ(events[3].at("ph"), "i");
    EXPECT_EQ(events[3].at("name"), "SIGSEGV\n");
}

/* A trace that could not be written says which file and why. */
TEST(TraceWriterTest, WriteErrorNamesFileAndReason)
{
    std::FILE* f = std::fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    TraceWriter trace(f, "/dev/full");
    // This is more text than a usual stdio buffer holds, so a write can fail long before finish(),
    // which still has to report the reason.
    for (int i = 0; i < 1000; ++i) {
        trace.complete("callback", "callback", i, 1, 1);
    }
    std::string error;
    EXPECT_FALSE(trace.finish(error));
    std::fclose(f);
    EXPECT_EQ(error, "cannot write the trace /dev/full: No space left on device");
}

} /* namespace */
