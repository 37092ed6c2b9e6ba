/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/platform.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "host/platform/tagbounds.h"
#include "host/platform/servedtable.h"
#include "host/scenario/inputs.h"
#include "host/validate/calltrace.h"
#include "host/validate/countingalloc.h"
#include "host/validate/hostile.h"
#include "host/validate/loadednode.h"

namespace chivalidate {

namespace {

using chihost::ServedTable;

// Size of the buffer GetMetadata serves for a value, whatever the tag's own type needs. Port
// payloads get their size from TagBook::payloadSize instead.
constexpr size_t ValueBytes = 64;

// Set by bind() on the thread that calls the node. The interface passes no context, so a platform
// call on a thread without a binding finds null here and returns ResultFailed.
thread_local PlatformSession* t_session = nullptr;

/* The host's allocations are no part of the node's figures. */
struct HostSide {
    // Holds the previous state, so nested scopes restore correctly. The calls below declare it as
    // their first local: it is destroyed last, and the strings and vectors they build are also
    // freed while counting is off.
    bool was = countAllocations(false);
    ~HostSide() { countAllocations(was); }
};

/* Every tag resolves, to an identifier derived from its name, so runs and threads agree on it. */
class TagBook {
public:
    /* Nodes ask with the same few names on every request: a per-thread cache spares the lock and the map. */
    uint32_t resolve(const char* section, const char* name)
    {
        struct Cached {
            const char* section = nullptr;
            const char* name    = nullptr;
            std::string sectionText, nameText;
            uint32_t    id = 0;
        };
        thread_local Cached cache[32];
        thread_local size_t next = 0;
        for (const Cached& c : cache) {
            // Equal pointers are not enough, because a node may reuse one buffer for another name;
            // the text comparison catches that. Unused slots hold null pointers and cannot match,
            // since the caller has already refused null names.
            if (c.section == section && c.name == name && std::strcmp(section, c.sectionText.c_str()) == 0 &&
                std::strcmp(name, c.nameText.c_str()) == 0) {
                return c.id;
            }
        }
        // Slots are replaced in turn: the 33rd miss on a thread overwrites slot 0. Eviction only
        // costs a trip through the lock, as resolveSlow returns the same identifier for the same
        // name again.
        Cached& slot     = cache[next++ % 32];
        slot.section     = section;
        slot.name        = name;
        slot.sectionText = section;
        slot.nameText    = name;
        slot.id          = resolveSlow(section, name);
        return slot.id;
    }

    // Looks the pair up under the lock and adds a row only when it is new, so threads asking for
    // the same name at once end up with one row and one identifier.
    uint32_t resolveSlow(const std::string& section, const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t id = 0;
        if (m_names.vendorTag(section.c_str(), name.c_str(), id)) {
            return id;
        }
        uint64_t h = 1469598103934665603ull;
        // The zero byte between the two strings keeps "ab" + "c" and "a" + "bc" from feeding the
        // same bytes into the hash.
        for (char c : section + '\0' + name) {
            h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
        }
        ServedTable::Row row;
        // Keeps the low 27 bits of the hash and sets the bits of FirstVendorTag on top. Nothing
        // but the name enters the hash, so the order of lookups has no influence on the result.
        row.id      = chihost::FirstVendorTag | static_cast<uint32_t>(h & 0x07FFFFFFu);
        row.kind    = ServedTable::Name;
        // The row stores bare pointers into m_text. A deque leaves its elements in place when it
        // grows at the end; a vector would move short strings and leave these pointers dangling.
        row.section = m_text.emplace_back(section).c_str();
        row.name    = m_text.emplace_back(name).c_str();
        m_names.add(row);
        return row.id;
    }

    bool known(uint32_t tag)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_names.find(tag) != nullptr;
    }

    // Takes the lock, which is not recursive, so this must not be called from a member that
    // already holds it. An unknown tag comes back as its number alone.
    std::string name(uint32_t tag)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const ServedTable::Row* r = m_names.find(tag);
        return r == nullptr ? hex(tag) : std::string(r->name) + " (" + hex(tag) + ")";
    }

