/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/reconstruction.h"

#include <algorithm>

namespace chimport {

using chisim::Field;

namespace {

// All comparisons with this are made in float, so a held zoom of 10.2 equals the threshold and
// does not count as above it, while 10.25, which a float holds exactly, does.
constexpr float MoonZoomThreshold = 10.2f;

/* The rules of one frame, input by input; each reads what the ones before it found. */
class FrameRules {
public:
    FrameRules(const FrameObs& f, bool verbose, bool info, Held& held, FrameInputs& out, NoEffects& noEffect,
               FrameGaps& gaps)
        : m_calls(f.calls), m_u(f.update), m_verbose(verbose), m_info(info), m_held(held), m_out(out),
          m_noEffect(noEffect), m_gaps(gaps)
    {
        // The last call decides whether the frame was updated. With no calls both flags stay
        // false, and every rule that reads m_u's lines behind them treats the update as not there.
        m_satisfied = !m_calls.empty() && m_calls.back().satisfied;
        m_updated   = m_satisfied;
    }

    // The order is fixed by the members passed along: satBypass needs m_moonCall and m_moonOff,
    // zoomRatio needs m_eisCall, eisOffset needs m_satOne and m_zoomAbove, and timestamp needs
    // m_eisNeeded and m_smoothRecovered. missingUpdateLines comes last because it reads the scene
    // mode and the gaps already found, and corrects what noEffects set.
    void run(std::set<std::string>& unknownTags)
    {
        moonMode();
        satBypass();
        zoomRatio();
        eisOffset();
        sceneAndSmoothCrop();
        timestamp();
        noEffects();
        // The remaining rules take the update's observations at face value, so they must not run
        // without an update; their fields then stay as the caller passed them.
        if (!m_updated) {
            return;
        }
        capabilities(unknownTags);
        transformAndCrop();
        missingUpdateLines();
    }

private:
    // A reference into the caller's inputs, so a later rule can replace what an earlier one
    // stored.
    Value& at(Field f) { return m_out[idx(f)]; }

    void moonMode()
    {
        // The first call that read moon mode at all, including one that found it absent; satBypass
        // needs the fact of the read, not its value.
        for (const CallObs& c : m_calls) {
            if (c.moon != NotRead) {
                m_moonCall = &c;
                break;
            }
        }
        // Absence seen by either the check or the update wins; after that the update's value goes
        // before the check's.
        if ((m_updated && m_u.moon == ReadAbsent) || (m_moonCall && m_moonCall->moon == ReadAbsent)) {
            at(Field::MoonMode) = absent(Source::Reconstructed);
        } else if (m_updated && m_u.moon == Read) {
            at(Field::MoonMode) = present({ double(m_u.moonValue) }, Source::Reconstructed);
        } else if (m_moonCall) {
            at(Field::MoonMode) = present({ double(m_moonCall->moonValue) }, Source::Reconstructed);
        }
        const Value& moon = at(Field::MoonMode);
        m_moonOff = moon.kind == Value::Absent || (moon.kind == Value::Present && moon.v[0] == 0.0);
    }

    /* SATBypassIPECrop: the check asks for moon mode only when it is not 1. */
    void satBypass()
    {
        // Only the first call that shows an offset is kept here; its index later tells after how
        // many calls the offset was there.
        for (size_t j = 0; j < m_calls.size(); ++j) {
            if (m_calls[j].hasEis) {
                m_eisCall = &m_calls[j];
                m_eisAt   = j;
                break;
            }
        }
        if (m_moonCall) {
            at(Field::SatBypassIpeCrop) = present({ 0 }, Source::Inferred);
        } else if (!m_calls.empty() && (m_verbose || (m_eisCall && m_moonOff))) {
            // With Verbose lines a moon mode read by the check would have shown, so its silence
            // means 1. Without them, an offset read while moon mode is known to be off means the
            // same, since moon mode did not ask for it. Only these two cases set m_satOne; the
            // defaulted 1 below proves nothing.
            at(Field::SatBypassIpeCrop) = present({ 1 }, Source::Inferred);
            m_satOne = true;
        } else if (m_eisCall) {
            /* Without Verbose lines a read offset allows 1 or moon mode above the threshold; 1 reads it alike. */
            at(Field::SatBypassIpeCrop) = present({ 1 }, Source::Defaulted);
        }
    }

