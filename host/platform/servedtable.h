/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host's served values as one table: each row a tag (a vendor tag by
 * section and name, or an Android tag by id), what kind of value it is and
 * where its bytes are. Lookups, metadata reads and port payload reads are
 * answered from it alone; a host's policy (fixed storage, a recording, guard
 * pages) owns the bytes and says which rows are present. Nothing here
 * allocates once the rows are added.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "chi/chimetadata.h"
#include "host/platform/metadatastore.h"

namespace chihost {

class ServedTable {
public:
    enum Kind : uint32_t { PerRequest, Device, Port };

    struct Row {
        uint32_t    id      = 0;       /* selector bits clear */
        Kind        kind    = PerRequest;
        uint32_t    port    = 0;       /* Port: the port identifier a query names */
        const char* section = nullptr; /* null for an Android tag */
        const char* name    = nullptr;
        void*       bytes   = nullptr; /* the policy's storage */
        bool        present = false;
    };

    /* Set up before the node runs; returns the row's index. */
    size_t add(const Row& row)
    {
        m_rows.push_back(row);
        return m_rows.size() - 1;
    }
    Row&       row(size_t i) { return m_rows[i]; }
    size_t     size() const { return m_rows.size(); }
    /* The index of a row find() returned. */
    size_t     indexOf(const Row* r) const { return static_cast<size_t>(r - m_rows.data()); }

    /* The row of an identifier, selector bits ignored; null when none serves it. */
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

    /* A vendor tag's identifier; false when no row names it. */
    bool vendorTag(const char* section, const char* name, uint32_t& id) const
    {
        for (const Row& r : m_rows) {
            if (r.section != nullptr && std::strcmp(r.section, section) == 0 && std::strcmp(r.name, name) == 0) {
                id = r.id;
                return true;
            }
        }
        return false;
    }

    /* pGetMetadata's answer for a row: its bytes when present and of the type asked; false when no row serves
       the tag (another policy may). */
    bool metadata(uint32_t tagId, uint32_t metadataType, void*& value) const
    {
        const Row* r = find(tagId);
        if (r == nullptr) {
            return false;
        }
        const bool wanted = r->kind != Port && (r->kind == Device ? metadataType == ChiMetadataDeviceCapabilities
                                                                  : metadataType == ChiMetadataPerRequest);
        value = wanted && r->present ? r->bytes : nullptr;
        return true;
    }

    /* pGetPSMetadata's answer for a row, for the port a query names; false when no row serves the tag. */
    bool payload(uint32_t tagId, uint32_t port, void*& value) const
    {
        const Row* r = find(tagId);
        if (r == nullptr) {
            return false;
        }
        value = r->kind == Port && r->port == port && r->present ? r->bytes : nullptr;
        return true;
    }

private:
    std::vector<Row> m_rows;
};

} /* namespace chihost */