    /* Bytes of the port payload under `tag`: a built-in payload's layout and the parts a node may change in
       place, as the input table holds them; any other tag's, 128 bytes the node may change. */
    size_t payloadSize(uint32_t tag, std::vector<ByteRange>* writable)
    {
        // An input row counts only if it is a port payload and both name and section match the
        // tag's. For an unknown tag every row is skipped and the 128-byte default applies.
        std::lock_guard<std::mutex> lock(m_mutex);
        const ServedTable::Row* r = m_names.find(tag);
        for (const chisim::InputRow& row : chisim::g_inputs) {
            if (r == nullptr || !row.portPayload() || std::strcmp(r->name, row.name) != 0 ||
                std::strcmp(r->section, row.section) != 0) {
                continue;
            }
            // From here the list holds only the parts marked inPlace. A matching payload without
            // such parts returns an empty list, which makes the whole payload read-only for
            // checkServed.
            writable->clear();
            for (uint32_t p = 0; p < row.partCount; ++p) {
                const chisim::PayloadPart& part = row.parts[p];
                if (part.inPlace) {
                    // Ranges are half open: a part at offset 16 with four elements of 4 bytes
                    // gives [16, 32).
                    writable->push_back({ part.offset, part.offset + chisim::tagTypeBytes(row.type) * part.count });
                }
            }
            return row.bytes();
        }
        *writable = { { 0, 128 } };
        return 128;
    }

private:
    std::mutex              m_mutex;
    ServedTable             m_names; /* a lookup's rows only: every value is a session's */
    std::deque<std::string> m_text;  /* the rows' names, never moved */
};

TagBook& tagBook()
{
    // Allocated once and not deleted, so the book and the name pointers in its rows stay valid for
    // threads and static destructors still running at exit. Initialization of the local static is
    // thread-safe.
    static TagBook* book = new TagBook();
    return *book;
}

} /* namespace */

/* The hostile policy's own memory for a row of the session's table: its guarded record, what it held when
   handed out, which bytes the node may change. */
struct PlatformSession::Served {
    const char*                    pattern = "";
    // Points into `guarded` and is valid only as long as that buffer is.
    uint8_t*                       data = nullptr;
    size_t                         size = 0;
    // Copy taken right after the fill; checkServed and changedPayloads compare the live bytes with
    // it.
    std::vector<uint8_t>           original;
    // Empty for device and per-request values, which makes all their bytes read-only.
    std::vector<ByteRange>         writable;
    std::unique_ptr<GuardedBuffer> guarded;
};

namespace {

// Goes through tagName and so takes the tag book's lock; do not call it while holding that lock.
std::string label(const ServedTable::Row& r)
{
    if (r.kind == ServedTable::Port) {
        return "payload " + tagName(r.id) + " on port " + std::to_string(r.port) + " of frame " +
               std::to_string(r.frame);
    }
    return r.kind == ServedTable::Device ? "device value " + tagName(r.id)
                                         : "value " + tagName(r.id) + " of frame " + std::to_string(r.frame);
}

} /* namespace */

std::string tagName(uint32_t tag)
{
    return tagBook().name(tag);
}

/* The interface's members: plain functions that find the calling thread's session. */
struct PlatformCalls {
    /* A record a node hands a platform call: present and of its full size, or the violation and the call's result. */
    template <typename Record>
    static std::optional<CDKResult> refusal(PlatformSession* s, const Record* r, const char* call)
    {
        // The null test must come first, since the size is read from the record itself. A record
        // larger than expected passes. Callers return the result at once and touch other fields
        // only when there is none.
        if (r == nullptr) {
            s->violation(std::string(call) + " called with a null record");
            return ResultInvalidPointer;
        }
        if (r->size < sizeof(Record)) {
            s->violation(std::string(call) + " called with a record of size " + std::to_string(r->size));
            return ResultFailed;
        }
        return std::nullopt;
    }

    /* The platform handle a record carries is the one given at create; another is named, and the call goes on. */
    template <typename Record>
    static void checkHandle(PlatformSession* s, const Record* r, const char* call)
    {
        if (r->hChiSession != s->platformHandle()) {
            s->violation(std::string(call) + " called with platform handle " +
                         hex(reinterpret_cast<uintptr_t>(r->hChiSession)) + ", not the one given at create");
        }
    }

