/* SPDX-License-Identifier: Apache-2.0 */
#include "fastplatform.h"

#include <cstring>

#include "host/platform/tagbounds.h"

namespace zelbench {

namespace {

/* Values by a vendor tag's row of the catalogue; Android rows stay unused. */
std::array<const void*, chisim::FieldCount> s_vendorValues;

// The subtraction is unchecked, so a tag taken from a query must be tested against
// FirstServedVendorTag before it comes here, as GetMetadata does.
size_t rowOf(uint32_t tag)
{
    return tag - chisim::FirstServedVendorTag;
}

} /* namespace */

FrameValues                         FastPlatform::s_values;
std::array<uint64_t, CallKindCount> FastPlatform::s_counts;
std::array<FastPlatform::CacheEntry, FastPlatform::CacheSize> FastPlatform::s_cache;
size_t FastPlatform::s_cacheUsed     = 0;
// Null means that no trace is running. The buffer stays the caller's and must live until
// stopTrace() or reset().
Call*  FastPlatform::s_trace         = nullptr;
size_t FastPlatform::s_traceCapacity = 0;
size_t FastPlatform::s_traceUsed     = 0;

ChiNodeInterface FastPlatform::interface()
{
    ChiNodeInterface iface     = {};
    iface.size                 = sizeof(ChiNodeInterface);
    iface.majorVersion         = 1;
    iface.pGetMetadata         = GetMetadata;
    iface.pGetPSMetadata       = GetPSMetadata;
    iface.pQueryVendorTagBase  = QueryVendorTagBase;
    iface.pSetPSMetadata       = SetPSMetadata;
    iface.pPublishPortMetadata = PublishPortMetadata;
    return iface;
}

// Only the struct is copied, not what it points to, so the values must outlive every query made
// before the next reset().
void FastPlatform::reset(const FrameValues& values)
{
    s_values = values;
    s_counts.fill(0);
    // Setting the count to zero is enough, since lookups read only the first s_cacheUsed entries.
    s_cacheUsed = 0;
    s_trace     = nullptr;
    // Rows not set below stay null and are answered as absent. Timestamp, zoom ratio and the two
    // port payloads are served from s_values instead.
    s_vendorValues.fill(nullptr);
    s_vendorValues[rowOf(TagSatBypassIpeCrop)] = values.bypass;
    s_vendorValues[rowOf(TagPreviewEisOffset)] = values.eisOffset;
    s_vendorValues[rowOf(TagCameraSceneMode)]  = values.sceneMode;
    s_vendorValues[rowOf(TagMoonModeEnable)]   = values.moonMode;
    s_vendorValues[rowOf(TagResidualCrop)]     = values.residual;
    s_vendorValues[rowOf(TagPipSupported)]     = values.pipSupport;
    s_vendorValues[rowOf(TagPipMaxRatio)]      = values.pipMaxRatio;
}

uint64_t FastPlatform::totalCalls()
{
    uint64_t total = 0;
    for (uint64_t c : s_counts) {
        total += c;
    }
    return total;
}

void FastPlatform::startTrace(Call* buffer, size_t capacity)
{
    s_trace         = buffer;
    s_traceCapacity = capacity;
    s_traceUsed     = 0;
}

size_t FastPlatform::stopTrace()
{
    s_trace = nullptr;
    // At most the capacity: calls beyond it are missing from the trace but still show in s_counts.
    return s_traceUsed;
}

inline void FastPlatform::note(CallKind kind, uint32_t tag, uint32_t detail, uint64_t frame)
{
    ++s_counts[static_cast<size_t>(kind)];
    if (s_trace != nullptr && s_traceUsed < s_traceCapacity) {
        s_trace[s_traceUsed++] = Call{ kind, tag, detail, frame };
    }
}

CDKResult FastPlatform::lookupByContent(VendorTagBaseQuery* query)
{
    for (const chisim::InputRow& t : chisim::g_inputs) {
        if (t.section != nullptr && std::strcmp(t.section, query->pSectionName) == 0 &&
            std::strcmp(t.name, query->pTagName) == 0) {
            // The row's position in the catalogue is its Field value: the row at g_inputs + 3
            // becomes Field 3.
            const uint32_t id = chisim::servedTagId(static_cast<chisim::Field>(&t - chisim::g_inputs));
            if (s_cacheUsed < CacheSize) {
                s_cache[s_cacheUsed++] = CacheEntry{ query->pSectionName, query->pTagName, id };
            }
            query->vendorTagBase = id;
            return ResultSuccess;
        }
    }
    return ResultFailed;
}

CDKResult FastPlatform::QueryVendorTagBase(VendorTagBaseQuery* query)
{
    for (size_t i = 0; i < s_cacheUsed; ++i) {
        const CacheEntry& e = s_cache[i];
        // Addresses are compared, not text. The same name at another address misses here, goes
        // through lookupByContent and takes an entry of its own.
        if (e.name == query->pTagName && e.section == query->pSectionName) {
            query->vendorTagBase = e.id;
            note(CallKind::QueryVendorTagBase, e.id, 0, 0);
            return ResultSuccess;
        }
    }
    const CDKResult result = lookupByContent(query);
    // Noted after the lookup because the trace holds the identifier answered; a failed lookup is
    // recorded as tag 0.
    note(CallKind::QueryVendorTagBase, result == ResultSuccess ? query->vendorTagBase : 0, 0, 0);
    return result;
}

CDKResult FastPlatform::GetMetadata(MetadataQuery* query)
{
    note(CallKind::GetMetadata, query->tagId, query->metadataType, query->frameNumber);
    const uint32_t tag = chihost::stripSelector(query->tagId);
    const void*    value;
    if (tag == chisim::servedTagId(chisim::Field::Timestamp)) {
        value = s_values.timestamp;
    } else if (tag == chisim::servedTagId(chisim::Field::ZoomRatio)) {
        value = s_values.zoomRatio;
    } else if (tag >= chisim::FirstServedVendorTag && rowOf(tag) < s_vendorValues.size()) {
        value = s_vendorValues[rowOf(tag)];
    } else {
        value = nullptr;
    }
    // An absent value is a null pointer with ResultSuccess, so callers must test the pointer and
    // not the result.
    query->pValue = const_cast<void*>(value);
    return ResultSuccess;
}

CDKResult FastPlatform::GetPSMetadata(PortMetadataQuery* query)
{
    note(CallKind::GetPSMetadata, query->tagId, query->portId, query->frameNumber);
    void* payload = nullptr;
    if (query->portId == 0) {
        if (query->tagId == TagIcaTransform) {
            payload = s_values.transform;
        } else if (query->tagId == TagStreamCrop && s_values.streamCrop != nullptr) {
            // The caller gets the payload itself, not a copy, and can change the crop in place.
            // Without this line the second request would start from the crop the first one left.
            s_values.streamCrop->residualCrop = s_values.streamCropResidual;
            payload                           = s_values.streamCrop;
        }
    }
    query->pPayload = payload;
    return ResultSuccess;
}

CDKResult FastPlatform::SetPSMetadata(PortMetadataWrite* write)
{
    // An empty write is noted with zeros and its arrays stay unread. Otherwise the first tag, the
    // count and the first entry's frame are recorded, so a write of two tags has detail 2.
    note(CallKind::SetPSMetadata, write->count != 0 ? write->pTags[0] : 0, write->count,
         write->count != 0 ? write->pEntries[0].frameNumber : 0);
    return ResultSuccess;
}

CDKResult FastPlatform::PublishPortMetadata(uint32_t tagId, PortMetadataPublish* /*publish*/)
{
    note(CallKind::PublishPortMetadata, tagId, 0, 0);
    return ResultSuccess;
}

} /* namespace zelbench */
