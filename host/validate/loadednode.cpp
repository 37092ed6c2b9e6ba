/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/loadednode.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace chivalidate {

// Loads a node library through the core's loader, keeps a copy of the callback table it filled,
// and turns timings and result codes into text for reports. A LoadedNode comes only from open, and
// close ends the use of its callbacks. CostLog collects one sample per timed call and sorts them
// only when json is asked for.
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

void CostLog::add(const char* callback, uint64_t ns)
{
    // Samples take 32 bits each; a call longer than about 4.29 seconds is stored as UINT32_MAX
    // instead of wrapping to a small number.
    m_samples[callback].push_back(static_cast<uint32_t>(std::min<uint64_t>(ns, UINT32_MAX)));
}

std::string CostLog::json() const
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, samples] : m_samples) {
        // Sorts a copy, since json is const. The list is never empty, because add creates an entry
        // and its first sample together, so size() - 1 cannot wrap.
        std::vector<uint32_t> s = samples;
        std::sort(s.begin(), s.end());
        const size_t p99 = std::min(s.size() - 1, (s.size() * 99) / 100);
        // With 200 samples the median is s[100], the upper of the two middle ones, and the p99 is
        // s[198].
        out[name]        = { { "calls", s.size() }, { "median_ns", s[s.size() / 2] }, { "p99_ns", s[p99] } };
    }
    return out.dump();
}

std::unique_ptr<LoadedNode> LoadedNode::open(const std::string& path, std::string* error)
{
    chicore::LoadOptions options;
    /* A check judges an empty callback member itself; only the unload check closes the library, in close(), so
       its destructors run where they are marked and judged. */
    options.requireCallbacks = false;
    options.unload           = false;
    /* The library's constructors run in dlopen: a hang in them is timed like a callback's. */
    options.enter = enterCallback;
    options.leave = leaveCallback;
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<LoadedNode> node(new LoadedNode());
    node->m_library = chicore::NodeLibrary::open(path, error, options);
    if (!node->m_library) {
        return nullptr;
    }
    node->m_handle = node->m_library->handle();
    node->m_entry  = node->m_library->entry();
    // This is a copy: what the node later writes to the table it was handed shows through
    // handedTable(), not here.
    node->m_table  = node->m_library->callbacks();
    return node;
}

LoadedNode::~LoadedNode() = default;

LoadedNode::Unload LoadedNode::close(std::string* error)
{
    enterCallback("dlclose");
    const Unload how = m_library->close(error);
    leaveCallback();
    // Cleared whatever the unload's outcome, so handle() is null after close.
    m_handle = nullptr;
    return how;
}

std::vector<std::string> LoadedNode::emptySlots() const
{
    std::vector<std::string> empty;
    for (const CallbackSlot& slot : CallbackSlots) {
        void* fn = nullptr;
        // The members have different function pointer types, so each is read as raw bytes at its
        // offset.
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
    // The longest text is 19 bytes: "0x", 16 digits and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

} /* namespace chivalidate */
