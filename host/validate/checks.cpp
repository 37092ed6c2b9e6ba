/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/checks.h"

#include <cstring>

#include "host/validate/countingalloc.h"

namespace chivalidate {

std::vector<Check> allChecks()
{
    std::vector<Check> checks;
    addEntryChecks(checks);
    addCallbackChecks(checks);
    addLifecycleChecks(checks);
    addRequestChecks(checks);
    return checks;
}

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
const std::vector<Member> DependencyMembers = {
    { 0, 4, "size" }, { 8, 8, "hNodeSession" }, { 16, 4, "count" }, { 20, 260, "tags" }, { 280, 512, "entries" },
    { 792, 4, "dependencyFlag0" }, { 1320, 4, "dependencyFlag1" },
};
const std::vector<Member> PublishListMembers = {
    { 0, 4, "size" }, { 8, 8, "hNodeSession" }, { 16, 4, "tagCount" }, { 20, 4, "auxCount" }, { 24, 256, "tagArray" },
};
const std::vector<Member> InterfaceMembers = {
    { 0, 4, "size" }, { 4, 4, "majorVersion" }, { 8, 4, "minorVersion" }, { 16, 8, "pGetMetadata" },
    { 24, 8, "pGetPSMetadata" }, { 40, 8, "pQueryVendorTagBase" }, { 232, 8, "pSetPSMetadata" },
    { 240, 8, "pPublishPortMetadata" },
};

const std::vector<ByteRange> CreateWritable       = { { 16, 24 } };
const std::vector<ByteRange> DestroyWritable      = { { 8, 16 } };
const std::vector<ByteRange> DependencyWritable   = { { 8, 796 }, { 1320, 1324 } };
const std::vector<ByteRange> RequestFlagsWritable = { { 4, 12 } };
const std::vector<ByteRange> PublishListWritable  = { { 16, 280 } };

std::string memberAt(const std::vector<Member>& members, size_t offset)
{
    for (const Member& m : members) {
        if (offset >= m.offset && offset < m.offset + m.size) {
            return std::string(m.name);
        }
    }
    return "reserved";
}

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

void HostRecord::seal()
{
    before.assign(buffer->data(), buffer->data() + buffer->size());
}

std::string HostRecord::damage(bool anyChange) const
{
    long offset = 0;
    if (buffer->damagedGuard(&offset)) {
        return "wrote " + std::string(offset < 0 ? "before the start of " : "past the end of ") + name + " (" +
               std::to_string(buffer->size()) + " bytes): guard byte at offset " + std::to_string(offset) +
               " changed";
    }
    for (size_t i = 0; i < before.size(); ++i) {
        bool mayWrite = false;
        for (const ByteRange& w : writable) {
            mayWrite = mayWrite || (i >= w.begin && i < w.end);
        }
        if ((anyChange || !mayWrite) && buffer->data()[i] != before[i]) {
            const std::string member = members != nullptr ? memberAt(*members, i) : "reserved";
            return "changed byte " + std::to_string(i) + " (" + member + ") of the " + name + " from " +
                   hex(before[i]) + " to " + hex(buffer->data()[i]) +
                   (anyChange ? " while refusing it" : ": not a member the node may write");
        }
    }
    return {};
}

bool Fixture::open(const CheckContext& ctx, const PlatformOptions& options, std::string& message, bool setInterface)
{
    std::string error;
    node = LoadedNode::open(ctx.library, &error);
    if (!node) {
        message = "cannot load the library: " + error;
        return false;
    }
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
    ChiNodeInterface iface = *PlatformSession::hostInterface();
    const CDKResult  r     = invoke("pSetNodeInterface", node->table().pSetNodeInterface, &iface, costs);
    if (r != ResultSuccess) {
        message = "pSetNodeInterface refused the platform's full interface: " + resultName(r);
        return false;
    }
    return true;
}

bool Fixture::create(std::string& message, uint32_t instanceId)
{
    ChiNodeCreateInfo info = {};
    info.size              = sizeof(info);
    info.hChiSession       = platform->platformHandle();
    info.nodeId            = 7;
    info.nodeInstanceId    = instanceId;
    const CDKResult r      = invoke("pCreate", node->table().pCreate, &info, costs);
    if (r != ResultSuccess || info.phNodeSession == nullptr) {
        message = "pCreate with a full, valid record gave " + resultName(r) +
                  (info.phNodeSession == nullptr ? " and no node handle" : "");
        return false;
    }
    handle = info.phNodeSession;
    return true;
}

bool Fixture::negotiate(uint32_t width, uint32_t height, std::string& message)
{
    BufferRequirement downstream = { 64, 64, 8192, 8192, width, height };
    ChiOutputPortQueryBufferInfo outputs[2] = {};
    outputs[0].outputPortId                    = 0;
    outputs[0].numConnectedInputPorts          = 1;
    outputs[0].pBufferRequirementsOfInputPorts = &downstream;
    outputs[1].outputPortId                    = 1;
    ChiInputPortQueryBufferInfo input          = {};
    input.inputBufferOption                    = { 64, 64, 8192, 8192, width, height };
    ChiNodeQueryBufferInfo query               = {};
    query.size                                 = sizeof(query);
    query.hNodeSession                         = handle;
    query.numOutputPorts                       = 2;
    query.pOutputPortQueryInfo                 = outputs;
    query.numInputPorts                        = 1;
    query.pInputOptions                        = &input;
    const CDKResult q = invoke("pQueryBufferInfo", node->table().pQueryBufferInfo, &query, costs);
    if (!knownResult(q)) {
        message = "pQueryBufferInfo with a valid query gave " + resultName(q);
        return false;
    }
    ChiBufferFormat                format = { width, height, 0 };
    ChiNodeSetBufferPropertiesInfo props  = {};
    props.size                            = sizeof(props);
    props.hNodeSession                    = handle;
    props.portId                          = 0;
    props.pFormat                         = &format;
    const CDKResult s = invoke("pSetBufferInfo", node->table().pSetBufferInfo, &props, costs);
    if (!knownResult(s)) {
        message = "pSetBufferInfo with a valid record gave " + resultName(s);
        return false;
    }
    return true;
}

bool Fixture::destroy(std::string& message)
{
    ChiNodedestroyInfo info = {};
    info.size               = sizeof(info);
    info.hNodeSession       = handle;
    const CDKResult r       = invoke("pDestroy", node->table().pDestroy, &info, costs);
    handle                  = nullptr;
    if (r != ResultSuccess) {
        message = "pDestroy of a live node gave " + resultName(r);
        return false;
    }
    return true;
}

std::string Fixture::violations()
{
    const std::vector<std::string> v = platform->takeViolations();
    if (v.empty()) {
        return {};
    }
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
