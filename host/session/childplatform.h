/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The platform a replay's child hands the node: one table of served values
 * whose rows are the built-in inputs, in fixed slots, and the scenario's
 * declared tags, whose policy is its DeclaredServer. Child process only.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "chi/chinode.h"
#include "host/core/clock.h"
#include "host/platform/digest.h"
#include "host/platform/hostplatform.h"
#include "host/platform/tagbounds.h"
#include "host/platform/servedtable.h"
#include "host/session/declaredserver.h"
#include "host/session/protocol.h"

namespace chisim {

namespace childtrace {
/* Set once in the child when a trace was asked for. */
extern bool     g_trace;
extern uint64_t g_traceBase;
void            recordTrace(const wire::TraceEvent& event);
/* Sends a message down the child's channel; a platform call names what it could not serve through it. */
void            send(wire::MessageKind kind, const void* data, size_t bytes);
} /* namespace childtrace */

/* A vendor tag's id is FirstVendorTag + its catalogue row: clear of every selector bit, as a host's. */
using chihost::FirstVendorTag;
using chihost::MaxPayloadBytes;
using chihost::MaxWriteTags;
using chihost::mix;
using chihost::mixBytes;
using chihost::TagSelectorMask;

/*
 * The platform as the node sees it, in fixed storage: one slot per input,
 * each a row of the host's table of served values, so a request costs no
 * allocation and no lookup beyond a few compares. Values are keyed without
 * their selector bits, as a platform does.
 */
class ChildPlatform {
public:
    explicit ChildPlatform(const Scenario& scenario) : m_declared(scenario)
    {
        for (size_t f = 0; f < FieldCount; ++f) {
            const char* tag     = fieldInfo(static_cast<Field>(f)).name;
            bool        unknown = false;
            for (const std::string& name : scenario.unknownTags) {
                unknown = unknown || (tag != nullptr && name == tag);
            }
            m_known[f] = !unknown;
        }
        for (Payload& p : m_ports) {
            p.bytes.reserve(MaxPayloadBytes);
        }
        serveRows(scenario);
        m_declared.addRows(m_table);
        /* With a trace, timed through wrappers, so a run without one pays nothing per platform call. */
        m_interface = chihost::makeNodeInterface(
            childtrace::g_trace ? chihost::NodeInterfaceCalls{ Timed<MetadataQuery, GetMetadata, wire::TraceGetMetadata>,
                                                   Timed<PortMetadataQuery, GetPSMetadata, wire::TraceGetPSMetadata>,
                                                   Timed<VendorTagBaseQuery, QueryVendorTagBase,
                                                         wire::TraceQueryVendorTagBase>,
                                                   Timed<PortMetadataWrite, SetPSMetadata, wire::TraceSetPSMetadata>,
                                                   TimedPublish }
                    : chihost::NodeInterfaceCalls{ GetMetadata, GetPSMetadata, QueryVendorTagBase, SetPSMetadata,
                                                   PublishPortMetadata });
        g_self = this;
    }
    ~ChildPlatform() { g_self = nullptr; }
    ChildPlatform(const ChildPlatform&)            = delete;
    ChildPlatform& operator=(const ChildPlatform&) = delete;

    ChiNodeInterface* nodeInterface() { return &m_interface; }
    DeclaredServer&   declared() { return m_declared; }
    bool              known(Field f) const { return m_known[static_cast<size_t>(f)]; }
    static constexpr uint32_t tag(Field f) { return servedTagId(f); }

    void beginFrame(uint64_t frameNumber, const FrameValue* values)
    {
        m_frame = frameNumber;
        for (size_t r = 0; r < m_builtInRows; ++r) {
            chihost::ServedTable::Row& row = m_table.row(r);
            const size_t               f   = m_field[r];
            if (row.kind != chihost::ServedTable::Device || !values[f].present || values[f].after > 0) {
                row.present = false;
            }
            row.frame = frameNumber;
        }
        m_call          = 0;
        m_publishDigest = 0;
        m_published     = 0;
    }

    void serve(Field f, const FrameValue& value)
    {
        const Values& v = value.values;
        if (fieldInfo(f).type == TagType::Int64) {
            Value& slot = m_values[static_cast<size_t>(f)];
            std::memcpy(slot.bytes, &value.exact, sizeof(value.exact));
            slot.size = sizeof(value.exact);
        } else if (isPortPayload(f)) {
            Payload& p = m_ports[portSlot(f)];
            p.bytes.resize(encodedSize(f));
            encodeInput(f, v, p.bytes.data());
        } else {
            Value& slot = m_values[static_cast<size_t>(f)];
            slot.size   = static_cast<uint32_t>(encodeInput(f, v, slot.bytes));
        }
        if (m_row[static_cast<size_t>(f)] != NoRow) {
            m_table.row(m_row[static_cast<size_t>(f)]).present = true;
        }
    }

