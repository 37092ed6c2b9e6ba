/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The reconstruction rules: one frame's inputs from what its calls printed,
 * each with how it came about, and the device's outcome of every frame.
 */
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/import/follower.h"
#include "host/import/importer.h"
#include "host/scenario/scenario.h"

namespace chimport {

constexpr size_t Inputs = chisim::FieldCount;

/* One input of one frame. */
struct Value {
    enum Kind { Unknown, Absent, Present } kind = Unknown;
    chisim::Values v      = {};
    uint32_t       after  = 0;
    Source         source = Source::Defaulted;
    bool operator==(const Value& o) const
    {
        return kind == o.kind && after == o.after && (kind != Present || v == o.v);
    }
};

Value present(std::initializer_list<double> values, Source source, uint32_t after = 0);
Value absent(Source source);

inline size_t idx(chisim::Field f)
{
    return static_cast<size_t>(f);
}

using FrameInputs = std::array<Value, Inputs>;
using NoEffects   = std::array<bool, Inputs>; /* the frame's value could not change the node's work */

/* What earlier frames left for a frame that does not read them again. */
struct Held {
    double                                zoom = 1.0;
    std::optional<double>                 maxRatio;
    std::optional<std::array<int32_t, 4>> smooth; /* the last smooth crop read */
    /* The EIS offset the node holds; unset where a lost line may have set it, or before any read. */
    std::optional<std::array<double, 2>> eis;
    /* The output port 0 size the last buffer line gave, which the clamp holds the crop in; unset before one. */
    std::optional<std::array<int32_t, 2>> frameSize;
    /* The capture may have lost lines of the frame's check: the session's first request, or after frames it lacks. */
    bool lossBefore = true;
};

/* Lines a frame is known to have lost: what another line gave back, and why the frame cannot be rebuilt. */
struct FrameGaps {
    std::vector<std::string> recovered;
    std::string              notRebuilt; /* empty: the frame is whole */
    bool                     offsetOnly = false; /* all it lacks is the EIS offset it read */
};

/* One frame's inputs from its calls; inputs it says nothing of stay Unknown. */
FrameGaps reconstructFrame(const FrameObs& f, bool verbose, bool info, Held& held, FrameInputs& out,
                           NoEffects& noEffect, std::set<std::string>& unknownTags);

/* What the device's node did in a frame, as its lines tell. */
chisim::DeviceOutcome outcomeOf(const FrameObs& f);

/* Values for frames that said nothing of an input and have no neighbour to hold. */
Value fallback(chisim::Field f);

/*
 * The session by slots: one per frame the capture holds, and one for each
 * stretch of frame numbers it lacks (lost alike), so that a jump ahead costs
 * nothing. Every list below holds one entry per slot.
 */
struct Reconstruction {
    uint64_t                           first  = 0; /* frame number of session frame 0 */
    uint64_t                           frames = 0; /* session frames, the stretches of missing ones whole */
    std::vector<uint64_t>              at;         /* a slot's first session frame index */
    std::vector<FrameInputs>           values;
    std::vector<NoEffects>             noEffect;
    std::vector<bool>                  lost;
    std::vector<bool>                  partial; /* lost for a missing line, though it ran: it holds as a kept one */
    std::vector<bool>                  offsetLost; /* partial for the EIS offset it read alone; a later line may hold it */
    std::set<std::string>              unknownTags;
    std::vector<chisim::DeviceOutcome> outcomes; /* per frame */
    uint32_t                           maxCalls = 1;
    std::vector<std::string>           notes; /* lines recovered, frames not rebuilt */

    uint64_t slots() const { return at.size(); }
    /* The session frames slot `k` stands for: one, or a stretch the capture lacks. */
    uint64_t span(uint64_t k) const { return (k + 1 < at.size() ? at[k + 1] : frames) - at[k]; }
    uint64_t frameNumber(uint64_t k) const { return first + at[k]; }
};

/*
 * Every frame from the instance's first frame number to its last: a frame
 * without a call, with lines lost, or cut by the end of the capture is lost,
 * and a stretch of frame numbers without a line one lost slot.
 * `info`: the capture holds Info lines at all.
 */
Reconstruction reconstructFrames(const InstanceObs& inst, bool info);

} /* namespace chimport */
