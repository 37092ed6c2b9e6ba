/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host's served values as one table: each row a tag (a vendor tag by
 * section and name, or an Android tag by id), what kind of value it is, the
 * frame it answers and where its bytes are. Lookups, metadata reads and port
 * payload reads are answered from it alone; a host's policy (fixed storage,
 * a recording, guard pages) owns the bytes and says which rows are present.
 * Nothing here allocates once the rows are added.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "chi/chimetadata.h"
#include "host/platform/tagbounds.h"

namespace chihost {

class ServedTable {
public:
    /* Name: a lookup's answer alone, no value. */
    enum Kind : uint32_t { PerRequest, Device, Port, Name };

    struct Row {
        uint32_t    id      = 0;       /* selector bits clear */
        Kind        kind    = PerRequest;
        uint32_t    port    = 0;       /* Port: the port identifier a query names */
        const char* section = nullptr; /* null for an Android tag */
        const char* name    = nullptr;
        void*       bytes   = nullptr; /* the policy's storage */
        uint64_t    size    = 0;       /* of the bytes, for a policy that reads them back */
        bool        present = false;
        /* A row for every frame (the policy swaps its bytes as frames pass), or for `frame` alone. */
        bool        everyFrame = true;
        uint64_t    frame      = 0;
    };

    static constexpr Kind kindOf(bool portPayload, bool device)
    {
        return portPayload ? Port : device ? Device : PerRequest;
    }

    /* Set up before the node runs; returns the row's index. */
    size_t add(const Row& row)
    {
        m_rows.push_back(row);
        return m_rows.size() - 1;
    }
    Row&       row(size_t i) { return m_rows[i]; }
    const Row& row(size_t i) const { return m_rows[i]; }
    size_t     size() const { return m_rows.size(); }
    /* Later rows move down one. */
    void       remove(size_t i) { m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(i)); }
    void       clear() { m_rows.clear(); }
    /* The index of a row find() returned. */
    size_t     indexOf(const Row* r) const { return static_cast<size_t>(r - m_rows.data()); }

    /* The first row of an identifier, selector bits ignored; null when none serves it. */
    const Row* find(uint32_t tagId) const
    {
        const uint32_t id = stripSelector(tagId);
        for (const Row& r : m_rows) {
            if (r.id == id) {
                return &r;
            }
        }
        return nullptr;
    }

    /* The row holding a tag's value of one kind for a frame and port, present or not; null when none. */
    const Row* value(uint32_t tagId, Kind kind, uint64_t frame, uint32_t port = 0) const
    {
        const uint32_t id = stripSelector(tagId);
        for (const Row& r : m_rows) {
            if (r.id == id && r.kind == kind && (r.everyFrame || r.frame == frame) && (kind != Port || r.port == port)) {
                return &r;
            }
        }
        return nullptr;
    }
    Row* value(uint32_t tagId, Kind kind, uint64_t frame, uint32_t port = 0)
    {
        return const_cast<Row*>(static_cast<const ServedTable*>(this)->value(tagId, kind, frame, port));
    }

    /* The port payload row whose bytes a write-back hands back; null when no payload of the table is them. */
    const Row* handedOut(const void* bytes) const
    {
        for (const Row& r : m_rows) {
            if (r.kind == Port && r.bytes == bytes) {
                return &r;
            }
        }
        return nullptr;
    }

    /* The row naming a vendor tag; null when none does. */
    const Row* named(const char* section, const char* name) const
    {
        for (const Row& r : m_rows) {
            if (r.section != nullptr && std::strcmp(r.section, section) == 0 && std::strcmp(r.name, name) == 0) {
                return &r;
            }
        }
        return nullptr;
    }

    /* A vendor tag's identifier; false when no row names it. */
    bool vendorTag(const char* section, const char* name, uint32_t& id) const
    {
        const Row* r = named(section, name);
        if (r != nullptr) {
            id = r->id;
        }
        return r != nullptr;
    }

    /* pGetMetadata's answer: the present value of the type asked for the frame; false when no row serves the
       tag (another policy may). */
    bool metadata(uint32_t tagId, uint32_t metadataType, uint64_t frame, void*& value) const
    {
        const Kind kind = metadataType == ChiMetadataDeviceCapabilities ? Device
                          : metadataType == ChiMetadataPerRequest       ? PerRequest
                                                                        : Name;
        return answer(tagId, kind, frame, 0, value);
    }

    /* pGetPSMetadata's answer for the port a query names; false when no row serves the tag. */
    bool payload(uint32_t tagId, uint32_t port, uint64_t frame, void*& value) const
    {
        return answer(tagId, Port, frame, port, value);
    }

private:
    /* One pass: a request asks for its few tags many times over. */
    bool answer(uint32_t tagId, Kind kind, uint64_t frame, uint32_t port, void*& value) const
    {
        const uint32_t id     = stripSelector(tagId);
        bool           served = false;
        for (const Row& r : m_rows) {
            if (r.id != id) {
                continue;
            }
            served = true;
            if (kind != Name && r.kind == kind && (r.everyFrame || r.frame == frame) && (kind != Port || r.port == port)) {
                value = r.present ? r.bytes : nullptr;
                return true;
            }
        }
        if (served) {
            value = nullptr;
        }
        return served;
    }

    std::vector<Row> m_rows;
};

} /* namespace chihost */