    static CDKResult QueryVendorTagBase(VendorTagBaseQuery* q)
    {
        HostSide         host;
        PlatformSession* s = t_session;
        // Without a session there is nowhere to note a violation, so the call just fails.
        if (s == nullptr) {
            return ResultFailed;
        }
        // Counted before the arguments are checked, so refused calls also get a number and reach
        // the hook.
        s->platformCall();
        if (q == nullptr) {
            s->violation("pQueryVendorTagBase called with a null record");
            return ResultInvalidPointer;
        }
        if (q->size < sizeof(VendorTagBaseQuery) || q->pSectionName == nullptr || q->pTagName == nullptr) {
            s->violation("pQueryVendorTagBase called with size " + std::to_string(q->size) +
                         (q->pSectionName == nullptr || q->pTagName == nullptr ? " and a null name" : ""));
            return ResultInvalidPointer;
        }
        const uint32_t id = tagBook().resolve(q->pSectionName, q->pTagName);
        // Fails for residues 0 to 3 of 100, about 4 % of tags. The request index is part of the
        // hash, so a tag gives the same answer throughout one request but may give another in the
        // next.
        if (s->m_options.failLookups && mix(s->m_options.seed, s->m_request, id, 0x5654u) % 100 < 4) {
            return ResultFailed; /* unknown here: the record stays as it came */
        }
        q->vendorTagBase = id;
        // Only a lookup that succeeded makes the tag publishable. The permission lasts for the
        // session, as beginRequest does not clear it.
        s->publishable(id);
        return ResultSuccess;
    }

    static CDKResult GetMetadata(MetadataQuery* q)
    {
        HostSide         host;
        PlatformSession* s = t_session;
        if (s == nullptr) {
            return ResultFailed;
        }
        s->platformCall();
        if (const std::optional<CDKResult> refused = refusal(s, q, "pGetMetadata")) {
            return *refused;
        }
        if (q->metadataType != ChiMetadataDeviceCapabilities && q->metadataType != ChiMetadataPerRequest) {
            s->violation("pGetMetadata called with metadata type " + std::to_string(q->metadataType));
            q->pValue = nullptr;
            return ResultFailed;
        }
        checkHandle(s, q, "pGetMetadata");
        const uint32_t tag    = chihost::stripSelector(q->tagId);
        const bool     device = q->metadataType == ChiMetadataDeviceCapabilities;
        // The frame number is left out for device values, so a tag's device value has the same
        // hash in every frame. This one hash drives the failure below, the presence draw, the
        // alignment and the fill.
        const uint64_t h = device ? mix(s->m_options.seed, 0xDE5Cu, tag) : mix(s->m_options.seed, q->frameNumber, tag);
        // The request index is not in the hash, so asking again does not help: a device tag that
        // fails here fails for the whole session, a per-request tag for that frame.
        if (s->m_options.failLookups && (h >> 20) % 100 < 3) {
            q->pValue = nullptr;
            return ResultFailed;
        }
        void* value = nullptr;
        // A value already served in this request is found here and returned at the same address,
        // so whatever the node does to it stays visible to checkServed.
        s->m_table.metadata(tag, q->metadataType, q->frameNumber, value);
        if (value == nullptr) {
            // Mixing in the request index lets a device tag be absent in one request and present
            // in another. Without varyPresence the fixed 99 means available at once.
            const uint32_t presence = s->m_options.varyPresence ? static_cast<uint32_t>(mix(h, s->m_request) % 100) : 99;
            // Draws 0 to 7 do not arrive at all, 8 to 19 arrive from call 1, 2 or 3, and the rest
            // are there from call 0. A draw of 9 gives 1 + 0 = 1: call 0 gets null and call 1 gets
            // the value. A draw of 8 gives 1 + 2 = 3.
            const uint32_t arrives  = presence < 8 ? UINT32_MAX : presence < 20 ? 1 + (presence % 3) : 0;
            if (s->m_call < arrives) {
                const std::string what = tagName(tag) + (arrives == UINT32_MAX ? " absent" : " late (from call " +
                                                         std::to_string(arrives) + ")");
                // The list serves only the summary, so it holds at most 32 entries. The search
                // keeps a tag that is asked for repeatedly from filling it.
                if (s->m_absent.size() < 32 &&
                    std::find(s->m_absent.begin(), s->m_absent.end(), what) == s->m_absent.end()) {
                    s->m_absent.push_back(what);
                }
                // Absence is reported as success with a null pointer, so a node has to test the
                // pointer as well as the result.
                q->pValue = nullptr;
                return ResultSuccess;
            }
            // The empty range list makes the whole value read-only. If no buffer can be made,
            // serve returns null and the node sees the value as absent.
            value = s->serve(device ? ServedTable::Device : ServedTable::PerRequest, q->frameNumber, 0, tag, ValueBytes,
                             {}, h);
        }
        q->pValue = value;
        return ResultSuccess;
    }

