/* SPDX-License-Identifier: Apache-2.0 */
#include "host/platform/hostplatform.h"

namespace chihost {

namespace {

// Answers a node's interface calls from one table of rows and keeps a record of the calls. The
// static callbacks have no context argument, so each finds its platform through g_active, locks
// m_mutex, copies the incoming record, does its work and ends in finish, which applies a forced
// result and stores the record. Row i of m_table points into the bytes and names held by
// m_owned[i], so rows are added and removed in both together. Tags and values are set up through
// the same rows, without the lock.
HostPlatform* g_active = nullptr;
// Guards g_active alone. The callbacks release it inside active() before they take m_mutex, so the
// two are not held together.
std::mutex    g_activeMutex;

} /* namespace */

HostPlatform::HostPlatform()
{
    // The callbacks are matched by position to the fields of NodeInterfaceCalls.
    m_interface =
        makeNodeInterface({ GetMetadata, GetPSMetadata, QueryVendorTagBase, SetPSMetadata, PublishPortMetadata });

    std::lock_guard<std::mutex> lock(g_activeMutex);
    // Remembers the platform that was active, so that nested platforms can hand back to it when
    // destroyed.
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

// Returns the row's index, or m_table.size() when there is none; callers compare against that
// before indexing m_owned.
size_t HostPlatform::indexOf(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId) const
{
    const ServedTable::Row* r = m_table.value(tagId, kind, frame, port);
    return r == nullptr ? m_table.size() : m_table.indexOf(r);
}

size_t HostPlatform::nameIndex(const std::string& section, const std::string& tag) const
{
    const ServedTable::Row* r = m_table.named(section.c_str(), tag.c_str());
    return r == nullptr ? m_table.size() : m_table.indexOf(r);
}

void HostPlatform::set(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId, Bytes value)
{
    size_t i = indexOf(kind, frame, port, tagId);
    // A new row needs its Owned at the same index, so the code relies on add() appending and both
    // lists growing together. Setting an existing value reuses its row and only replaces the
    // bytes.
    if (i == m_table.size()) {
        ServedTable::Row row;
        row.id         = stripSelector(tagId);
        row.kind       = kind;
        row.port       = port;
        row.everyFrame = kind == ServedTable::Device;
        row.frame      = frame;
        i              = m_table.add(row);
        m_owned.push_back(std::make_unique<Owned>());
    }
    Bytes& own = m_owned[i]->bytes;
    own        = std::move(value);
    ServedTable::Row& row = m_table.row(i);
    // The move above may have replaced the buffer, so pointer and size are taken again on each
    // set. An empty value keeps its row but is marked not present, which get() reports as null.
    row.bytes   = own.data();
    row.size    = own.size();
    row.present = !own.empty();
}

void HostPlatform::erase(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId)
{
    const size_t i = indexOf(kind, frame, port, tagId);
    if (i < m_table.size()) {
        removeRow(i);
    }
}

uint8_t* HostPlatform::get(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId)
{
    const ServedTable::Row* r = m_table.value(tagId, kind, frame, port);
    return r != nullptr && r->present ? static_cast<uint8_t*>(r->bytes) : nullptr;
}

// Drops index i from both lists so that later rows still match their Owned. The row goes first,
// before the bytes and names it points to are freed.
void HostPlatform::removeRow(size_t i)
{
    m_table.remove(i);
    m_owned.erase(m_owned.begin() + static_cast<std::ptrdiff_t>(i));
}

const Bytes* HostPlatform::Values::portBytes(uint64_t frame, uint32_t portId, uint32_t tagId) const
{
    const size_t i = m_host.indexOf(ServedTable::Port, frame, portId, tagId);
    // Unlike get(), this does not look at present, so a row found with an empty payload gives a
    // pointer to an empty vector rather than null.
    return i < m_host.m_table.size() ? &m_host.m_owned[i]->bytes : nullptr;
}

uint32_t HostPlatform::Tags::add(const std::string& section, const std::string& tag)
{
    // A tag already registered keeps its identifier and uses up no number from m_next.
    const size_t i = m_host.nameIndex(section, tag);
    if (i < m_host.m_table.size()) {
        return m_host.m_table.row(i).id;
    }
    const uint32_t id = m_next++;
    add(section, tag, id);
    return id;
}

void HostPlatform::Tags::add(const std::string& section, const std::string& tag, uint32_t id)
{
    size_t i = m_host.nameIndex(section, tag);
    if (i == m_host.m_table.size()) {
        // The row keeps raw pointers into these strings. Holding Owned by unique_ptr keeps them at
        // a fixed address when m_owned grows or shifts, which matters for short strings stored
        // inside the string object itself.
        auto owned     = std::make_unique<Owned>();
        owned->section = section;
        owned->name    = tag;
        ServedTable::Row row;
        row.kind    = ServedTable::Name;
        row.section = owned->section.c_str();
        row.name    = owned->name.c_str();
        i           = m_host.m_table.add(row);
        m_host.m_owned.push_back(std::move(owned));
    }
    // Outside the branch, so it serves a new row and also replaces the identifier of an existing
    // one.
    m_host.m_table.row(i).id = id;
}

void HostPlatform::Tags::remove(const std::string& section, const std::string& tag)
{
    const size_t i = m_host.nameIndex(section, tag);
    if (i < m_host.m_table.size()) {
        m_host.removeRow(i);
    }
}

void HostPlatform::forceResult(CallKind kind, std::optional<CDKResult> result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forced[static_cast<size_t>(kind)] = result;
}

// Returns a copy made under the lock, so the caller can walk it while a node goes on making calls.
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

// The caller must hold m_mutex, since this reads m_forced and appends to m_calls. The record
// stores the result the node actually gets, forced or not. A forced result does not undo what the
// callback has already done to the query or the table.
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
    // Copied before any output is written, so the recorded query shows what the node passed in.
    call.vendorTagQuery = *query;
    if (query->pSectionName == nullptr || query->pTagName == nullptr ||
        query->size < sizeof(VendorTagBaseQuery)) {
        return self->finish(std::move(call), ResultInvalidPointer);
    }
    // The recorded query holds only the node's pointers, which may not outlive the call, so the
    // text is copied too. This must follow the null check, as a string cannot be built from a null
    // pointer.
    call.section = query->pSectionName;
    call.tagName = query->pTagName;
    uint32_t id  = 0;
    if (!self->m_table.vendorTag(query->pSectionName, query->pTagName, id)) {
        /* An unknown tag leaves the record as it came. */
        return self->finish(std::move(call), ResultFailed);
    }
    query->vendorTagBase = id;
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
    if (query->metadataType != ChiMetadataDeviceCapabilities && query->metadataType != ChiMetadataPerRequest) {
        query->pValue = nullptr;
        return self->finish(std::move(call), ResultFailed);
    }
    // A missing value still counts as success: the node learns of it from the null pValue, not
    // from the result. Only a short record or an unsupported metadataType fails.
    if (!self->m_table.metadata(query->tagId, query->metadataType, query->frameNumber, query->pValue)) {
        query->pValue = nullptr;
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
    // As in GetMetadata, an absent payload gives success with a null pointer.
    if (!self->m_table.payload(query->tagId, query->portId, query->frameNumber, query->pPayload)) {
        query->pPayload = nullptr;
    }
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
    // The count is bounded before the arrays are read or copied below.
    if (write->size < sizeof(PortMetadataWrite) || write->count > MaxWriteTags) {
        return self->finish(std::move(call), ResultFailed);
    }
    if (write->count != 0 && (write->pTags == nullptr || write->pEntries == nullptr)) {
        return self->finish(std::move(call), ResultInvalidPointer);
    }
    // The record keeps its own copies of both arrays, but each entry's pPayload still points to
    // the node's memory.
    call.writeTags.assign(write->pTags, write->pTags + write->count);
    call.writeEntries.assign(write->pEntries, write->pEntries + write->count);

    /* The written payloads become the request's port 0 values. */
    for (uint32_t i = 0; i < write->count; ++i) {
        const PortMetadataEntry& entry = write->pEntries[i];
        if (entry.pPayload == nullptr || entry.size < sizeof(PortMetadataEntry) ||
            entry.payloadSize > MaxPayloadBytes) {
            return self->finish(std::move(call), ResultInvalidPointer);
        }
        // Null when nothing is stored yet; since pPayload was found non-null above, that case goes
        // on to the copy.
        uint8_t* own = self->m_values.port(entry.frameNumber, 0, write->pTags[i]);
        // Storing it again would replace the buffer and leave the node's pointer dangling. The
        // stored size stays as it was, whatever payloadSize says.
        if (own == entry.pPayload) {
            continue; /* changed in place: already ours */
        }
        const uint8_t* src = static_cast<const uint8_t*>(entry.pPayload);
        self->m_values.setPort(entry.frameNumber, 0, write->pTags[i], Bytes(src, src + entry.payloadSize));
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
    // Publishing is only recorded; no row of the table changes.
    return self->finish(std::move(call), ResultSuccess);
}

} /* namespace chihost */
