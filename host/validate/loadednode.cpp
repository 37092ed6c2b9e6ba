/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/loadednode.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <time.h>

#include <nlohmann/json.hpp>

namespace chivalidate {

const CallbackSlot CallbackSlots[11] = {
    { offsetof(NodeCallbackTable, pGetCapabilities), "pGetCapabilities" },
    { offsetof(NodeCallbackTable, pQueryVendorTag), "pQueryVendorTag" },
    { offsetof(NodeCallbackTable, pCreate), "pCreate" },
    { offsetof(NodeCallbackTable, pDestroy), "pDestroy" },
    { offsetof(NodeCallbackTable, pQueryBufferInfo), "pQueryBufferInfo" },
    { offsetof(NodeCallbackTable, pSetBufferInfo), "pSetBufferInfo" },
    { offsetof(NodeCallbackTable, pProcessRequest), "pProcessRequest" },
    { offsetof(NodeCallbackTable, pSetNodeInterface), "pSetNodeInterface" },
    { offsetof(NodeCallbackTable, pQueryMetadataPublishList), "pQueryMetadataPublishList" },
    { offsetof(NodeCallbackTable, pFlushRequest), "pFlushRequest" },
    { offsetof(NodeCallbackTable, pGetFlushResponseTime), "pGetFlushResponseTime" },
};

uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void CostLog::add(const char* callback, uint64_t ns)
{
    m_samples[callback].push_back(static_cast<uint32_t>(std::min<uint64_t>(ns, UINT32_MAX)));
}

std::string CostLog::json() const
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, samples] : m_samples) {
        std::vector<uint32_t> s = samples;
        std::sort(s.begin(), s.end());
        const size_t p99 = std::min(s.size() - 1, (s.size() * 99) / 100);
        out[name]        = { { "calls", s.size() }, { "median_ns", s[s.size() / 2] }, { "p99_ns", s[p99] } };
    }
    return out.dump();
}

std::unique_ptr<LoadedNode> LoadedNode::open(const std::string& path, std::string* error)
{
    std::unique_ptr<LoadedNode> node(new LoadedNode());
    /* The library's constructors run here: a hang in them is timed like a callback's. */
    enterCallback("dlopen");
    node->m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    leaveCallback();
    if (node->m_handle == nullptr) {
        const char* why = dlerror();
        *error          = why != nullptr ? why : "dlopen failed";
        return nullptr;
    }
    node->m_entry = reinterpret_cast<PFNCHINODEENTRY>(dlsym(node->m_handle, "ChiNodeEntry"));
    if (node->m_entry == nullptr) {
        *error = path + " has no ChiNodeEntry";
        return nullptr;
    }
    node->m_table.size = sizeof(NodeCallbackTable);
    enterCallback("ChiNodeEntry");
    node->m_entry(&node->m_table);
    leaveCallback();
    return node;
}

LoadedNode::~LoadedNode()
{
    /* Never unloaded: a node's static destructors are no part of what a check judges. */
}

std::vector<std::string> LoadedNode::emptySlots() const
{
    std::vector<std::string> empty;
    for (const CallbackSlot& slot : CallbackSlots) {
        void* fn = nullptr;
        std::memcpy(&fn, reinterpret_cast<const uint8_t*>(&m_table) + slot.offset, sizeof(fn));
        if (fn == nullptr) {
            empty.push_back(slot.name);
        }
    }
    return empty;
}

std::string resultName(CDKResult r)
{
    switch (r) {
    case ResultSuccess: return "ResultSuccess (0)";
    case ResultFailed: return "ResultFailed (1)";
    case ResultInvalidPointer: return "ResultInvalidPointer (5)";
    default: return "result " + std::to_string(r) + " (not one of the platform's 0, 1, 5)";
    }
}

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

} /* namespace chivalidate */