    static CDKResult GetPSMetadata(PortMetadataQuery* q)
    {
        HostSide         host;
        PlatformSession* s = t_session;
        if (s == nullptr) {
            return ResultFailed;
        }
        s->platformCall();
        if (const std::optional<CDKResult> refused = refusal(s, q, "pGetPSMetadata")) {
            return *refused;
        }
        checkHandle(s, q, "pGetPSMetadata");
        const uint32_t tag = chihost::stripSelector(q->tagId);
        // The port is part of the hash, so the same tag on two ports gets independent presence,
        // alignment and contents.
        const uint64_t h   = mix(s->m_options.seed, q->frameNumber, tag, 0x5053u + q->portId);
        void* payload = nullptr;
        s->m_table.payload(tag, q->portId, q->frameNumber, payload);
        if (payload == nullptr) {
            /* Port payloads exist only under tags the platform knows. */
            if (!tagBook().known(tag) || (s->m_options.varyPresence && (h >> 12) % 100 < 6)) {
                // Unlike metadata, a payload is not late: neither the call nor the request index
                // enters the draw, so it stays absent for this frame, tag and port.
                const std::string what = "payload " + tagName(tag) + " on port " + std::to_string(q->portId) + " absent";
                if (s->m_absent.size() < 32 &&
                    std::find(s->m_absent.begin(), s->m_absent.end(), what) == s->m_absent.end()) {
                    s->m_absent.push_back(what);
                }
                q->pPayload = nullptr;
                return ResultSuccess;
            }
            std::vector<ByteRange> writable;
            const size_t           size = tagBook().payloadSize(tag, &writable);
            payload = s->serve(ServedTable::Port, q->frameNumber, q->portId, tag, size, writable, h);
        }
        q->pPayload = payload;
        return ResultSuccess;
    }

    static CDKResult SetPSMetadata(PortMetadataWrite* w)
    {
        HostSide         host;
        PlatformSession* s = t_session;
        if (s == nullptr) {
            return ResultFailed;
        }
        s->platformCall();
        if (const std::optional<CDKResult> refused = refusal(s, w, "pSetPSMetadata")) {
            return *refused;
        }
        checkHandle(s, w, "pSetPSMetadata");
        // Checked before the arrays are read, as this count is the bound of the loop below. A
        // count too large refuses the whole write, with no entry recorded.
        if (w->count > chihost::MaxWriteTags) {
            s->violation("pSetPSMetadata called with " + std::to_string(w->count) + " entries");
            return ResultFailed;
        }
        // A write of zero entries may carry null arrays.
        if (w->count != 0 && (w->pTags == nullptr || w->pEntries == nullptr)) {
            s->violation("pSetPSMetadata called with null tag or entry arrays for " + std::to_string(w->count) +
                         " entries");
            return ResultInvalidPointer;
        }
        for (uint32_t i = 0; i < w->count; ++i) {
            const PortMetadataEntry& e   = w->pEntries[i];
            const uint32_t           tag = chihost::stripSelector(w->pTags[i]);
            const std::string        at  = "pSetPSMetadata entry " + std::to_string(i) + " (" + tagName(tag) + "): ";
            // A short entry is noted and skipped, because its other fields may not be there to
            // read. The remaining entries are still checked and the call still succeeds.
            if (e.size < sizeof(PortMetadataEntry)) {
                s->violation(at + "entry size " + std::to_string(e.size));
                continue;
            }
            // The lookup is by address in this request's table. That table is emptied between
            // requests, so a payload kept from an earlier one has no row of its own any more.
            const ServedTable::Row* own = s->m_table.handedOut(e.pPayload);
            if (own == nullptr) {
                s->violation(at + "hands back " + hex(reinterpret_cast<uintptr_t>(e.pPayload)) +
                             ", not a payload the host handed out");
                continue;
            }
            // Claiming fewer bytes than were served is accepted. This check and the next two note
            // the breach without skipping the entry, so one entry can add several violations and
            // still count as written.
            if (e.payloadSize > own->size) {
                s->violation(at + "claims " + std::to_string(e.payloadSize) + " bytes of a " +
                             std::to_string(own->size) + "-byte payload");
            }
            if (own->id != tag) {
                s->violation(at + "hands back the payload of " + tagName(own->id));
            }
            if (e.frameNumber != s->m_frame) {
                s->violation(at + "names frame " + std::to_string(e.frameNumber) + " during the request of frame " +
                             std::to_string(s->m_frame));
            }
            // Records the tag the node named, even where the payload belongs to another one.
            s->m_written.push_back(tag);
        }
        return ResultSuccess;
    }

