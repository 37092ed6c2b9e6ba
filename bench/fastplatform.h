/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host platform that answers every call from fixed storage in a few dozen
 * instructions, so that the node's own cost is not buried under the host's.
 *
 * Vendor-tag names are resolved once by content and then by the address of
 * the caller's literal: a node passes the same literals on every request.
 * The address cache is cleared by reset(), so a node and the floor each pay
 * for their own literals and nothing else.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "chi/chinode.h"
#include "host/platform/callkind.h"
#include "host/scenario/inputs.h"

namespace zelbench {

using chihost::CallKind;
using chihost::CallKindCount;
using chihost::callKindName;

/* One platform call as the platform saw it. */
struct Call {
    CallKind kind;
    uint32_t tag;     /* the tag asked for (selector bits kept), or the identifier a lookup answered */
    uint32_t detail;  /* metadata type, port, or entry count of a write */
    uint64_t frame;
    bool operator==(const Call& o) const
    {
        return kind == o.kind && tag == o.tag && detail == o.detail && frame == o.frame;
    }
    bool operator!=(const Call& o) const { return !(*this == o); }
};

/* Identifiers the platform gives the node's vendor tags: the run's, from the input catalogue. */
enum VendorTag : uint32_t {
    TagSatBypassIpeCrop  = chisim::servedTagId(chisim::Field::SatBypassIpeCrop),
    TagPreviewEisOffset  = chisim::servedTagId(chisim::Field::EisOffset),
    TagCameraSceneMode   = chisim::servedTagId(chisim::Field::SceneMode),
    TagMoonModeEnable    = chisim::servedTagId(chisim::Field::MoonMode),
    TagResidualCrop      = chisim::servedTagId(chisim::Field::SmoothResidualCrop),
    TagPipSupported      = chisim::servedTagId(chisim::Field::PipSupported),
    TagPipMaxRatio       = chisim::servedTagId(chisim::Field::PipMaxRatio),
    TagIcaTransform      = chisim::servedTagId(chisim::Field::Transform),
    TagStreamCrop        = chisim::servedTagId(chisim::Field::StreamCrop),
};

/* What one request finds; a null member is an absent value. */
struct FrameValues {
    const uint64_t* timestamp  = nullptr;
    const float*    zoomRatio  = nullptr;
    const int32_t*  bypass     = nullptr;
    const double*   eisOffset  = nullptr;  /* two doubles */
    const int32_t*  sceneMode  = nullptr;
    const int32_t*  moonMode   = nullptr;
    const ChiRect*  residual   = nullptr;
    const int32_t*  pipSupport = nullptr;
    const float*    pipMaxRatio = nullptr;
    PerspectiveTransformPayload* transform = nullptr;
    StreamCropInfoPayload*       streamCrop = nullptr;
    /* Copied into the stream-crop payload at each query: every frame starts from the same crop. */
    ChiRect streamCropResidual = { 0, 0, 0, 0 };
};

class FastPlatform {
public:
    /* The interface table a host hands to set-node-interface. */
    static ChiNodeInterface interface();

    /* Clears the counts, the trace and the address cache, and installs `values`. */
    static void reset(const FrameValues& values);

    static uint64_t count(CallKind kind) { return s_counts[static_cast<size_t>(kind)]; }
    static uint64_t totalCalls();

    /* Records every call into `buffer` (up to `capacity`) until stopTrace(). */
    static void   startTrace(Call* buffer, size_t capacity);
    static size_t stopTrace();

    static CDKResult QueryVendorTagBase(VendorTagBaseQuery* query);
    static CDKResult GetMetadata(MetadataQuery* query);
    static CDKResult GetPSMetadata(PortMetadataQuery* query);
    static CDKResult SetPSMetadata(PortMetadataWrite* write);
    static CDKResult PublishPortMetadata(uint32_t tagId, PortMetadataPublish* publish);

private:
    struct CacheEntry {
        const char* section;
        const char* name;
        uint32_t    id;
    };
    static constexpr size_t CacheSize = 16;

    static void      note(CallKind kind, uint32_t tag, uint32_t detail, uint64_t frame);
    static CDKResult lookupByContent(VendorTagBaseQuery* query);

    static FrameValues                             s_values;
    static std::array<uint64_t, CallKindCount>     s_counts;
    static std::array<CacheEntry, CacheSize>       s_cache;
    static size_t                                  s_cacheUsed;
    static Call*                                   s_trace;
    static size_t                                  s_traceCapacity;
    static size_t                                  s_traceUsed;
};

} /* namespace zelbench */
