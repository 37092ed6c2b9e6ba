/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The battery. A check judges what the platform's contract promises, never
 * one node's algorithm: result codes from the platform's set, refusals that
 * say so and change nothing, no byte written outside what a node may write,
 * inputs unchanged, no pointer kept, no growing allocations.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/validate/guarded.h"
#include "host/validate/loadednode.h"
#include "host/validate/platform.h"

namespace chivalidate {

/* Output ports the negotiation gives a node; every per-port call and record is made for each. */
constexpr uint32_t OutputPorts = 2;

/* Calls of one request before the host gives up on its dependencies. */
constexpr uint32_t MaxCalls = 8;

struct CheckContext {
    std::string library;
    uint64_t    seed     = 1;
    uint32_t    requests = 10000;
    /* When set, a request check runs this request alone on a fresh node: the smallest case of a crash. */
    std::optional<uint64_t> onlyRequest;
};

/* Returns true for a pass; a failure names what happened and the smallest case that shows it. */
using CheckFn = std::function<bool(const CheckContext& ctx, std::string& message, std::string& metrics)>;

struct Check {
    std::string name;
    std::string what;
    CheckFn     run;
    /* Checks that ask for the request count and seed take them from the command line. */
    bool        seeded = false;
};

/* Every check, in the order they run. */
std::vector<Check> allChecks();

void addEntryChecks(std::vector<Check>& checks);
void addCallbackChecks(std::vector<Check>& checks);
void addLifecycleChecks(std::vector<Check>& checks);
void addUnloadCheck(std::vector<Check>& checks);
void addInstanceChecks(std::vector<Check>& checks);
void addRequestChecks(std::vector<Check>& checks);

/* A named member of a record, for messages. */
struct Member {
    size_t      offset;
    size_t      size;
    const char* name;
};
std::string memberAt(const std::vector<Member>& members, size_t offset);

/*
 * One line for the first byte of `now` that differs from `before` outside
 * `writable` (anywhere, with `anyChange`), naming its member; empty when none.
 */
std::string changedOutside(const uint8_t* now, const uint8_t* before, size_t size,
                           const std::vector<ByteRange>& writable, const std::vector<Member>* members,
                           const std::string& name, bool anyChange = false);

extern const std::vector<Member> CreateMembers;
extern const std::vector<Member> DestroyMembers;
extern const std::vector<Member> QueryBufferMembers;
extern const std::vector<Member> SetBufferMembers;
extern const std::vector<Member> ProcessRequestMembers;
extern const std::vector<Member> DependencyMembers;
extern const std::vector<Member> PublishListMembers;
extern const std::vector<Member> InterfaceMembers;
extern const std::vector<Member> TableMembers;

/* Bytes a node may write in the platform's records. */
extern const std::vector<ByteRange> CreateWritable;
extern const std::vector<ByteRange> DestroyWritable;
extern const std::vector<ByteRange> DependencyWritable;
extern const std::vector<ByteRange> RequestFlagsWritable;
extern const std::vector<ByteRange> PublishListWritable;

/*
 * The records of one process-request call as a tidy platform hands them
 * over, each between guard bytes as on every call of every check; they point
 * into each other.
 */
struct TidyRequest {
    std::unique_ptr<GuardedBuffer> buffers[3];
    DependencyRecord&              dependency;
    ChiNodeRequestFlagRecord&      flags;
    ChiNodeProcessRequestInfo&     info;

    TidyRequest(CHIHANDLE node, uint64_t frame);
    TidyRequest(const TidyRequest&)            = delete;
    TidyRequest& operator=(const TidyRequest&) = delete;

    /* The first byte the call changed outside the members a node may write, or past a record; empty when none. */
    std::string damage() const;
};

/*
 * A record the host hands over in a guarded buffer, with its bytes as handed
 * over and the ranges the node may change.
 */
struct HostRecord {
    std::unique_ptr<GuardedBuffer> buffer;
    std::vector<uint8_t>           before;
    std::vector<ByteRange>         writable;
    const std::vector<Member>*     members = nullptr;
    std::string                    name;

    static HostRecord make(const std::string& name, size_t size, std::vector<ByteRange> writable,
                           const std::vector<Member>* members);
    template <typename T>
    T* as() { return reinterpret_cast<T*>(buffer->data()); }
    /* Takes the bytes as they are now as the handed-over state. */
    void seal();
    /* One line for the first guard or out-of-range change; empty when clean. `anyChange` ignores `writable`. */
    std::string damage(bool anyChange = false) const;
};

/* The records one call hands over, judged and poisoned together. */
struct Handover {
    std::vector<HostRecord> records;

    /* References to records stay valid while a call's records are built. */
    Handover() { records.reserve(8); }

    HostRecord& add(const std::string& name, size_t size, std::vector<ByteRange> writable,
                    const std::vector<Member>* members);
    void        seal();
    std::string damage(bool anyChange = false) const;
    void        poison();
};

/* A loaded node with its platform bound to this thread and the interface set. */
struct Fixture {
    std::unique_ptr<LoadedNode>      node;
    std::unique_ptr<PlatformSession> platform;
    CHIHANDLE                        handle = nullptr;
    CostLog*                         costs  = nullptr;
    /* The interface handed to pSetNodeInterface, judged when the call returns and poisoned then: the node
       reads it only inside that call and keeps a copy. */
    HostRecord                       interface;
    std::unique_ptr<GuardedBuffer>   handedInterface;
    HostRecord                       publishList;

    bool open(const CheckContext& ctx, const PlatformOptions& options, std::string& message,
              bool setInterface = true);
    /* Creates one instance with a full, valid record. */
    bool create(std::string& message, uint32_t instanceId = 0);
    /* Buffer query with one connected input, then every output port set to width x height. */
    bool negotiate(uint32_t width, uint32_t height, std::string& message);
    /* pSetBufferInfo of `port` with guarded records, judged; poisoned into `ring` after, when given. Empty when
       clean, else the failure. */
    std::string setProperties(uint32_t port, uint32_t width, uint32_t height, PoisonRing* ring);
    /* `result`, when set, gets pDestroy's result. */
    bool destroy(std::string& message, CDKResult* result = nullptr);
    /* pQueryMetadataPublishList with a full list in a guarded record, judged; the tags it lists are the platform's
       to accept in pPublishPortMetadata from then on. */
    bool queryPublishList(std::string& message);
    /* The violations the platform noted, and writes into the interface or the callback table since they
       were handed over, as a failure message; empty when none. */
    std::string violations();
    /* False, with the violations as `message`, when there are any. */
    bool clean(std::string& message)
    {
        std::string broken = violations();
        if (broken.empty()) {
            return true;
        }
        message = std::move(broken);
        return false;
    }
};

/* A change to the callback table ChiNodeEntry filled at load, since it returned; empty when none. */
std::string tableChanged(const LoadedNode& node);

/* The current live allocation count (allocations minus frees) of the node. */
int64_t liveAllocations();

} /* namespace chivalidate */