    static CDKResult PublishPortMetadata(uint32_t tagId, PortMetadataPublish* p)
    {
        HostSide         host;
        PlatformSession* s = t_session;
        if (s == nullptr) {
            return ResultFailed;
        }
        s->platformCall();
        if (const std::optional<CDKResult> refused = refusal(s, p, "pPublishPortMetadata")) {
            return *refused;
        }
        checkHandle(s, p, "pPublishPortMetadata");
        const uint32_t tag = chihost::stripSelector(tagId);
        if (std::find(s->m_publishable.begin(), s->m_publishable.end(), tag) == s->m_publishable.end()) {
            s->violation("pPublishPortMetadata published " + tagName(tag) +
                         ", a tag no lookup returned and its publish list never named");
        }
        // Recorded even after a violation, so publishedTags shows what the node did and not only
        // what it was allowed to do.
        s->m_published.push_back(tag);
        return ResultSuccess;
    }
};

namespace {

/* A platform call, timed when a trace was asked for. */
template <typename Record, CDKResult (*Fn)(Record*), uint32_t Id>
CDKResult Timed(Record* record)
{
    // With tracing off the call goes straight through. Fn is a template argument, so each
    // instantiation is a plain function whose address fits a member of the interface.
    if (!tracing()) {
        return Fn(record);
    }
    TraceEvent e = {};
    e.what       = Id;
    // Runs before the clock starts, which keeps its cost out of the duration, and before the call
    // can change the record.
    describeRecord(record, e);
    e.startNs         = traceNow();
    const CDKResult r = Fn(record);
    e.durationNs      = traceNow() - e.startNs;
    e.result          = static_cast<uint32_t>(r);
    // The discarded branch is not compiled for other instantiations, so their record types need no
    // vendorTagBase. It is read only on success: a failed lookup does not set it, and the record
    // may even be null.
    if constexpr (Id == TraceQueryVendorTagBase) {
        if (r == ResultSuccess) {
            e.arg = record->vendorTagBase;
        }
    }
    traceEvent(e);
    return r;
}

// Written out separately because this member takes a tag besides its record, which Timed's
// signature does not allow. The trace keeps the tag as the node passed it, before stripSelector.
CDKResult TimedPublish(uint32_t tagId, PortMetadataPublish* publish)
{
    if (!tracing()) {
        return PlatformCalls::PublishPortMetadata(tagId, publish);
    }
    TraceEvent e      = {};
    e.what            = TracePublishPortMetadata;
    e.arg             = tagId;
    e.startNs         = traceNow();
    const CDKResult r = PlatformCalls::PublishPortMetadata(tagId, publish);
    e.durationNs      = traceNow() - e.startNs;
    e.result          = static_cast<uint32_t>(r);
    traceEvent(e);
    return r;
}

} /* namespace */

ChiNodeInterface* PlatformSession::hostInterface()
{
    // Built once, on first use, and shared by all sessions. It holds no session state: the
    // functions find their session through t_session.
    static ChiNodeInterface table = [] {
        ChiNodeInterface t     = {};
        t.size                 = sizeof(ChiNodeInterface);
        t.majorVersion         = 1;
        t.pGetMetadata         = Timed<MetadataQuery, PlatformCalls::GetMetadata, TraceGetMetadata>;
        t.pGetPSMetadata       = Timed<PortMetadataQuery, PlatformCalls::GetPSMetadata, TraceGetPSMetadata>;
        t.pQueryVendorTagBase  = Timed<VendorTagBaseQuery, PlatformCalls::QueryVendorTagBase, TraceQueryVendorTagBase>;
        t.pSetPSMetadata       = Timed<PortMetadataWrite, PlatformCalls::SetPSMetadata, TraceSetPSMetadata>;
        t.pPublishPortMetadata = TimedPublish;
        return t;
    }();
    return &table;
}