    void zoomRatio()
    {
        bool zoomFailed = false;
        for (const CallObs& c : m_calls) {
            zoomFailed = zoomFailed || c.zoomFailed;
        }
        // A reference on purpose: a value inferred below also becomes the held zoom that later
        // frames start from.
        double& zoomHeld = m_held.zoom;
        // One failed read in any call outweighs a ratio logged by the update, and leaves the held
        // zoom as it was.
        if (zoomFailed) {
            at(Field::ZoomRatio) = absent(Source::Reconstructed);
        } else if (m_updated && m_u.hasRatio) {
            // Rounded to float before it is held, so that the threshold test here and those of
            // later frames see the same number.
            zoomHeld             = static_cast<float>(m_u.zoom);
            at(Field::ZoomRatio) = present({ zoomHeld }, Source::Reconstructed);
            m_zoomAbove          = static_cast<float>(zoomHeld) > MoonZoomThreshold;
        } else if (m_moonCall && m_moonCall->moon == Read && m_moonCall->moonValue != 0) {
            if (m_eisCall) {
                // Moon mode on and an offset read mean the zoom was above the threshold. A held
                // 2.0 contradicts that and becomes 10.25; a held 12.0 fits and is kept.
                if (!(static_cast<float>(zoomHeld) > MoonZoomThreshold)) {
                    zoomHeld = 10.25;
                }
                m_zoomAbove          = true;
                at(Field::ZoomRatio) = present({ zoomHeld }, Source::Inferred);
            } else if (m_satisfied) {
                // Satisfied with moon mode on and no offset read means the zoom was not above the
                // threshold: a held 12.0 becomes 10.2, a held 2.0 is kept. An unsatisfied frame
                // proves neither, because the offset may just have been missing, so it gets no
                // ratio here.
                if (static_cast<float>(zoomHeld) > MoonZoomThreshold) {
                    zoomHeld = 10.2;
                }
                at(Field::ZoomRatio) = present({ zoomHeld }, Source::Inferred);
            }
        }
    }

    void eisOffset()
    {
        // Any one of these makes the offset a required input; timestamp uses the flag to explain
        // unsatisfied calls.
        m_eisNeeded = m_satOne || m_zoomAbove || m_eisCall != nullptr;
        if (m_eisCall) {
            // The index doubles as the number of calls that went by without the offset: first seen
            // in the third call, it is given after 2.
            at(Field::EisOffset) = present({ m_eisCall->eis[0], m_eisCall->eis[1] }, Source::Reconstructed,
                                           static_cast<uint32_t>(m_eisAt));
            // The frame's input is the first offset read, but what is held on to is the last one,
            // so this loop runs through to the end.
            for (const CallObs& c : m_calls) {
                if (c.hasEis) {
                    m_held.eis = std::array<double, 2>{ c.eis[0], c.eis[1] };
                }
            }
        } else if (m_eisNeeded && m_satisfied && m_u.verbose) {
            /* The call that was satisfied read the offset, yet its line is gone. */
            const uint32_t readAt = static_cast<uint32_t>(m_calls.size() - 1);
            if (m_u.hasEisStep) {
                at(Field::EisOffset) = present({ m_u.eisStep[0], m_u.eisStep[1] }, Source::Reconstructed, readAt);
                m_gaps.recovered.push_back("the EIS offset's check line is missing; the crop update's line holds it");
            } else {
                m_gaps.notRebuilt = "its EIS offset line is missing and no other line of it holds the offset";
                // Marks the gap as one of the offset alone, so missingUpdateLines still looks for
                // worse ones and reconstructFrames files the frame under offsetLost instead of
                // writing a note.
                m_gaps.offsetOnly = true;
                // The node read an offset nobody can tell, so the older held one no longer stands.
                m_held.eis.reset();
            }
        } else if (m_eisNeeded && !m_calls.empty() && !m_satisfied) {
            // The offset was needed, no call showed one and the last call was still unsatisfied:
            // it never came.
            at(Field::EisOffset) = absent(Source::Inferred);
        }
        // The crop update comes after the check's calls, so its offset replaces the one held from
        // them.
        if (m_updated && m_u.hasEisStep) {
            m_held.eis = std::array<double, 2>{ m_u.eisStep[0], m_u.eisStep[1] };
        }
    }

