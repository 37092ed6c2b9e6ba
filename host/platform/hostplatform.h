/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host's side of the CHI node interface on Linux: the ChiNodeInterface
 * table a host hands to a node, answering from the one table of served
 * values (names, device values, values and payloads of each frame), and
 * recording every call it gets. It owns each value's bytes.
 *
 * The interface's members are plain functions without a context argument,
 * so one HostPlatform is the process's active platform at a time: the most
 * recently constructed one that still lives.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chi/chinode.h"
#include "host/platform/callkind.h"
#include "host/platform/tagbounds.h"
#include "host/platform/servedtable.h"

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

    /* The vendor tags the platform resolves: (section, name) to identifier. */
    class Tags {
    public:
        /* Registers the tag under a fresh identifier (from FirstVendorTag), or returns the one it has. */
        uint32_t add(const std::string& section, const std::string& tag);
        /* Registers the tag under `id`, replacing an earlier identifier. */
        void add(const std::string& section, const std::string& tag, uint32_t id);
        void remove(const std::string& section, const std::string& tag);

    private:
        friend class HostPlatform;
        explicit Tags(HostPlatform& host) : m_host(host) {}
        HostPlatform& m_host;
        uint32_t      m_next = FirstVendorTag;
    };

    /* Device capabilities, per-request values and port payloads, keyed without their selector bits. An empty
       value reads as absent; a pointer handed out stays valid until that value is set again or erased. */
    class Values {
    public:
        void setDevice(uint32_t tagId, Bytes value) { m_host.set(ServedTable::Device, 0, 0, tagId, std::move(value)); }
        void setFrame(uint64_t frame, uint32_t tagId, Bytes value)
        {
            m_host.set(ServedTable::PerRequest, frame, 0, tagId, std::move(value));
        }
        void setPort(uint64_t frame, uint32_t portId, uint32_t tagId, Bytes payload)
        {
            m_host.set(ServedTable::Port, frame, portId, tagId, std::move(payload));
        }
        void eraseDevice(uint32_t tagId) { m_host.erase(ServedTable::Device, 0, 0, tagId); }
        void eraseFrame(uint64_t frame, uint32_t tagId) { m_host.erase(ServedTable::PerRequest, frame, 0, tagId); }
        void erasePort(uint64_t frame, uint32_t portId, uint32_t tagId)
        {
            m_host.erase(ServedTable::Port, frame, portId, tagId);
        }

        /* Null when absent. */
        uint8_t* device(uint32_t tagId) { return m_host.get(ServedTable::Device, 0, 0, tagId); }
        uint8_t* frame(uint64_t frame, uint32_t tagId) { return m_host.get(ServedTable::PerRequest, frame, 0, tagId); }
        uint8_t* port(uint64_t frame, uint32_t portId, uint32_t tagId)
        {
            return m_host.get(ServedTable::Port, frame, portId, tagId);
        }
        /* The stored payload with its size, or null. */
        const Bytes* portBytes(uint64_t frame, uint32_t portId, uint32_t tagId) const;

    private:
        friend class HostPlatform;
        explicit Values(HostPlatform& host) : m_host(host) {}
        HostPlatform& m_host;
    };

    /* Not locked: set tags and values up between node calls, not during them. */
    Tags&   vendorTags() { return m_tags; }
    Values& metadata() { return m_values; }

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

    /* What a row's bytes and names are kept in, beside it at the same index. */
    struct Owned {
        std::string section;
        std::string name;
        Bytes       bytes;
    };
    size_t   indexOf(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId) const;
    size_t   nameIndex(const std::string& section, const std::string& tag) const;
    void     set(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId, Bytes value);
    void     erase(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId);
    uint8_t* get(ServedTable::Kind kind, uint64_t frame, uint32_t port, uint32_t tagId);
    void     removeRow(size_t i);

    ChiNodeInterface                    m_interface = {};
    ServedTable                         m_table;
    std::vector<std::unique_ptr<Owned>> m_owned;
    Tags                                m_tags{ *this };
    Values                              m_values{ *this };
    mutable std::mutex         m_mutex;
    std::vector<PlatformCall>  m_calls;
    std::optional<CDKResult>   m_forced[CallKindCount];
    HostPlatform*              m_previous = nullptr;
};

} /* namespace chihost */
