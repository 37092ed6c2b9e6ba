/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Instances that must not share state. Each instance runs alone first; then
 * the same instances run on concurrent threads, interleaved call by call on
 * one thread, and with one held inside a platform call while another runs a
 * whole request. Each must give what it gave alone: results, dependency
 * records, request flags, payloads written back and tags published. The
 * last two do not depend on how the machine schedules threads, so they hold
 * on one CPU as on many.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/validate/checks.h"
#include "host/validate/hostile.h"

namespace chivalidate {

namespace {

constexpr uint32_t InstanceCount = 4;
/* A node taking turns blocks the other instance inside its callback: this long without progress says so. */
constexpr auto StalledFor = std::chrono::seconds(1);

/* What one request of an instance gave back, in terms any host sees. */
struct RequestRecord {
    // The three per-call vectors grow together, one entry each per call, so one index serves them
    // all in difference().
    std::vector<CDKResult>                        results;      /* per call */
    std::vector<uint64_t>                         dependencies; /* per call: count, tags, entries, flag words */
    std::vector<uint64_t>                         flags;        /* per call: the request flag record */
    std::vector<uint32_t>                         written;
    std::vector<uint32_t>                         published;
    std::vector<std::pair<std::string, uint64_t>> payloads;
};

// Gives "none" for an empty list, so that a message comparing two lists reads well when one side
// wrote nothing.
std::string tagList(const std::vector<uint32_t>& tags)
{
    std::string out;
    for (uint32_t t : tags) {
        out += (out.empty() ? "" : ", ") + tagName(t);
    }
    return out.empty() ? "none" : out;
}

/* What differs between a request alone and the same request with other instances about; empty when nothing. */
std::string difference(const RequestRecord& alone, const RequestRecord& here)
{
    // Goes through the calls both runs made before it compares their number, so the earliest
    // differing call is reported and not merely the different count that may follow from it.
    for (size_t c = 0; c < alone.results.size() && c < here.results.size(); ++c) {
        if (alone.results[c] != here.results[c]) {
            return "pProcessRequest gave " + resultName(here.results[c]) + " at call " + std::to_string(c) +
                   "; alone, " + resultName(alone.results[c]);
        }
        if (alone.dependencies[c] != here.dependencies[c]) {
            return "it reported other dependencies at call " + std::to_string(c);
        }
        if (alone.flags[c] != here.flags[c]) {
            return "it set other request flags at call " + std::to_string(c);
        }
    }
    if (alone.results.size() != here.results.size()) {
        return "it took " + std::to_string(here.results.size()) + " calls; alone, " +
               std::to_string(alone.results.size());
    }
    // Compared as ordered lists: the same tags in another order count as a difference.
    if (alone.written != here.written) {
        return "it wrote back " + tagList(here.written) + "; alone, " + tagList(alone.written);
    }
    if (alone.published != here.published) {
        return "it published " + tagList(here.published) + "; alone, " + tagList(alone.published);
    }
    // Payloads are matched in any order, by name and digest together. A payload that was written
    // alone but not here passes this loop, and the size comparison after it catches that.
    for (const auto& p : here.payloads) {
        bool same = false;
        for (const auto& q : alone.payloads) {
            same = same || q == p;
        }
        if (!same) {
            return "it wrote other bytes into " + p.first + " than alone";
        }
    }
    if (alone.payloads.size() != here.payloads.size()) {
        return "it wrote into " + std::to_string(here.payloads.size()) + " payloads; alone, " +
               std::to_string(alone.payloads.size());
    }
    return {};
}

/* One instance with its own platform, driven one pProcessRequest call at a time on whatever thread calls it. */
class Instance {
public:
    // Keeps only a reference to the node, which must outlive the instance. Pairing sees to that by
    // declaring its fixture first.
    Instance(const CheckContext& ctx, const LoadedNode& node, uint32_t index, uint32_t requests)
        : m_node(node), m_index(index), m_requests(requests), m_session(options(ctx, index))
    {
    }