    void sceneAndSmoothCrop()
    {
        size_t smoothAt    = 0;
        bool   sceneAbsent = m_updated && m_u.sceneAbsent;
        for (size_t j = 0; j < m_calls.size(); ++j) {
            sceneAbsent = sceneAbsent || m_calls[j].sceneAbsent;
            if (m_calls[j].hasSmooth && !m_smoothCall) {
                m_smoothCall = &m_calls[j];
                smoothAt     = j;
            }
        }
        // A smooth crop that was read proves scene mode 68 and outweighs an absence seen
        // elsewhere. smoothLineLost must stay behind the sceneAbsent test, since it may record a
        // gap even when it answers false.
        if (m_smoothCall) {
            const int32_t* s = m_smoothCall->smooth;
            at(Field::SceneMode)          = present({ 68 }, Source::Inferred);
            at(Field::SmoothResidualCrop) = present({ double(s[0]), double(s[1]), double(s[2]), double(s[3]) },
                                                    Source::Reconstructed, static_cast<uint32_t>(smoothAt));
            m_held.smooth = std::array<int32_t, 4>{ s[0], s[1], s[2], s[3] };
        } else if (!sceneAbsent && smoothLineLost()) {
            // smoothLineLost has just found this held crop equal to the crop written back, so it
            // is set and is the one that was read.
            const std::array<int32_t, 4>& s = *m_held.smooth;
            at(Field::SceneMode)          = present({ 68 }, Source::Inferred);
            at(Field::SmoothResidualCrop) = present({ double(s[0]), double(s[1]), double(s[2]), double(s[3]) },
                                                    Source::Reconstructed, static_cast<uint32_t>(m_calls.size() - 1));
            m_smoothRecovered = true;
            m_gaps.recovered.push_back("the smooth crop's check line is missing; the crop written back holds it");
        } else if (sceneAbsent) {
            at(Field::SceneMode) = absent(Source::Reconstructed);
        } else if (!m_calls.empty()) {
            /* Read and not 68: any other value acts alike. Without Info lines a 68 would not show. */
            at(Field::SceneMode) = present({ 0 }, m_info ? Source::Inferred : Source::Defaulted);
        }
    }

    /*
     * A crop written back in another size than the one updated, and the
     * smooth crop read last: only scene mode 68 gives that, so the check's
     * line of the crop it read was lost. Only where the capture may have lost
     * it: elsewhere that crop is the node's own.
     */
    bool smoothLineLost()
    {
        // Every line the comparison rests on must be there, and a lost frame must come directly
        // before this one; otherwise a change of size is no sign of a lost line.
        if (!m_held.lossBefore || !m_info || !m_satisfied || !m_u.verbose || !m_u.hasBefore || !m_u.hasRedefine) {
            return false;
        }
        const int32_t* a = m_u.after;
        // Only the size is compared, because offsets move a crop without resizing it: 4000x3000
        // written back as 3600x2700 goes on to the next test, a mere shift does not.
        if (a[2] == m_u.before[2] && a[3] == m_u.before[3]) {
            return false;
        }
        if (m_held.smooth && std::equal(a, a + 4, m_held.smooth->begin())) {
            return true;
        }
        /* The crop written back may have been moved into the frame: it does not give the one read. */
        m_gaps.notRebuilt = "its smooth crop line is missing and no other line of it holds the crop";
        // This replaces a gap of the offset alone, and with the flag cleared missingUpdateLines
        // returns at once.
        m_gaps.offsetOnly = false;
        return false;
    }

    /* Never logged; a call left unsatisfied with nothing else missing lacked it. */
    void timestamp()
    {
        if (m_calls.empty()) {
            return;
        }
        // The last unsatisfied call for which neither the offset nor the smooth crop is an
        // explanation; the timestamp must still have been missing there.
        std::optional<size_t> lastMissing;
        for (size_t j = 0; j < m_calls.size(); ++j) {
            if (m_calls[j].satisfied) {
                continue;
            }
            const bool eisMissing    = m_eisNeeded && !m_calls[j].hasEis;
            const bool smoothMissing = (m_smoothCall != nullptr || m_smoothRecovered) && !m_calls[j].hasSmooth;
            if (!eisMissing && !smoothMissing) {
                lastMissing = j;
            }
        }
        // Every unsatisfied call, if there was one, is explained by another input, so the
        // timestamp is taken as there from the start.
        if (!lastMissing) {
            at(Field::Timestamp) = present({ 0 }, Source::Inferred);
        } else if (m_satisfied) {
            // With calls 0 and 1 unsatisfied for no other reason and call 2 satisfied, the
            // timestamp comes after 2. The sum stays within the calls, because the last one was
            // satisfied.
            at(Field::Timestamp) = present({ 0 }, Source::Inferred, static_cast<uint32_t>(*lastMissing + 1));
        } else {
            at(Field::Timestamp) = absent(Source::Inferred);
        }
    }