    void beginCall()
    {
        m_cropWritten = false;
        ++m_call;
        if (m_declared.active()) {
            m_declared.beginCall(m_call);
        }
    }

    /* The port payloads as held now, presence and size included. */
    uint64_t payloadDigest() const
    {
        uint64_t h = 0;
        for (size_t slot = 0; slot < PortPayloadCount; ++slot) {
            const Payload& p = m_ports[slot];
            h = held(slot) ? mixBytes(mix(h, 1), p.bytes.data(), p.bytes.size()) : mix(h, 0);
        }
        return h;
    }

    /* The observed facts of the frame's last call into `r`. */
    void observeFrame(wire::FrameRecord& r) const
    {
        const Payload& transform = m_ports[portSlot(Field::Transform)];
        const Payload& crop      = m_ports[portSlot(Field::StreamCrop)];
        if (held(portSlot(Field::Transform))) {
            r.held |= wire::TransformHeld;
            r.payloadBytes[0] = static_cast<uint32_t>(transform.bytes.size());
            std::memcpy(r.transformPayload, transform.bytes.data(),
                        std::min<size_t>(transform.bytes.size(), sizeof(r.transformPayload)));
        }
        if (held(portSlot(Field::StreamCrop))) {
            r.held |= wire::StreamCropHeld;
            r.payloadBytes[1] = static_cast<uint32_t>(crop.bytes.size());
            std::memcpy(r.streamCropPayload, crop.bytes.data(),
                        std::min<size_t>(crop.bytes.size(), sizeof(r.streamCropPayload)));
        }
        std::memcpy(r.publishedTags, m_publishedTags, sizeof(r.publishedTags));
        r.publishDigest = m_publishDigest;
    }

    /* Counters of the platform calls since the last take. */
    uint32_t takeWriteBacks() { return std::exchange(m_writeBacks, 0); }
    uint32_t takePublishes() { return std::exchange(m_publishes, 0); }
    bool     cropWritten() const { return m_cropWritten; }

    /* The stream crop's residual crop as the platform holds it now. */
    bool residualCrop(ChiRect& out) const
    {
        const Payload& p = m_ports[portSlot(Field::StreamCrop)];
        if (!held(portSlot(Field::StreamCrop)) || p.bytes.size() < offsetof(StreamCropInfoPayload, residualCrop) + sizeof(ChiRect)) {
            return false;
        }
        std::memcpy(&out, p.bytes.data() + offsetof(StreamCropInfoPayload, residualCrop), sizeof(ChiRect));
        return true;
    }

private:
    /* The policy's memory for a row; whether it is held now is the row's. */
    struct Value {
        uint32_t size = 0;
        alignas(8) uint8_t bytes[MaxTagValueBytes] = {};
    };
    struct Payload {
        std::vector<uint8_t> bytes; /* capacity reserved once: the row's pointer never moves */
    };
    static constexpr size_t NoRow = ~size_t(0);

    static constexpr size_t portSlot(Field f) { return portPayloadIndex(f); }

    /* A row per input the scenario serves; one it names unknown is no row, so nothing answers for it, and one
       whose tag a declared tag takes is that tag's row alone. */
    void serveRows(const Scenario& scenario)
    {
        bool replaced[FieldCount] = {};
        for (const InputRow& t : scenario.declared.tags) {
            if (t.replaces >= 0) {
                replaced[t.replaces] = true;
            }
        }
        for (size_t f = 0; f < FieldCount; ++f) {
            m_row[f] = NoRow;
            if (!m_known[f] || replaced[f]) {
                continue;
            }
            const Field               field = static_cast<Field>(f);
            const InputRow&          info  = fieldInfo(field);
            chihost::ServedTable::Row row;
            row.id         = info.id;
            row.kind       = chihost::ServedTable::kindOf(isPortPayload(field), info.device());
            row.section    = info.section;
            row.name       = info.name;
            row.bytes      = isPortPayload(field) ? m_ports[portSlot(field)].bytes.data() : m_values[f].bytes;
            row.everyFrame = row.kind == chihost::ServedTable::Device;
            m_row[f]       = m_table.add(row);
            m_field[m_row[f]] = f;
        }
        m_builtInRows = m_table.size();
    }

    /* Whether a port payload is held now. */
    bool held(size_t slot) const
    {
        const size_t r = m_row[static_cast<size_t>(portPayloadField(slot))];
        return r != NoRow && m_table.row(r).present;
    }

