/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host's side of the CHI node interface on Linux: the ChiNodeInterface
 * table a host hands to a node, backed by a vendor-tag registry and a
 * metadata store, recording every call it gets.
 *
 * The interface's members are plain functions without a context argument,
 * so one HostPlatform is the process's active platform at a time: the most
 * recently constructed one that still lives.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chi/chinode.h"
#include "host/platform/callkind.h"
#include "host/platform/metadatastore.h"
#include "host/platform/vendortags.h"

namespace chihost {

/* The platform's calls a host hands a node. */
struct NodeInterfaceCalls {
    PFNCHIGETMETADATA         getMetadata;
    PFNCHIGETPSMETADATA       getPSMetadata;
    PFNCHIQUERYVENDORTAGBASE  queryVendorTagBase;
    PFNCHISETPSMETADATA       setPSMetadata;
    PFNCHIPUBLISHPORTMETADATA publishPortMetadata;
};

/* The interface every host of this tree hands a node: its size, version 1.0, the calls, nothing else. */
inline ChiNodeInterface makeNodeInterface(const NodeInterfaceCalls& calls)
{
    ChiNodeInterface t     = {};
    t.size                 = sizeof(ChiNodeInterface);
    t.majorVersion         = 1;
    t.minorVersion         = 0;
    t.pGetMetadata         = calls.getMetadata;
    t.pGetPSMetadata       = calls.getPSMetadata;
    t.pQueryVendorTagBase  = calls.queryVendorTagBase;
    t.pSetPSMetadata       = calls.setPSMetadata;
    t.pPublishPortMetadata = calls.publishPortMetadata;
    return t;
}

/* One call a node made, with its record as the node passed it. */
struct PlatformCall {
    CallKind  kind   = CallKind::QueryVendorTagBase;
    CDKResult result = ResultSuccess;

    /* QueryVendorTagBase */
    VendorTagBaseQuery vendorTagQuery = {};
    std::string        section;
    std::string        tagName;
    /* GetMetadata */
    MetadataQuery metadataQuery = {};
    /* GetPSMetadata */
    PortMetadataQuery portQuery = {};
    /* SetPSMetadata: the record, and the arrays it pointed to */
    PortMetadataWrite              write = {};
    std::vector<uint32_t>          writeTags;
    std::vector<PortMetadataEntry> writeEntries;
    /* PublishPortMetadata */
    uint32_t            publishTag = 0;
    PortMetadataPublish publish    = {};
};

class HostPlatform {
public:
    HostPlatform();
    ~HostPlatform();
    HostPlatform(const HostPlatform&)            = delete;
    HostPlatform& operator=(const HostPlatform&) = delete;

    /* The table to hand to a node's set-node-interface callback. Members may be cleared. */
    ChiNodeInterface* nodeInterface() { return &m_interface; }

    /* Not locked: set tags and metadata up between node calls, not during them. */
    VendorTagRegistry& vendorTags() { return m_tags; }
    MetadataStore&     metadata() { return m_metadata; }

    /* Makes every call of `kind` return `result` (after doing its work); nullopt restores. */
    void forceResult(CallKind kind, std::optional<CDKResult> result);

    std::vector<PlatformCall> calls() const;
    std::vector<PlatformCall> calls(CallKind kind) const;
    void                      clearCalls();

private:
    static HostPlatform* active();
    static CDKResult     QueryVendorTagBase(VendorTagBaseQuery* query);
    static CDKResult     GetMetadata(MetadataQuery* query);
    static CDKResult     GetPSMetadata(PortMetadataQuery* query);
    static CDKResult     SetPSMetadata(PortMetadataWrite* write);
    static CDKResult     PublishPortMetadata(uint32_t tagId, PortMetadataPublish* publish);

    CDKResult finish(PlatformCall call, CDKResult result);

    ChiNodeInterface           m_interface = {};
    VendorTagRegistry          m_tags;
    MetadataStore              m_metadata;
    mutable std::mutex         m_mutex;
    std::vector<PlatformCall>  m_calls;
    std::optional<CDKResult>   m_forced[CallKindCount];
    HostPlatform*              m_previous = nullptr;
};

} /* namespace chihost */
