/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node library inside a check's process, and the one way checks call
 * it: every callback is announced to the supervisor, counted for
 * allocations and timed.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chi/chinode.h"
#include "host/core/clock.h"
#include "host/core/loader.h"
#include "host/validate/countingalloc.h"
#include "host/validate/checkprocess.h"

namespace chivalidate {

/* Nanoseconds per callback, by callback name. */
class CostLog {
public:
    void add(const char* callback, uint64_t ns);
    /* {"pProcessRequest": {"calls": n, "median_ns": m, "p99_ns": p}, ...} */
    std::string json() const;

private:
    std::map<std::string, std::vector<uint32_t>> m_samples;
};

class LoadedNode {
public:
    /* The core's loader, marking dlopen and ChiNodeEntry as callbacks; null with the reason when it fails. */
    static std::unique_ptr<LoadedNode> open(const std::string& path, std::string* error);
    ~LoadedNode();
    LoadedNode(const LoadedNode&)            = delete;
    LoadedNode& operator=(const LoadedNode&) = delete;

    PFNCHINODEENTRY          entry() const { return m_entry; }
    void*                    handle() const { return m_handle; }
    /* The table ChiNodeEntry filled on a zeroed, full-size table at open, as it left it. */
    const NodeCallbackTable& table() const { return m_table; }
    /* That table itself, which the node was handed and may have kept. */
    const NodeCallbackTable& handedTable() const { return m_library->callbacks(); }
    /* Names of the table's empty callback members. */
    std::vector<std::string> emptySlots() const;

    using Unload = chicore::NodeLibrary::Unload;
    /* The core's dlclose, its destructors marked as the callback "dlclose". The table is no longer callable
       after. */
    Unload close(std::string* error);

private:
    LoadedNode() = default;
    std::unique_ptr<chicore::NodeLibrary> m_library;
    void*             m_handle = nullptr;
    PFNCHINODEENTRY   m_entry  = nullptr;
    NodeCallbackTable m_table  = {};
};

/* Calls a node callback as the supervisor, the allocation counter and `costs` (may be null) need. */
template <typename Record>
CDKResult invoke(const char* name, CDKResult (*fn)(Record*), Record* record, CostLog* costs = nullptr);

using chicore::monotonicNs;

template <typename Record>
CDKResult invoke(const char* name, CDKResult (*fn)(Record*), Record* record, CostLog* costs)
{
    enterCallback(name);
    const uint64_t t0  = costs != nullptr ? monotonicNs() : 0;
    const bool     was = countAllocations(true);
    const CDKResult r  = fn(record);
    countAllocations(was);
    if (costs != nullptr) {
        costs->add(name, monotonicNs() - t0);
    }
    leaveCallback();
    return r;
}

/* The three results of the platform's set. */
inline bool knownResult(CDKResult r)
{
    return r == ResultSuccess || r == ResultFailed || r == ResultInvalidPointer;
}

std::string resultName(CDKResult r);
std::string hex(uint64_t v);

/* The callback members of the table, with their offsets and names. */
struct CallbackSlot {
    size_t      offset;
    const char* name;
};
extern const CallbackSlot CallbackSlots[11];

} /* namespace chivalidate */
