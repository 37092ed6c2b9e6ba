/* SPDX-License-Identifier: Apache-2.0 */
#include "host/model/nodemodel.h"

#include <cstring>

namespace chisim {

namespace {

/* The node's moon zoom threshold: the float nearest 10.2. */
constexpr float MoonZoomThreshold = 10.2f;
// sceneReplacing() tests for exactly this value, so with another scene mode the smooth crop is
// neither read nor waited for.
constexpr int32_t SceneModeReplacing = 68;

// Does not ask whether the field is there, so callers test available() for the same call first.
const double* valuesOf(const ServedFrame& frame, Field f)
{
    return frame.values[static_cast<size_t>(f)].values.data();
}

// The cast drops the fraction: a served 1.9 reads as 1.
int32_t int32Of(const ServedFrame& frame, Field f)
{
    return static_cast<int32_t>(valuesOf(frame, f)[0]);
}

} /* namespace */

// Only port 0 counts. The size holds across frames until the next call for port 0, and crop()
// passes it on to expectCrop().
void NodeModel::bufferProperties(uint32_t port, uint32_t width, uint32_t height)
{
    if (port == 0) {
        m_frameWidth  = static_cast<int32_t>(width);
        m_frameHeight = static_cast<int32_t>(height);
    }
}

/* An unresolvable moon-mode tag leaves the query's base 0, and nothing is stored under tag 0. */
int32_t NodeModel::moonValue(const ServedFrame& frame, uint32_t call) const
{
    return frame.available(Field::MoonMode, call) ? int32Of(frame, Field::MoonMode) : 0;
}

// A scene mode that is not there yet counts as not replacing, so the answer can change within a
// frame: with `after` 1, call 1 says no and call 2 may say yes.
bool NodeModel::sceneReplacing(const ServedFrame& frame, uint32_t call) const
{
    return frame.available(Field::SceneMode, call) && int32Of(frame, Field::SceneMode) == SceneModeReplacing;
}

int32_t NodeModel::pipDecision(const ServedFrame& frame, uint32_t call) const
{
    if (!frame.known[static_cast<size_t>(Field::PipSupported)] || !frame.available(Field::PipSupported, call)) {
        return 0;
    }
    // This integer may also serve as the limit below: a support value of 1 read as float bits is
    // about 1.4e-45, so an ordinary zoom is not under it and the decision is 0.
    const int32_t support = int32Of(frame, Field::PipSupported);
    // Stays 0 when the ratio tag resolves but has no value in this call, which makes the decision
    // 0 for every zoom.
    float         limit   = 0.0f;
    if (frame.known[static_cast<size_t>(Field::PipMaxRatio)]) {
        if (frame.available(Field::PipMaxRatio, call)) {
            limit = static_cast<float>(valuesOf(frame, Field::PipMaxRatio)[0]);
        }
    } else {
        /* The failed second query leaves the support tag's base in the shared record: its bytes are read. */
        std::memcpy(&limit, &support, sizeof(limit));
    }
    // Both bounds are strict: with a limit of 2.0, zoom 1.5 returns the support value, while 2.0
    // returns 0, as does a zoom never read.
    return m_zoom > 0.0f && m_zoom < limit ? support : 0;
}

// Must see the calls in order, and before crop(), because zoom, offsets and smooth crop stay in
// the members from one call and frame to the next.
ModelCall NodeModel::call(const ServedFrame& frame, uint32_t call)
{
    ModelCall out;
    // An unresolved timestamp tag also counts as a dependency, unlike the EIS and smooth crop tags
    // below, which are skipped when unresolved.
    if (!frame.available(Field::Timestamp, call)) {
        out.dependsOn |= DependsTimestamp;
        ++out.dependencies;
    }
    // Has to come before the moon test below, which compares the new zoom. A missing ratio is no
    // dependency; the last zoom read stays.
    if (frame.available(Field::ZoomRatio, call)) {
        m_zoom = static_cast<float>(valuesOf(frame, Field::ZoomRatio)[0]);
    }
    bool needed = frame.available(Field::SatBypassIpeCrop, call) && int32Of(frame, Field::SatBypassIpeCrop) == 1;
    if (!needed) {
        needed = moonValue(frame, call) != 0 && m_zoom > MoonZoomThreshold;
    }
    // When the offset is not needed or not there, the last one read stays and still feeds crop().
    if (needed && frame.known[static_cast<size_t>(Field::EisOffset)]) {
        if (frame.available(Field::EisOffset, call)) {
            m_eisX = valuesOf(frame, Field::EisOffset)[0];
            m_eisY = valuesOf(frame, Field::EisOffset)[1];
        } else {
            out.dependsOn |= DependsEisOffset;
            ++out.dependencies;
        }
    }
    if (sceneReplacing(frame, call) && frame.known[static_cast<size_t>(Field::SmoothResidualCrop)]) {
        if (frame.available(Field::SmoothResidualCrop, call)) {
            const double* v = valuesOf(frame, Field::SmoothResidualCrop);
            m_smooth = { static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                         static_cast<int32_t>(v[3]) };
        } else {
            out.dependsOn |= DependsSmoothCrop;
            ++out.dependencies;
        }
    }
    out.satisfied = out.dependencies == 0;
    return out;
}

// Returns the defaults, with `payloads` false and the adjustment NotRun, unless both payloads are
// there in this call.
ModelCrop NodeModel::crop(const ServedFrame& frame, uint32_t call) const
{
    ModelCrop out;
    if (!frame.available(Field::Transform, call) || !frame.available(Field::StreamCrop, call)) {
        return out;
    }
    out.payloads = true;
    const double* t = valuesOf(frame, Field::Transform);
    const double* s = valuesOf(frame, Field::StreamCrop);

    ExpectationInput in;
    in.crop        = { static_cast<int32_t>(s[CropLeft]), static_cast<int32_t>(s[CropTop]),
                       static_cast<int32_t>(s[CropWidth]), static_cast<int32_t>(s[CropHeight]) };
    in.moonPath    = moonValue(frame, call) != 0 && pipDecision(frame, call) != 0;
    in.teleToWide  = static_cast<float>(t[0]);
    in.shiftX      = static_cast<float>(t[2]);
    in.shiftY      = static_cast<float>(t[5]);
    in.eisX        = m_eisX;
    in.eisY        = m_eisY;
    in.replace     = sceneReplacing(frame, call);
    in.smooth      = m_smooth;
    in.frameWidth  = m_frameWidth;
    in.frameHeight = m_frameHeight;
    const Expectation e = expectCrop(in);

    // The moon path hides an EIS offset: with an offset of (3, 0) the result is Moon if that path
    // is taken, else Eis.
    out.adjustment = in.moonPath                           ? Adjustment::Moon
                     : (m_eisX != 0.0 || m_eisY != 0.0)    ? Adjustment::Eis
                                                           : Adjustment::None;
    out.replaced   = in.replace;
    out.modelled   = e.modelled;
    out.clamp      = e.clamp;
    out.crop       = e.crop;
    return out;
}

} /* namespace chisim */
