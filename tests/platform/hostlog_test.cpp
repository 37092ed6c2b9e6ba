/* SPDX-License-Identifier: Apache-2.0 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "chi/hostlog.h"
#include "scratchdir.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

/* The writer puts one readable line per record into the log file: logcat-like for the Android copy. */
TEST(HostLogWriter, WritesBothSinksToAFile)
{
    const chitest::ScratchDir dir;
    const std::string path = dir + "/host.log";
    ASSERT_TRUE(chihost::setLogFile(path));

    __android_log_print(4, "ChiX", "[VERBOSE]%s %s:%d %s() W:%d\n", "[ChiNode]", "a.cpp", 12, "f", 640);
    ChiLog::LogSystem("[VERBOSE]", "V", "[ChiNode]", "a.cpp", "f", 12, "W:%d", 640);
    chihost::setLogStream(nullptr);

    const std::string text = readFile(path);
    std::istringstream lines(text);
    std::string android;
    std::string system;
    ASSERT_TRUE(std::getline(lines, android));
    ASSERT_TRUE(std::getline(lines, system));
    EXPECT_NE(android.find(" I ChiX    : [VERBOSE][ChiNode] a.cpp:12 f() W:640"), std::string::npos)
        << android;
    EXPECT_NE(system.find(" V CHI     : [VERBOSE][ChiNode] a.cpp:12 f() W:640"), std::string::npos)
        << system;
    EXPECT_FALSE(std::getline(lines, android)) << "one line per record";
}

/* A file that cannot be opened leaves the writer as it was. */
TEST(HostLogWriter, UnopenableFileIsRefused)
{
    EXPECT_FALSE(chihost::setLogFile("/nonexistent-dir/log.txt"));
}

} /* namespace */
