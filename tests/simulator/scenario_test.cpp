/* SPDX-License-Identifier: Apache-2.0 */
/* The scenario model: how layers, ramps, jitter and lateness give one frame's value. */
#include <gtest/gtest.h>

#include "scenario.h"

namespace {

chisim::Scenario parsed(const std::string& text)
{
    chisim::Scenario s;
    std::string      error;
    EXPECT_TRUE(chisim::parseScenarioText(text, "test.json", s, error)) << error;
    return s;
}

TEST(ScenarioModel, SegmentsOverlayDefaultsAndRampAcrossTheirOwnFrames)
{
    const chisim::Scenario s = parsed(R"({
      "frames": 100,
      "defaults": { "zoomRatio": 1.5, "timestamp": { "value": 7, "after": 1 } },
      "segments": [
        { "frames": [10, 20], "zoomRatio": { "from": 2, "to": 12 } },
        { "frames": [15, 15], "timestamp": { "after": 3 } },
        { "frames": [30, 30], "timestamp": null }
      ]
    })");
    using chisim::Field;
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 9).values[0], 1.5);
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 10).values[0], 2.0);
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 15).values[0], 7.0);
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 20).values[0], 12.0);
    EXPECT_EQ(chisim::valueAt(s, Field::ZoomRatio, 21).values[0], 1.5);

    /* A segment that only delays keeps the value beneath it. */
    const chisim::FrameValue late = chisim::valueAt(s, Field::Timestamp, 15);
    EXPECT_TRUE(late.present);
    EXPECT_EQ(late.values[0], 7.0);
    EXPECT_EQ(late.after, 3u);
    EXPECT_EQ(chisim::valueAt(s, Field::Timestamp, 14).after, 1u);
    EXPECT_FALSE(chisim::valueAt(s, Field::Timestamp, 30).present);
    EXPECT_FALSE(chisim::valueAt(s, Field::SceneMode, 0).present) << "a field given nowhere is absent";
}

TEST(ScenarioModel, JitterIsSeededReproducibleAndBounded)
{
    const std::string text = R"({ "frames": 1000, "seed": SEED,
      "defaults": { "previewEisOffset": { "value": [1.0, -2.0], "jitter": [0.5, 3.0] }, "sceneMode": { "value": 5, "jitter": 2 } } })";
    auto withSeed = [&](const char* seed) {
        std::string t = text;
        t.replace(t.find("SEED"), 4, seed);
        return parsed(t);
    };
    const chisim::Scenario a = withSeed("11"), again = withSeed("11"), other = withSeed("12");
    size_t differs = 0;
    for (uint64_t f = 0; f < 1000; ++f) {
        const chisim::Values v = chisim::valueAt(a, chisim::Field::EisOffset, f).values;
        EXPECT_EQ(v, chisim::valueAt(again, chisim::Field::EisOffset, f).values);
        differs += v != chisim::valueAt(other, chisim::Field::EisOffset, f).values;
        ASSERT_GE(v[0], 0.5);
        ASSERT_LE(v[0], 1.5);
        ASSERT_GE(v[1], -5.0);
        ASSERT_LE(v[1], 1.0);
        const double mode = chisim::valueAt(a, chisim::Field::SceneMode, f).values[0];
        ASSERT_EQ(mode, static_cast<int>(mode)) << "integer fields stay integers";
        ASSERT_GE(mode, 3.0);
        ASSERT_LE(mode, 7.0);
    }
    EXPECT_GT(differs, 990u);
}

TEST(ScenarioModel, TheFrameCursorAgreesWithTheLayersOnOverlappingSegments)
{
    /* Out of order, nested, touching and one-frame segments; later ones win where they overlap. */
    const chisim::Scenario s = parsed(R"({
      "frames": 60,
      "defaults": { "sceneMode": 1, "zoomRatio": { "from": 1, "to": 3, "jitter": 0.1 } },
      "segments": [
        { "frames": [30, 50], "sceneMode": 2 },
        { "frames": [5, 40], "sceneMode": { "value": 3, "after": 2 } },
        { "frames": [10, 10], "sceneMode": null },
        { "frames": [40, 41], "zoomRatio": { "from": 8, "to": 9 } },
        { "frames": [0, 4], "sceneMode": 4 },
        { "frames": [35, 59], "zoomRatio": { "jitter": 0 } }
      ]
    })");
    chisim::FrameCursor cursor(s);
    for (uint64_t f = 0; f < s.frames; ++f) {
        chisim::FrameValue all[chisim::FieldCount];
        cursor.values(f, all);
        for (size_t k = 0; k < chisim::FieldCount; ++k) {
            const chisim::FrameValue one = chisim::valueAt(s, static_cast<chisim::Field>(k), f);
            ASSERT_EQ(all[k].present, one.present) << "frame " << f << " field " << k;
            ASSERT_EQ(all[k].after, one.after) << "frame " << f << " field " << k;
            ASSERT_EQ(all[k].values, one.values) << "frame " << f << " field " << k;
        }
    }
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::SceneMode, 35).values[0], 3.0);
    EXPECT_EQ(chisim::valueAt(s, chisim::Field::SceneMode, 45).values[0], 2.0);
    EXPECT_FALSE(chisim::valueAt(s, chisim::Field::SceneMode, 10).present);
}

} /* namespace */