    /* Inputs this frame did not read, or read to no effect. */
    void noEffects()
    {
        // True also when the check never asked for moon mode.
        const bool checkMoonOff  = !m_moonCall || m_moonCall->moon == ReadAbsent || m_moonCall->moonValue == 0;
        // An update whose moon mode was not seen counts as neither on nor off, so the flag is
        // false and the inputs below keep their possible effect.
        const bool updateMoonOff = !m_updated || m_u.moon == ReadAbsent || (m_u.moon == Read && m_u.moonValue == 0);
        m_noEffect[idx(Field::ZoomRatio)]          = checkMoonOff && updateMoonOff;
        // Moon mode was asked for, so the bypass was not 1, and no call shows an offset. That
        // means it was not read only if the frame was satisfied or the check saw moon mode off;
        // else it may simply have been missing.
        m_noEffect[idx(Field::EisOffset)]          = !m_eisCall && m_moonCall && (m_satisfied || checkMoonOff);
        // Without Info lines a smooth crop would not show, so its silence proves nothing.
        m_noEffect[idx(Field::SmoothResidualCrop)] = !m_smoothCall && !m_smoothRecovered && !m_calls.empty() && m_info;
        m_noEffect[idx(Field::PipSupported)]       = updateMoonOff;
        m_noEffect[idx(Field::PipMaxRatio)]        = updateMoonOff;
        m_noEffect[idx(Field::Transform)]          = !m_updated;
        m_noEffect[idx(Field::StreamCrop)]         = !m_updated;
    }

    /* Device capabilities, from the picture-in-picture decision. */
    void capabilities(std::set<std::string>& unknownTags)
    {
        if (m_u.pipTagMissing) {
            unknownTags.insert(chisim::fieldInfo(Field::PipSupported).name);
        }
        if (m_u.pipSupportAbsent) {
            at(Field::PipSupported) = absent(Source::Reconstructed);
        }
        if (m_u.pipMaxAbsent) {
            at(Field::PipMaxRatio) = absent(Source::Reconstructed);
        }
        if (m_u.hasRatio) {
            m_held.maxRatio        = static_cast<float>(m_u.maxRatio);
            at(Field::PipMaxRatio) = present({ *m_held.maxRatio }, Source::Reconstructed);
        }
        // A result of 0 speaks for the support flag only when the ratio was logged as well;
        // without the ratio it is handled as a failed ratio test below.
        if (m_u.hasPipResult && (m_u.pipResult != 0 || m_u.hasRatio)) {
            at(Field::PipSupported) = present({ double(m_u.pipResult) }, Source::Reconstructed);
        } else if (m_u.hasPipResult && !m_u.pipTagMissing && !m_u.pipSupportAbsent && !m_u.pipMaxAbsent) {
            /* The ratio test failed: the zoom ratio lay outside (0, maximum). */
            const Value& z        = at(Field::ZoomRatio);
            const double zoom     = z.kind == Value::Present ? z.v[0] : m_held.zoom;
            // The maximum must make the test fail for this zoom. At zoom 12 with nothing held it
            // becomes 12, and 12 < 12 fails; a held 20 is lowered to 12; a held 10 already fits.
            // The inferred value is not held for later frames.
            double       maxRatio = m_held.maxRatio.value_or(zoom);
            if (zoom > 0 && zoom < maxRatio) {
                maxRatio = zoom;
            }
            at(Field::PipMaxRatio) = present({ maxRatio }, Source::Inferred);
        }
    }

