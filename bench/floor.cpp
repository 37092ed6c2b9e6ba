/* SPDX-License-Identifier: Apache-2.0 */
#include "floor.h"

#include "chi/chiboundscheck.h"
#include "host/scenario/inputs.h"

namespace zelbench {

namespace {

using chisim::Field;

/* A vendor tag looked up by the catalogue's section and name, as the node looks it up by its own. */
uint32_t Tag(const ChiNodeInterface& p, Field field)
{
    // The field must be one with a section, because the platform compares section names as
    // strings. Nothing is kept between calls: a tag used twice in a request is looked up twice, as
    // the check against the node's trace demands.
    VendorTagBaseQuery query = { sizeof(VendorTagBaseQuery), 0, chisim::fieldInfo(field).section,
                                 chisim::fieldInfo(field).name };
    p.pQueryVendorTagBase(&query);
    return query.vendorTagBase;
}

// Callers here drop the result. The sequence of each kind is fixed, so no value read decides which
// call comes next.
const void* Get(const ChiNodeInterface& p, CHIHANDLE session, uint64_t frame, uint32_t tag,
                ChiMetadataType type)
{
    MetadataQuery query = {};
    query.size         = sizeof(MetadataQuery);
    query.metadataType = type;
    query.frameNumber  = frame;
    query.tagId        = tag;
    query.frameDelay   = 0;
    query.hChiSession  = session;
    p.pGetMetadata(&query);
    return query.pValue;
}

// The type ends up in the trace as the call's detail, so a read of device capabilities must use
// the overload above.
const void* Get(const ChiNodeInterface& p, CHIHANDLE session, uint64_t frame, uint32_t tag)
{
    return Get(p, session, frame, tag, ChiMetadataPerRequest);
}

// Returns the platform's own payload, or null when it is absent; Update hands the pointer back
// through WriteBack.
void* Port0(const ChiNodeInterface& p, CHIHANDLE session, uint64_t frame, uint32_t tag)
{
    PortMetadataQuery query = {};
    query.size        = sizeof(PortMetadataQuery);
    query.portId      = 0;
    query.frameNumber = frame;
    query.tagId       = tag;
    query.hChiSession = session;
    p.pGetPSMetadata(&query);
    return query.pPayload;
}

// Fill is a template argument, so the plain floor needs no run-time test for the clears. Both
// forms make the same three platform calls.
template <bool Fill>
void WriteBack(const ChiNodeInterface& p, CHIHANDLE session, uint64_t frame, uint32_t icaTag, void* transform,
               uint32_t cropTag, void* crop)
{
    // Entry i belongs to tag i. The platform records the first tag and the count, so swapping the
    // pair would fail the check.
    const uint32_t    tags[2]    = { icaTag, cropTag };
    PortMetadataEntry entries[2] = {};
    entries[0].size        = sizeof(PortMetadataEntry);
    entries[0].frameNumber = frame;
    entries[0].pPayload    = transform;
    entries[0].payloadSize = sizeof(PerspectiveTransformPayload);
    entries[1].size        = sizeof(PortMetadataEntry);
    entries[1].frameNumber = frame;
    entries[1].pPayload    = crop;
    entries[1].payloadSize = sizeof(StreamCropInfoPayload);

    PortMetadataWrite write = {};
    // The record is zero already. The clear must stay ahead of the assignments below, or it would
    // wipe them.
    if (Fill) {
        (void)memset_s(&write, sizeof(write), 0, sizeof(write));
    }
    write.size        = sizeof(PortMetadataWrite);
    write.hChiSession = session;
    write.count       = 2;
    write.pTags       = tags;
    write.pEntries    = entries;
    p.pSetPSMetadata(&write);

    PortMetadataPublish publish = {};
    if (Fill) {
        (void)memset_s(&publish, sizeof(publish), 0, sizeof(publish));
    }
    publish.size        = sizeof(PortMetadataPublish);
    publish.hChiSession = session;
    p.pPublishPortMetadata(icaTag, &publish);
    p.pPublishPortMetadata(cropTag, &publish);
}

/* The tail every satisfied request shares: both payloads, moon mode, scene mode, write-back. */
template <bool Fill>
void Update(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f, bool moonModePip)
{
    // Lookup and read alternate for each payload, and both identifiers are kept for the
    // write-back, which looks nothing up.
    const uint32_t ica       = Tag(p, Field::Transform);
    void*          transform = Port0(p, s, f, ica);
    const uint32_t cropTag   = Tag(p, Field::StreamCrop);
    void*          crop      = Port0(p, s, f, cropTag);
    // Satisfied and MoonMode have already read this tag; the repeat is one of the node's calls and
    // so belongs to the floor.
    Get(p, s, f, Tag(p, Field::MoonMode));
    if (moonModePip) {
        Get(p, s, f, Tag(p, Field::PipSupported) | ChiTagSelector70,
            ChiMetadataDeviceCapabilities);
        Get(p, s, f, Tag(p, Field::PipMaxRatio) | ChiTagSelector08,
            ChiMetadataDeviceCapabilities);
    }
    Get(p, s, f, Tag(p, Field::SceneMode) | ChiTagSelector20);
    WriteBack<Fill>(p, s, f, ica, transform, cropTag, crop);
}

// Eight calls here (five reads, three lookups) and eleven in Update make nineteen.
template <bool Fill>
void Satisfied(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f)
{
    Get(p, s, f, ANDROID_SENSOR_TIMESTAMP);
    Get(p, s, f, ANDROID_CONTROL_ZOOM_RATIO | ChiTagSelector08);
    Get(p, s, f, Tag(p, Field::SatBypassIpeCrop) | ChiTagSelector08);
    Get(p, s, f, Tag(p, Field::MoonMode));
    Get(p, s, f, Tag(p, Field::SceneMode) | ChiTagSelector20);
    Update<Fill>(p, s, f, false);
}

// The EIS offset adds a lookup and a read, and picture-in-picture adds two of each: 19 + 2 + 4 =
// 25 calls.
template <bool Fill>
void MoonMode(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f)
{
    Get(p, s, f, ANDROID_SENSOR_TIMESTAMP);
    Get(p, s, f, ANDROID_CONTROL_ZOOM_RATIO | ChiTagSelector08);
    Get(p, s, f, Tag(p, Field::SatBypassIpeCrop) | ChiTagSelector08);
    Get(p, s, f, Tag(p, Field::MoonMode));
    Get(p, s, f, Tag(p, Field::EisOffset));
    Get(p, s, f, Tag(p, Field::SceneMode) | ChiTagSelector20);
    Update<Fill>(p, s, f, true);
}

} /* namespace */

void FloorSatisfied(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f)
{
    Satisfied<false>(p, s, f);
}

void FloorSatisfiedWithFill(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f)
{
    Satisfied<true>(p, s, f);
}

// Ten calls: six reads and four lookups. No payload is fetched or written back, so this kind has
// no variant with fill.
void FloorThreeDependencies(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f)
{
    Get(p, s, f, ANDROID_SENSOR_TIMESTAMP);
    Get(p, s, f, ANDROID_CONTROL_ZOOM_RATIO | ChiTagSelector08);
    Get(p, s, f, Tag(p, Field::SatBypassIpeCrop) | ChiTagSelector08);
    Get(p, s, f, Tag(p, Field::EisOffset));
    Get(p, s, f, Tag(p, Field::SceneMode) | ChiTagSelector20);
    Get(p, s, f, Tag(p, Field::SmoothResidualCrop));
}

void FloorMoonMode(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f)
{
    MoonMode<false>(p, s, f);
}

void FloorMoonModeWithFill(const ChiNodeInterface& p, CHIHANDLE s, uint64_t f)
{
    MoonMode<true>(p, s, f);
}

} /* namespace zelbench */
