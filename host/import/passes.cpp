/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/passes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>

#include "host/model/expectation.h"

namespace chimport {

using chisim::Field;

namespace {

/* The session-wide items after the inputs in the report. */
constexpr size_t FrameSizeItem = Inputs;
// tallySources writes at this index and the one before it, so reportedInputs() must name both
// items after the inputs, in this order.
constexpr size_t NodeFlagsItem = Inputs + 1;

// A session-wide item has one source for the whole session, so every slot still in the checks is
// counted under it.
void tallyKept(const Reconstruction& rec, std::vector<uint64_t>& frames)
{
    for (uint64_t i = 0; i < rec.slots(); ++i) {
        if (!rec.lost[i]) {
            frames.push_back(rec.at[i]);
        }
    }
}

/* A frame that ran but cannot be rebuilt whole: kept out of the checks, with the reason. */
void notChecked(Reconstruction& rec, uint64_t i, const std::string& why, std::vector<std::string>& notes)
{
    // Setting both flags marks a frame that ran but is excluded. Later passes test for lost
    // without partial to find real gaps, where the node's state may have changed unseen.
    rec.lost[i] = rec.partial[i] = true;
    // The outcome read so far is discarded, so no half-known result is compared.
    rec.outcomes[i]      = chisim::DeviceOutcome();
    rec.outcomes[i].lost = true;
    notes.push_back("frame " + std::to_string(rec.frameNumber(i)) + ": not checked: " + why);
}

/* The output port 0 size the replay's node holds, frame by frame in order. */
class PortZeroSize {
public:
    // Holds a reference, so the list must outlive this object and stay unchanged. It must be
    // sorted by frame, and advanceTo must be called with rising frames, because next_ does not go
    // back.
    explicit PortZeroSize(const std::vector<chisim::Renegotiation>& renegotiations)
        : renegotiations_(renegotiations)
    {
    }
    void advanceTo(uint64_t frame)
    {
        // An entry applies to the very frame it names: with entries at 0 and 5, advanceTo(4) keeps
        // the first size and advanceTo(5) takes the second.
        while (next_ < renegotiations_.size() && renegotiations_[next_].frame <= frame) {
            if (renegotiations_[next_].port == 0) {
                width  = static_cast<int32_t>(renegotiations_[next_].width);
                height = static_cast<int32_t>(renegotiations_[next_].height);
            }
            ++next_;
        }
    }
    // Both stay 0 until an entry for port 0 is reached.
    int32_t width = 0, height = 0;

private:
    const std::vector<chisim::Renegotiation>& renegotiations_;
    size_t                                    next_ = 0;
};

/* A port 0 size the replay takes from a buffer line before the frame. */
bool portZeroLine(const FrameObs& f)
{
    return std::any_of(f.buffersBefore.begin(), f.buffersBefore.end(), [](const BufferSet& b) {
        return b.port == 0 && b.width >= 1 && b.width <= 65535 && b.height >= 1 && b.height <= 65535;
    });
}

bool sameRect(const ChiRect& a, const ChiRect& b)
{
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

/*
 * An offset is logged to six decimals: the offset within half a unit of the
 * last decimal that gives `after`, if any (the logged one first).
 */
std::optional<std::array<double, 2>> offsetGiving(chisim::ExpectationInput in, const ChiRect& after)
{
    const double x = in.eisX, y = in.eisY;
    // Nine combinations are tried, the logged pair first. 4.9e-7 stays just inside the rounding
    // half-unit of 5e-7, so a logged 0.250000 is tried up to 0.25000049.
    for (double dx : { 0.0, -4.9e-7, 4.9e-7 }) {
        for (double dy : { 0.0, -4.9e-7, 4.9e-7 }) {
            in.eisX = x + dx;
            in.eisY = y + dy;
            const chisim::Expectation e = chisim::expectCrop(in);
            if (e.modelled && sameRect(e.crop, after)) {
                return std::array<double, 2>{ in.eisX, in.eisY };
            }
        }
    }
    return std::nullopt;
}

} /* namespace */

// Walks the slots in order and tracks whether the offset the node holds is known, plus at most one
// pending frame whose own offset line is missing. A later crop step printed before another read
// gives the pending frame its offset back; failing that, it is taken out of the checks. So is a
// frame that applies an offset nobody saw. inst.frames must not be empty.
void offsetReadByALostFrame(const InstanceObs& inst, Reconstruction& rec)
{
    auto lose = [&](uint64_t i, const std::string& why) { notChecked(rec, i, why, rec.notes); };
    /* The offset the replay's node holds is the device's: none yet, where the capture shows the node's start. */
    bool           known    = !inst.frames.begin()->second.buffersBefore.empty();
    const char*    readWhen = "before the capture began"; /* the read the replay lacks, while not known */
    // No slot has the index slots(), so it can stand for "no pending frame".
    const uint64_t none     = rec.slots();
    uint64_t       pending  = none; /* a frame that read an offset whose line is missing */
    for (uint64_t i = 0; i < rec.slots(); ++i) {
        // A frame with no usable lines may have read a new offset, so what the node holds is
        // unknown until the next logged read.
        if (rec.lost[i] && !rec.partial[i]) {
            known    = false;
            readWhen = "by a frame the capture lost";
            continue;
        }
        const FrameObs&  f    = inst.frames.at(rec.frameNumber(i));
        const UpdateObs& u    = f.update;
        Value&           read = rec.values[i][idx(Field::EisOffset)];
        // Only an offset taken from a line counts as the frame's own read; a default says nothing
        // about the node's state.
        const bool       own  = read.kind == Value::Present && read.source == Source::Reconstructed;
        // This frame's read replaced the offset an earlier pending frame left behind, so that one
        // can no longer be recovered and this frame becomes the pending one.
        if (rec.offsetLost[i]) {
            if (pending != none) {
                lose(pending, "its EIS offset line is missing and no other line holds the offset");
            }
            pending  = i;
            known    = false;
            readWhen = "by a frame the capture lost";
            continue;
        }
        // A logged read overwrites the held offset, which ends the search for a pending one but
        // makes the state known from here on.
        if (own) {
            if (pending != none) {
                lose(pending, "its EIS offset line is missing and no other line holds the offset");
                pending = none;
            }
            known = true;
        } else if (pending != none && u.hasEisStep && !rec.partial[i]) {
            /* The node still held the offset the frame before read: this update's line shows it. */
            const uint64_t k = pending;
            const FrameObs& p = inst.frames.at(rec.frameNumber(k));
            // The last argument is the index of the frame's last call, 2 for a frame with three
            // calls. The frame needs at least one call, or the subtraction would wrap.
            rec.values[k][idx(Field::EisOffset)] = present({ u.eisStep[0], u.eisStep[1] }, Source::Reconstructed,
                                                           static_cast<uint32_t>(p.calls.size() - 1));
            // With its offset found, the frame is whole again and returns to the checks; the
            // outcome has to be rebuilt from its observations as well.
            rec.lost[k] = rec.partial[k] = rec.offsetLost[k] = false;
            rec.outcomes[k] = outcomeOf(p);
            rec.notes.push_back("frame " + std::to_string(rec.frameNumber(k)) + ": the EIS offset's check line is "
                                "missing; frame " + std::to_string(rec.frameNumber(i)) + "'s crop update holds it");
            pending = none;
            known = true;
        } else if (!known && !rec.partial[i] && (u.hasRatioStep || u.hasEisStep)) {
            // Only a frame whose update printed a ratio or EIS step is dropped; others do not show
            // that they applied the unknown offset.
            lose(i, std::string("its crop applies the EIS offset last read, ") + readWhen);
        }
    }
    // The session ended before any later line showed the pending frame's offset.
    if (pending != none) {
        lose(pending, "its EIS offset line is missing and no other line holds the offset");
    }
}

// Fills each unknown input with the last present value before it; slots ahead of the first known
// value take that one, and an input never seen takes its fallback. For unknown, 2, unknown, 3 the
// result is 2, 2, 2, 3, with the filled slots marked Defaulted.
void holdNearest(const InstanceObs& inst, Reconstruction& rec)
{
    const uint64_t frames = rec.slots();
    for (size_t fi = 0; fi < Inputs; ++fi) {
        const Field f = static_cast<Field>(fi);
        std::optional<Value> firstKnown;
        for (uint64_t i = 0; i < frames && !firstKnown; ++i) {
            if (!rec.lost[i] && rec.values[i][fi].kind == Value::Present) {
                firstKnown = rec.values[i][fi];
            }
        }
        Value held  = firstKnown ? *firstKnown : fallback(f);
        // The copy must not carry the position or source it had in the frame it was read from.
        held.after  = 0;
        held.source = Source::Defaulted;
        for (uint64_t i = 0; i < frames; ++i) {
            Value& v = rec.values[i][fi];
            if (rec.lost[i] && !rec.partial[i] &&
                (v.kind == Value::Unknown || !inst.frames.count(rec.frameNumber(i)))) {
                /* Nothing of the frame reaches the node's state: every request input absent. A port payload
                   reaches none either, and one lost with the lines of a frame that ran would fail its call. */
                const bool ran = inst.frames.count(rec.frameNumber(i)) && chisim::isPortPayload(f);
                v = chisim::fieldInfo(f).device() || ran ? held : absent(Source::Defaulted);
                // A lost frame does not update the held value, so the next frame still takes it
                // from before the gap.
                continue;
            }
            if (v.kind == Value::Unknown) {
                // An absent input matches neither branch: it stays absent and leaves the held
                // value alone, so after 2, absent, unknown the third slot gets 2.
                v = held;
            } else if (v.kind == Value::Present) {
                held        = v;
                held.after  = 0;
                held.source = Source::Defaulted;
            }
        }
    }
}

// A frame without a zoom ratio whose update still prints one shows the ratio the node kept from
// the last frame that had it. If that earlier value was merely a default, the printed one replaces
// it. It works on values already filled in as Defaulted, as holdNearest leaves them.
void zoomFromLaterDecision(const InstanceObs& inst, Reconstruction& rec)
{
    /* The last frame before this one that had a zoom ratio: found as the frames go, so time stays linear. */
    std::optional<uint64_t> lastPresent;
    for (uint64_t i = 0; i < rec.slots(); ++i) {
        auto   it   = inst.frames.find(rec.frameNumber(i));
        Value& zoom = rec.values[i][idx(Field::ZoomRatio)];
        if (zoom.kind == Value::Present) {
            lastPresent = i;
            continue;
        }
        // The input must be known to be absent; an unknown one could have brought a new ratio of
        // its own, and then the line would say nothing about the earlier frame.
        if (i == 0 || it == inst.frames.end() || zoom.kind != Value::Absent || !it->second.update.hasRatio ||
            !lastPresent) {
            continue;
        }
        Value& before = rec.values[*lastPresent][idx(Field::ZoomRatio)];
        // Once replaced, the value is Inferred, so a later frame that prints a ratio does not
        // overwrite it.
        if (before.source == Source::Defaulted) {
            before.v[0]   = static_cast<float>(it->second.update.zoom);
            before.source = Source::Inferred;
            // The value is now backed by a decision the node logged, so it no longer counts as one
            // without effect.
            rec.noEffect[*lastPresent][idx(Field::ZoomRatio)] = false;
        }
    }
}

// Files every kept slot once per input under the source of its value, then adds the two
// session-wide items. Run it after the passes that change values, sources or lost flags, or the
// tally will not agree with them.
void tallySources(const Reconstruction& rec, Source frameSize, SourceFrames& bySource)
{
    for (int src = 0; src < SourceCount; ++src) {
        // assign also clears an earlier tally, and the length leaves room for the items after the
        // inputs.
        bySource[src].assign(reportedInputs().size(), {});
    }
    for (uint64_t i = 0; i < rec.slots(); ++i) {
        if (rec.lost[i]) {
            continue;
        }
        for (size_t fi = 0; fi < Inputs; ++fi) {
            Source src = rec.values[i][fi].source;
            // Only defaults move to NoEffect; a value read or inferred keeps its source even when
            // the flag is set.
            if (src == Source::Defaulted && rec.noEffect[i][fi]) {
                src = Source::NoEffect;
            }
            bySource[static_cast<int>(src)][fi].push_back(rec.at[i]);
        }
    }
    tallyKept(rec, bySource[static_cast<int>(frameSize)][FrameSizeItem]);
    tallyKept(rec, bySource[static_cast<int>(Source::Defaulted)][NodeFlagsItem]);
}

// Collects the buffer sizes the replay applies and tells where the port 0 size of the first frame
// comes from. Without a usable port 0 line there, it turns to the first redefine line, whose crop
// or frame dim may reveal the size.
Negotiated negotiations(const InstanceObs& inst, const Reconstruction& rec, std::vector<std::string>& notes)
{
    Negotiated     out;
    const uint64_t slots          = rec.slots();
    bool           portZeroBefore = false;
    /* Every buffer-properties call before the frame it preceded. */
    for (uint64_t k = 0; k < slots; ++k) {
        auto it = inst.frames.find(rec.frameNumber(k));
        if (it == inst.frames.end()) {
            continue;
        }
        // Entries are keyed by rec.at, not by slot; PortZeroSize is advanced with the same values.
        const uint64_t i = rec.at[k];
        for (const BufferSet& b : it->second.buffersBefore) {
            // The range check also keeps the casts to uint32_t below from wrapping a negative
            // size.
            if (b.width < 1 || b.width > 65535 || b.height < 1 || b.height > 65535) {
                notes.push_back("a buffer size of " + std::to_string(b.width) + "x" + std::to_string(b.height) +
                                " before frame " + std::to_string(rec.first + i) +
                                " cannot be replayed and was left out");
                continue;
            }
            // Only a port 0 size ahead of the very first frame counts; a later one leaves the
            // frames before it without a known size.
            portZeroBefore = portZeroBefore || (b.port == 0 && i == 0);
            out.renegotiations.push_back({ i, b.port, static_cast<uint32_t>(b.width), static_cast<uint32_t>(b.height) });
        }
    }
    out.frameSize = Source::Reconstructed;
    if (!portZeroBefore) {
        /* The negotiation happened before the capture. A crop clamped into a frame of size 0 tells so. */
        bool zeroSize = false, known = false;
        chisim::Renegotiation guess;
        for (const auto& [n, f] : inst.frames) {
            if (f.update.hasRedefine) {
                const int32_t* a = f.update.after;
                const int32_t* d = f.update.dim;
                // The clamp puts the crop's far edge on the frame's edge, so a crop of 1920x1080
                // at (-1920, -1080) ends at 0 on both axes, which only a 0x0 frame gives.
                zeroSize = a[2] > 0 && a[3] > 0 && a[0] == -a[2] && a[1] == -a[3];
                known    = d[0] >= 1 && d[1] >= 1 && d[0] <= 65535 && d[1] <= 65535;
                guess    = { 0, 0, static_cast<uint32_t>(d[0]), static_cast<uint32_t>(d[1]) };
                // The first frame with a redefine line decides; later ones may already follow
                // another negotiation.
                break;
            }
        }
        // No entry is added in this case: the replay's size starts at 0x0, which is just what the
        // crop showed.
        if (zeroSize) {
            out.frameSize = Source::Inferred;
        } else {
            if (known) {
                // The guess takes effect at frame 0, and the stable sort below keeps it in front
                // of the other entries of that frame.
                out.renegotiations.insert(out.renegotiations.begin(), guess);
            }
            out.frameSize = Source::Defaulted;
            notes.push_back(known ? "no buffer negotiation before the first frame: the output size is taken "
                                    "from the stream crop's frame dim, " +
                                        std::to_string(guess.width) + "x" + std::to_string(guess.height)
                                  : "no buffer negotiation before the first frame and no frame dim: the "
                                    "output size stays 0");
        }
    }
    // Entries of the same frame keep their capture order, so the last size set before a frame
    // wins. PortZeroSize depends on the rising order.
    std::stable_sort(out.renegotiations.begin(), out.renegotiations.end(),
                     [](const chisim::Renegotiation& a, const chisim::Renegotiation& b) { return a.frame < b.frame; });
    return out;
}

// Looks for frames whose written crop cannot come from the output size in force, while that size
// is in doubt. Such a frame leaves the checks when another size would explain its crop, because
// then a missing buffer line is the likelier cause than the node. The list must be the one
// negotiations returned, sorted by frame.
void sizeNoBufferLineGives(const InstanceObs& inst, const Negotiated& negotiated, Reconstruction& rec,
                           std::vector<std::string>& notes)
{
    /* Past any frame: an edge that no clamp moved. */
    constexpr int32_t Unbounded = INT32_MAX / 2;
    PortZeroSize size(negotiated.renegotiations);
    /* The size in force may not be the node's: its negotiation came before the capture, or lines were lost since. */
    bool unsure = negotiated.frameSize != Source::Reconstructed;
    for (uint64_t i = 0; i < rec.slots(); ++i) {
        size.advanceTo(rec.at[i]);
        auto it = inst.frames.find(rec.frameNumber(i));
        // A usable port 0 line settles the size. The loss test comes after it, so a lost frame
        // puts the size in doubt again even if such a line preceded it.
        if (it != inst.frames.end() && portZeroLine(it->second)) {
            unsure = false;
        }
        if (rec.lost[i] && !rec.partial[i]) {
            unsure = true; /* a loss the capture shows: a buffer line may be among it */
        }
        if (!unsure || rec.lost[i] || it == inst.frames.end() || it->second.calls.empty() ||
            !it->second.calls.back().satisfied) {
            continue;
        }
        const UpdateObs& u = it->second.update;
        if (!u.hasBefore || !u.hasRedefine) {
            continue;
        }
        const ChiRect after = { u.after[0], u.after[1], u.after[2], u.after[3] };
        const Value&  scene  = rec.values[i][idx(Field::SceneMode)];
        const Value&  smooth = rec.values[i][idx(Field::SmoothResidualCrop)];
        const bool    pip    = u.hasPipResult && u.pipResult != 0;
        const bool    replace = scene.kind == Value::Present && scene.v[0] == 68.0;
        /* Whether a frame of width by height gives the crop written back. */
        std::function<bool(int32_t, int32_t)> gives;
        // The crop cannot be computed when the pip result is set, or when the crop is replaced and
        // the smooth crop is not present; those frames get the weaker bounds test.
        const bool modelled = !pip && (!replace || smooth.kind == Value::Present);
        if (modelled) {
            chisim::ExpectationInput in;
            in.crop    = { u.before[0], u.before[1], u.before[2], u.before[3] };
            // Without a step line the crop is taken as not moved by the EIS offset.
            in.eisX    = u.hasEisStep ? u.eisStep[0] : 0.0;
            in.eisY    = u.hasEisStep ? u.eisStep[1] : 0.0;
            in.replace = replace;
            if (replace) {
                in.smooth = { static_cast<int32_t>(smooth.v[0]), static_cast<int32_t>(smooth.v[1]),
                              static_cast<int32_t>(smooth.v[2]), static_cast<int32_t>(smooth.v[3]) };
            }
            // The lambda changes its own copy of the input. Going through offsetGiving keeps a
            // rounded offset from being mistaken for a wrong frame size.
            gives = [in, after](int32_t width, int32_t height) mutable {
                in.frameWidth  = width;
                in.frameHeight = height;
                return offsetGiving(in, after).has_value();
            };
        } else {
            /* Whatever moved the crop, the clamp leaves it inside the frame, or at its far edge when wider. */
            gives = [after](int32_t width, int32_t height) {
                // Summed in 64 bits, since left plus width could overflow int32_t.
                const int64_t right  = int64_t{ after.left } + after.width;
                const int64_t bottom = int64_t{ after.top } + after.height;
                // For a frame 100 wide, a crop at 20 of width 80 fits, and so does one at -20 of
                // width 120, which ends exactly at 100. A crop at -20 of width 100 ends at 80 and
                // does not fit.
                return right <= width && (after.left >= 0 || right == width) && bottom <= height &&
                       (after.top >= 0 || bottom == height);
            };
        }
        if (gives(size.width, size.height)) {
            continue;
        }
        // On each axis three sizes are tried: the one in force, the one whose edge the crop would
        // touch, and one too large to clamp. A crop at 100 of width 1820 gives 1920 as the second.
        const int32_t widths[]  = { size.width, after.left + after.width, Unbounded };
        const int32_t heights[] = { size.height, after.top + after.height, Unbounded };
        bool          another   = false;
        for (int32_t w : widths) {
            for (int32_t h : heights) {
                // The pair in force has just failed, so it is skipped.
                another = another || ((w != size.width || h != size.height) && gives(w, h));
            }
        }
        // When the model applies and no tried size fits, the frame stays in the checks, as the
        // size does not explain the difference. Without a model, failing the bounds test is enough
        // to drop it.
        if (another || !modelled) {
            notChecked(rec, i,
                       "the crop written back does not fit the " + std::to_string(size.width) + "x" +
                           std::to_string(size.height) +
                           " output frame the capture's buffer lines give: a buffer-size line is missing",
                       notes);
        }
    }
}

// Moves a logged EIS offset within its printed precision where that makes the replay give the crop
// written back. Without this, a crop that lands on the other side of a rounding step would look
// like a difference in behaviour. The renegotiations must be sorted by frame.
void eisWithinPrecision(const InstanceObs& inst, const std::vector<chisim::Renegotiation>& renegotiations,
                        Reconstruction& rec, std::vector<std::string>& notes)
{
    PortZeroSize size(renegotiations);
    for (uint64_t i = 0; i < rec.slots(); ++i) {
        size.advanceTo(rec.at[i]);
        auto   it  = inst.frames.find(rec.frameNumber(i));
        Value& eis = rec.values[i][idx(Field::EisOffset)];
        // Only an offset read from a line has a printed precision to work within; defaults are
        // left as they are.
        if (rec.lost[i] || it == inst.frames.end() || eis.source != Source::Reconstructed) {
            continue;
        }
        const UpdateObs& u     = it->second.update;
        const Value&     scene = rec.values[i][idx(Field::SceneMode)];
        /* A read offset other than zero moves the crop by a step whose line may be lost: the check still holds. */
        const bool stepped = u.hasEisStep || eis.v[0] != 0.0 || eis.v[1] != 0.0;
        // Frames where pip or the scene mode also shapes the crop are skipped, because the offset
        // alone cannot account for the result. A frame reaching this test must have at least one
        // call.
        if (!it->second.calls.back().satisfied || !u.hasBefore || !u.hasRedefine || !stepped ||
            (u.hasPipResult && u.pipResult != 0) || (scene.kind == Value::Present && scene.v[0] == 68.0)) {
            continue;
        }
        chisim::ExpectationInput in;
        in.crop             = { u.before[0], u.before[1], u.before[2], u.before[3] };
        in.frameWidth       = size.width;
        in.frameHeight      = size.height;
        in.eisX             = eis.v[0];
        in.eisY             = eis.v[1];
        const ChiRect after = { u.after[0], u.after[1], u.after[2], u.after[3] };
        const std::optional<std::array<double, 2>> read = offsetGiving(in, after);
        // Exact comparison is right here: offsetGiving tries the logged pair unchanged first, so
        // equality means no adjustment was needed.
        if (read && (*read)[0] == eis.v[0] && (*read)[1] == eis.v[1]) {
            continue;
        }
        if (read) {
            eis.v[0] = (*read)[0];
            eis.v[1] = (*read)[1];
        }
        // If no nearby offset fits, the logged one is kept and the frame stays in the checks; the
        // note just records the mismatch.
        notes.push_back("frame " + std::to_string(rec.frameNumber(i)) + ": " +
                        (read ? "the EIS offset is taken within its printed precision so that it gives the crop "
                                "written back"
                              : "the crop written back does not follow from the logged offset and frame size"));
    }
}

} /* namespace chimport */
