/* SPDX-License-Identifier: Apache-2.0 */
#include "host/model/judge.h"

#include <cstring>
#include <limits>

namespace chisim {

// The model is stateful, so calls come in session order: started, then frame with rising indices,
// then ended. The model check needs both the caller's `check` and the scenario's own consent. Each
// input is marked known because the scenario settles them all, an absent one included.
FrameJudge::FrameJudge(const Scenario& scenario, bool check, Summary& summary)
    : m_scenario(scenario), m_check(check), m_modelCheck(check && scenario.declared.modelCheck), m_tags(scenario),
      m_summary(summary), m_cursor(scenario)
{
    for (size_t f = 0; f < FieldCount; ++f) {
        m_served.known[f] = true;
    }
}

// Port 0's size has to reach the model before the first frame, since the expected crop is clamped
// to it.
void FrameJudge::started(const ObservedStart& s)
{
    m_summary.failures += s.failures;
    if (s.port0Served) {
        m_model.bufferProperties(0, s.port0Width, s.port0Height);
    }
}

void FrameJudge::ended(const ObservedEnd& e)
{
    m_summary.failures += e.destroyResult != ResultSuccess ? 1 : 0;
}

// Returns a reference to the judge's single result, which the next call overwrites; a caller that
// wants to keep it must copy it.
const FrameResult& FrameJudge::frame(const ObservedFrame& f, const ObservedDeclared* declared)
{
    // Sizes change before the model sees the frame's calls, so the new one already holds for this
    // frame. The position moves on only when an entry's frame equals the index, so entries must be
    // sorted by frame and no frame that has one may be skipped.
    while (m_nextRenegotiation < m_scenario.renegotiations.size() &&
           m_scenario.renegotiations[m_nextRenegotiation].frame == f.index) {
        const Renegotiation& re = m_scenario.renegotiations[m_nextRenegotiation++];
        m_model.bufferProperties(re.port, re.width, re.height);
    }
    m_cursor.values(f.index, m_served.values);

    FrameResult& r = m_result;
    r              = FrameResult();
    r.index        = f.index;
    r.frameNumber  = m_scenario.firstFrameNumber + f.index;
    r.calls        = f.calls;
    r.dependencies = f.dependencies;
    r.dependsOn    = f.dependsOn & 0xFu;
    r.satisfied    = f.satisfied;
    r.failed       = f.failed;
    r.failedClear  = f.failedClear;
    r.stuck        = !r.satisfied && !r.failed;
    r.writeBacks   = f.writeBacks;
    r.cropWritten  = f.cropWritten;
    // f.calls must not exceed what the results arrays hold, as nothing here limits it.
    std::memcpy(r.results, f.results, sizeof(uint32_t) * f.calls);

    const FrameValue& zoom = m_served.values[static_cast<size_t>(Field::ZoomRatio)];
    const FrameValue& eis  = m_served.values[static_cast<size_t>(Field::EisOffset)];
    const FrameValue& moon = m_served.values[static_cast<size_t>(Field::MoonMode)];
    const FrameValue& crop = m_served.values[static_cast<size_t>(Field::StreamCrop)];
    const double      nan  = std::numeric_limits<double>::quiet_NaN();
    // Narrowed to float and back, so the result shows the ratio in single precision: 1.1 becomes
    // about 1.10000002.
    r.zoomRatio = zoom.present ? static_cast<double>(static_cast<float>(zoom.values[0])) : nan;
    r.eisX      = eis.present ? eis.values[0] : nan;
    r.eisY      = eis.present ? eis.values[1] : nan;
    r.moonMode  = moon.present && moon.values[0] != 0.0;
    r.hasCrop   = crop.present;
    if (crop.present) {
        r.before = { static_cast<int32_t>(crop.values[CropLeft]), static_cast<int32_t>(crop.values[CropTop]),
                     static_cast<int32_t>(crop.values[CropWidth]), static_cast<int32_t>(crop.values[CropHeight]) };
    }
    // A frame without a written-back crop shows the crop it was served, unchanged.
    r.after = r.before;
    if (r.satisfied && r.hasCrop && f.hasAfter) {
        r.after = f.after;
    }

    /* The host's model follows every call the node got. */
    uint32_t  modelSatisfiedAt = 0;
    uint32_t  modelDependencies = 0;
    unsigned  modelDependsOn    = 0;
    ModelCrop expected;
    // The model goes through all of the calls, even past its own satisfied one, so its dependency
    // totals cover the same calls as the node's. The expected crop is taken at the first satisfied
    // call.
    for (uint32_t c = 1; c <= f.calls; ++c) {
        const ModelCall mc = m_model.call(m_served, c);
        modelDependencies += mc.dependencies;
        modelDependsOn |= mc.dependsOn;
        if (mc.satisfied && modelSatisfiedAt == 0) {
            modelSatisfiedAt = c;
            expected         = m_model.crop(m_served, c);
        }
    }
    if (modelSatisfiedAt != 0 && expected.payloads) {
        r.adjustment    = expected.adjustment;
        r.sceneReplaced = expected.replaced;
        r.clamp         = expected.clamp;
        r.expected      = expected.crop;
    }
    r.expectedDependsOn = modelDependsOn;
    if (m_modelCheck && !r.failed) {
        /* Waiting for other inputs than were missing, or as often, is a fault too. */
        r.dependencyMismatch = modelDependencies != r.dependencies || modelDependsOn != r.dependsOn;
        if (r.dependencyMismatch) {
            r.check = Check::Mismatch;
        } else if (r.satisfied && modelSatisfiedAt == f.calls) {
            if (expected.payloads && expected.modelled) {
                const bool same = r.after.left == expected.crop.left && r.after.top == expected.crop.top &&
                                  r.after.width == expected.crop.width &&
                                  r.after.height == expected.crop.height;
                // Equal numbers are not enough: the node must have written the crop, since `after`
                // otherwise just repeats `before`.
                r.check = r.cropWritten && same ? Check::Match : Check::Mismatch;
            }
        } else if (r.satisfied || modelSatisfiedAt != 0) {
            /* Satisfied when inputs were due, or waiting when all had arrived. */
            r.check = Check::Mismatch;
        }
    }

    m_summary.frames += 1;
    m_summary.calls += r.calls;
    m_summary.dependencies += r.dependencies;
    m_summary.stuck += r.stuck ? 1 : 0;
    m_summary.writeBacks += r.writeBacks;
    m_summary.failures += f.otherFailures;
    for (uint32_t c = 0; c < r.calls; ++c) {
        m_summary.failures += r.results[c] != ResultSuccess ? 1 : 0;
    }
    // Noted before the declared expectations are judged, because these can set the same Mismatch
    // and the cause could no longer be told.
    r.modelMissed = r.check == Check::Mismatch;
    r.declared    = declared;
    if (m_check && declared != nullptr && m_tags.judge(f, *declared, r.missed)) {
        ++m_summary.expected;
        if (!r.missed.empty()) {
            ++m_summary.expectMissed;
            r.check = Check::Mismatch;
        } else if (r.check == Check::NotChecked) {
            // A met expectation lifts only an unchecked frame to Match; a mismatch found by the
            // model stands.
            r.check = Check::Match;
        }
    }
    // Counted after both checks, so a frame that fails both adds one. The device comparison that
    // follows has its own counters and leaves r.check alone.
    m_summary.mismatches += r.check == Check::Mismatch ? 1 : 0;
    deviceCheck(r);
    return r;
}

/*
 * A capture's outcome is the device's word, compared as the device saw it: satisfied or not after the
 * last call, and the crop written back when the capture logged it. How many calls a frame took is not
 * compared: which of several late inputs held the node up is not in the capture.
 */
void FrameJudge::deviceCheck(FrameResult& r)
{
    // With no outcome for the frame, its device result keeps its initial value and no counter
    // moves.
    const DeviceOutcome* d = deviceOutcomeAt(m_scenario, r.index);
    if (d == nullptr) {
        return;
    }
    if (d->lost) {
        r.device = DeviceCheck::Lost;
        ++m_summary.deviceLost;
        return;
    }
    r.deviceSatisfied = d->satisfied;
    r.deviceHasAfter  = d->hasAfter;
    r.deviceAfter     = { d->after[0], d->after[1], d->after[2], d->after[3] };
    // The crop counts against the node only if the capture logged one and the node was satisfied
    // here. In that case a crop that was not written back differs, whatever its numbers.
    const bool sameCrop = !d->hasAfter || !r.satisfied ||
                          (r.cropWritten && r.after.left == r.deviceAfter.left && r.after.top == r.deviceAfter.top &&
                           r.after.width == r.deviceAfter.width && r.after.height == r.deviceAfter.height);
    /* A node that failed after its check passed logged itself satisfied, as the device's did. */
    const bool satisfied = r.satisfied || (r.failed && r.failedClear);
    r.device = d->satisfied == satisfied && sameCrop ? DeviceCheck::Match : DeviceCheck::Mismatch;
    ++m_summary.deviceChecked;
    m_summary.deviceMismatches += r.device == DeviceCheck::Mismatch ? 1 : 0;
}

} /* namespace chisim */
