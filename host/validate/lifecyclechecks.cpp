/* SPDX-License-Identifier: Apache-2.0 */
/* Instances over time and across threads: create and destroy without growth, and threads that agree with one. */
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
constexpr uint32_t ThreadCount   = 4;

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

/* One instance's life on the calling thread; its results, one digest per request. */
struct InstanceRun {
    std::vector<uint64_t> digests;
    std::string           failure;
};

void runInstance(const CheckContext& ctx, Fixture& f, uint32_t instance, uint32_t requests, InstanceRun& out)
{
    PlatformOptions options;
    options.seed         = mix(ctx.seed, instance, 0x5448u);
    options.varyPresence = true;
    PlatformSession session(options);
    session.bind();
    ChiNodeCreateInfo info = {};
    info.size              = sizeof(info);
    info.hChiSession       = session.platformHandle();
    info.nodeInstanceId    = instance;
    if (invoke("pCreate", f.node->table().pCreate, &info) != ResultSuccess || info.phNodeSession == nullptr) {
        out.failure = "instance " + std::to_string(instance) + ": pCreate failed";
        return;
    }
    ChiBufferFormat                format = { 1280 + 64 * instance, 720 + 32 * instance, 0 };
    ChiNodeSetBufferPropertiesInfo props  = {};
    props.size                            = sizeof(props);
    props.hNodeSession                    = info.phNodeSession;
    props.pFormat                         = &format;
    (void)invoke("pSetBufferInfo", f.node->table().pSetBufferInfo, &props);
    for (uint32_t r = 0; r < requests; ++r) {
        const uint64_t frame = (uint64_t{ instance } + 1) * 1000000u + r;
        session.beginRequest(r, frame);
        uint64_t digest = 0;
        for (uint32_t call = 0; call < MaxCalls; ++call) {
            session.beginCall(call);
            TidyRequest     req(info.phNodeSession, frame);
            const auto&     dep = req.dependency;
            const CDKResult res = invoke("pProcessRequest", f.node->table().pProcessRequest, &req.info);
            digest              = mix(digest, res, dep.count);
            for (uint32_t i = 0; i < dep.count && i < MaxDependencyTags; ++i) {
                digest = mix(digest, dep.tags[i]);
            }
            digest = mix(digest, req.flags.flagLow, req.flags.flagHigh);
            if (res != ResultSuccess || dep.count == 0) {
                break;
            }
        }
        out.digests.push_back(mix(digest, session.requestDigest()));
        session.endRequest(nullptr);
    }
    ChiNodedestroyInfo d = {};
    d.size               = sizeof(d);
    d.hNodeSession       = info.phNodeSession;
    (void)invoke("pDestroy", f.node->table().pDestroy, &d);
    const std::vector<std::string> v = session.takeViolations();
    if (!v.empty()) {
        out.failure = "instance " + std::to_string(instance) + ": the node broke the platform interface's contract: " +
                      v.front();
    }
}

bool threads(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    Fixture f;
    if (!f.open(ctx, PlatformOptions{}, message)) {
        return false;
    }
    const uint32_t requests = std::max<uint32_t>(1, std::min<uint32_t>(ctx.requests, 500));
    std::vector<InstanceRun> alone(ThreadCount), together(ThreadCount);
    for (uint32_t i = 0; i < ThreadCount; ++i) {
        runInstance(ctx, f, i, requests, alone[i]);
        if (!alone[i].failure.empty()) {
            message = alone[i].failure;
            return false;
        }
    }
    std::atomic<uint32_t>    ready{ 0 };
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < ThreadCount; ++i) {
        workers.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < ThreadCount) {
                std::this_thread::yield();
            }
            runInstance(ctx, f, i, requests, together[i]);
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    metrics = nlohmann::json{ { "threads", ThreadCount }, { "requests_per_instance", requests } }.dump();
    for (uint32_t i = 0; i < ThreadCount; ++i) {
        if (!together[i].failure.empty()) {
            message = together[i].failure + " (on its own thread)";
            return false;
        }
        for (uint32_t r = 0; r < requests; ++r) {
            if (alone[i].digests[r] != together[i].digests[r]) {
                message = "instance " + std::to_string(i) + " of " + std::to_string(ThreadCount) +
                          " on concurrent threads differs from the same instance alone at request " +
                          std::to_string(r) + " (frame " + std::to_string((i + 1) * 1000000u + r) +
                          "): results, dependencies, flags or the payloads written back; smallest case: " +
                          std::to_string(ThreadCount) + " instances, " + std::to_string(r + 1) + " requests each";
                return false;
            }
        }
    }
    return true;
}

} /* namespace */

void addLifecycleChecks(std::vector<Check>& checks)
{
    checks.push_back({ "lifecycle.create-destroy",
                       "10,000 create/destroy cycles leave no more of the library's allocations alive", createDestroy });
    checks.push_back({ "threads.instances",
                       "instances on concurrent threads give each the results it gives alone", threads, true });
    addUnloadCheck(checks);
}

} /* namespace chivalidate */