    static CDKResult QueryVendorTagBase(VendorTagBaseQuery* query)
    {
        ChildPlatform* self = g_self;
        if (self == nullptr || query == nullptr || query->pSectionName == nullptr || query->pTagName == nullptr ||
            query->size < sizeof(VendorTagBaseQuery)) {
            return ResultInvalidPointer;
        }
        /* A node passes the same literals every request: try the field last found for this name first. */
        const size_t slot = (reinterpret_cast<uintptr_t>(query->pTagName) >> 3) % TagCacheSlots;
        const chihost::ServedTable::Row* hint = self->m_tagCache[slot];
        if (hint != nullptr && std::strcmp(query->pTagName, hint->name) == 0 &&
            std::strcmp(query->pSectionName, hint->section) == 0) {
            query->vendorTagBase = hint->id;
            return ResultSuccess;
        }
        if (const chihost::ServedTable::Row* row = self->m_table.named(query->pSectionName, query->pTagName)) {
            self->m_tagCache[slot] = row;
            query->vendorTagBase   = row->id;
            return ResultSuccess;
        }
        self->unserved(query);
        /* An unknown tag leaves the record as it came. */
        return ResultFailed;
    }

    /* A tag nobody serves, named to the host once; the built-in catalogue's own names are the scenario's
       unknownTags, never news. */
    void unserved(const VendorTagBaseQuery* query)
    {
        for (size_t f = 0; f < FieldCount; ++f) {
            const InputRow& info = fieldInfo(static_cast<Field>(f));
            if (info.name != nullptr && std::strcmp(query->pTagName, info.name) == 0 &&
                std::strcmp(query->pSectionName, info.section) == 0) {
                return;
            }
        }
        std::string where;
        if (m_declared.unserved(query->pSectionName, query->pTagName, where)) {
            childtrace::send(wire::LookupMessage, where.data(), std::min<size_t>(where.size(), 1024));
        }
    }

    static CDKResult GetMetadata(MetadataQuery* query)
    {
        ChildPlatform* self = g_self;
        if (self == nullptr || query == nullptr) {
            return ResultInvalidPointer;
        }
        if (query->size < sizeof(MetadataQuery)) {
            return ResultFailed;
        }
        if (query->metadataType != ChiMetadataDeviceCapabilities && query->metadataType != ChiMetadataPerRequest) {
            query->pValue = nullptr;
            return ResultFailed;
        }
        if (!self->m_table.metadata(query->tagId, query->metadataType, query->frameNumber, query->pValue)) {
            query->pValue = nullptr;
        }
        return ResultSuccess;
    }

    static CDKResult GetPSMetadata(PortMetadataQuery* query)
    {
        ChildPlatform* self = g_self;
        if (self == nullptr || query == nullptr) {
            return ResultInvalidPointer;
        }
        if (query->size < sizeof(PortMetadataQuery)) {
            return ResultFailed;
        }
        if (!self->m_table.payload(query->tagId, query->portId, query->frameNumber, query->pPayload)) {
            query->pPayload = nullptr;
        } else if (query->pPayload != nullptr && self->m_declared.active()) {
            /* An output's buffer counts as handed out once a read returned it. */
            const chihost::ServedTable::Row* row = self->m_table.handedOut(query->pPayload);
            if (row != nullptr && self->m_declared.owns(self->m_table.indexOf(row))) {
                self->m_declared.handedOut(self->m_table.indexOf(row));
            }
        }
        return ResultSuccess;
    }