    void transformAndCrop()
    {
        if (m_u.noTransform) {
            at(Field::Transform) = absent(Source::Reconstructed);
        } else if (m_u.hasTransform) {
            Value t = present({}, Source::Reconstructed);
            for (int k = 0; k < 9; ++k) {
                t.v[k] = m_u.transform[k];
            }
            at(Field::Transform) = t;
        }
        if (m_u.noCrop) {
            at(Field::StreamCrop) = absent(Source::Reconstructed);
        } else if (m_u.hasBefore) {
            // The field of view and frame dim are known only from the redefine line. Without it
            // they are set to zero and the whole value counts as inferred, though the crop itself
            // was logged.
            const bool redefined = m_u.hasRedefine;
            Value      c         = present({}, redefined ? Source::Reconstructed : Source::Inferred);
            for (int k = 0; k < 4; ++k) {
                c.v[chisim::FovLeft + k]  = redefined ? m_u.fov[k] : 0;
                c.v[chisim::CropLeft + k] = m_u.before[k];
            }
            c.v[chisim::DimWidth]  = redefined ? m_u.dim[0] : 0;
            c.v[chisim::DimHeight] = redefined ? m_u.dim[1] : 0;
            at(Field::StreamCrop)  = c;
        }
    }

    /*
     * An update that went past a line it always prints, without that line:
     * the line was lost. What it held is recovered where another line fixes
     * it or where it could not change the crop; else the frame is not rebuilt.
     */
    void missingUpdateLines()
    {
        // A gap of the offset alone does not end the search: a gap found below replaces it and
        // clears offsetOnly, so the frame is then reported as not checked for the graver reason.
        if (!m_u.verbose || (!m_gaps.notRebuilt.empty() && !m_gaps.offsetOnly)) {
            return;
        }
        const bool moonOn = m_u.moon == Read && m_u.moonValue != 0;
        if (moonOn && m_u.pos > 10 && !m_u.hasPipResult && !m_u.pipTagMissing && !m_u.pipSupportAbsent &&
            !m_u.pipMaxAbsent) {
            /* The decision's line is gone; the step the crop took tells which way it went. */
            if (!m_u.hasEisStep && !m_u.hasRatioStep) {
                m_gaps.notRebuilt = "its picture-in-picture decision line is missing and no other line of it tells it";
                m_gaps.offsetOnly = false;
                return;
            }
            // A ratio step means the decision was yes. An offset step means no, but says so of the
            // support flag only when the ratio was logged; otherwise the ratio test may have been
            // what failed.
            if (m_u.hasRatio || m_u.hasRatioStep) {
                at(Field::PipSupported) = present({ m_u.hasRatioStep ? 1.0 : 0.0 }, Source::Inferred);
            }
            m_gaps.recovered.push_back("the picture-in-picture decision line is missing; the crop's step tells it");
        }
        // The logged decision goes first; the ratio step stands in for it only when that line is
        // missing.
        const bool pip = (m_u.hasPipResult && m_u.pipResult != 0) || (!m_u.hasPipResult && m_u.hasRatioStep);
        if (m_u.pos > 2 && !m_u.hasTransform && !m_u.noTransform) {
            if (pip) {
                m_gaps.notRebuilt = "its transform line is missing and the picture-in-picture crop depends on it";
                m_gaps.offsetOnly = false;
                return;
            }
            // Overrides the false that noEffects stored for an updated frame.
            m_noEffect[idx(Field::Transform)] = true; /* only picture-in-picture reads it */
        }
        if (m_u.pos > 4 && !m_u.hasBefore && !m_u.noCrop) {
            const Value& scene = at(Field::SceneMode);
            const bool smooth  = scene.kind == Value::Present && scene.v[0] == 68.0;
            // The crop written back equals the stream crop only if nothing replaced or moved it,
            // and the redefine line is needed for the field of view and frame dim. Scene mode 68
            // puts the smooth crop in its place.
            if (!m_u.hasRedefine || pip || m_u.hasEisStep || m_u.hasRatioStep || smooth) {
                m_gaps.notRebuilt = "its stream crop line is missing and the crop written back does not give it";
                m_gaps.offsetOnly = false;
                return;
            }
            /* A held offset other than zero steps the crop with a line of its own, which may be lost too. */
            if (!m_held.eis || (*m_held.eis)[0] != 0.0 || (*m_held.eis)[1] != 0.0) {
                m_gaps.notRebuilt = "its stream crop line is missing and the EIS offset the node held is not known "
                                    "to be zero: the crop written back may be moved by it";
                m_gaps.offsetOnly = false;
                return;
            }
            /* A crop on an edge of the frame may be the clamp's: the output size, or the frame dim that stands for
               it before a buffer line gave one. */
            const int32_t* a      = m_u.after;
            const int32_t  width  = m_held.frameSize ? (*m_held.frameSize)[0] : m_u.dim[0];
            const int32_t  height = m_held.frameSize ? (*m_held.frameSize)[1] : m_u.dim[1];
            // Touching the edge is enough to refuse: with an output width of 1920 and a wider
            // frame dim, left 100 and width 1820 reach 1920 and are refused, while width 1819
            // passes. The sums are made in 64 bits because two large int32 values could overflow.
            if (a[0] <= 0 || a[1] <= 0 || int64_t{ a[0] } + a[2] >= std::min(width, m_u.dim[0]) ||
                int64_t{ a[1] } + a[3] >= std::min(height, m_u.dim[1])) {
                m_gaps.notRebuilt = "its stream crop line is missing and the crop written back lies on the frame's "
                                    "edge, where the clamp may have moved it";
                m_gaps.offsetOnly = false;
                return;
            }
            /* Nothing moved the crop: it went back as it came. */
            Value c = present({}, Source::Reconstructed);
            for (int k = 0; k < 4; ++k) {
                c.v[chisim::FovLeft + k]  = m_u.fov[k];
                c.v[chisim::CropLeft + k] = m_u.after[k];
            }
            c.v[chisim::DimWidth]  = m_u.dim[0];
            c.v[chisim::DimHeight] = m_u.dim[1];
            at(Field::StreamCrop)  = c;
            m_gaps.recovered.push_back("the stream crop line is missing; the crop written back holds it");
        }
    }

