/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Requests: seeded hostile ones with every record guarded and poisoned after
 * use, and a steady run on a tidy platform whose allocations must not grow,
 * with the cost of each callback reported.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "host/validate/checks.h"
#include "host/validate/countingalloc.h"
#include "host/validate/hostile.h"

namespace chivalidate {

namespace {

// Drives a node through many process-request calls in two ways. hostile derives a plan from the
// seed for each index, lets hostileRequest repeat the call while the node reports dependencies,
// and on a fault tries that request again on a fresh node to find the smallest case. steady sends
// well-formed requests with rising frame numbers. Both open a Fixture, take allocation totals once
// the node is set up, feed a GrowthWatch after each request that passes, and write their metrics
// as JSON. addRequestChecks registers the two.
struct RequestOutcome {
    // Empty means no fault was found; otherwise the first problem plus the call it arose in.
    std::string failure;
    uint32_t    calls        = 0;
    uint32_t    dependencies = 0;
    // Set when the last permitted call still succeeded with dependencies reported. It is counted
    // in the metrics and isn't a failure.
    bool        stuck        = false;
    bool        wroteBack    = false;
    CDKResult   last         = ResultSuccess;
};

/* Renegotiates every output port with guarded records, as the plan says. */
std::string renegotiate(Fixture& f, const RequestPlan& plan, PoisonRing& ring)
{
    for (uint32_t port = 0; port < OutputPorts; ++port) {
        const std::string d = f.setProperties(port, plan.frameWidth, plan.frameHeight, &ring);
        if (!d.empty()) {
            return d;
        }
    }
    return {};
}

/* One request through the dependency loop, every call with fresh guarded records. */
RequestOutcome hostileRequest(Fixture& f, const RequestPlan& plan, PoisonRing& ring)
{
    RequestOutcome out;
    f.platform->beginRequest(plan.index, plan.frame);
    // A node that reports dependencies is called again for the same frame, up to MaxCalls times.
    for (uint32_t call = 0; call < MaxCalls; ++call) {
        f.platform->beginCall(call);
        // recordBytes, the size allocated here, and sizeMember, the size the record claims, are
        // separate choices of the plan. The empty third argument marks the request record as
        // input, whereas the other two records name what a node may write.
        HostRecord req = HostRecord::make("process-request record", plan.recordBytes, {}, &ProcessRequestMembers);
        HostRecord dep = HostRecord::make("dependency record", sizeof(DependencyRecord), DependencyWritable, &DependencyMembers);
        HostRecord flg = HostRecord::make("request flag record", sizeof(ChiNodeRequestFlagRecord), RequestFlagsWritable, nullptr);
        auto* r          = req.as<ChiNodeProcessRequestInfo>();
        r->size          = plan.sizeMember;
        r->hNodeSession  = f.handle;
        r->frameNum      = plan.frame;
        r->pDependency   = plan.dependency ? dep.as<DependencyRecord>() : nullptr;
        r->pRequestFlags = plan.requestFlags ? flg.as<ChiNodeRequestFlagRecord>() : nullptr;
        dep.as<DependencyRecord>()->size = sizeof(DependencyRecord);
        // Sealing follows the host's last write, since damage() judges the records from this state
        // on; a member set later would be taken for the node's doing.
        req.seal();
        dep.seal();
        flg.seal();
        // Noted before the call, so that a crash or a kill inside it leaves the request and call
        // number in the report.
        noteStep(plan.describe() + ", call " + std::to_string(call));
        const CDKResult res = invoke("pProcessRequest", f.node->table().pProcessRequest, r, f.costs);
        ++out.calls;
        out.last = res;
        const std::string at = "call " + std::to_string(call) + " of " + plan.describe();
        // Problems are gathered in order of detection and the first one becomes the failure, so an
        // unknown result outranks damage to a record.
        std::vector<std::string> problems;
        if (!knownResult(res)) {
            problems.push_back("pProcessRequest gave " + resultName(res));
        }
        for (const HostRecord* rec : { &req, &dep, &flg }) {
            const std::string d = rec->damage();
            if (!d.empty()) {
                problems.push_back(d);
            }
        }
        // Copied out here because the buffer moves to the ring below and can't be read afterwards.
        const uint32_t count = dep.as<DependencyRecord>()->count;
        if (count > MaxDependencyEntries) {
            problems.push_back("reported " + std::to_string(count) + " dependencies; the record holds " +
                               std::to_string(MaxDependencyEntries));
        }
        f.platform->checkServed(problems);
        const std::string broken = f.violations();
        if (!broken.empty()) {
            problems.push_back(broken);
        }
        if (!problems.empty()) {
            out.failure = problems.front() + "\n  in " + at + " (" + resultName(res) + "); served:" +
                          f.platform->servedSummary();
        }
        /* The call is over: whatever the node kept of these records faults on its next use. */
        ring.add(std::move(req.buffer));
        ring.add(std::move(dep.buffer));
        ring.add(std::move(flg.buffer));
        if (!out.failure.empty()) {
            break;
        }
        out.dependencies += count;
        // One call is enough if it failed, if no dependency record was given to fill, or if the
        // node asked for nothing.
        if (res != ResultSuccess || !plan.dependency || count == 0) {
            break;
        }
        // Reached only when the node wants another call; on the last pass call + 1 equals
        // MaxCalls, and the loop ends with the request still unfinished.
        out.stuck = call + 1 == MaxCalls;
    }
    out.wroteBack = f.platform->writtenBack() > 0;
    f.platform->endRequest(&ring);
    return out;
}

// Shared by the main run and the smallest-case retry, so both nodes face the same seed and
// options. The && chain stops at the first step that fails.
bool openHostile(const CheckContext& ctx, Fixture& f, std::string& message)
{
    PlatformOptions options;
    options.seed         = ctx.seed;
    options.guarded      = true;
    options.varyPresence = true;
    options.failLookups  = true;
    return f.open(ctx, options, message) && f.create(message) && f.queryPublishList(message);
}

bool hostile(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    // Declared before the fixture, which holds a pointer to it, so that it is destroyed after the
    // fixture.
    CostLog    costs;
    Fixture    f;
    PoisonRing ring;
    f.costs = &costs;
    if (!openHostile(ctx, f, message)) {
        return false;
    }
    std::map<std::string, uint32_t> results;
    uint64_t calls = 0, dependencies = 0, stuck = 0, wroteBack = 0;
    // A replay of request 7 runs the range 7 to 8, end excluded; a full run goes from 0 to
    // ctx.requests.
    const uint64_t begin = ctx.onlyRequest ? *ctx.onlyRequest : 0;
    const uint64_t end   = ctx.onlyRequest ? *ctx.onlyRequest + 1 : ctx.requests;
    // Taken once the node is created, so setup isn't charged to the requests.
    const AllocationTotals start = allocationTotals();
    GrowthWatch            growth(end - begin);
    if (ctx.onlyRequest) {
        /* The frame size every run starts with. */
        (void)renegotiate(f, planRequest(ctx.seed, 0), ring);
    }
    for (uint64_t i = begin; i < end; ++i) {
        // The plan is asked for by seed and index alone, which is what lets a single request be
        // replayed without those before it.
        const RequestPlan plan = planRequest(ctx.seed, i);
        if (plan.renegotiate) {
            noteStep(plan.describe() + ", buffer properties");
            const std::string d = renegotiate(f, plan, ring);
            if (!d.empty()) {
                message = d + "\n  before " + plan.describe();
                return false;
            }
        }
        const RequestOutcome o = hostileRequest(f, plan, ring);
        if (!o.failure.empty()) {
            /* Smallest case: the same request on a fresh node, when it shows the fault alone. */
            Fixture    g;
            PoisonRing ring2;
            std::string ignored;
            bool        alone = false;
            if (openHostile(ctx, g, ignored)) {
                RequestPlan first = planRequest(ctx.seed, 0);
                (void)renegotiate(g, first, ring2);
                alone = !hostileRequest(g, plan, ring2).failure.empty();
            }
            // If request 12 fails, the text names request 12 alone when the retry fails too, and
            // requests 0 to 12 otherwise.
            message = o.failure + "\n  smallest case: " +
                      (alone ? "request " + std::to_string(i) + " alone on a fresh node"
                             : "requests 0 to " + std::to_string(i) + " on one node (request " + std::to_string(i) +
                                   " alone passes)");
            return false;
        }
        calls += o.calls;
        dependencies += o.dependencies;
        stuck += o.stuck ? 1 : 0;
        wroteBack += o.wroteBack ? 1 : 0;
        results[resultName(o.last)]++;
        growth.after(i - begin + 1);
    }
    // Without a new step, a crash in destroy would be blamed on the last request.
    noteStep("after the last request");
    // Totals and the growth verdict come before destroy, whose own allocator traffic would
    // otherwise enter the figures.
    const AllocationTotals after = allocationTotals();
    /* One request alone shows no growth: only a whole run is judged. */
    const std::string grows = ctx.onlyRequest ? std::string() : growth.verdict("request");
    if (!f.destroy(message)) {
        return false;
    }
    nlohmann::json m = {
        { "requests", end - begin },
        { "calls", calls },
        { "dependencies_reported", dependencies },
        { "requests_stuck", stuck },
        { "requests_written_back", wroteBack },
        { "last_result_of_request", results },
        { "allocations_per_request", static_cast<double>(after.allocations - start.allocations) / (end - begin) },
        { "bytes_per_request", static_cast<double>(after.bytes - start.bytes) / (end - begin) },
        { "counted_through", allocationCounter() },
        { "callbacks", nlohmann::json::parse(costs.json()) },
    };
    // Set before growth is judged, so a growth failure still carries its figures.
    metrics = m.dump();
    if (!grows.empty()) {
        message = grows + "; smallest case: requests 0 to " + std::to_string(end - 1) + " on one node";
        return false;
    }
    return true;
}

bool steady(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    CostLog costs;
    Fixture f;
    f.costs = &costs;
    // Only the seed is set; guarding, varied presence and failed lookups, which openHostile turns
    // on, stay at their defaults.
    if (!f.open(ctx, PlatformOptions{ ctx.seed }, message) || !f.create(message) || !f.negotiate(1920, 1080, message)) {
        return false;
    }
    const AllocationTotals start = allocationTotals();
    GrowthWatch            growth(ctx.requests);
    uint64_t               calls = 0, dependencies = 0, wroteBack = 0;
    for (uint64_t i = 0; i < ctx.requests; ++i) {
        // Frame numbers start at 1, so request 0 is frame 1; the growth message below counts
        // frames the same way.
        const uint64_t frame = i + 1;
        f.platform->beginRequest(i, frame);
        for (uint32_t call = 0; call < MaxCalls; ++call) {
            f.platform->beginCall(call);
            // Built anew for each call, and dep refers into it, so dep is good for this pass of
            // the loop only.
            TidyRequest     req(f.handle, frame);
            const auto&     dep = req.dependency;
            const CDKResult r   = invoke("pProcessRequest", f.node->table().pProcessRequest, &req.info, &costs);
            if (!knownResult(r)) {
                message = "request " + std::to_string(i) + ": pProcessRequest gave " + resultName(r);
                return false;
            }
            const std::string d = req.damage();
            if (!d.empty()) {
                message = "request " + std::to_string(i) + " (frame " + std::to_string(frame) + "), call " +
                          std::to_string(call) + ": pProcessRequest " + d;
                return false;
            }
            std::vector<std::string> problems;
            f.platform->checkServed(problems);
            // violations() is asked only if checkServed raised nothing; the first problem wins.
            const std::string broken = problems.empty() ? f.violations() : problems.front();
            if (!broken.empty()) {
                message = "request " + std::to_string(i) + " (frame " + std::to_string(frame) + "), call " +
                          std::to_string(call) + ": " + broken;
                return false;
            }
            ++calls;
            dependencies += dep.count;
            if (r != ResultSuccess || dep.count == 0) {
                break;
            }
        }
        wroteBack += f.platform->writtenBack() > 0 ? 1 : 0;
        f.platform->endRequest(nullptr);
        // Runs after requests 0, 16, 32 and so on, which mixes publish-list queries into the load;
        // 40 requests give three.
        if (i % 16 == 0 && !f.queryPublishList(message)) {
            message = "after request " + std::to_string(i) + ": " + message;
            return false;
        }
        growth.after(i + 1);
    }
    const AllocationTotals end = allocationTotals();
    nlohmann::json m = {
        { "requests", ctx.requests },
        { "calls", calls },
        { "dependencies_reported", dependencies },
        { "requests_written_back", wroteBack },
        { "allocations_per_request", static_cast<double>(end.allocations - start.allocations) / ctx.requests },
        { "bytes_per_request", static_cast<double>(end.bytes - start.bytes) / ctx.requests },
        { "counted_through", allocationCounter() },
        { "callbacks", nlohmann::json::parse(costs.json()) },
    };
    metrics = m.dump();
    /* Allocating and freeing within a request is reported above; only memory that goes on growing fails. */
    const std::string grows = growth.verdict("request");
    if (!grows.empty()) {
        message = grows + "; smallest case: one node, frames 1 to " + std::to_string(ctx.requests) +
                  ", every input present";
        return false;
    }
    // clean() is asked first, while the node still exists, and destroy follows only if it
    // succeeds.
    return f.clean(message) && f.destroy(message);
}

} /* namespace */

// The part of the name before the dot matters to writeJunit, which turns it into the class name
// validate.requests.
void addRequestChecks(std::vector<Check>& checks)
{
    checks.push_back({ "requests.hostile",
                       "seeded hostile requests: results from the set, inputs unchanged, nothing written outside "
                       "a node's members, no pointer kept, no memory that goes on growing",
                       hostile, true });
    checks.push_back({ "requests.steady",
                       "requests on a tidy platform: the node's live blocks, bytes and mappings stop growing; cost "
                       "per callback reported",
                       steady, true });
}

} /* namespace chivalidate */
