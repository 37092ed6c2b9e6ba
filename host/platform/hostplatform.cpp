/* SPDX-License-Identifier: Apache-2.0 */
#include "host/platform/hostplatform.h"

namespace chihost {

namespace {

HostPlatform* g_active = nullptr;
std::mutex    g_activeMutex;

} /* namespace */

HostPlatform::HostPlatform()
{
    m_interface =
        makeNodeInterface({ GetMetadata, GetPSMetadata, QueryVendorTagBase, SetPSMetadata, PublishPortMetadata });

    std::lock_guard<std::mutex> lock(g_activeMutex);
    m_previous = g_active;
    g_active   = this;
}

HostPlatform::~HostPlatform()
{
    std::lock_guard<std::mutex> lock(g_activeMutex);
    if (g_active == this) {
        g_active = m_previous;
    }
}

HostPlatform* HostPlatform::active()
{
    std::lock_guard<std::mutex> lock(g_activeMutex);
    return g_active;
}

void HostPlatform::forceResult(CallKind kind, std::optional<CDKResult> result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forced[static_cast<size_t>(kind)] = result;
}

std::vector<PlatformCall> HostPlatform::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<PlatformCall> HostPlatform::calls(CallKind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<PlatformCall> out;
    for (const PlatformCall& c : m_calls) {
        if (c.kind == kind) {
            out.push_back(c);
        }
    }
    return out;
}

void HostPlatform::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

CDKResult HostPlatform::finish(PlatformCall call, CDKResult result)
{
    const std::optional<CDKResult>& forced = m_forced[static_cast<size_t>(call.kind)];
    call.result = forced ? *forced : result;
    m_calls.push_back(std::move(call));
    return m_calls.back().result;
}

CDKResult HostPlatform::QueryVendorTagBase(VendorTagBaseQuery* query)
{
    HostPlatform* self = active();
    if (self == nullptr || query == nullptr) {
        return ResultInvalidPointer;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    PlatformCall call;
    call.kind           = CallKind::QueryVendorTagBase;
    call.vendorTagQuery = *query;
    if (query->pSectionName == nullptr || query->pTagName == nullptr ||
        query->size < sizeof(VendorTagBaseQuery)) {
        return self->finish(std::move(call), ResultInvalidPointer);
    }
    call.section = query->pSectionName;
    call.tagName = query->pTagName;
    const std::optional<uint32_t> id = self->m_tags.find(call.section, call.tagName);
    if (!id) {
        /* An unknown tag leaves the record as it came. */
        return self->finish(std::move(call), ResultFailed);
    }
    query->vendorTagBase = *id;
    return self->finish(std::move(call), ResultSuccess);
}

CDKResult HostPlatform::GetMetadata(MetadataQuery* query)
{
    HostPlatform* self = active();
    if (self == nullptr || query == nullptr) {
        return ResultInvalidPointer;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    PlatformCall call;
    call.kind          = CallKind::GetMetadata;
    call.metadataQuery = *query;
    if (query->size < sizeof(MetadataQuery)) {
        return self->finish(std::move(call), ResultFailed);
    }
    switch (query->metadataType) {
    case ChiMetadataDeviceCapabilities:
        query->pValue = self->m_metadata.device(query->tagId);
        break;
    case ChiMetadataPerRequest:
        query->pValue = self->m_metadata.frame(query->frameNumber, query->tagId);
        break;
    default:
        query->pValue = nullptr;
        return self->finish(std::move(call), ResultFailed);
    }
    return self->finish(std::move(call), ResultSuccess);
}

CDKResult HostPlatform::GetPSMetadata(PortMetadataQuery* query)
{
    HostPlatform* self = active();
    if (self == nullptr || query == nullptr) {
        return ResultInvalidPointer;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    PlatformCall call;
    call.kind      = CallKind::GetPSMetadata;
    call.portQuery = *query;
    if (query->size < sizeof(PortMetadataQuery)) {
        return self->finish(std::move(call), ResultFailed);
    }
    query->pPayload = self->m_metadata.port(query->frameNumber, query->portId, query->tagId);
    return self->finish(std::move(call), ResultSuccess);
}

CDKResult HostPlatform::SetPSMetadata(PortMetadataWrite* write)
{
    HostPlatform* self = active();
    if (self == nullptr || write == nullptr) {
        return ResultInvalidPointer;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    PlatformCall call;
    call.kind  = CallKind::SetPSMetadata;
    call.write = *write;
    if (write->size < sizeof(PortMetadataWrite) || write->count > MaxWriteTags) {
        return self->finish(std::move(call), ResultFailed);
    }
    if (write->count != 0 && (write->pTags == nullptr || write->pEntries == nullptr)) {
        return self->finish(std::move(call), ResultInvalidPointer);
    }
    call.writeTags.assign(write->pTags, write->pTags + write->count);
    call.writeEntries.assign(write->pEntries, write->pEntries + write->count);

    /* The written payloads become the request's port 0 values. */
    for (uint32_t i = 0; i < write->count; ++i) {
        const PortMetadataEntry& entry = write->pEntries[i];
        if (entry.pPayload == nullptr || entry.size < sizeof(PortMetadataEntry) ||
            entry.payloadSize > MaxPayloadBytes) {
            return self->finish(std::move(call), ResultInvalidPointer);
        }
        uint8_t* own = self->m_metadata.port(entry.frameNumber, 0, write->pTags[i]);
        if (own == entry.pPayload) {
            continue; /* changed in place: already ours */
        }
        const uint8_t* src = static_cast<const uint8_t*>(entry.pPayload);
        self->m_metadata.setPort(entry.frameNumber, 0, write->pTags[i],
                                 Bytes(src, src + entry.payloadSize));
    }
    return self->finish(std::move(call), ResultSuccess);
}

CDKResult HostPlatform::PublishPortMetadata(uint32_t tagId, PortMetadataPublish* publish)
{
    HostPlatform* self = active();
    if (self == nullptr || publish == nullptr) {
        return ResultInvalidPointer;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    PlatformCall call;
    call.kind       = CallKind::PublishPortMetadata;
    call.publishTag = tagId;
    call.publish    = *publish;
    return self->finish(std::move(call), ResultSuccess);
}

} /* namespace chihost */
