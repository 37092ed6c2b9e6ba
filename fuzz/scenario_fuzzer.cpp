/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Fuzzes the host simulator's scenario parser with arbitrary text, with two
 * oracles: the JSON reader's verdict on the text must be that of a well-kept
 * JSON library, and the frame cursor's segment index must give, frame for
 * frame, what laying every covering segment over the defaults gives.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "host/scenario/json_reader.h"
#include "host/scenario/scenario.h"

namespace {

/* Enough frames to cross segment edges without making one input slow. */
constexpr uint64_t EvaluatedFrames = 64;

void sameAsJsonLibrary(const std::string& text)
{
    const size_t        bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    chisim::json::Reader reader(text.data() + bom, text.size() - bom);
    const bool           ours = reader.skipValue(64) && reader.atEnd();
    if (!ours && reader.tooDeep()) {
        return; /* a bound of ours; the library has none */
    }
    if (text.find('\0') != std::string::npos) {
        return; /* the library takes a NUL byte for the end of the text */
    }
    bool theirs = true;
    try {
        (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
        return; /* the library refuses numbers past a double; the reader leaves them to the format */
    } catch (const nlohmann::json::exception&) {
        theirs = false;
    }
    if (ours != theirs) {
        std::abort();
    }
}

bool same(const chisim::FrameValue& a, const chisim::FrameValue& b)
{
    return a.present == b.present && a.after == b.after && a.values == b.values;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sameAsJsonLibrary(text);
    chisim::Scenario scenario;
    std::string      error;
    if (!chisim::parseScenarioText(text, "fuzz", scenario, error)) {
        return 0;
    }
    chisim::FrameCursor cursor(scenario);
    chisim::FrameValue  values[chisim::FieldCount];
    const uint64_t      frames = scenario.frames < EvaluatedFrames ? scenario.frames : EvaluatedFrames;
    for (uint64_t i = 0; i < frames; ++i) {
        cursor.values(i, values);
        for (unsigned f = 0; f < chisim::FieldCount; ++f) {
            if (!same(values[f], chisim::valueAt(scenario, static_cast<chisim::Field>(f), i))) {
                std::abort();
            }
        }
    }
    /* The last frame, reached by a jump, and the segment edges, out of order. */
    cursor.values(scenario.frames - 1, values);
    for (unsigned f = 0; f < chisim::FieldCount; ++f) {
        if (!same(values[f], chisim::valueAt(scenario, static_cast<chisim::Field>(f), scenario.frames - 1))) {
            std::abort();
        }
    }
    for (const chisim::Segment& seg : scenario.segments) {
        for (const uint64_t frame : { seg.last, seg.first }) {
            cursor.values(frame, values);
            for (unsigned f = 0; f < chisim::FieldCount; ++f) {
                if (!same(values[f], chisim::valueAt(scenario, static_cast<chisim::Field>(f), frame))) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
