/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Fuzzes the host simulator's scenario parser with arbitrary text. A parsed
 * scenario is then evaluated over its first frames and its last one, where
 * ramps, jitter and overlapping segments meet.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario.h"

namespace {

/* Enough frames to cross segment edges without making one input slow. */
constexpr uint64_t EvaluatedFrames = 64;

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    chisim::Scenario  scenario;
    std::string       error;
    if (!chisim::parseScenarioText(text, "fuzz", scenario, error)) {
        return 0;
    }
    chisim::FrameCursor cursor(scenario);
    chisim::FrameValue  values[chisim::FieldCount];
    const uint64_t      frames = scenario.frames < EvaluatedFrames ? scenario.frames : EvaluatedFrames;
    for (uint64_t i = 0; i < frames; ++i) {
        cursor.values(i, values);
    }
    if (scenario.frames != 0) {
        for (unsigned f = 0; f < chisim::FieldCount; ++f) {
            (void)chisim::valueAt(scenario, static_cast<chisim::Field>(f), scenario.frames - 1);
        }
    }
    return 0;
}