    PlatformSession& session() { return m_session; }
    // Gives each instance its own range of frame numbers: request 5 of instance 1 is frame
    // 2000005. Pairing caps the requests at 500, so the ranges never meet, and a frame taken for
    // another instance's shows.
    uint64_t         frame(uint32_t request) const { return (uint64_t{ m_index } + 1) * 1000000u + request; }
    bool             done() const { return !failure.empty() || records.size() == m_requests; }
    /* Set while the instance's thread is inside a node callback, and bumped on every step it makes. */
    std::atomic<bool>     inNode{ false };
    std::atomic<uint64_t> progress{ 0 };

    bool create()
    {
        // bind() comes before each node callback of this class, since the same thread may have
        // driven another instance in between.
        m_session.bind();
        ChiNodeCreateInfo info = {};
        info.size              = sizeof(info);
        info.hChiSession       = m_session.platformHandle();
        info.nodeInstanceId    = m_index;
        // The record as handed over. After the call it is what changedOutside compares with, to
        // find members the node had no business writing.
        const ChiNodeCreateInfo handed = info;
        const CDKResult         r      = call("pCreate", m_node.table().pCreate, &info);
        if (r != ResultSuccess || info.phNodeSession == nullptr) {
            return fail("pCreate gave " + resultName(r) + (info.phNodeSession == nullptr ? " and no node handle" : ""));
        }
        // Stored before the record is checked: if that check fails, destroy() still has the handle
        // and can end the node's session.
        m_handle = info.phNodeSession;
        const std::string d = changedOutside(bytes(info), bytes(handed), sizeof(info), CreateWritable, &CreateMembers,
                                             "create record");
        return d.empty() || fail("pCreate " + d);
    }

    /* Each instance its own frame size, so that one taken for another's shows. */
    bool setBuffer()
    {
        m_session.bind();
        // Instance 0 gets 1280x720 and instance 3 gets 1472x816.
        ChiBufferFormat                format = { 1280 + 64 * m_index, 720 + 32 * m_index, 0 };
        ChiNodeSetBufferPropertiesInfo props  = {};
        props.size                            = sizeof(props);
        props.hNodeSession                    = m_handle;
        props.pFormat                         = &format;
        const ChiBufferFormat                handedFormat = format;
        const ChiNodeSetBufferPropertiesInfo handed       = props;
        const CDKResult r = call("pSetBufferInfo", m_node.table().pSetBufferInfo, &props);
        // The empty set of writable members means that the node may change nothing in this record.
        // The format it points to is held to the same rule just below.
        std::string     d = changedOutside(bytes(props), bytes(handed), sizeof(props), {}, &SetBufferMembers,
                                           "buffer properties");
        if (d.empty()) {
            d = changedOutside(bytes(format), bytes(handedFormat), sizeof(format), {}, nullptr, "buffer format");
        }
        // Any known result will do, success or not; only one outside the set, or a changed record,
        // fails the instance.
        return (knownResult(r) || fail("pSetBufferInfo gave " + resultName(r))) && (d.empty() || fail("pSetBufferInfo " + d));
    }

