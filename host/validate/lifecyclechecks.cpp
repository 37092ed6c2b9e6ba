/* SPDX-License-Identifier: Apache-2.0 */
/* Instances over time: create and destroy without growth. */
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/validate/checks.h"
#include "host/validate/countingalloc.h"
#include "host/validate/hostile.h"

namespace chivalidate {

namespace {

constexpr uint32_t Cycles        = 10000;
constexpr uint32_t WarmUpCycles  = 16;

bool createDestroy(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    CostLog costs;
    Fixture f;
    f.costs = &costs;
    if (!f.open(ctx, PlatformOptions{}, message)) {
        return false;
    }
    int64_t             base  = 0;
    const AllocationTotals start = allocationTotals();
    for (uint32_t i = 0; i < WarmUpCycles + Cycles; ++i) {
        if (i == WarmUpCycles) {
            base = liveAllocations();
        }
        if (!f.create(message, i) || !f.destroy(message)) {
            message = "cycle " + std::to_string(i) + ": " + message;
            return false;
        }
    }
    const int64_t grown = liveAllocations() - base;
    const AllocationTotals end = allocationTotals();
    nlohmann::json m = {
        { "cycles", Cycles },
        { "allocations_per_cycle", static_cast<double>(end.allocations - start.allocations) / (WarmUpCycles + Cycles) },
        { "malloc_counted", countsMalloc() },
        { "callbacks", nlohmann::json::parse(costs.json()) },
    };
    metrics = m.dump();
    /* Fewer alive is no leak: the library freed memory it took before counting began. */
    if (grown > 0) {
        message = std::to_string(Cycles) + " create/destroy cycles left " + std::to_string(grown) +
                  " more allocations alive than before them (" +
                  std::to_string(static_cast<double>(grown) / Cycles).substr(0, 6) +
                  " per cycle); smallest case: one pCreate and one pDestroy of the same handle, repeated";
        return false;
    }
    const std::string broken = f.violations();
    if (!broken.empty()) {
        message = broken;
        return false;
    }
    return true;
}

} /* namespace */

void addLifecycleChecks(std::vector<Check>& checks)
{
    checks.push_back({ "lifecycle.create-destroy",
                       "10,000 create/destroy cycles leave no more of the library's allocations alive", createDestroy });
    addUnloadCheck(checks);
}

} /* namespace chivalidate */
