/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/declaredserver.h"

#include <algorithm>
#include <cstring>

namespace chisim {

// Serves a scenario's declared tags through rows of a shared table and collects what the node does
// with them. addRows runs once and ties tag t to table row m_first + t, which the other methods
// rely on. Each frame then starts with beginFrame, which loads the values and clears the last
// frame's results, and beginCall before each call decides which inputs are visible. Reads,
// write-backs, dependencies and published tags are noted in between, for send to pass on. The
// scenario is kept by reference and must outlive this object.
DeclaredServer::DeclaredServer(const Scenario& scenario)
    : m_scenario(scenario), m_active(!scenario.declared.empty()), m_cursor(scenario)
{
}

void DeclaredServer::addRows(chihost::ServedTable& table)
{
    const std::vector<InputRow>& tags  = m_scenario.declared.tags;
    size_t                       bytes = 0;
    // Each size is rounded up to a multiple of 8, so 5 bytes take 8 and 12 take 16, and every
    // value starts at such an offset. The total is needed first because rows keep pointers into
    // m_values, which growing later would break.
    for (const InputRow& t : tags) {
        bytes += (t.bytes() + 7) & ~size_t(7);
    }
    m_values.assign(bytes, 0);
    m_outputs.resize(m_scenario.declared.outputs.size());
    m_table = &table;
    m_first = table.size();
    size_t   at      = 0;
    uint32_t outputs = 0;
    for (const InputRow& t : tags) {
        chihost::ServedTable::Row row;
        row.id         = t.id;
        row.kind       = chihost::ServedTable::kindOf(t.portPayload(), t.device());
        row.port       = t.port;
        row.section    = t.section;
        row.name       = t.name;
        row.bytes      = m_values.data() + at;
        row.everyFrame = row.kind == chihost::ServedTable::Device;
        // Advances for outputs too, although their rows point at their own buffers, so the offsets
        // match the sum above.
        at += (t.bytes() + 7) & ~size_t(7);
        Served s = { static_cast<uint32_t>(t.bytes()), ~0u, false, 0 };
        if (t.output) {
            s.output      = outputs++;
            Output& out   = m_outputs[s.output];
            out.buffer.assign(t.bytes(), 0);
            // Room for the full declared size now means that written() can copy into it without
            // allocating.
            out.value.reserve(t.bytes());
            row.bytes     = out.buffer.data();
        }
        table.add(row);
        m_served.push_back(s);
    }
}

void DeclaredServer::beginFrame(uint64_t frameIndex, uint64_t frameNumber)
{
    m_index = frameIndex;
    m_frame = frameNumber;
    // The cursor has to move to this frame before any value or bytes are read from it below.
    m_cursor.values(frameIndex);
    for (size_t t = 0; t < m_served.size(); ++t) {
        Served&              s   = m_served[t];
        const DeclaredValue& v   = m_cursor.value(t);
        chihost::ServedTable::Row& row = m_table->row(m_first + t);
        row.frame                = frameNumber;
        s.arrives                = v.present;
        s.after                  = v.after;
        /* An output's buffer is handed out holding the scenario's value, or zeros when it gives none. */
        std::memcpy(row.bytes, m_cursor.bytes(t), s.size);
        // Outputs are present from the start of the frame; inputs stay hidden until beginCall
        // finds them due.
        row.present = s.output != ~0u;
        if (s.output != ~0u) {
            Output& out   = m_outputs[s.output];
            out.handedOut = out.written = out.foreign = false;
            out.size      = 0;
            out.value.clear();
        }
    }
    m_depCount  = 0;
    m_depsTaken = false;
    m_pubCount  = 0;
}

void DeclaredServer::beginCall(uint32_t call)
{
    for (size_t t = 0; t < m_served.size(); ++t) {
        const Served& s = m_served[t];
        if (s.output == ~0u) {
            // A value with `after` 0 is there from call 1; with 2 it is absent in calls 1 and 2
            // and appears in call 3.
            m_table->row(m_first + t).present = s.arrives && s.after < call;
        }
    }
}

bool DeclaredServer::unserved(const char* section, const char* name, std::string& out)
{
    std::string where = std::string(section) + "/" + name;
    // Repeats return false and leave `out` untouched, and so does any new name once 256 are held,
    // which bounds the list.
    if (std::find(m_unserved.begin(), m_unserved.end(), where) != m_unserved.end() || m_unserved.size() >= 256) {
        return false;
    }
    m_unserved.push_back(where);
    out = std::move(where);
    return true;
}

void DeclaredServer::handedOut(size_t row)
{
    const Served& s = m_served[row - m_first];
    if (s.output != ~0u) {
        m_outputs[s.output].handedOut = true;
    }
}

void DeclaredServer::written(size_t row, const PortMetadataEntry& entry)
{
    // The row must be one that owns() accepts, as the subtraction is not checked here.
    const Served& s = m_served[row - m_first];
    if (s.output == ~0u) {
        return;
    }
    Output& out = m_outputs[s.output];
    /* Only the buffer handed out for this frame is read: any other is the node's own, never the host's. */
    if (!out.handedOut || entry.frameNumber != m_frame || entry.pPayload != out.buffer.data()) {
        // An earlier good write in the same frame keeps its bytes, so both flags can be set
        // together.
        out.foreign = true;
        return;
    }
    out.written = true;
    // The size is kept as the node gave it and only the copy is clipped: 100 reported for a
    // declared 64 records 100 with 64 bytes.
    out.size    = entry.payloadSize;
    out.value.assign(out.buffer.begin(),
                     out.buffer.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(entry.payloadSize, s.size)));
}

void DeclaredServer::dependencies(const DependencyRecord& first)
{
    if (m_depsTaken) {
        return;
    }
    // Set even when the count is 0, so a later call cannot replace the first call's empty list.
    m_depsTaken = true;
    m_depCount  = std::min(first.count, MaxDependencyEntries);
    std::copy(first.tags, first.tags + m_depCount, m_deps);
}

void DeclaredServer::published(uint32_t tagId)
{
    // Tags past the limit are dropped and not counted, so the count always matches what the array
    // holds.
    if (m_pubCount < MaxExpectedPublished) {
        m_pub[m_pubCount++] = tagId;
    }
}

} /* namespace chisim */