    /* One call of the request in progress; false once the instance is done. */
    bool step()
    {
        if (done()) {
            return false;
        }
        // Only finished requests are in the list, so its length is the number of the one in
        // progress.
        const uint32_t request = static_cast<uint32_t>(records.size());
        // A count of 0 means that no request is open. A repeated call of the same request skips
        // this, and so keeps both the platform's state and the results gathered so far.
        if (m_call == 0) {
            m_session.beginRequest(request, frame(request));
            m_current = {};
        }
        m_session.bind();
        m_session.beginCall(m_call);
        // The request record is built anew for each call, so the dependencies and flags recorded
        // below come from this call and not from an earlier one.
        TidyRequest     req(m_handle, frame(request));
        const CDKResult r   = call("pProcessRequest", m_node.table().pProcessRequest, &req.info);
        const auto&     dep = req.dependency;
        if (!knownResult(r)) {
            return fail("pProcessRequest of frame " + std::to_string(frame(request)) + " gave " + resultName(r));
        }
        const std::string d = req.damage();
        if (!d.empty()) {
            return fail("pProcessRequest of frame " + std::to_string(frame(request)) + " " + d);
        }
        // Folds the whole answer into one word, so two runs can be compared call by call without
        // keeping the records.
        uint64_t h = mix(dep.count, dep.dependencyFlag0, dep.dependencyFlag1);
        // The count is written by the node, so it may exceed the array. Both loops stop at the
        // array's length, while the full count is already part of the hash.
        for (uint32_t i = 0; i < dep.count && i < MaxDependencyTags; ++i) {
            h = mix(h, dep.tags[i]);
        }
        for (uint32_t i = 0; i < dep.count && i < MaxDependencyEntries; ++i) {
            h = mix(h, dep.entries[i]);
        }
        m_current.results.push_back(r);
        m_current.dependencies.push_back(h);
        m_current.flags.push_back(mix(req.flags.flagLow, req.flags.flagHigh));
        // Success with dependencies means that the node wants the same frame again. The last
        // allowed call falls through instead and closes the request: if MaxCalls were 3, a request
        // that always waits would end after the calls 0, 1 and 2.
        if (r == ResultSuccess && dep.count != 0 && m_call + 1 < MaxCalls) {
            ++m_call;
            return true;
        }
        // What the platform noted about the request is collected before endRequest closes it.
        m_current.written   = m_session.writtenTags();
        m_current.published = m_session.publishedTags();
        m_current.payloads  = m_session.changedPayloads();
        m_session.endRequest(nullptr);
        records.push_back(std::move(m_current));
        // Back to 0, so that the next step opens a new request; m_current, moved from just above,
        // is reset there too.
        m_call = 0;
        return !done();
    }

    /* The rest of the request in progress, or the next one. */
    void runRequest()
    {
        const size_t before = records.size();
        // Stops when one more record is there. A failure adds no record, but then step() returns
        // false and ends the loop as well.
        while (step() && records.size() == before) {
        }
    }

    void destroy()
    {
        // Can be called after any failure. Without a handle there is nothing to end, and the
        // handle is cleared below so that a second call does not end the session twice.
        if (m_handle != nullptr) {
            m_session.bind();
            ChiNodedestroyInfo d = {};
            d.size               = sizeof(d);
            d.hNodeSession       = m_handle;
            const CDKResult r    = call("pDestroy", m_node.table().pDestroy, &d);
            m_handle             = nullptr;
            if (r != ResultSuccess) {
                fail("pDestroy gave " + resultName(r));
            }
        }
        // Taken after pDestroy, so that a breach made during that callback counts as well. Only
        // the first is named.
        const std::vector<std::string> v = m_session.takeViolations();
        if (!v.empty()) {
            fail("the node broke the platform interface's contract: " + v.front());
        }
    }

    std::vector<RequestRecord> records;
    std::string                failure;

private:
    static PlatformOptions options(const CheckContext& ctx, uint32_t index)
    {
        PlatformOptions o;
        // Depends on the run's seed and the index alone, so the instance with the same index in
        // the alone and together sets is served the same input, while its neighbours get other
        // data.
        o.seed         = mix(ctx.seed, index, 0x5448u);
        o.varyPresence = true;
        return o;
    }

    template <typename Record>
    static const uint8_t* bytes(const Record& r)
    {
        return reinterpret_cast<const uint8_t*>(&r);
    }

    template <typename Record>
    CDKResult call(const char* name, CDKResult (*fn)(Record*), Record* record)
    {
        // Progress is bumped on both sides of the callback, and inNode is true only between them.
        // The handshake reads the two from another thread to tell a node that is blocked from one
        // that is working, which is why they are atomic.
        progress.fetch_add(1);
        inNode.store(true);
        const CDKResult r = invoke(name, fn, record);
        inNode.store(false);
        progress.fetch_add(1);
        return r;
    }

