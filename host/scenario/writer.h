/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Per-frame values written as a scenario's layers: the value that covers
 * most frames becomes the default, every run of another value a segment,
 * and a stretch where the value changes at nearly every frame one series.
 */
#pragma once

#include <array>
#include <vector>

#include "host/scenario/scenario.h"

namespace chisim {

/* How one field's values become layers. */
struct FieldLayout {
    bool   series = true; /* a stretch of short runs may become a series */
    /* Only presence and lateness matter: on time the value is a ramp from `from` to `to` over the session. */
    bool   timing = false;
    double from   = 0;
    double to     = 0;
};

/* Each field's value in every frame of the session (or stretch of frames, below). */
using FieldFrames = std::array<std::vector<FrameValue>, FieldCount>;

/* Runs shorter than SeriesRun frames, together over at least SeriesLength frames, are written as a series. */
constexpr uint64_t SeriesRun    = 2;
constexpr uint64_t SeriesLength = 16;

/*
 * Replaces the defaults, segments and series of `out` (and the pool of
 * numbers) with layers that give `values` frame by frame. Segments come
 * ordered by their frame range, each with its fields in field order; the
 * caller checks their count against MaxSegments. With `at`, the lists hold
 * one value per stretch of frames instead: value k from frame (*at)[k] up to
 * the next stretch, so that a long stretch of one value costs one entry.
 */
void writeFrameValues(const FieldFrames& values, const std::array<FieldLayout, FieldCount>& layout, uint64_t frames,
                      Scenario& out, const std::vector<uint64_t>* at = nullptr);

} /* namespace chisim */