PlatformSession::PlatformSession(const PlatformOptions& options) : m_options(options)
{
    m_served.reserve(64);
}

PlatformSession::~PlatformSession()
{
    // Leaves another session's binding alone. The variable is per thread, so destroy a session on
    // the thread it was bound to; a binding on any other thread is not reached from here.
    if (t_session == this) {
        t_session = nullptr;
    }
}

void PlatformSession::bind()
{
    t_session = this;
}

bool PlatformSession::currentRequest(uint64_t& frame, uint32_t& call)
{
    const PlatformSession* s = t_session;
    // The outputs are left untouched when no session is bound.
    if (s == nullptr) {
        return false;
    }
    frame = s->m_frame;
    call  = s->m_call;
    return true;
}

void PlatformSession::beginRequest(uint64_t index, uint64_t frame)
{
    m_request = index;
    m_frame   = frame;
    m_call    = 0;
    m_platformCalls = 0;
    // Covers a request that was not ended; after endRequest there is nothing left to recycle.
    // Violations and publishable tags are deliberately not reset here and carry over between
    // requests.
    recycle(nullptr);
    m_absent.clear();
    m_written.clear();
    m_published.clear();
}

void PlatformSession::beginCall(uint32_t call)
{
    m_call = call;
}

void PlatformSession::endRequest(PoisonRing* ring)
{
    // Empties the table and the served list, so checkServed, changedPayloads and servedSummary
    // have to be called before this. The written and published tags remain until the next
    // beginRequest.
    recycle(ring);
}

void PlatformSession::recycle(PoisonRing* ring)
{
    for (auto& s : m_served) {
        // Guarded buffers are not reused: they move into the ring, or are freed by the clear below
        // when there is none. Unguarded ones go to the free list, and those beyond 64 are freed.
        if (m_options.guarded) {
            if (ring != nullptr) {
                ring->add(std::move(s->guarded));
            }
        } else if (m_free.size() < 64) {
            /* Kept for the next request: the tidy platform's answers stay cheap. */
            m_free.push_back(std::move(s));
        }
    }
    // Both must be emptied together, since a row and its memory are matched by index alone.
    m_served.clear();
    m_table.clear();
}

void* PlatformSession::serve(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tag, size_t size,
                             std::vector<ByteRange> writable, uint64_t h)
{
    ServedTable::Row row;
    row.id         = tag;
    row.kind       = kind;
    row.port       = port;
    row.everyFrame = kind == ServedTable::Device;
    row.frame      = frame;
    // SetPSMetadata later holds the size a node claims against this one.
    row.size       = size;
    row.present    = true;
    std::unique_ptr<Served> s;
    if (!m_options.guarded) {
        /* The tidy platform's buffers serve request after request, guarded all the same. */
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            // Only an exact size fits: a 64-byte value does not take a free 128-byte buffer.
            if ((*it)->guarded && (*it)->guarded->size() == size) {
                s = std::move(*it);
                // Erasing invalidates the iterator, so the loop has to stop here.
                m_free.erase(it);
                break;
            }
        }
    }
    const bool reused = s != nullptr;
    if (!s) {
        s = std::make_unique<Served>();
    }
    s->size     = size;
    s->writable = std::move(writable);
    if (reused) {
        s->guarded->rearm(label(row));
    } else {
        /* Hostile: at a seeded odd alignment, poisoned after use. */
        const unsigned misalign = m_options.guarded ? static_cast<unsigned>((h >> 40) % 8) : 0;
        // The offset is 0 to 7 bytes when guarded, so an aligned buffer still turns up for about
        // one hash in eight. In the other mode it is 0.
        s->guarded              = GuardedBuffer::make(size, misalign, label(row));
        // Returns before anything is added, so the table and m_served stay in step.
        if (!s->guarded) {
            return nullptr;
        }
    }
    s->data    = s->guarded->data();
    // Refilled on reuse too, so nothing of an earlier request shows through. The copy below has to
    // follow the fill, or checkServed would report the fill itself as the node's writes.
    s->pattern = fillHostile(s->data, size, h);
    s->original.assign(s->data, s->data + size);
    row.bytes = s->data;
    // The row and its memory are added as a pair to keep their indexes equal. After the move `s`
    // is empty, so the address is returned from the row.
    m_table.add(row);
    m_served.push_back(std::move(s));
    return row.bytes;
}