    bool fail(const std::string& what)
    {
        // Keeps the first failure, as later ones are often its consequences. It returns false so
        // that callers can report and leave in one statement.
        if (failure.empty()) {
            failure = "instance " + std::to_string(m_index) + ": " + what;
        }
        return false;
    }

    const LoadedNode& m_node;
    uint32_t          m_index;
    uint32_t          m_requests;
    PlatformSession   m_session;
    CHIHANDLE         m_handle = nullptr;
    uint32_t          m_call   = 0;
    RequestRecord     m_current;
};

using Instances = std::vector<std::unique_ptr<Instance>>;

Instances makeInstances(const CheckContext& ctx, const LoadedNode& node, uint32_t count, uint32_t requests)
{
    // Held by pointer because an Instance contains atomics and a reference and cannot be moved as
    // the vector grows. Element i has index i in each set, which is what lets sameAsAlone pair
    // them up.
    Instances out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(std::make_unique<Instance>(ctx, node, i, requests));
    }
    return out;
}

/* Instances a check drives together, and the same instances, each run alone first, to hold them to. */
struct Pairing {
    Fixture   f; /* outlives the instances, which use its node */
    uint32_t  requests = 0;
    Instances alone, together;

    bool open(const CheckContext& ctx, uint32_t count, std::string& message)
    {
        // Only the fixture's loaded node is shared by the instances. Each of them brings its own
        // platform session.
        if (!f.open(ctx, PlatformOptions{}, message)) {
            return false;
        }
        // Held between 1 and 500: a setting of 0 still runs one request, and 10000 runs 500.
        requests = std::max<uint32_t>(1, std::min<uint32_t>(ctx.requests, 500));
        alone    = makeInstances(ctx, *f.node, count, requests);
        together = makeInstances(ctx, *f.node, count, requests);
        // Each instance runs from create to destroy before the next one starts, so no two nodes of
        // this set are alive together and the records are a true baseline.
        for (auto& i : alone) {
            if (i->create() && i->setBuffer()) {
                while (i->step()) {
                }
            }
            i->destroy();
            // An instance that fails by itself has nothing to do with sharing. The check stops
            // here, and the message says so.
            if (!i->failure.empty()) {
                message = i->failure + " (alone)";
                return false;
            }
        }
        return true;
    }
};

/* The first request where an instance differs from itself alone, as a failure naming how it ran. */
bool sameAsAlone(const Instances& alone, const Instances& together, const std::vector<std::string>& how,
                 const std::string& smallest, std::string& message)
{
    // Failures come first because a failed instance stops early, and comparing what it did record
    // would blame sharing for a plain failure. The list how needs an entry for each instance.
    for (size_t k = 0; k < together.size(); ++k) {
        if (!together[k]->failure.empty()) {
            message = together[k]->failure + " (" + how[k] + ")";
            return false;
        }
    }
    for (size_t k = 0; k < together.size(); ++k) {
        const Instance& a = *alone[k];
        const Instance& t = *together[k];
        for (size_t r = 0; r < a.records.size() && r < t.records.size(); ++r) {
            const std::string d = difference(a.records[r], t.records[r]);
            if (!d.empty()) {
                // Requests are searched in order, so r is the first that differs for this instance
                // and r + 1 requests reach it: a difference at request 2 is reported as 3 requests
                // each.
                message = "instance " + std::to_string(k) + ", " + how[k] + ", differs from the same instance alone at " +
                          "request " + std::to_string(r) + " (frame " + std::to_string(t.frame(static_cast<uint32_t>(r))) +
                          "): " + d + ". It shares state with another instance; smallest case: " + smallest +
                          ", " + std::to_string(r + 1) + (r == 0 ? " request each" : " requests each");
                return false;
            }
        }
    }
    return true;
}

bool threads(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    Pairing p;
    if (!p.open(ctx, InstanceCount, message)) {
        return false;
    }
    // A starting line: no worker goes on until all have arrived. Without it the first could be
    // done before the last has begun, and nothing would overlap.
    std::atomic<uint32_t>    ready{ 0 };
    std::vector<std::thread> workers;
    for (auto& i : p.together) {
        // Captures references to the counter and to the vector's element. Both stay in place until
        // the threads are joined below.
        workers.emplace_back([&ready, &i] {
            ready.fetch_add(1);
            while (ready.load() < InstanceCount) {
                std::this_thread::yield();
            }
            if (i->create() && i->setBuffer()) {
                while (i->step()) {
                }
            }
            i->destroy();
        });
    }
    for (std::thread& w : workers) {
        // The records are read only after this: a join makes all that the thread wrote visible
        // here.
        w.join();
    }
    metrics = nlohmann::json{ { "threads", InstanceCount }, { "requests_per_instance", p.requests } }.dump();
    return sameAsAlone(p.alone, p.together,
                       std::vector<std::string>(InstanceCount, "on one of " + std::to_string(InstanceCount) +
                                                                   " concurrent threads"),
                       std::to_string(InstanceCount) + " instances on their own threads", message) &&
           p.f.clean(message);
}

bool interleaved(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    Pairing p;
    if (!p.open(ctx, InstanceCount, message)) {
        return false;
    }
    /* Every instance created, then every frame size set, then one call of each in turn. */
    bool ok = true;
    // After a failure no further instance is created and the loop of calls is not entered, but
    // destroy still runs for all of them.
    for (auto& i : p.together) {
        ok = ok && i->create();
    }
    for (auto& i : p.together) {
        ok = ok && i->setBuffer();
    }
    for (bool more = ok; more;) {
        more = false;
        for (auto& i : p.together) {
            // The step stands before the || on purpose: the other way round, one instance with
            // work left would keep those after it from taking their turn. An instance that is done
            // returns false at once, and the loop ends after a round in which none has more.
            more = i->step() || more;
        }
    }
    for (auto& i : p.together) {
        i->destroy();
    }
    metrics = nlohmann::json{ { "instances", InstanceCount }, { "requests_per_instance", p.requests } }.dump();
    return sameAsAlone(p.alone, p.together,
                       std::vector<std::string>(InstanceCount, "driven call by call in turn with " +
                                                                   std::to_string(InstanceCount - 1) +
                                                                   " others on one thread"),
                       std::to_string(InstanceCount) + " instances created in turn, then one call of each in turn",
                       message) &&
           p.f.clean(message);
}

/*
 * A is held inside one of its platform calls (a different one from request
 * to request) until B has run a whole request on its own thread. A node that
 * makes its instances take turns blocks B inside its callback instead: A
 * then goes on, and from there on B's requests follow A's.
 */
bool handshake(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    Pairing p;
    if (!p.open(ctx, 2, message)) {
        return false;
    }
    Instance& a = *p.together[0];
    Instance& b = *p.together[1];

    std::mutex              mutex;
    std::condition_variable changed;
    // Both count B's requests: given is how many it may run, finished how many it has run. The
    // mutex guards them, and B starts request r once given exceeds r.
    uint32_t                given = 0, finished = 0;
    bool                    bReady = false, bOk = false;
    std::thread             worker([&] {
        const bool ok = b.create() && b.setBuffer();
        {
            std::lock_guard<std::mutex> lock(mutex);
            bReady = true;
            bOk    = ok;
        }
        changed.notify_all();
        for (uint32_t r = 0; ok && r < p.requests; ++r) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return given > r; });
            }
            // Runs without the lock, because A must be able to take it to wait for the result.
            b.runRequest();
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Raised even when the request failed, so that A never waits for a request B has
                // given up on.
                finished = r + 1;
            }
            changed.notify_all();
        }
        b.destroy();
    });
    auto give = [&](uint32_t r) {
        std::lock_guard<std::mutex> lock(mutex);
        // Never goes down, so giving a request twice does no harm: the hook may have given the one
        // that the loop gives again.
        given = std::max(given, r + 1);
        changed.notify_all();
    };
    /* Waits for B's request r; with `holding`, gives up once B sits in the node without progress. */
    auto await = [&](uint32_t r, bool holding) {
        std::unique_lock<std::mutex> lock(mutex);
        uint64_t seen  = b.progress.load();
        auto     since = std::chrono::steady_clock::now();
        while (finished <= r) {
            // Polls every 20 ms besides being notified, since B's progress and inNode change
            // without a notification.
            changed.wait_for(lock, std::chrono::milliseconds(20));
            const uint64_t now = b.progress.load();
            // The clock starts again whenever B has moved on or is outside a callback. Only a full
            // second inside one callback, with no platform call made, counts as blocked, so a slow
            // machine alone does not trip it as long as B keeps making calls.
            if (now != seen || !b.inNode.load()) {
                seen  = now;
                since = std::chrono::steady_clock::now();
            } else if (holding && std::chrono::steady_clock::now() - since >= StalledFor) {
                return false;
            }
        }
        return true;
    };
    {
        // B has created its node and set its buffer before A starts, so A is never held while B is
        // still being set up.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return bReady; });
    }
    // Set while B's thread is waiting for its first request, so the session is not in use. From
    // now on B's platform calls count as progress too.
    b.session().onPlatformCall([&b](uint32_t) { b.progress.fetch_add(1); });
    uint32_t held = 0;
    bool     turns = false;
    uint32_t request = 0;
    if (bOk && a.create() && a.setBuffer()) {
        a.session().onPlatformCall([&](uint32_t n) {
            // A is held at most once per request, at the call whose number equals the request's
            // remainder by 3; request 4 is held at number 1. Once B was found blocked, A is not
            // held again.
            if (turns || given > request || n != request % 3) {
                return;
            }
            give(request);
            // Waits on A's own stack, inside the node's callback. Giving up after a stall is what
            // prevents a deadlock when the node holds a lock that B needs.
            if (await(request, true)) {
                ++held;
            } else {
                turns = true;
            }
        });
        for (; request < p.requests && !a.done(); ++request) {
            a.runRequest();
            // Covers a request in which the hook never fired or gave up. A is out of the node
            // here, so the wait that follows needs no time limit, and both instances start the
            // next request together.
            give(request);
            (void)await(request, false);
        }
    }
    // The hook refers to this function's locals and is meant for requests only, so it is removed
    // before a.destroy() can cause further platform calls.
    a.session().onPlatformCall(nullptr);
    // If A failed early or never started, B would wait for its next turn forever and the join
    // would hang. This lets it run all that is left.
    give(p.requests);
    worker.join();
    a.destroy();
    // Taking turns is reported here as a figure and does not fail the check; only results that
    // differ from those alone do.
    metrics = nlohmann::json{ { "requests_per_instance", p.requests },
                              { "requests_held_in_a_platform_call", held },
                              { "instances_take_turns", turns } }
                  .dump();
    // The two descriptions go by index: first A, which is held, then B, which runs meanwhile.
    return sameAsAlone(p.alone, p.together,
                       { "held inside a platform call while instance 1 ran a whole request on another thread",
                         "run on another thread while instance 0 was held inside a platform call" },
                       "2 instances, instance 0 held inside a platform call of each request", message) &&
           p.f.clean(message);
}

} /* namespace */

// Each of these checks runs its own baseline through Pairing, so any of them gives its verdict
// without the others.
void addInstanceChecks(std::vector<Check>& checks)
{
    checks.push_back({ "threads.instances",
                       "instances on concurrent threads give each the results it gives alone", threads, true });
    checks.push_back({ "threads.interleaved",
                       "instances driven call by call in turn on one thread give each the results it gives alone",
                       interleaved, true });
    checks.push_back({ "threads.handshake",
                       "an instance held inside a platform call while another runs a whole request gives, like "
                       "the other, the results it gives alone",
                       handshake, true });
}

} /* namespace chivalidate */
