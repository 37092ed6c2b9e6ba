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

// Creates and destroys a node instance over and over in one process and fails when its resources
// keep growing. createDestroy opens the library once, runs the loop, and hands its verdict back
// through message and its figures through metrics. addLifecycleChecks puts it on the caller's list
// ahead of the unload check.
constexpr uint32_t Cycles        = 10000;

bool createDestroy(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    CostLog costs;
    Fixture f;
    f.costs = &costs;
    if (!f.open(ctx, PlatformOptions{}, message)) {
        return false;
    }
    // Taken after the library is open, so what loading allocates stays out of the per-cycle
    // figure.
    const AllocationTotals start = allocationTotals();
    GrowthWatch            growth(Cycles);
    for (uint32_t i = 0; i < Cycles; ++i) {
        if (!f.create(message, i) || !f.destroy(message)) {
            message = "cycle " + std::to_string(i) + ": " + message;
            return false;
        }
        growth.after(i + 1);
    }
    const AllocationTotals end = allocationTotals();
    // The cast keeps the fraction: 25,000 allocations over 10,000 cycles report 2.5, where integer
    // division would give 2.
    nlohmann::json m = {
        { "cycles", Cycles },
        { "allocations_per_cycle", static_cast<double>(end.allocations - start.allocations) / Cycles },
        { "counted_through", allocationCounter() },
        { "callbacks", nlohmann::json::parse(costs.json()) },
    };
    // Set before the verdict, so a run that fails for growth still reports its figures.
    metrics = m.dump();
    const std::string grows = growth.verdict("cycle");
    if (!grows.empty()) {
        message = grows + "; smallest case: one pCreate and one pDestroy of the same handle, repeated";
        return false;
    }
    return f.clean(message);
}

} /* namespace */

void addLifecycleChecks(std::vector<Check>& checks)
{
    checks.push_back({ "lifecycle.create-destroy",
                       "10,000 create/destroy cycles: the node's live blocks, bytes and mappings stop growing",
                       createDestroy });
    addUnloadCheck(checks);
}

} /* namespace chivalidate */