    // The references belong to the caller and the CallObs pointers below point into m_calls, so an
    // object must not outlive the frame it was built for.
    const std::vector<CallObs>& m_calls;
    const UpdateObs&            m_u;
    const bool                  m_verbose;
    const bool                  m_info;
    Held&                       m_held;
    FrameInputs&                m_out;
    NoEffects&                  m_noEffect;
    bool                        m_satisfied = false;
    bool                        m_updated   = false;
    const CallObs*              m_moonCall  = nullptr;
    bool                        m_moonOff   = false;
    const CallObs*              m_eisCall   = nullptr;
    // Means something only while m_eisCall is set.
    size_t                      m_eisAt     = 0;
    bool                        m_satOne    = false;
    bool                        m_zoomAbove = false; /* known to be above the moon threshold */
    bool                        m_eisNeeded = false;
    FrameGaps&                  m_gaps;
    const CallObs*              m_smoothCall = nullptr;
    // Set when the held crop stood in for a lost line; no call then has hasSmooth, and timestamp
    // blames the unsatisfied ones on the smooth crop.
    bool                        m_smoothRecovered = false;
};

} /* namespace */

// Elements past the end of the list keep their initial value, so an empty list gives a present
// value for the caller to fill in. The list must not be longer than the value's array.
Value present(std::initializer_list<double> values, Source source, uint32_t after)
{
    Value out;
    out.kind   = Value::Present;
    out.source = source;
    out.after  = after;
    size_t k   = 0;
    for (double d : values) {
        out.v[k++] = d;
    }
    return out;
}

Value absent(Source source)
{
    Value out;
    out.kind   = Value::Absent;
    out.source = source;
    return out;
}

// Reads and updates held in place, so frames must be passed in ascending order, each one once.
FrameGaps reconstructFrame(const FrameObs& f, bool verbose, bool info, Held& held, FrameInputs& out,
                           NoEffects& noEffect, std::set<std::string>& unknownTags)
{
    FrameGaps gaps;
    FrameRules(f, verbose, info, held, out, noEffect, gaps).run(unknownTags);
    return gaps;
}

// The frame must have at least one call, since back() on an empty vector is undefined;
// reconstructFrames sorts out frames without calls first. The crop is compared later only where a
// redefine line gave it, hence hasAfter.
chisim::DeviceOutcome outcomeOf(const FrameObs& f)
{
    chisim::DeviceOutcome d;
    d.satisfied = f.calls.back().satisfied;
    d.calls     = static_cast<uint32_t>(f.calls.size());
    if (d.satisfied && f.update.hasRedefine) {
        d.hasAfter = true;
        std::copy(f.update.after, f.update.after + 4, d.after.begin());
    }
    return d;
}

Value fallback(Field f)
{
    const chisim::InputRow& info = chisim::fieldInfo(f);
    if (!info.fallbackPresent) {
        return absent(Source::Defaulted);
    }
    Value value = present({}, Source::Defaulted);
    value.v     = info.fallback;
    return value;
}

// The instance must hold at least one frame, as the first and last are read without a test. Frames
// are rebuilt in ascending order, because held carries state from each to the next.
Reconstruction reconstructFrames(const InstanceObs& inst, bool info)
{
    Reconstruction rec;
    rec.first  = inst.frames.begin()->first;
    // Both ends count: frames 100 to 107 make 8.
    rec.frames = inst.frames.rbegin()->first - rec.first + 1;
    for (const auto& [n, f] : inst.frames) {
        // A run of missing frames gets a single entry, however long it is: frames 100, 101 and 105
        // give the offsets 0, 1, 2 and 5, where 2 stands for 102 to 104.
        if (!rec.at.empty() && n - rec.first > rec.at.back() + 1) {
            rec.at.push_back(rec.at.back() + 1); /* the frames between: no line of them */
        }
        rec.at.push_back(n - rec.first);
    }
    const uint64_t slots = rec.slots();
    rec.values.assign(slots, {});
    rec.noEffect.assign(slots, {});
    rec.lost.assign(slots, false);
    rec.partial.assign(slots, false);
    rec.offsetLost.assign(slots, false);
    rec.outcomes.assign(slots, {});
    Held            held;
    // Kept to be compared by address with the frame in hand, which tells whether the capture ends
    // there.
    const FrameObs* lastObs = &inst.frames.rbegin()->second;
    for (uint64_t i = 0; i < slots; ++i) {
        auto                   it = inst.frames.find(rec.frameNumber(i));
        chisim::DeviceOutcome& d  = rec.outcomes[i];
        if (it == inst.frames.end() || it->second.calls.empty()) {
            rec.lost[i]     = true;
            d.lost          = true;
            held.lossBefore = true;
            // The lost frame may have read an offset of its own, so the older one can no longer be
            // relied on; the held zoom, sizes and smooth crop stay.
            held.eis.reset();
            continue;
        }
        const FrameObs& f = it->second;
        // Done before the frame's rules, which use the size for the edge test. The last set on
        // port 0 with both sides from 1 to 65535 wins; others leave the held size alone.
        for (const BufferSet& b : f.buffersBefore) {
            if (b.port == 0 && b.width >= 1 && b.width <= 65535 && b.height >= 1 && b.height <= 65535) {
                held.frameSize = std::array<int32_t, 2>{ static_cast<int32_t>(b.width), static_cast<int32_t>(b.height) };
            }
        }
        const FrameGaps gaps =
            reconstructFrame(f, inst.verbose, info, held, rec.values[i], rec.noEffect[i], rec.unknownTags);
        // Cleared only after the rules have read it, so smoothLineLost sees it just in the first
        // frame with calls after a loss.
        held.lossBefore = false;
        // Calls were seen, but the frame still counts as lost, so an offset held from it is not
        // passed on.
        if (f.lost) {
            held.eis.reset();
        }
        const std::string frameName = "frame " + std::to_string(rec.frameNumber(i)) + ": ";
        for (const std::string& r : gaps.recovered) {
            rec.notes.push_back(frameName + r);
        }
        rec.maxCalls = std::max<uint32_t>(rec.maxCalls, static_cast<uint32_t>(f.calls.size()));
        d            = outcomeOf(f);
        /* A capture that ends on an unsatisfied call may have ended before the next one. */
        const bool cut = &f == lastObs && !d.satisfied;
        // A frame that is lost or cut off anyway is not marked partial, and its gaps are not
        // reported as a reason of their own.
        if (!gaps.notRebuilt.empty() && !f.lost && !cut) {
            if (gaps.offsetOnly) {
                rec.offsetLost[i] = true; /* the pass across frames tells of it */
            } else {
                rec.notes.push_back(frameName + "not checked: " + gaps.notRebuilt);
            }
            rec.partial[i] = true;
        }
        if (f.lost || cut || !gaps.notRebuilt.empty()) {
            rec.lost[i] = true;
            // Starts from a blank outcome so that no call count or crop of the incomplete frame is
            // left to compare against; the inputs rebuilt for it stay in rec.values.
            d           = chisim::DeviceOutcome();
            d.lost      = true;
        }
    }
    // Capped after the loop, so a frame with more calls than the limit does not raise the result
    // beyond it.
    rec.maxCalls = std::min(rec.maxCalls, chisim::MaxCallsLimit);
    return rec;
}

} /* namespace chimport */
