/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The child's policy for a scenario's declared tags, over their rows of the
 * platform's one table of served values: says which are present frame by
 * frame and call by call, owns their bytes and each output's buffer, reads
 * an output back from the write that returns that buffer, and keeps what a
 * frame's expectations are judged by (the first call's dependencies, the
 * tags published, the outputs). Storage is fixed at the start, so a request
 * allocates nothing.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chi/chimetadata.h"
#include "host/platform/servedtable.h"
#include "host/scenario/scenario.h"
#include "host/session/protocol.h"

namespace chisim {

class DeclaredServer {
public:
    explicit DeclaredServer(const Scenario& scenario);
    DeclaredServer(const DeclaredServer&)            = delete;
    DeclaredServer& operator=(const DeclaredServer&) = delete;

    bool active() const { return m_active; }
    /* Adds a row per declared tag to the platform's table, once, before the node runs. */
    void addRows(chihost::ServedTable& table);
    /* Whether row `row` of the table is a declared tag's. */
    bool owns(size_t row) const { return row - m_first < m_served.size(); }

    void beginFrame(uint64_t frameIndex, uint64_t frameNumber);
    /* Before call `call` (from 1): serves what has arrived by then. */
    void beginCall(uint32_t call);

    /* A vendor tag nobody serves, named once in the run: `out` gets "section/name" the first time. */
    bool unserved(const char* section, const char* name, std::string& out);

    /* The table answered a payload read with row `row`'s bytes. */
    void handedOut(size_t row);
    /* One entry of a write-back whose tag is row `row`'s; an entry for a tag that is no output is not read. */
    void written(size_t row, const PortMetadataEntry& entry);

    void dependencies(const DependencyRecord& first);
    void published(uint32_t tagId);

    /* The frame's declared facts as the wire carries them, to send before its frame record. */
    template <typename Send>
    void send(Send&& send) const;

private:
    /* Beside each row of the table: when its value arrives, and where an output's buffer is. */
    struct Served {
        uint32_t size;
        uint32_t output;  /* index among outputs, or ~0u */
        bool     arrives; /* this frame, at some call */
        uint32_t after;
    };
    struct Output {
        std::vector<uint8_t> buffer; /* handed out, of its declared size */
        bool                 handedOut = false;
        bool                 written   = false;
        bool                 foreign   = false;
        uint64_t             size      = 0;
        std::vector<uint8_t> value;    /* as written back, up to the declared size */
    };

    const Scenario&           m_scenario;
    bool                      m_active;
    DeclaredCursor            m_cursor;
    chihost::ServedTable*     m_table = nullptr;
    size_t                    m_first = 0; /* the table's row of the first declared tag */
    std::vector<Served>       m_served;
    std::vector<uint8_t>      m_values;
    std::vector<Output>       m_outputs;
    std::vector<std::string>  m_unserved;
    uint64_t                  m_index  = 0;
    uint64_t                  m_frame  = 0;
    uint32_t                  m_deps[MaxDependencyEntries] = {};
    uint32_t                  m_depCount   = 0;
    bool                      m_depsTaken  = false;
    uint32_t                  m_pub[MaxExpectedPublished] = {};
    uint32_t                  m_pubCount   = 0;
};

template <typename Send>
void DeclaredServer::send(Send&& send) const
{
    for (size_t o = 0; o < m_outputs.size(); ++o) {
        const Output& out = m_outputs[o];
        if (!out.written && !out.foreign) {
            continue;
        }
        wire::OutputRecord r = {};
        r.output  = static_cast<uint32_t>(o);
        r.flags   = (out.written ? wire::OutputWritten : 0u) | (out.foreign ? wire::OutputForeign : 0u);
        r.size    = out.size;
        send(wire::OutputMessage, &r, sizeof(r), out.value.data(), out.written ? out.value.size() : size_t(0));
    }
    wire::DeclaredRecord head = {};
    head.index        = m_index;
    head.dependencies = m_depCount;
    head.published    = m_pubCount;
    uint32_t lists[MaxDependencyEntries + MaxExpectedPublished];
    std::copy(m_deps, m_deps + m_depCount, lists);
    std::copy(m_pub, m_pub + m_pubCount, lists + m_depCount);
    send(wire::DeclaredMessage, &head, sizeof(head), lists, sizeof(uint32_t) * (m_depCount + m_pubCount));
}

} /* namespace chisim */