    static CDKResult SetPSMetadata(PortMetadataWrite* write)
    {
        ChildPlatform* self = g_self;
        if (self == nullptr || write == nullptr) {
            return ResultInvalidPointer;
        }
        ++self->m_writeBacks;
        if (write->size < sizeof(PortMetadataWrite) || write->count > MaxWriteTags) {
            return ResultFailed;
        }
        if (write->count != 0 && (write->pTags == nullptr || write->pEntries == nullptr)) {
            return ResultInvalidPointer;
        }
        /* The written payloads become the request's port 0 values. */
        for (uint32_t i = 0; i < write->count; ++i) {
            const PortMetadataEntry& entry = write->pEntries[i];
            if (entry.pPayload == nullptr || entry.size < sizeof(PortMetadataEntry) ||
                entry.payloadSize > MaxPayloadBytes) {
                return ResultInvalidPointer;
            }
            if (self->m_declared.active()) {
                const chihost::ServedTable::Row* tag = self->m_table.find(write->pTags[i]);
                if (tag != nullptr && self->m_declared.owns(self->m_table.indexOf(tag))) {
                    self->m_declared.written(self->m_table.indexOf(tag), entry);
                    continue;
                }
            }
            chihost::ServedTable::Row* row =
                self->m_table.value(write->pTags[i], chihost::ServedTable::Port, entry.frameNumber, 0);
            if (row == nullptr) {
                continue; /* another frame's or tag's: nothing of this replay reads it */
            }
            const Field f = static_cast<Field>(self->m_field[self->m_table.indexOf(row)]);
            Payload*    p = &self->m_ports[portSlot(f)];
            if (f == Field::StreamCrop) {
                self->m_cropWritten = true;
            }
            if (row->present && entry.pPayload == p->bytes.data()) {
                continue; /* changed in place: already ours */
            }
            const uint8_t* src = static_cast<const uint8_t*>(entry.pPayload);
            std::vector<uint8_t>& own = p->bytes;
            const uint8_t* begin = own.data();
            if (src >= begin && src < begin + own.capacity()) {
                /* From inside our own buffer: shift within it (its capacity never moves). */
                const size_t offset = static_cast<size_t>(src - begin);
                const size_t bytes  = std::min<size_t>(entry.payloadSize, own.capacity() - offset);
                own.resize(std::max(own.size(), offset + bytes));
                std::memmove(own.data(), own.data() + offset, bytes);
                own.resize(bytes);
            } else {
                own.assign(src, src + entry.payloadSize);
            }
            row->present = true;
        }
        return ResultSuccess;
    }

    static CDKResult PublishPortMetadata(uint32_t tagId, PortMetadataPublish* publish)
    {
        ChildPlatform* self = g_self;
        if (self == nullptr || publish == nullptr) {
            return ResultInvalidPointer;
        }
        ++self->m_publishes;
        if (self->m_declared.active()) {
            self->m_declared.published(tagId);
        }
        if (self->m_published < wire::ObservedTags) {
            self->m_publishedTags[self->m_published++] = tagId;
        }
        uint64_t& h = self->m_publishDigest;
        h = mix(mix(mix(mix(h, self->m_call), tagId), publish->size),
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(publish->hChiSession)));
        return ResultSuccess;
    }

    template <typename Record, CDKResult (*Fn)(Record*), uint32_t Id>
    static CDKResult Timed(Record* record)
    {
        wire::TraceEvent e = {};
        e.what             = Id;
        e.frameNumber      = g_self != nullptr ? g_self->m_frame : 0;
        wire::describeRecord(record, e);
        e.startNs          = chicore::monotonicNs() - childtrace::g_traceBase;
        const CDKResult r  = Fn(record);
        e.durationNs       = chicore::monotonicNs() - childtrace::g_traceBase - e.startNs;
        e.result           = static_cast<uint32_t>(r);
        if constexpr (Id == wire::TraceQueryVendorTagBase) {
            if (r == ResultSuccess) {
                e.arg = record->vendorTagBase;
            }
        }
        childtrace::recordTrace(e);
        return r;
    }

    static CDKResult TimedPublish(uint32_t tagId, PortMetadataPublish* publish)
    {
        wire::TraceEvent e = {};
        e.what             = wire::TracePublishPortMetadata;
        e.frameNumber      = g_self != nullptr ? g_self->m_frame : 0;
        e.arg              = tagId;
        e.startNs          = chicore::monotonicNs() - childtrace::g_traceBase;
        const CDKResult r  = PublishPortMetadata(tagId, publish);
        e.durationNs       = chicore::monotonicNs() - childtrace::g_traceBase - e.startNs;
        e.result           = static_cast<uint32_t>(r);
        childtrace::recordTrace(e);
        return r;
    }

    static ChildPlatform* g_self;

    ChiNodeInterface m_interface = {};
    DeclaredServer   m_declared;
    bool             m_known[FieldCount] = {};
    Value            m_values[FieldCount];
    Payload          m_ports[PortPayloadCount];
    chihost::ServedTable m_table;
    size_t           m_row[FieldCount]   = {}; /* each input's row, or NoRow */
    size_t           m_field[FieldCount] = {}; /* each built-in row's input */
    size_t           m_builtInRows = 0;        /* the table's first rows; the declared tags' follow */
    uint64_t         m_frame       = 0;
    uint32_t         m_writeBacks  = 0;
    uint32_t         m_publishes   = 0;
    bool             m_cropWritten = false;
    uint32_t         m_call          = 0;
    uint32_t         m_published     = 0;
    uint32_t         m_publishedTags[wire::ObservedTags] = {};
    uint64_t         m_publishDigest = 0;
    static constexpr size_t TagCacheSlots = 64;
    const chihost::ServedTable::Row* m_tagCache[TagCacheSlots] = {};
};

} /* namespace chisim */
