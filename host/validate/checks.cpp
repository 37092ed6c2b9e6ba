/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/checks.h"

#include <cstring>
#include <new>

#include "host/validate/countingalloc.h"

namespace chivalidate {

// Gathers the checks of five groups into one list, and holds the machinery for calling a node and
// proving what it did to the memory it was handed. Host records are filled, snapshotted, passed to
// a callback and then compared byte by byte with the snapshot; member tables turn a changed offset
// into a name, and range tables say which bytes the node may write. Fixture drives a node through
// open, create, negotiate and destroy in that order, sharing one loaded library, one platform
// session and one node handle. A failure comes back as text: an empty string, or true with the
// message untouched, means the step held.
std::vector<Check> allChecks()
{
    std::vector<Check> checks;
    addEntryChecks(checks);
    addCallbackChecks(checks);
    addLifecycleChecks(checks);
    addInstanceChecks(checks);
    addRequestChecks(checks);
    return checks;
}

// Each entry is offset, size and name. Bytes between entries are left out on purpose: in this
// table offset 4 falls between size (0 to 3) and hChiSession (from 8), so memberAt() calls it
// reserved. The offsets are written by hand and have to follow the struct layout, or a failure
// names the wrong member.
const std::vector<Member> CreateMembers = {
    { 0, 4, "size" }, { 8, 8, "hChiSession" }, { 16, 8, "phNodeSession" }, { 24, 4, "nodeId" },
    { 32, 8, "nodeFlags" }, { 40, 4, "nodeInstanceId" },
};
const std::vector<Member> DestroyMembers = { { 0, 4, "size" }, { 8, 8, "hNodeSession" } };
const std::vector<Member> QueryBufferMembers = {
    { 0, 4, "size" }, { 8, 8, "hNodeSession" }, { 16, 4, "numOutputPorts" }, { 24, 8, "pOutputPortQueryInfo" },
    { 32, 4, "numInputPorts" }, { 40, 8, "pInputOptions" },
};
const std::vector<Member> SetBufferMembers = {
    { 0, 4, "size" }, { 8, 8, "hNodeSession" }, { 16, 4, "portId" }, { 24, 8, "pFormat" },
};
const std::vector<Member> ProcessRequestMembers = {
    { 0, 4, "size" }, { 8, 8, "hNodeSession" }, { 16, 8, "frameNum" }, { 24, 8, "pDependency" },
    { 64, 8, "pRequestFlags" },
};
// tags ends at 20 + 260 = 280, where entries begins, and entries ends at 280 + 512 = 792, where
// dependencyFlag0 begins. Bytes 796 to 1319 have no entry and report as reserved.
const std::vector<Member> DependencyMembers = {
    { 0, 4, "size" }, { 8, 8, "hNodeSession" }, { 16, 4, "count" }, { 20, 260, "tags" }, { 280, 512, "entries" },
    { 792, 4, "dependencyFlag0" }, { 1320, 4, "dependencyFlag1" },
};
const std::vector<Member> PublishListMembers = {
    { 0, 4, "size" }, { 8, 8, "hNodeSession" }, { 16, 4, "tagCount" }, { 20, 4, "auxCount" }, { 24, 256, "tagArray" },
};
// A partial map: a change in a slot not listed here, such as bytes 48 to 231, is still caught by
// changedOutside(), but is reported as reserved.
const std::vector<Member> InterfaceMembers = {
    { 0, 4, "size" }, { 4, 4, "majorVersion" }, { 8, 4, "minorVersion" }, { 16, 8, "pGetMetadata" },
    { 24, 8, "pGetPSMetadata" }, { 40, 8, "pQueryVendorTagBase" }, { 232, 8, "pSetPSMetadata" },
    { 240, 8, "pPublishPortMetadata" },
};

// Derived from CallbackSlots so that a slot and its reported name cannot drift apart. The lambda
// runs during static initialisation, so CallbackSlots has to be initialised before it.
const std::vector<Member> TableMembers = [] {
    std::vector<Member> m = { { 0, 4, "size" }, { 4, 4, "majorVersion" }, { 8, 4, "minorVersion" } };
    for (const CallbackSlot& slot : CallbackSlots) {
        m.push_back({ slot.offset, 8, slot.name });
    }
    return m;
}();

// Ranges are half-open: 16 to 24 covers bytes 16 to 23, which is phNodeSession and nothing else. A
// byte outside the ranges belongs to the host, padding and reserved bytes included.
const std::vector<ByteRange> CreateWritable       = { { 16, 24 } };
const std::vector<ByteRange> DestroyWritable      = { { 8, 16 } };
// The first range runs from hNodeSession through dependencyFlag0 (792 + 4 = 796), the second is
// dependencyFlag1 alone. The size member and the gap from 796 to 1319 stay the host's.
const std::vector<ByteRange> DependencyWritable   = { { 8, 796 }, { 1320, 1324 } };
const std::vector<ByteRange> RequestFlagsWritable = { { 4, 12 } };
// Covers tagCount, auxCount and tagArray, which ends at 24 + 256 = 280; size and hNodeSession are
// not the node's to change.
const std::vector<ByteRange> PublishListWritable  = { { 16, 280 } };

// The first entry containing the offset wins, so entries of one table should not overlap. An
// offset in a gap or past the last entry gives "reserved".
std::string memberAt(const std::vector<Member>& members, size_t offset)
{
    for (const Member& m : members) {
        if (offset >= m.offset && offset < m.offset + m.size) {
            return std::string(m.name);
        }
    }
    return "reserved";
}

// Returns text for the first offending byte, or an empty string if there is none; later
// differences are not mentioned. Both pointers must be readable for size bytes. A byte that was
// rewritten with its old value cannot be noticed. A null members table reports each byte as
// reserved.
std::string changedOutside(const uint8_t* now, const uint8_t* before, size_t size,
                           const std::vector<ByteRange>& writable, const std::vector<Member>* members,
                           const std::string& name, bool anyChange)
{
    for (size_t i = 0; i < size; ++i) {
        if (now[i] == before[i]) {
            continue;
        }
        bool mayWrite = false;
        for (const ByteRange& w : writable) {
            mayWrite = mayWrite || (i >= w.begin && i < w.end);
        }
        // With anyChange set, the writable ranges no longer excuse a change, because a call that
        // refuses its record must leave it alone. For example, a refused publish list query that
        // altered byte 16 is reported as tagCount changed "while refusing it", though 16 lies in
        // PublishListWritable.
        if (anyChange || !mayWrite) {
            const std::string member = members != nullptr ? memberAt(*members, i) : "reserved";
            return "changed byte " + std::to_string(i) + " (" + member + ") of the " + name + " from " +
                   hex(before[i]) + " to " + hex(now[i]) +
                   (anyChange ? " while refusing it" : ": not a member the node may write");
        }
    }
    return {};
}

namespace {

// Throws instead of returning null because the caller binds a reference straight to the buffer's
// memory. The slot owns the buffer, so the reference is good for as long as the slot keeps it.
GuardedBuffer& guardedRecord(std::unique_ptr<GuardedBuffer>& slot, size_t size, const char* name)
{
    slot = GuardedBuffer::make(size, 0, name);
    if (!slot) {
        throw std::bad_alloc();
    }
    return *slot;
}

} /* namespace */

// Each initialiser stores a buffer in a slot and then binds a reference into it, so buffers must
// be declared ahead of the three references: members initialise in declaration order. damage()
// rebuilds the expected contents from zeroed records, so a field given a value here needs the same
// value there.
TidyRequest::TidyRequest(CHIHANDLE node, uint64_t frame)
    : dependency(*reinterpret_cast<DependencyRecord*>(
          guardedRecord(buffers[0], sizeof(DependencyRecord), "dependency record").data())),
      flags(*reinterpret_cast<ChiNodeRequestFlagRecord*>(
          guardedRecord(buffers[1], sizeof(ChiNodeRequestFlagRecord), "request flag record").data())),
      info(*reinterpret_cast<ChiNodeProcessRequestInfo*>(
          guardedRecord(buffers[2], sizeof(ChiNodeProcessRequestInfo), "process-request record").data()))
{
    dependency.size    = sizeof(dependency);
    info.size          = sizeof(info);
    info.hNodeSession  = node;
    info.frameNum      = frame;
    info.pDependency   = &dependency;
    info.pRequestFlags = &flags;
}

// Guards are examined first, then the process-request record, the dependency record and the flags;
// the first finding is returned. A negative guard offset means the write landed before the buffer.
std::string TidyRequest::damage() const
{
    for (const auto& b : buffers) {
        long offset = 0;
        if (b->damagedGuard(&offset)) {
            return "wrote " + std::string(offset < 0 ? "before the start of the " : "past the end of the ") + b->label() +
                   " (" + std::to_string(b->size()) + " bytes): guard byte at offset " + std::to_string(offset) +
                   " changed";
        }
    }
    DependencyRecord         dep = {};
    ChiNodeRequestFlagRecord flg = {};
    ChiNodeProcessRequestInfo expected = {};
    dep.size                  = sizeof(dep);
    expected.size             = sizeof(expected);
    expected.hNodeSession     = info.hNodeSession;
    expected.frameNum         = info.frameNum;
    /* The records point into themselves: the handed-over pointers are these. */
    expected.pDependency      = const_cast<DependencyRecord*>(&dependency);
    // The casts only give the pointers the type the struct wants in a const method; nothing is
    // written through them.
    expected.pRequestFlags    = const_cast<ChiNodeRequestFlagRecord*>(&flags);
    // The empty range list makes the whole process-request record read-only for the node, its two
    // pointers included.
    std::string d = changedOutside(reinterpret_cast<const uint8_t*>(&info), reinterpret_cast<const uint8_t*>(&expected),
                                   sizeof(info), {}, &ProcessRequestMembers, "process-request record");
    if (d.empty()) {
        d = changedOutside(reinterpret_cast<const uint8_t*>(&dependency), reinterpret_cast<const uint8_t*>(&dep),
                           sizeof(dependency), DependencyWritable, &DependencyMembers, "dependency record");
    }
    if (d.empty()) {
        d = changedOutside(reinterpret_cast<const uint8_t*>(&flags), reinterpret_cast<const uint8_t*>(&flg),
                           sizeof(flags), RequestFlagsWritable, nullptr, "request flag record");
    }
    return d;
}

// members is borrowed, not copied, so the table has to outlive the record. The record has no
// baseline until seal() is called.
HostRecord HostRecord::make(const std::string& name, size_t size, std::vector<ByteRange> writable,
                            const std::vector<Member>* members)
{
    HostRecord r;
    r.name     = name;
    r.buffer   = GuardedBuffer::make(size, 0, name);
    r.writable = std::move(writable);
    r.members  = members;
    return r;
}

// Takes the baseline that damage() compares with. Call it after the last host write and before the
// node sees the record: a later host write would be blamed on the node, and without a seal the
// snapshot is empty, so damage() would look at the guards alone.
void HostRecord::seal()
{
    before.assign(buffer->data(), buffer->data() + buffer->size());
}

// The guard test comes first, and is independent of both the writable ranges and anyChange.
std::string HostRecord::damage(bool anyChange) const
{
    long offset = 0;
    if (buffer->damagedGuard(&offset)) {
        return "wrote " + std::string(offset < 0 ? "before the start of " : "past the end of ") + name + " (" +
               std::to_string(buffer->size()) + " bytes): guard byte at offset " + std::to_string(offset) +
               " changed";
    }
    return changedOutside(buffer->data(), before.data(), before.size(), writable, members, name, anyChange);
}

// negotiate() goes on using earlier references after adding further records, so the container
// behind records must keep its elements in place when it grows at the end.
HostRecord& Handover::add(const std::string& name, size_t size, std::vector<ByteRange> writable,
                          const std::vector<Member>* members)
{
    records.push_back(HostRecord::make(name, size, std::move(writable), members));
    return records.back();
}

void Handover::seal()
{
    for (HostRecord& r : records) {
        r.seal();
    }
}

// Records are examined in the order they were added, and the first one found damaged is the one
// reported.
std::string Handover::damage(bool anyChange) const
{
    for (const HostRecord& r : records) {
        std::string d = r.damage(anyChange);
        if (!d.empty()) {
            return d;
        }
    }
    return {};
}

// Call this after damage(), which itself reads the buffers: once poisoned, they fault on a read.
void Handover::poison()
{
    for (HostRecord& r : records) {
        r.buffer->poison();
    }
}

// The list of ranges is empty, so a change to any byte of the table counts, whether a callback
// slot, the header or the space between.
std::string tableChanged(const LoadedNode& node)
{
    return changedOutside(reinterpret_cast<const uint8_t*>(&node.handedTable()),
                          reinterpret_cast<const uint8_t*>(&node.table()), sizeof(NodeCallbackTable), {},
                          &TableMembers, "callback table after ChiNodeEntry returned");
}

// On failure returns false with message set, leaving whatever was already opened in the fixture.
// With setInterface false it stops once the platform is bound, and pSetNodeInterface has not been
// called.
bool Fixture::open(const CheckContext& ctx, const PlatformOptions& options, std::string& message, bool setInterface)
{
    std::string error;
    node = LoadedNode::open(ctx.library, &error);
    if (!node) {
        message = "cannot load the library: " + error;
        return false;
    }
    // Slots are examined before any of them is called. If several are empty, only the first is
    // named.
    const std::vector<std::string> empty = node->emptySlots();
    if (!empty.empty()) {
        message = "ChiNodeEntry left " + empty.front() + " empty";
        return false;
    }
    platform = std::make_unique<PlatformSession>(options);
    platform->bind();
    if (!setInterface) {
        return true;
    }
    interface = HostRecord::make("host interface", sizeof(ChiNodeInterface), {}, &InterfaceMembers);
    *interface.as<ChiNodeInterface>() = *PlatformSession::hostInterface();
    // Sealed with no writable ranges: the node may read the interface but not alter a byte of it.
    interface.seal();
    const CDKResult r = invoke("pSetNodeInterface", node->table().pSetNodeInterface,
                               interface.as<ChiNodeInterface>(), costs);
    if (r != ResultSuccess) {
        message = "pSetNodeInterface refused the platform's full interface: " + resultName(r);
        return false;
    }
    const std::string d = interface.damage();
    if (!d.empty()) {
        message = "pSetNodeInterface with the platform's full interface " + d;
        return false;
    }
    /* The node keeps a copy, never the record: a read through a kept pointer faults from here on. */
    interface.buffer->poison();
    // Keeps the poisoned memory allocated, so its address is not reused and a stale pointer still
    // faults. The move also leaves interface.buffer null, which is how violations() knows to skip
    // a comparison that would itself read poisoned memory.
    handedInterface = std::move(interface.buffer);
    return true;
}

// Needs a successful open(). An earlier handle is overwritten, not destroyed, so destroy() has to
// come between two calls.
bool Fixture::create(std::string& message, uint32_t instanceId)
{
    /* On the stack, not guarded: lifecycle checks create thousands of nodes; the guarded case is its own check. */
    ChiNodeCreateInfo info = {};
    info.size              = sizeof(info);
    info.hChiSession       = platform->platformHandle();
    info.nodeId            = 7;
    info.nodeInstanceId    = instanceId;
    // Copied after the host's fields are filled in and before the call, so any difference is the
    // node's doing.
    const ChiNodeCreateInfo handed = info;
    const CDKResult         r      = invoke("pCreate", node->table().pCreate, &info, costs);
    // Success without a handle is a failure too, since each later call needs the handle.
    if (r != ResultSuccess || info.phNodeSession == nullptr) {
        message = "pCreate with a full, valid record gave " + resultName(r) +
                  (info.phNodeSession == nullptr ? " and no node handle" : "");
        return false;
    }
    // Stored before the record is compared, so that a node which wrote where it may not can still
    // be destroyed by the caller.
    handle              = info.phNodeSession;
    const std::string d = changedOutside(reinterpret_cast<const uint8_t*>(&info),
                                         reinterpret_cast<const uint8_t*>(&handed), sizeof(info), CreateWritable,
                                         &CreateMembers, "create record");
    if (!d.empty()) {
        message = "pCreate with a full, valid record " + d;
        return false;
    }
    return true;
}

// Needs the handle from create(). Queries the buffers, sets the properties of each output port,
// then asks for the publish list, stopping at the first failure.
bool Fixture::negotiate(uint32_t width, uint32_t height, std::string& message)
{
    Handover    q;
    HostRecord& req = q.add("downstream requirement", sizeof(BufferRequirement), {}, nullptr);
    *req.as<BufferRequirement>() = { 64, 64, 8192, 8192, width, height };
    // The second range is the first one shifted by one element: 104 + 16 = 120 to 104 + 40 = 144.
    // It holds only while an element is 104 bytes. The array has two elements, so OutputPorts must
    // not exceed 2.
    HostRecord& out = q.add("output-port array", 2 * sizeof(ChiOutputPortQueryBufferInfo),
                            { { 16, 40 }, { 104 + 16, 104 + 40 } }, nullptr);
    auto* outputs                              = out.as<ChiOutputPortQueryBufferInfo>();
    outputs[0].outputPortId                    = 0;
    outputs[0].numConnectedInputPorts          = 1;
    outputs[0].pBufferRequirementsOfInputPorts = req.as<BufferRequirement>();
    // The second port is offered with no connected inputs; the first has one, described by the
    // requirement above.
    outputs[1].outputPortId                    = 1;
    HostRecord& in = q.add("input-option array", sizeof(ChiInputPortQueryBufferInfo), { { 4, 28 } }, nullptr);
    in.as<ChiInputPortQueryBufferInfo>()->inputBufferOption = { 64, 64, 8192, 8192, width, height };
    HostRecord& qr    = q.add("buffer query", sizeof(ChiNodeQueryBufferInfo), {}, &QueryBufferMembers);
    auto*       query = qr.as<ChiNodeQueryBufferInfo>();
    query->size                 = sizeof(ChiNodeQueryBufferInfo);
    query->hNodeSession         = handle;
    query->numOutputPorts       = OutputPorts;
    query->pOutputPortQueryInfo = outputs;
    query->numInputPorts        = 1;
    query->pInputOptions        = in.as<ChiInputPortQueryBufferInfo>();
    // Has to follow every assignment above, including the pointers between records, as these are
    // part of the compared bytes.
    q.seal();
    const CDKResult qres = invoke("pQueryBufferInfo", node->table().pQueryBufferInfo, query, costs);
    std::string     d    = q.damage();
    // Any known result is accepted, a refusal included; the size negotiation is not required to
    // succeed. If there is damage as well as an unknown result, the damage is reported.
    if (!knownResult(qres) || !d.empty()) {
        message = "pQueryBufferInfo with a valid query " + (d.empty() ? "gave " + resultName(qres) : d);
        return false;
    }
    for (uint32_t port = 0; port < OutputPorts; ++port) {
        d = setProperties(port, width, height, nullptr);
        if (!d.empty()) {
            message = d;
            return false;
        }
    }
    return queryPublishList(message);
}

// Returns an empty string if the call held. Neither record has a writable range, so a node that
// changes a byte of either fails.
std::string Fixture::setProperties(uint32_t port, uint32_t width, uint32_t height, PoisonRing* ring)
{
    HostRecord fmt = HostRecord::make("buffer format of port " + std::to_string(port), 16, {}, nullptr);
    *fmt.as<ChiBufferFormat>() = { width, height, 0 };
    HostRecord props = HostRecord::make("buffer properties of port " + std::to_string(port),
                                        sizeof(ChiNodeSetBufferPropertiesInfo), {}, &SetBufferMembers);
    auto* p         = props.as<ChiNodeSetBufferPropertiesInfo>();
    p->size         = sizeof(ChiNodeSetBufferPropertiesInfo);
    p->hNodeSession = handle;
    p->portId       = port;
    p->pFormat      = fmt.as<ChiBufferFormat>();
    fmt.seal();
    props.seal();
    const CDKResult r = invoke("pSetBufferInfo", node->table().pSetBufferInfo, p, costs);
    std::string     d = props.damage();
    if (d.empty()) {
        d = fmt.damage();
    }
    if (d.empty() && !knownResult(r)) {
        d = "gave " + resultName(r);
    }
    // Must come after both damage() calls, since the move takes the buffers out of the records.
    // The ring receives them even when the call failed; without a ring they are released on
    // return.
    if (ring != nullptr) {
        ring->add(std::move(fmt.buffer));
        ring->add(std::move(props.buffer));
    }
    return d.empty() ? d : "pSetBufferInfo of output port " + std::to_string(port) + " with a valid record " + d;
}

// Returns false if the node refuses or writes outside hNodeSession.
bool Fixture::destroy(std::string& message, CDKResult* result)
{
    ChiNodedestroyInfo info = {};
    info.size               = sizeof(info);
    info.hNodeSession       = handle;
    const ChiNodedestroyInfo handed = info;
    const CDKResult          r      = invoke("pDestroy", node->table().pDestroy, &info, costs);
    // Cleared whatever the result, so the fixture does not pass on a handle the node may already
    // have freed.
    handle            = nullptr;
    // Handed out before it is judged, so a caller sees the code of a refused destroy too.
    if (result != nullptr) {
        *result = r;
    }
    if (r != ResultSuccess) {
        message = "pDestroy of a live node gave " + resultName(r);
        return false;
    }
    const std::string d = changedOutside(reinterpret_cast<const uint8_t*>(&info),
                                         reinterpret_cast<const uint8_t*>(&handed), sizeof(info), DestroyWritable,
                                         &DestroyMembers, "destroy record");
    if (!d.empty()) {
        message = "pDestroy of a live node " + d;
        return false;
    }
    return true;
}

bool Fixture::queryPublishList(std::string& message)
{
    // The buffer is made once and reused by later queries; clearing, filling and sealing below
    // give each query a fresh baseline.
    if (!publishList.buffer) {
        publishList = HostRecord::make("metadata publish list", sizeof(ChiNodeMetadataList), PublishListWritable,
                                       &PublishListMembers);
    }
    auto* list = publishList.as<ChiNodeMetadataList>();
    std::memset(list, 0, sizeof(*list));
    list->size         = sizeof(*list);
    list->hNodeSession = handle;
    publishList.seal();
    const CDKResult r = invoke("pQueryMetadataPublishList", node->table().pQueryMetadataPublishList, list, costs);
    // A refusal is legitimate, but then even tagCount and tagArray must be unchanged. An unknown
    // result is reported without looking at the bytes.
    std::string     d = !knownResult(r) ? "gave " + resultName(r) : publishList.damage(r != ResultSuccess);
    // Must precede allowPublishing(), which is given tagCount as the length of tagArray: a larger
    // count would lead past the list's end.
    if (d.empty() && r == ResultSuccess && list->tagCount > MaxPublishTags) {
        d = "listed " + std::to_string(list->tagCount) + " tags; the list holds " + std::to_string(MaxPublishTags);
    }
    if (!d.empty()) {
        message = "pQueryMetadataPublishList with a full, valid list " + d;
        return false;
    }
    // After a known refusal the method still returns true, and the platform is told of no new
    // tags.
    if (r == ResultSuccess) {
        platform->allowPublishing(list->tagArray, list->tagCount);
    }
    return true;
}

// Returns an empty string if nothing is wrong. Breaches noted by the platform come first; the
// interface record and callback table are compared only when there are none.
std::string Fixture::violations()
{
    std::vector<std::string> v = platform->takeViolations();
    if (v.empty()) {
        std::string written = interface.buffer ? interface.damage() : std::string();
        if (written.empty()) {
            written = tableChanged(*node);
        }
        return written.empty() ? std::string() : "since it was handed over, the node " + written;
    }
    // All breaches go into one message, joined by semicolons: two entries a and b end it with "a;
    // b".
    std::string out = "the node broke the platform interface's contract: " + v.front();
    for (size_t i = 1; i < v.size(); ++i) {
        out += "; " + v[i];
    }
    return out;
}

int64_t liveAllocations()
{
    return allocationTotals().live();
}

} /* namespace chivalidate */