void PlatformSession::publishable(uint32_t tag)
{
    if (std::find(m_publishable.begin(), m_publishable.end(), tag) == m_publishable.end()) {
        m_publishable.push_back(tag);
    }
}

void PlatformSession::allowPublishing(const uint32_t* tags, uint32_t count)
{
    // Entries past MaxPublishTags are ignored even if the count is larger.
    for (uint32_t i = 0; i < count && i < MaxPublishTags; ++i) {
        publishable(chihost::stripSelector(tags[i]));
    }
}

void PlatformSession::violation(const std::string& text)
{
    // Keeps the first eight and drops later ones until takeViolations empties the list.
    if (m_violations.size() < 8) {
        m_violations.push_back(text);
    }
}

std::vector<std::string> PlatformSession::takeViolations()
{
    std::vector<std::string> out;
    out.swap(m_violations);
    return out;
}

void PlatformSession::checkServed(std::vector<std::string>& problems) const
{
    for (size_t at = 0; at < m_served.size(); ++at) {
        const std::unique_ptr<Served>& s = m_served[at];
        long offset = 0;
        // A damaged guard is reported alone and the byte comparison is skipped, so a buffer yields
        // at most one line. A negative offset lies before the first byte.
        if (s->guarded && s->guarded->damagedGuard(&offset)) {
            problems.push_back("wrote " + std::string(offset < 0 ? "before the start of " : "past the end of ") +
                               label(m_table.row(at)) + " (" + std::to_string(s->size) + " bytes): guard byte at offset " +
                               std::to_string(offset) + " changed");
            continue;
        }
        for (size_t i = 0; i < s->size; ++i) {
            bool mayWrite = false;
            for (const ByteRange& r : s->writable) {
                // The end is exclusive: with [16, 32) a change to byte 31 is allowed, while one to
                // byte 15 or 32 is reported.
                mayWrite = mayWrite || (i >= r.begin && i < r.end);
            }
            if (!mayWrite && s->data[i] != s->original[i]) {
                problems.push_back("changed byte " + std::to_string(i) + " of " + label(m_table.row(at)) + " (" +
                                   hex(s->original[i]) + " to " + hex(s->data[i]) +
                                   "), which the node may only read");
                // Stops at the first changed byte, so a node that overwrites a whole record gives
                // one line and not one per byte.
                break;
            }
        }
    }
}

std::vector<std::pair<std::string, uint64_t>> PlatformSession::changedPayloads() const
{
    std::vector<std::pair<std::string, uint64_t>> out;
    for (size_t at = 0; at < m_served.size(); ++at) {
        const std::unique_ptr<Served>& s = m_served[at];
        // The comparison covers the whole payload, including bytes the node may not change;
        // judging those is left to checkServed.
        if (m_table.row(at).kind != ServedTable::Port || std::memcmp(s->data, s->original.data(), s->size) == 0) {
            continue;
        }
        uint64_t h = 0x5041u;
        for (size_t i = 0; i < s->size; ++i) {
            // Chained byte by byte, so the order of the bytes matters as well as their values.
            h = mix(h, s->data[i]);
        }
        out.emplace_back(label(m_table.row(at)), h);
    }
    return out;
}

void PlatformSession::platformCall()
{
    // The first call after beginRequest gets number 0. The count goes up before the hook runs, and
    // the hook runs inside the caller's HostSide scope, so its allocations on this thread are not
    // counted either.
    const uint32_t n = m_platformCalls++;
    if (m_onCall) {
        m_onCall(n);
    }
}

std::string PlatformSession::servedSummary() const
{
    std::string out;
    for (size_t at = 0; at < m_served.size(); ++at) {
        const std::unique_ptr<Served>& s = m_served[at];
        // Each entry begins with its own line break, so the result can be appended to a heading
        // and is empty when nothing was served or absent.
        out += "\n    " + label(m_table.row(at)) + ": " + s->pattern + ", " + std::to_string(s->size) + " bytes at " +
               std::to_string(reinterpret_cast<uintptr_t>(s->data) % 8) + " past an 8-byte boundary";
    }
    // Entries are not removed when a late value arrives, so such a tag can appear both among the
    // served records and here.
    for (const std::string& a : m_absent) {
        out += "\n    " + a;
    }
    return out;
}

} /* namespace chivalidate */
