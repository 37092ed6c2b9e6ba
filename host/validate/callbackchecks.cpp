/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Every callback with the platform's full record, a null record, a null node
 * handle, a size member one byte short of the record and the largest, each
 * record in a guarded buffer that ends at an inaccessible page. A refusal
 * must say so (no ResultSuccess for a missing record or handle) and change
 * nothing; an accepted record may change only the members a node writes.
 */
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "host/validate/checks.h"
#include "host/validate/countingalloc.h"

namespace chivalidate {

namespace {

/* Growth of resident memory across a refused create that is still no memory held. */
constexpr int64_t ResidentSlack = 32 * 1024;

// The ways one callback is tried. NullRecord passes nullptr although callCase may still build the
// records; NullHandle keeps the record and clears its node handle; OneShort and Largest change
// only the size member, while the buffer behind it keeps the full size.
enum class Case { Full, NullRecord, NullHandle, OneShort, Largest };

// Gives the last part of a per-node check's name, as in "callback.pCreate.one-byte-short". The
// switch has no default, so a compiler that warns of unhandled enumerators can point at a new case
// here; the "?" is reached only by a value outside the enum.
const char* caseName(Case c)
{
    switch (c) {
    case Case::Full: return "full-record";
    case Case::NullRecord: return "null-record";
    case Case::NullHandle: return "null-handle";
    case Case::OneShort: return "one-byte-short";
    case Case::Largest: return "largest-size";
    }
    return "?";
}

// The words for a case, used both as the check's description and as the start of runCase's failure
// messages. OneShort prints size - 1, so it needs a size above 0; the callbacks for which fullSize
// gives 0 come here only with NullRecord, which does not use the size.
std::string caseText(Case c, const char* callback, size_t size)
{
    // Calls itself once with the longer wording; that text no longer equals "pSetBufferInfo", so
    // the second call goes on to the switch.
    if (std::strcmp(callback, "pSetBufferInfo") == 0) {
        return caseText(c, "pSetBufferInfo of every output port", size);
    }
    switch (c) {
    case Case::Full:
        return std::string(callback) + " with the platform's full, valid " + std::to_string(size) + "-byte record";
    case Case::NullRecord: return std::string(callback) + "(nullptr)";
    case Case::NullHandle: return std::string(callback) + " with a full record whose node handle is null";
    case Case::OneShort:
        return std::string(callback) + " with size member " + std::to_string(size - 1) + " in the platform's " +
               std::to_string(size) + "-byte record";
    case Case::Largest:
        return std::string(callback) + " with size member 0xffffffff in the platform's " + std::to_string(size) +
               "-byte record";
    }
    return {};
}

// The value for a record's size member: for a 48-byte record 47 with OneShort, 0xFFFFFFFF with
// Largest and 48 with the other cases.
uint32_t sizeFor(Case c, size_t full)
{
    switch (c) {
    case Case::OneShort: return static_cast<uint32_t>(full - 1);
    case Case::Largest: return 0xFFFFFFFFu;
    default: return static_cast<uint32_t>(full);
    }
}

/* Anonymous memory resident in this process: what a node's touched pages add, whichever call mapped them. */
int64_t anonymousResident()
{
    /* The allocator's free pages are not the node's: they go back first. */
    malloc_trim(0);
    // Read only after the trim, so that freed heap pages do not count as growth between two
    // readings.
    FILE* const f = std::fopen("/proc/self/statm", "re");
    unsigned long long size = 0, resident = 0, shared = 0;
    const bool read = f != nullptr && std::fscanf(f, "%llu %llu %llu", &size, &resident, &shared) == 3;
    if (f != nullptr) {
        std::fclose(f);
    }
    // The fields of statm count pages, so with 4096-byte pages 5000 resident and 3000 shared give
    // 2000 * 4096 = 8192000 bytes. A failed read gives 0.
    return read ? static_cast<int64_t>((resident - shared) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) : 0;
}

/* What a case left beside its result. */
struct CaseEnd {
    // Set when pDestroy accepted a real handle; runCase then leaves the handle alone instead of
    // destroying it a second time.
    bool    destroyedHandle = false;
    int64_t residentGrowth  = 0; /* of a create, across the call */
};

/* The buffer query with two output ports and one input option, each array a record of its own. */
CDKResult callQueryBufferInfo(Fixture& f, Case c, Handover& h, CHIHANDLE handle, bool null)
{
    const NodeCallbackTable& t = f.node->table();
    // This reference is used again after the next add, so Handover has to keep references to
    // earlier records valid while it grows.
    HostRecord& req = h.add("downstream requirement", sizeof(BufferRequirement), {}, nullptr);
    *req.as<BufferRequirement>() = { 64, 64, 8192, 8192, 1920, 1080 };
    // The writable ranges are begin and end offsets, one for each of the two elements: the second
    // is the first moved on by 104, so bytes 16 to 40 and 120 to 144 may change.
    HostRecord& out = h.add("output-port array", 2 * sizeof(ChiOutputPortQueryBufferInfo),
                            { { 16, 40 }, { 104 + 16, 104 + 40 } }, nullptr);
    auto* outputs                              = out.as<ChiOutputPortQueryBufferInfo>();
    // Only the first port has a connected input and so a requirement to read; the second port is
    // set apart by its id alone.
    outputs[0].numConnectedInputPorts          = 1;
    outputs[0].pBufferRequirementsOfInputPorts = req.as<BufferRequirement>();
    outputs[0].outputBufferOption              = { 64, 64, 8192, 8192, 1280, 720 };
    outputs[1].outputPortId                    = 1;
    // Bytes 4 to 28 are the part of the input option the node may write.
    HostRecord& in = h.add("input-option array", sizeof(ChiInputPortQueryBufferInfo), { { 4, 28 } }, nullptr);
    in.as<ChiInputPortQueryBufferInfo>()->inputBufferOption = { 64, 64, 8192, 8192, 1920, 1080 };
    HostRecord& r = h.add("buffer query", sizeof(ChiNodeQueryBufferInfo), {}, &QueryBufferMembers);
    auto*       q = r.as<ChiNodeQueryBufferInfo>();
    // Only this outer record gets the case's size; the arrays it points to stay the same in every
    // case.
    q->size                 = sizeFor(c, sizeof(ChiNodeQueryBufferInfo));
    q->hNodeSession         = handle;
    q->numOutputPorts       = OutputPorts;
    q->pOutputPortQueryInfo = outputs;
    q->numInputPorts        = 1;
    q->pInputOptions        = in.as<ChiInputPortQueryBufferInfo>();
    // Every branch that builds records seals them after its last write to them and before the
    // callback runs. A write added below this point would belong to the host but fall in the span
    // where changes are judged.
    h.seal();
    return invoke("pQueryBufferInfo", t.pQueryBufferInfo, null ? nullptr : q);
}

/* Buffer properties once for every output port the negotiation gave, each with records of its own. */
CDKResult callSetBufferInfo(Fixture& f, Case c, Handover& h, CHIHANDLE handle, bool null)
{
    const NodeCallbackTable& t = f.node->table();
    // The records of every port are built first and the calls made in a second loop, because one
    // seal has to cover them all before the first call.
    ChiNodeSetBufferPropertiesInfo* props[OutputPorts];
    for (uint32_t port = 0; port < OutputPorts; ++port) {
        const std::string of = " of output port " + std::to_string(port);
        HostRecord&       fmt = h.add("buffer format" + of, 16, {}, nullptr);
        *fmt.as<ChiBufferFormat>() = { 1920, 1080, 0 };
        HostRecord& r = h.add("buffer properties" + of, sizeof(ChiNodeSetBufferPropertiesInfo), {},
                              &SetBufferMembers);
        auto* p         = r.as<ChiNodeSetBufferPropertiesInfo>();
        p->size         = sizeFor(c, sizeof(ChiNodeSetBufferPropertiesInfo));
        p->hNodeSession = handle;
        p->portId       = port;
        p->pFormat      = fmt.as<ChiBufferFormat>();
        props[port]     = p;
    }
    h.seal();
    /* The verdict's result: one no platform knows first, then an acceptance, which a refusal due may not be. */
    CDKResult result = ResultSuccess;
    bool      known  = true, accepted = false;
    for (uint32_t port = 0; port < OutputPorts; ++port) {
        // With the null case each port's call gets nullptr, so the callback is tried once per port
        // there too.
        const CDKResult r = invoke("pSetBufferInfo", t.pSetBufferInfo, null ? nullptr : props[port]);
        // The first unknown result is kept for good: with known false neither branch runs again,
        // and runCase fails the case on it.
        if (known && !knownResult(r)) {
            result = r, known = false;
        } else if (known && !accepted && (r == ResultSuccess || port == 0)) {
            // Port 0 sets the result and a later port replaces it only by success. If port 0
            // refuses and port 1 accepts, the outcome is ResultSuccess, so a refusal that was due
            // on both ports is seen to be missing on one; if port 0 accepts, a refusal by port 1
            // changes nothing.
            result = r, accepted = r == ResultSuccess;
        }
    }
    return result;
}

/* Builds the records of `callback` for case `c`; returns the callback's result. */
CDKResult callCase(Fixture& f, const std::string& callback, Case c, Handover& h, CaseEnd& end)
{
    const NodeCallbackTable& t      = f.node->table();
    // The records below take this handle, so the null-handle case needs no code of its own in each
    // branch.
    CHIHANDLE                handle = c == Case::NullHandle ? nullptr : f.handle;
    const bool               null   = c == Case::NullRecord;

    if (callback == "pCreate") {
        HostRecord& r = h.add("create record", sizeof(ChiNodeCreateInfo), CreateWritable, &CreateMembers);
        auto*       info = r.as<ChiNodeCreateInfo>();
        info->size       = sizeFor(c, sizeof(ChiNodeCreateInfo));
        info->hChiSession = f.platform->platformHandle();
        info->nodeId     = 7;
        h.seal();
        // Read directly around the call, after the record is built and sealed, so that the set-up
        // does not count as the node's growth.
        const int64_t   before = anonymousResident();
        const CDKResult res    = invoke("pCreate", t.pCreate, null ? nullptr : info);
        end.residentGrowth     = anonymousResident() - before;
        // A create accepted in any case but the null one leaves a live node. Its handle goes to
        // the fixture, since without it runCase would have nothing to destroy; the null case has
        // no record that could carry a handle back.
        if (!null && res == ResultSuccess && info->phNodeSession != nullptr) {
            f.handle = info->phNodeSession; /* destroyed once the case is judged */
        }
        return res;
    }
    if (callback == "pDestroy") {
        HostRecord& r = h.add("destroy record", sizeof(ChiNodedestroyInfo), DestroyWritable, &DestroyMembers);
        auto*       info  = r.as<ChiNodedestroyInfo>();
        info->size        = sizeFor(c, sizeof(ChiNodedestroyInfo));
        info->hNodeSession = handle;
        h.seal();
        const CDKResult res = invoke("pDestroy", t.pDestroy, null ? nullptr : info);
        // Success with a null handle destroyed nothing, so the fixture's node is still live and
        // runCase has to end it.
        if (!null && handle != nullptr && res == ResultSuccess) {
            end.destroyedHandle = true;
        }
        return res;
    }
    if (callback == "pQueryBufferInfo") {
        return callQueryBufferInfo(f, c, h, handle, null);
    }
    if (callback == "pSetBufferInfo") {
        return callSetBufferInfo(f, c, h, handle, null);
    }
    if (callback == "pProcessRequest") {
        // The dependency record has to be added first: runCase reads its count through
        // h.records.front() after the call.
        HostRecord& dep = h.add("dependency record", sizeof(DependencyRecord), DependencyWritable, &DependencyMembers);
        dep.as<DependencyRecord>()->size = sizeof(DependencyRecord);
        HostRecord& flags = h.add("request flag record", sizeof(ChiNodeRequestFlagRecord), RequestFlagsWritable, nullptr);
        HostRecord& r = h.add("process-request record", sizeof(ChiNodeProcessRequestInfo), {}, &ProcessRequestMembers);
        auto*       p = r.as<ChiNodeProcessRequestInfo>();
        p->size          = sizeFor(c, sizeof(ChiNodeProcessRequestInfo));
        p->hNodeSession  = handle;
        p->frameNum      = 1;
        p->pDependency   = dep.as<DependencyRecord>();
        p->pRequestFlags = flags.as<ChiNodeRequestFlagRecord>();
        h.seal();
        // The platform's request is begun before the callback, so that it is already current when
        // the node runs.
        f.platform->beginRequest(0, 1);
        return invoke("pProcessRequest", t.pProcessRequest, null ? nullptr : p);
    }
    if (callback == "pQueryMetadataPublishList") {
        // The list is the only record here and so the front one, where runCase reads tagCount.
        HostRecord& r = h.add("metadata publish list", sizeof(ChiNodeMetadataList), PublishListWritable,
                              &PublishListMembers);
        auto* list         = r.as<ChiNodeMetadataList>();
        list->size         = sizeFor(c, sizeof(ChiNodeMetadataList));
        list->hNodeSession = handle;
        h.seal();
        return invoke("pQueryMetadataPublishList", t.pQueryMetadataPublishList, null ? nullptr : list);
    }
    if (callback == "pSetNodeInterface") {
        HostRecord& r = h.add("host interface", sizeof(ChiNodeInterface), {}, &InterfaceMembers);
        *r.as<ChiNodeInterface>() = *PlatformSession::hostInterface();
        // Set after the whole interface was copied in, since the copy would otherwise overwrite
        // the case's size with the platform's own.
        r.as<ChiNodeInterface>()->size = sizeFor(c, sizeof(ChiNodeInterface));
        h.seal();
        return invoke("pSetNodeInterface", t.pSetNodeInterface, null ? nullptr : r.as<ChiNodeInterface>());
    }
    /* The four records a node reads none of: only null is fair, since their size is the host's. */
    if (callback == "pGetCapabilities") {
        return invoke("pGetCapabilities", t.pGetCapabilities, static_cast<ChiNodeCapsInfo*>(nullptr));
    }
    if (callback == "pQueryVendorTag") {
        return invoke("pQueryVendorTag", t.pQueryVendorTag, static_cast<ChiQueryVendorTag*>(nullptr));
    }
    if (callback == "pFlushRequest") {
        return invoke("pFlushRequest", t.pFlushRequest, static_cast<ChiNodeFlushRequestInfo*>(nullptr));
    }
    // The last callback has no test of its own, so a name that matches none of the branches above
    // ends here too; a new callback needs its branch before this line.
    return invoke("pGetFlushResponseTime", t.pGetFlushResponseTime, static_cast<ChiNodeResponseInfo*>(nullptr));
}

// The size of the record a callback takes. 0 stands for the callbacks tried only with a null
// record, and runCase reads it as leave to answer that null with ResultSuccess.
size_t fullSize(const std::string& callback)
{
    if (callback == "pCreate") return sizeof(ChiNodeCreateInfo);
    if (callback == "pDestroy") return sizeof(ChiNodedestroyInfo);
    if (callback == "pQueryBufferInfo") return sizeof(ChiNodeQueryBufferInfo);
    if (callback == "pSetBufferInfo") return sizeof(ChiNodeSetBufferPropertiesInfo);
    if (callback == "pProcessRequest") return sizeof(ChiNodeProcessRequestInfo);
    if (callback == "pQueryMetadataPublishList") return sizeof(ChiNodeMetadataList);
    if (callback == "pSetNodeInterface") return sizeof(ChiNodeInterface);
    return 0;
}

// Runs one case in a fresh fixture and returns false with the reason in `message` at the first
// rule broken. The order matters: set up, count allocations, call, judge the result and then the
// records, poison the records, and destroy the node last, so that a node still using a record
// during its destruction is caught.
bool runCase(const CheckContext& ctx, const std::string& callback, Case c, std::string& message)
{
    const bool  interfaceCase = callback == "pSetNodeInterface";
    // pSetNodeInterface is tried without a node and pCreate makes its own; the other callbacks get
    // one that is created and negotiated at 1920x1080.
    const bool  needsNode     = !interfaceCase && callback != "pCreate";
    const std::string what    = caseText(c, callback.c_str(), fullSize(callback));
    Fixture     f;
    if (!f.open(ctx, PlatformOptions{}, message, !interfaceCase)) {
        return false;
    }
    if (needsNode && (!f.create(message) || !f.negotiate(1920, 1080, message))) {
        message = "setting the case up: " + message;
        return false;
    }
    // Taken after the set-up, so that the comparison for a refused create leaves out what opening
    // the fixture took.
    const AllocationTotals held = allocationTotals();
    Handover      h;
    CaseEnd         end;
    const CDKResult r = callCase(f, callback, c, h, end);
    // A refusal is demanded for a null record, a null handle and a short interface. So
    // pCreate(nullptr) must be refused, while pFlushRequest(nullptr), whose fullSize is 0, may
    // succeed. For the other short and largest sizes either answer will do, provided the result is
    // a known one.
    const bool refusalDue = (c == Case::NullRecord && fullSize(callback) != 0) || c == Case::NullHandle ||
                            (interfaceCase && c == Case::OneShort);
    // Tested before the refusal, because an unknown value differs from ResultSuccess and would
    // otherwise pass for a refusal.
    if (!knownResult(r)) {
        message = what + " gave " + resultName(r);
        return false;
    }
    if (refusalDue && r == ResultSuccess) {
        message = what + " gave ResultSuccess: a missing record, handle or interface must be refused";
        return false;
    }
    // The argument tells whether the call was refused: then no change is allowed, while after a
    // success the writable ranges are excepted.
    const std::string damage = h.damage(r != ResultSuccess);
    if (!damage.empty()) {
        message = what + " (" + resultName(r) + ") " + damage;
        return false;
    }
    std::vector<std::string> problems;
    // Only the first problem reaches the message, though the platform may list several.
    f.platform->checkServed(problems);
    if (!problems.empty()) {
        message = what + ": " + problems.front();
        return false;
    }
    // Checked whatever the result was, unlike the publish list below, which counts only after a
    // success. A count equal to the limit is still allowed.
    if (callback == "pProcessRequest" && !h.records.empty() &&
        h.records.front().as<DependencyRecord>()->count > MaxDependencyEntries) {
        message = what + " reported " + std::to_string(h.records.front().as<DependencyRecord>()->count) +
                  " dependencies; the record holds " + std::to_string(MaxDependencyEntries);
        return false;
    }
    if (callback == "pQueryMetadataPublishList" && r == ResultSuccess &&
        h.records.front().as<ChiNodeMetadataList>()->tagCount > MaxPublishTags) {
        message = what + " listed " + std::to_string(h.records.front().as<ChiNodeMetadataList>()->tagCount) +
                  " tags; the list holds " + std::to_string(MaxPublishTags);
        return false;
    }
    if (callback == "pCreate" && r != ResultSuccess) {
        /* A refused create holds nothing, however it took memory: a block from the heap or a mapping. */
        const AllocationTotals now = allocationTotals();
        // Any difference fails, not only growth, so a refused create that freed a block counted
        // before the call is reported as well.
        if (now.live() != held.live()) {
            message = what + " was refused (" + resultName(r) + ") but left " + std::to_string(now.live() - held.live()) +
                      " allocations alive";
            return false;
        }
        if (now.mappedBytes != held.mappedBytes) {
            message = what + " was refused (" + resultName(r) + ") but left " +
                      std::to_string(now.mappedBytes - held.mappedBytes) + " bytes mapped";
            return false;
        }
        /* Pages mapped past the C library, by a system call of its own, show only as resident memory; a few
           pages of stack a deep call touched are not held. */
        if (end.residentGrowth > ResidentSlack) {
            // Growth of exactly 32768 bytes is let through; with 4096-byte pages that is eight
            // pages, and a ninth, 36864 bytes in all, ends here.
            message = what + " was refused (" + resultName(r) + ") but left the process " +
                      std::to_string(end.residentGrowth) + " bytes more resident";
            return false;
        }
    }
    const std::string broken = f.violations();
    if (!broken.empty()) {
        message = what + ": " + broken;
        return false;
    }
    /* Whatever the node kept of the case's records faults from here on. */
    h.poison();
    // The handle is the set-up's node or the one an accepted pCreate gave. It is null in the
    // interface cases and after a refused create, where nothing is left to destroy.
    if (f.handle != nullptr && !end.destroyedHandle) {
        std::string ignored;
        CDKResult   result = ResultSuccess;
        // A known refusal is let pass here, since this destroy is only the clean-up of another
        // case; a result no platform knows still fails the case.
        if (!f.destroy(ignored, &result) && !knownResult(result)) {
            message = "after " + what + ", pDestroy of the live node gave " + resultName(result);
            return false;
        }
    }
    return true;
}

} /* namespace */

// Adds 37 checks: 4 for the interface, 29 for the six per-node callbacks (6 * 5 less the null
// handle of pCreate) and 4 that only pass null. Each check holds just a callback name and a case,
// and builds its fixture when runCase is called.
void addCallbackChecks(std::vector<Check>& checks)
{
    const char* perNode[] = { "pCreate", "pDestroy", "pQueryBufferInfo", "pSetBufferInfo", "pProcessRequest",
                              "pQueryMetadataPublishList" };
    for (const char* cb : { "pSetNodeInterface" }) {
        for (Case c : { Case::Full, Case::NullRecord, Case::OneShort, Case::Largest }) {
            // The interface checks have shorter endings than caseName gives: "interface.null"
            // beside "callback.pCreate.null-record".
            const std::string name = std::string("interface.") + (c == Case::Full         ? "full"
                                                                  : c == Case::NullRecord ? "null"
                                                                  : c == Case::OneShort   ? "short"
                                                                                          : "largest");
            checks.push_back({ name, caseText(c, cb, sizeof(ChiNodeInterface)),
                               [cb, c](const CheckContext& ctx, std::string& m, std::string&) {
                                   return runCase(ctx, cb, c, m);
                               } });
        }
    }
    for (const char* cb : perNode) {
        for (Case c : { Case::Full, Case::NullRecord, Case::NullHandle, Case::OneShort, Case::Largest }) {
            if (c == Case::NullHandle && std::strcmp(cb, "pCreate") == 0) {
                continue; /* the create record carries no node handle */
            }
            checks.push_back({ std::string("callback.") + cb + "." + caseName(c), caseText(c, cb, fullSize(cb)),
                               [cb, c](const CheckContext& ctx, std::string& m, std::string&) {
                                   return runCase(ctx, cb, c, m);
                               } });
        }
    }
    for (const char* cb : { "pGetCapabilities", "pQueryVendorTag", "pFlushRequest", "pGetFlushResponseTime" }) {
        checks.push_back({ std::string("callback.") + cb + ".null-record",
                           std::string(cb) + "(nullptr), which a host may pass, answers from the platform's set",
                           [cb](const CheckContext& ctx, std::string& m, std::string&) {
                               return runCase(ctx, cb, Case::NullRecord, m);
                           } });
    }
}

} /* namespace chivalidate */
