/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The platform a check plays for the node: a ChiNodeInterface that resolves
 * every vendor tag it is asked for (stable identifiers from the tag's name),
 * serves a value for every tag and a payload for every port tag, seeded, and
 * notes every breach of the interface's contract by the node: records of the
 * wrong size, a platform handle it was not given, write-backs of buffers the
 * host never handed out. After each call the check asks it whether any served
 * buffer was written outside what a node may change, or past its guards.
 *
 * The interface has no context argument: a session is bound to the thread
 * that calls the node.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chi/chinode.h"
#include "host/platform/servedtable.h"
#include "host/validate/guarded.h"

namespace chivalidate {

/* Bytes [begin, end) of a record a node may change. */
struct ByteRange {
    size_t begin;
    size_t end;
};

struct PlatformOptions {
    uint64_t seed         = 1;
    bool     guarded      = false; /* at seeded odd alignment, poisoned after use (every buffer has guards) */
    bool     varyPresence = false; /* values absent or late, payloads absent */
    bool     failLookups  = false; /* some vendor-tag lookups and metadata reads fail */
};

class PlatformSession {
public:
    explicit PlatformSession(const PlatformOptions& options);
    ~PlatformSession();
    PlatformSession(const PlatformSession&)            = delete;
    PlatformSession& operator=(const PlatformSession&) = delete;

    /* The host's table; the same for every session. */
    static ChiNodeInterface* hostInterface();
    /* The platform handle this session gives its node in the create record. */
    CHIHANDLE platformHandle() { return &m_token; }

    /* Makes this session the calling thread's platform. */
    void bind();
    /* The frame and call in progress on the calling thread's session; false without one. */
    static bool currentRequest(uint64_t& frame, uint32_t& call);

    void beginRequest(uint64_t index, uint64_t frame);
    void beginCall(uint32_t call);
    /* The request's values and payloads are no longer the node's: poisoned into `ring` when guarded. */
    void endRequest(PoisonRing* ring);

    /* Every served buffer written outside its writable bytes or past its guards, one line each. */
    void checkServed(std::vector<std::string>& problems) const;
    /* Tags the node's publish list named: with those a lookup returned, the only ones it may publish. */
    void allowPublishing(const uint32_t* tags, uint32_t count);
    /* Breaches of the interface's contract by the node since the last take. */
    std::vector<std::string> takeViolations();

    /* What the node handed back during the request: the tags it wrote back and published, in order. */
    const std::vector<uint32_t>& writtenTags() const { return m_written; }
    const std::vector<uint32_t>& publishedTags() const { return m_published; }
    /* Each payload served in this request whose bytes the node changed: its label and a hash of its bytes. */
    std::vector<std::pair<std::string, uint64_t>> changedPayloads() const;
    /* Entries written back through pSetPSMetadata in this request. */
    size_t writtenBack() const { return m_written.size(); }
    /* Called at the start of each of the node's platform calls, with its number within the request (from 0);
       it may block, holding the node inside that call. */
    void onPlatformCall(std::function<void(uint32_t)> hook) { m_onCall = std::move(hook); }
    /* The values and payloads served so far in this request, for a failure's case. */
    std::string servedSummary() const;

    struct Served;

private:
    friend struct PlatformCalls;

    /* A fresh hostile record for a row of the table; its bytes, or null when none could be mapped. */
    void*   serve(chihost::ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tag, size_t size,
                  std::vector<ByteRange> writable, uint64_t h);
    void    violation(const std::string& text);
    void    publishable(uint32_t tag);
    void    platformCall();
    void    recycle(PoisonRing* ring);

    PlatformOptions                      m_options;
    uint64_t                             m_token   = 0;
    uint64_t                             m_request = 0;
    uint64_t                             m_frame   = 0;
    uint32_t                             m_call    = 0;
    uint32_t                             m_platformCalls = 0;
    std::function<void(uint32_t)>        m_onCall;
    chihost::ServedTable                 m_table;  /* this request's values: row i's memory is m_served[i] */
    std::vector<std::unique_ptr<Served>> m_served;
    std::vector<std::unique_ptr<Served>> m_free;
    std::vector<std::string>             m_violations;
    std::vector<std::string>             m_absent;
    std::vector<uint32_t>                m_written;
    std::vector<uint32_t>                m_published;
    std::vector<uint32_t>                m_publishable; /* looked up or listed */
};

/* The name of a tag the platform resolved ("section/name"), or its number. */
std::string tagName(uint32_t tag);

} /* namespace chivalidate */
