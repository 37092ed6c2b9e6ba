/* SPDX-License-Identifier: Apache-2.0 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/platform/elfsymbols.h"
#include "nodefixture.h"

namespace nodetest {
namespace {

using chihost::DynamicSymbols;
using chihost::readDynamicSymbols;

/* The library exports ChiNodeEntry alone and leaves the host's log symbols to the process. */
TEST(Exports, OnlyChiNodeEntryAndHostSymbolsUndefined)
{
    DynamicSymbols symbols;
    std::string    error;
    ASSERT_TRUE(readDynamicSymbols(nodeLibraryPath(), &symbols, &error)) << error;

    EXPECT_EQ(symbols.defined, std::set<std::string>{ "ChiNodeEntry" });
    for (const char* host : { "__android_log_print", "_ZN6ChiLog9LogSystemEPKcS1_S1_S1_S1_iS1_z",
                              "g_enableChxLogs", "g_enableSystemLog" }) {
        EXPECT_EQ(symbols.undefined.count(host), 1u) << host;
    }
}

} /* namespace */
} /* namespace nodetest */
