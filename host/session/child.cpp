/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/child.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

#include "chi/chinode.h"
#include "chi/hostlog.h"
#include "host/core/loader.h"
#include "host/core/processrules.h"
#include "host/platform/digest.h"
#include "host/platform/hostplatform.h"
#include "host/platform/metadatastore.h"
#include "host/platform/vendortags.h"
#include "host/session/callscope.h"
#include "host/session/nodelines.h"

namespace chisim {

namespace {

constexpr uintptr_t ChiSessionHandle = 0xC4A5E55;
/* A vendor tag's id is FirstVendorTag + its catalogue row: clear of every selector bit, as a registry's. */
constexpr uint32_t FirstVendorTag = chihost::VendorTagRegistry::FirstVendorTag;
using chihost::MaxPayloadBytes;
using chihost::MaxWriteTags;
using chihost::TagSelectorMask;

/* Set once in the child when a trace was asked for. */
bool     g_trace     = false;
uint64_t g_traceBase = 0;
void     recordTrace(const wire::TraceEvent& event);

using chihost::mix;
using chihost::mixBytes;

/*
 * The platform as the node sees it, in fixed storage: one slot per input,
 * so a request costs no allocation and no lookup beyond a compare. Values
 * are keyed without their selector bits, as a platform does.
 */
class ChildPlatform {
public:
    explicit ChildPlatform(const Scenario& scenario)
    {
        for (size_t f = 0; f < FieldCount; ++f) {
            const char* tag     = fieldInfo(static_cast<Field>(f)).tag;
            bool        unknown = false;
            for (const std::string& name : scenario.unknownTags) {
                unknown = unknown || (tag != nullptr && name == tag);
            }
            m_known[f] = !unknown;
        }
        for (size_t f = 0; f < FieldCount; ++f) {
            const uint32_t platformTag = fieldInfo(static_cast<Field>(f)).platformTag;
            m_tag[f] = platformTag != 0 ? platformTag : FirstVendorTag + static_cast<uint32_t>(f);
        }
        for (Payload& p : m_ports) {
            p.bytes.reserve(MaxPayloadBytes);
        }
        /* With a trace, timed through wrappers, so a run without one pays nothing per platform call. */
        m_interface = chihost::makeNodeInterface(
            g_trace ? chihost::NodeInterfaceCalls{ Timed<MetadataQuery, GetMetadata, wire::TraceGetMetadata>,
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
    bool              known(Field f) const { return m_known[static_cast<size_t>(f)]; }
    uint32_t          tag(Field f) const { return m_tag[static_cast<size_t>(f)]; }

    void beginFrame(uint64_t frameNumber, const FrameValue* values)
    {
        m_frame = frameNumber;
        for (size_t f = 0; f < FieldCount; ++f) {
            const FieldInfo& info = fieldInfo(static_cast<Field>(f));
            if (!info.device || !values[f].present || values[f].after > 0) {
                m_values[f].present = false;
            }
        }
        m_ports[0].present = m_ports[1].present = false;
        m_call          = 0;
        m_publishDigest = 0;
        m_published     = 0;
    }

    void serve(Field f, const Values& v)
    {
        if (isPortPayload(f)) {
            Payload& p = m_ports[portSlot(f)];
            p.bytes.resize(encodedSize(f));
            encodeInput(f, v, p.bytes.data());
            p.present = true;
        } else {
            Value& slot  = m_values[static_cast<size_t>(f)];
            slot.size    = static_cast<uint32_t>(encodeInput(f, v, slot.bytes));
            slot.present = true;
        }
    }

    void beginCall()
    {
        m_cropWritten = false;
        ++m_call;
    }

    /* Both payloads as held now, presence and size included. */
    uint64_t payloadDigest() const
    {
        uint64_t h = 0;
        for (const Payload& p : m_ports) {
            h = p.present ? mixBytes(mix(h, 1), p.bytes.data(), p.bytes.size()) : mix(h, 0);
        }
        return h;
    }

    /* The observed facts of the frame's last call into `r`. */
    void observeFrame(wire::FrameRecord& r) const
    {
        const Payload& transform = m_ports[portSlot(Field::Transform)];
        const Payload& crop      = m_ports[portSlot(Field::StreamCrop)];
        if (transform.present) {
            r.held |= wire::TransformHeld;
            r.payloadBytes[0] = static_cast<uint32_t>(transform.bytes.size());
            std::memcpy(r.transformPayload, transform.bytes.data(),
                        std::min<size_t>(transform.bytes.size(), sizeof(r.transformPayload)));
        }
        if (crop.present) {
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
        if (!p.present || p.bytes.size() < offsetof(StreamCropInfoPayload, residualCrop) + sizeof(ChiRect)) {
            return false;
        }
        std::memcpy(&out, p.bytes.data() + offsetof(StreamCropInfoPayload, residualCrop), sizeof(ChiRect));
        return true;
    }

private:
    struct Value {
        bool     present = false;
        uint32_t size    = 0;
        alignas(8) uint8_t bytes[MaxTagValueBytes] = {};
    };
    struct Payload {
        bool                 present = false;
        std::vector<uint8_t> bytes;
    };

    static size_t portSlot(Field f) { return f == Field::Transform ? 0 : 1; }

    /* The field a tag identifier names, or FieldCount. */
    size_t fieldOf(uint32_t tagId) const
    {
        const uint32_t id = tagId & ~TagSelectorMask;
        if (id >= FirstVendorTag && id < FirstVendorTag + FieldCount) {
            const size_t f = id - FirstVendorTag;
            return fieldInfo(static_cast<Field>(f)).tag != nullptr && m_known[f] ? f : FieldCount;
        }
        for (size_t f = 0; f < FieldCount; ++f) {
            if (id == m_tag[f] && fieldInfo(static_cast<Field>(f)).tag == nullptr) {
                return f;
            }
        }
        return FieldCount;
    }

    bool matches(size_t f, const VendorTagBaseQuery* query) const
    {
        const FieldInfo& info = fieldInfo(static_cast<Field>(f));
        return info.tag != nullptr && m_known[f] && std::strcmp(query->pTagName, info.tag) == 0 &&
               std::strcmp(query->pSectionName, info.section) == 0;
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
        const size_t hint = self->m_tagCache[slot];
        if (hint < FieldCount && self->matches(hint, query)) {
            query->vendorTagBase = self->m_tag[hint];
            return ResultSuccess;
        }
        for (size_t f = 0; f < FieldCount; ++f) {
            if (self->matches(f, query)) {
                self->m_tagCache[slot] = f;
                query->vendorTagBase   = self->m_tag[f];
                return ResultSuccess;
            }
        }
        /* An unknown tag leaves the record as it came. */
        return ResultFailed;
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
        const size_t f      = self->fieldOf(query->tagId);
        const bool   device = f < FieldCount && fieldInfo(static_cast<Field>(f)).device;
        switch (query->metadataType) {
        case ChiMetadataDeviceCapabilities:
            query->pValue = device && self->m_values[f].present ? self->m_values[f].bytes : nullptr;
            return ResultSuccess;
        case ChiMetadataPerRequest:
            query->pValue = f < FieldCount && !device && !isPortPayload(static_cast<Field>(f)) &&
                                    query->frameNumber == self->m_frame && self->m_values[f].present
                                ? self->m_values[f].bytes
                                : nullptr;
            return ResultSuccess;
        default:
            query->pValue = nullptr;
            return ResultFailed;
        }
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
        Payload* p = self->portPayload(query->frameNumber, query->portId, query->tagId);
        query->pPayload = p != nullptr && p->present ? p->bytes.data() : nullptr;
        return ResultSuccess;
    }

    Payload* portPayload(uint64_t frame, uint32_t port, uint32_t tagId)
    {
        const size_t f = fieldOf(tagId);
        if (frame != m_frame || port != 0 || f >= FieldCount || !isPortPayload(static_cast<Field>(f))) {
            return nullptr;
        }
        return &m_ports[portSlot(static_cast<Field>(f))];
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
            Payload* p = self->portPayload(entry.frameNumber, 0, write->pTags[i]);
            if (p == nullptr) {
                continue; /* another frame's or tag's: nothing of this replay reads it */
            }
            if (p == &self->m_ports[portSlot(Field::StreamCrop)]) {
                self->m_cropWritten = true;
            }
            if (p->present && entry.pPayload == p->bytes.data()) {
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
            p->present = true;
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
        if (self->m_published < wire::ObservedTags) {
            self->m_publishedTags[self->m_published++] = tagId;
        }
        uint64_t& h = self->m_publishDigest;
        h = mix(mix(mix(mix(h, self->m_call), tagId), publish->size),
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(publish->hChiSession)));
        return ResultSuccess;
    }

    /* What a trace shows of a call's record, read only where the platform itself would read it. */
    static void describe(const MetadataQuery* q, wire::TraceEvent& e)
    {
        if (q != nullptr && q->size >= sizeof(*q)) {
            e.arg         = q->tagId;
            e.frameNumber = q->frameNumber;
        }
    }
    static void describe(const PortMetadataQuery* q, wire::TraceEvent& e)
    {
        if (q != nullptr && q->size >= sizeof(*q)) {
            e.arg         = q->tagId;
            e.frameNumber = q->frameNumber;
        }
    }
    static void describe(const PortMetadataWrite* w, wire::TraceEvent& e)
    {
        if (w != nullptr && w->size >= sizeof(*w)) {
            e.arg = w->count;
        }
    }
    static void describe(const VendorTagBaseQuery*, wire::TraceEvent&) {}

    template <typename Record, CDKResult (*Fn)(Record*), uint32_t Id>
    static CDKResult Timed(Record* record)
    {
        wire::TraceEvent e = {};
        e.what             = Id;
        e.frameNumber      = g_self != nullptr ? g_self->m_frame : 0;
        describe(record, e);
        e.startNs          = chicore::monotonicNs() - g_traceBase;
        const CDKResult r  = Fn(record);
        e.durationNs       = chicore::monotonicNs() - g_traceBase - e.startNs;
        e.result           = static_cast<uint32_t>(r);
        if constexpr (Id == wire::TraceQueryVendorTagBase) {
            if (r == ResultSuccess) {
                e.arg = record->vendorTagBase;
            }
        }
        recordTrace(e);
        return r;
    }

    static CDKResult TimedPublish(uint32_t tagId, PortMetadataPublish* publish)
    {
        wire::TraceEvent e = {};
        e.what             = wire::TracePublishPortMetadata;
        e.frameNumber      = g_self != nullptr ? g_self->m_frame : 0;
        e.arg              = tagId;
        e.startNs          = chicore::monotonicNs() - g_traceBase;
        const CDKResult r  = PublishPortMetadata(tagId, publish);
        e.durationNs       = chicore::monotonicNs() - g_traceBase - e.startNs;
        e.result           = static_cast<uint32_t>(r);
        recordTrace(e);
        return r;
    }

    static ChildPlatform* g_self;

    ChiNodeInterface m_interface = {};
    bool             m_known[FieldCount] = {};
    uint32_t         m_tag[FieldCount]   = {};
    Value            m_values[FieldCount];
    Payload          m_ports[2];
    uint64_t         m_frame       = 0;
    uint32_t         m_writeBacks  = 0;
    uint32_t         m_publishes   = 0;
    bool             m_cropWritten = false;
    uint32_t         m_call          = 0;
    uint32_t         m_published     = 0;
    uint32_t         m_publishedTags[wire::ObservedTags] = {};
    uint64_t         m_publishDigest = 0;
    static constexpr size_t TagCacheSlots = 64;
    size_t           m_tagCache[TagCacheSlots] = {};
};

ChildPlatform* ChildPlatform::g_self = nullptr;

/* The frames go down the core's channel in batches; the trace events of a batch share messages. */
class Stager {
public:
    explicit Stager(chicore::ChannelWriter& channel) : m_channel(channel) {}

    void append(wire::MessageKind kind, const void* a, size_t aBytes, const void* b = nullptr, size_t bBytes = 0)
    {
        m_channel.append(kind, a, aBytes, b, bBytes);
    }

    void trace(const wire::TraceEvent& event)
    {
        constexpr size_t Most = wire::MaxMessageBytes / sizeof(event) * sizeof(event);
        m_channel.extend(wire::TraceMessage, &event, sizeof(event), Most);
    }

    void frame(const wire::FrameRecord& record)
    {
        append(wire::FrameMessage, m_packed, wire::packFrame(record, record.recordBytes, m_packed));
        if (++m_frames >= wire::BatchFrames || m_channel.staged() > chicore::StagingBytes / 2) {
            flush();
        }
    }

    /* Once a batch, and at the end: a node that took over the host's signals stops the run, named. */
    void flush()
    {
        m_channel.flush();
        m_frames = 0;
        if (!chicore::signalStateHeld(nullptr)) {
            _exit(0);
        }
    }

private:
    chicore::ChannelWriter& m_channel;
    uint32_t                m_frames = 0;
    uint8_t                 m_packed[wire::PackedFrameSize];
};

Stager* g_stager = nullptr;

void recordTrace(const wire::TraceEvent& event)
{
    if (g_stager != nullptr) {
        g_stager->trace(event);
    }
}

class Session {
public:
    Session(const NodeCallbackTable& node, const Scenario& scenario, bool observe)
        : m_node(node), m_scenario(scenario), m_cursor(scenario), m_platform(scenario), m_observe(observe)
    {
    }

    uint32_t counted(CDKResult result)
    {
        return result != ResultSuccess ? 1 : 0;
    }

    /* False, with the reason, when the node cannot be created. */
    bool start(wire::StartRecord& startRecord, std::string& error)
    {
        {
            NodeCallScope scope(wire::SetNodeInterfaceCallback);
            startRecord.setInterfaceResult = m_node.pSetNodeInterface(m_platform.nodeInterface());
            startRecord.failures += counted(startRecord.setInterfaceResult);
        }
        ChiNodeCreateInfo create = {};
        create.size           = sizeof(create);
        create.hChiSession    = reinterpret_cast<CHIHANDLE>(ChiSessionHandle);
        create.nodeFlags      = m_scenario.nodeFlags;
        create.nodeInstanceId = m_scenario.instanceId;
        CDKResult created;
        {
            NodeCallScope scope(wire::CreateCallback);
            created = m_node.pCreate(&create);
        }
        startRecord.createResult = created;
        if (created != ResultSuccess) {
            error = "the node's create callback failed with result " + std::to_string(created);
            return false;
        }
        if (create.phNodeSession == nullptr) {
            error = "the node's create callback returned success but no node handle";
            return false;
        }
        m_handle = create.phNodeSession;

        ChiNodeMetadataList list = {};
        list.size         = ChiNodeMetadataListSize;
        list.hNodeSession = m_handle;
        {
            NodeCallScope scope(wire::PublishListCallback);
            startRecord.publishListResult = m_node.pQueryMetadataPublishList(&list);
            startRecord.failures += counted(startRecord.publishListResult);
        }
        startRecord.publishCount = list.tagCount;
        startRecord.publishAux   = list.auxCount;
        std::copy(list.tagArray, list.tagArray + std::min(list.tagCount, MaxPublishTags), startRecord.publishTags);
        negotiate(startRecord);
        startRecord.failures += std::exchange(m_otherFailures, 0);
        return true;
    }

    uint32_t finish()
    {
        ChiNodedestroyInfo destroy = { sizeof(ChiNodedestroyInfo), 0, m_handle };
        NodeCallScope      scope(wire::DestroyCallback);
        return m_node.pDestroy(&destroy);
    }

    void frame(uint64_t index, wire::FrameRecord& r)
    {
        r.recordBytes = m_observe ? sizeof(r) : wire::BaseFrameRecordBytes;
        std::memset(&r, 0, r.recordBytes);
        r.recordBytes = m_observe ? sizeof(r) : wire::BaseFrameRecordBytes;
        uint32_t observedTags = 0;
        r.index       = index;
        const uint64_t frameNumber = m_scenario.firstFrameNumber + index;
        while (m_nextRenegotiation < m_scenario.renegotiations.size() &&
               m_scenario.renegotiations[m_nextRenegotiation].frame == index) {
            const Renegotiation& re = m_scenario.renegotiations[m_nextRenegotiation++];
            setBufferProperties(re.port, re.width, re.height);
        }
        r.otherFailures = std::exchange(m_otherFailures, 0);

        m_cursor.values(index, m_values);
        m_platform.beginFrame(frameNumber, m_values);
        bool served[FieldCount] = {};
        for (uint32_t call = 1; call <= m_scenario.maxCallsPerFrame; ++call) {
            for (size_t f = 0; f < FieldCount; ++f) {
                const FrameValue& v = m_values[f];
                if (served[f] || !v.present || v.after >= call || !m_platform.known(static_cast<Field>(f))) {
                    continue;
                }
                served[f] = true;
                m_platform.serve(static_cast<Field>(f), v.values);
            }

            DependencyRecord         dependency = {};
            ChiNodeRequestFlagRecord flags      = {};
            dependency.size = sizeof(dependency);
            ChiNodeProcessRequestInfo info = {};
            info.size          = sizeof(info);
            info.hNodeSession  = m_handle;
            info.frameNum      = frameNumber;
            info.pDependency   = &dependency;
            info.pRequestFlags = &flags;

            m_platform.beginCall();
            CDKResult result;
            {
                NodeCallScope scope(wire::ProcessRequestCallback, frameNumber, call);
                result = m_node.pProcessRequest(&info);
            }
            r.results[r.calls++] = result;
            if (m_observe) {
                const uint32_t read = std::min(dependency.count, MaxDependencyEntries);
                r.dependencyCounts[r.calls - 1] = dependency.count;
                r.dependencyDigest = mix(r.dependencyDigest, dependency.count);
                for (uint32_t i = 0; i < read; ++i) {
                    r.dependencyDigest = mix(r.dependencyDigest, dependency.tags[i]);
                    if (observedTags < wire::ObservedTags) {
                        r.dependencyTags[observedTags++] = dependency.tags[i];
                    }
                }
                r.payloadDigests[r.calls - 1] = m_platform.payloadDigest();
                observeRecords(r, dependency, flags);
            }
            if (result != ResultSuccess) {
                r.flags |= wire::FrameFailed | (dependency.count == 0 ? wire::FrameFailedClear : 0u);
                break;
            }
            if (dependency.count == 0) {
                r.flags |= wire::FrameSatisfied;
                break;
            }
            const uint32_t count = std::min(dependency.count, MaxDependencyEntries);
            r.dependencies += count;
            for (uint32_t i = 0; i < count; ++i) {
                r.dependsOn |= dependencyBit(dependency.tags[i]);
            }
            if (call == m_scenario.maxCallsPerFrame) {
                r.flags |= wire::FrameStuck;
            }
        }
        r.writeBacks = m_platform.takeWriteBacks();
        r.publishes  = m_platform.takePublishes();
        if (m_platform.cropWritten()) {
            r.flags |= wire::FrameCropWritten;
        }
        if (m_platform.residualCrop(r.after)) {
            r.flags |= wire::FrameHasAfter;
        }
        if (m_observe) {
            m_platform.observeFrame(r);
        }
    }

private:
    /* The two records the platform reads after a call, as the node left them. */
    static void observeRecords(wire::FrameRecord& r, const DependencyRecord& dependency,
                               const ChiNodeRequestFlagRecord& flags)
    {
        const uint32_t c = r.calls - 1;
        std::memcpy(r.requestFlags[c], &flags, sizeof(r.requestFlags[c]));
        r.dependencyFlags[c][0]      = dependency.dependencyFlag0;
        r.dependencyFlags[c][1]      = dependency.dependencyFlag1;
        std::memcpy(&r.dependencyHandles[c], &dependency.hNodeSession, sizeof(r.dependencyHandles[c]));
        r.dependencyRecordDigests[c] = mixBytes(0, reinterpret_cast<const uint8_t*>(&dependency), sizeof(dependency));
        if (r.dependencySampleCall != 0) {
            return;
        }
        /* Kept when it holds more than the host set, the count, the tags read, the handle and the flags. */
        DependencyRecord plain = {};
        plain.size             = sizeof(plain);
        plain.count            = dependency.count;
        plain.hNodeSession     = dependency.hNodeSession;
        plain.dependencyFlag0  = dependency.dependencyFlag0;
        plain.dependencyFlag1  = dependency.dependencyFlag1;
        std::copy(dependency.tags, dependency.tags + std::min(dependency.count, MaxDependencyEntries), plain.tags);
        if (std::memcmp(&plain, &dependency, sizeof(plain)) != 0) {
            r.dependencySampleCall = r.calls;
            r.dependencySample     = dependency;
        }
    }

    void negotiate(wire::StartRecord& startRecord)
    {
        if (m_scenario.ports.empty()) {
            return;
        }
        std::vector<ChiOutputPortQueryBufferInfo> outputs(m_scenario.ports.size());
        for (size_t i = 0; i < outputs.size(); ++i) {
            const OutputPort& p = m_scenario.ports[i];
            outputs[i]                    = {};
            outputs[i].outputPortId       = p.port;
            outputs[i].outputBufferOption = { 1, 1, 65535, 65535, p.width, p.height };
        }
        ChiInputPortQueryBufferInfo input = {};
        ChiNodeQueryBufferInfo      query = {};
        query.size                 = sizeof(query);
        query.hNodeSession         = m_handle;
        query.numOutputPorts       = static_cast<uint32_t>(outputs.size());
        query.pOutputPortQueryInfo = outputs.data();
        query.numInputPorts        = 1;
        query.pInputOptions        = &input;
        {
            NodeCallScope scope(wire::BufferQueryCallback);
            startRecord.queryResult = m_node.pQueryBufferInfo(&query);
            startRecord.failures += counted(startRecord.queryResult);
        }
        auto requirement = [](uint32_t port, const BufferRequirement& r) {
            return ObservedRequirement{ port,           r.minWidth,     r.minHeight,    r.maxWidth,
                                        r.maxHeight,    r.optimalWidth, r.optimalHeight };
        };
        startRecord.queried = 1;
        startRecord.input   = requirement(input.inputPortId, input.inputBufferOption);
        startRecord.ports   = static_cast<uint32_t>(std::min(outputs.size(), MaxPorts));
        for (size_t i = 0; i < outputs.size(); ++i) {
            const ChiOutputPortQueryBufferInfo& o = outputs[i];
            const uint32_t width  = o.outputBufferOption.optimalWidth;
            const uint32_t height = o.outputBufferOption.optimalHeight;
            const CDKResult set   = setBufferProperties(o.outputPortId, width, height);
            if (i < MaxPorts) {
                startRecord.outputs[i]           = requirement(o.outputPortId, o.outputBufferOption);
                startRecord.propertiesResults[i] = set;
            }
            if (o.outputPortId == 0) {
                startRecord.port0Served = 1;
                startRecord.port0Width  = width;
                startRecord.port0Height = height;
            }
        }
    }

    CDKResult setBufferProperties(uint32_t port, uint32_t width, uint32_t height)
    {
        ChiBufferFormat                format = { width, height, 0 };
        ChiNodeSetBufferPropertiesInfo info   = {};
        info.size         = sizeof(info);
        info.hNodeSession = m_handle;
        info.portId       = port;
        info.pFormat      = &format;
        NodeCallScope scope(wire::BufferPropertiesCallback);
        const CDKResult result = m_node.pSetBufferInfo(&info);
        m_otherFailures += counted(result);
        return result;
    }

    unsigned dependencyBit(uint32_t tag) const
    {
        if (tag == m_platform.tag(Field::Timestamp)) {
            return DependsTimestamp;
        }
        if (m_platform.known(Field::EisOffset) && tag == m_platform.tag(Field::EisOffset)) {
            return DependsEisOffset;
        }
        if (m_platform.known(Field::SmoothResidualCrop) && tag == m_platform.tag(Field::SmoothResidualCrop)) {
            return DependsSmoothCrop;
        }
        return DependsOther;
    }

    const NodeCallbackTable& m_node;
    const Scenario&          m_scenario;
    FrameCursor              m_cursor;
    ChildPlatform            m_platform;
    FrameValue               m_values[FieldCount];
    CHIHANDLE                m_handle            = nullptr;
    size_t                   m_nextRenegotiation = 0;
    uint32_t                 m_otherFailures     = 0;
    bool                     m_observe;
};

[[noreturn]] void failStart(Stager& stager, wire::ErrorCode code, const std::string& text,
                            const wire::StartRecord* start = nullptr)
{
    const wire::ErrorRecord record = { code };
    std::string             head(reinterpret_cast<const char*>(&record), sizeof(record));
    if (start != nullptr) {
        head.append(reinterpret_cast<const char*>(start), sizeof(*start));
    }
    stager.append(wire::ErrorMessage, head.data(), head.size(), text.data(), std::min(text.size(), size_t(4096)));
    stager.flush();
    _exit(0);
}

} /* namespace */

void runNodeProcess(const Scenario& scenario, const RunOptions& options, chicore::ChannelWriter& channel)
{
    Stager stager(channel);
    g_stager = &stager;
    if (options.trace) {
        g_trace     = true;
        g_traceBase = options.traceBaseNs;
        traceCallbacks(options.traceBaseNs, recordTrace);
    }

    /* Only the levels asked for are open: the node formats no line nobody reads. */
    const LogOptions& log     = options.log;
    const bool        observe = options.observe;
    chihost::setNodeLogLevel(chihost::LogEntryError, log.error || observe);
    chihost::setNodeLogLevel(chihost::LogEntryWarning, log.warning || observe);
    chihost::setNodeLogLevel(chihost::LogEntryInfo, log.info || observe);
    chihost::setNodeLogLevel(chihost::LogEntryVerbose, log.verbose || observe);
    g_enableSystemLog = log.systemLog ? 1 : 0;
    /* Every line of a long run goes through this process: none allocates. */
    chihost::reuseLogRecords(true);
    chihost::setLogHandler([&log, observe](const chihost::LogRecord& r) {
        if (g_stager == nullptr) {
            return;
        }
        /* With the Android copy on, an Android line repeats a platform one. */
        if (observe && (r.sink == chihost::LogSink::System || !log.systemLog)) {
            /* Its room kept from line to line; only this handler writes it, under the sink's lock. */
            static std::string line;
            observedLine(r, line);
            g_stager->append(wire::LogMessage, line.data(), line.size());
        }
        if (!wantedLine(log, r)) {
            return;
        }
        std::string line = chihost::formatLogLine(r);
        line.resize(std::min(line.size(), wire::MaxMessageBytes - 1));
        line += '\n';
        g_stager->append(wire::LogMessage, line.data(), line.size());
    });

    std::string why;
    std::unique_ptr<chicore::NodeLibrary> library;
    {
        NodeCallScope scope(wire::EntryCallback);
        library = chicore::NodeLibrary::open(options.library, &why);
    }
    if (!library) {
        failStart(stager, wire::LibraryError, "cannot load the node library " + options.library + ": " + why);
    }

    Session           session(library->callbacks(), scenario, options.observe);
    wire::StartRecord start = {};
    std::string       error;
    if (!session.start(start, error)) {
        failStart(stager, wire::CreateRefused, error, &start);
    }
    stager.append(wire::StartMessage, &start, sizeof(start));

    wire::FrameRecord record;
    for (uint64_t i = 0; i < scenario.frames; ++i) {
        session.frame(i, record);
        stager.frame(record);
    }
    const wire::EndRecord end = { session.finish() };
    stager.append(wire::EndMessage, &end, sizeof(end));
    stager.flush();
}

} /* namespace chisim */
