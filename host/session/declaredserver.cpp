/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/declaredserver.h"

#include <algorithm>
#include <cstring>

#include "host/platform/metadatastore.h"

namespace chisim {

using chihost::TagSelectorMask;

DeclaredServer::DeclaredServer(const Scenario& scenario)
    : m_scenario(scenario), m_active(!scenario.declared.empty()), m_cursor(scenario)
{
    const std::vector<DeclaredTag>& tags = scenario.declared.tags;
    size_t                          bytes = 0;
    for (const DeclaredTag& t : tags) {
        bytes += (t.bytes() + 7) & ~size_t(7);
    }
    m_values.assign(bytes, 0);
    size_t at = 0;
    for (const DeclaredTag& t : tags) {
        Served s = {};
        s.id     = t.id;
        s.kind   = static_cast<uint32_t>(t.kind);
        s.port   = t.port;
        s.size   = static_cast<uint32_t>(t.bytes());
        s.output = ~0u;
        s.bytes  = m_values.data() + at;
        at += (t.bytes() + 7) & ~size_t(7);
        if (t.output) {
            s.output = static_cast<uint32_t>(m_outputs.size());
            m_outputs.emplace_back();
            m_outputs.back().buffer.assign(t.bytes(), 0);
            m_outputs.back().value.reserve(t.bytes());
        }
        m_served.push_back(s);
    }
}

void DeclaredServer::beginFrame(uint64_t frameIndex, uint64_t frameNumber)
{
    m_index = frameIndex;
    m_frame = frameNumber;
    m_cursor.values(frameIndex);
    for (size_t t = 0; t < m_served.size(); ++t) {
        Served&              s = m_served[t];
        const DeclaredValue& v = m_cursor.value(t);
        s.present              = false;
        s.arrives              = v.present;
        s.after                = v.after;
        std::memcpy(s.bytes, m_cursor.bytes(t), s.size);
        if (s.output != ~0u) {
            Output& out   = m_outputs[s.output];
            /* Handed out holding the scenario's value, or zeros when it gives none. */
            std::memcpy(out.buffer.data(), s.bytes, s.size);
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
    for (Served& s : m_served) {
        s.present = s.arrives && s.after < call;
    }
}

const DeclaredServer::Served* DeclaredServer::find(uint32_t tagId) const
{
    const uint32_t id = tagId & ~TagSelectorMask;
    for (const Served& s : m_served) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

bool DeclaredServer::vendorTag(const char* section, const char* name, uint32_t& id) const
{
    for (const DeclaredTag& t : m_scenario.declared.tags) {
        if (t.androidTag == 0 && t.section == section && t.name == name) {
            id = t.id;
            return true;
        }
    }
    return false;
}

bool DeclaredServer::unserved(const char* section, const char* name, std::string& out)
{
    std::string where = std::string(section) + "/" + name;
    if (std::find(m_unserved.begin(), m_unserved.end(), where) != m_unserved.end() || m_unserved.size() >= 256) {
        return false;
    }
    m_unserved.push_back(where);
    out = std::move(where);
    return true;
}

bool DeclaredServer::metadata(uint32_t tagId, uint32_t metadataType, uint64_t frameNumber, void*& value) const
{
    const Served* s = find(tagId);
    if (s == nullptr) {
        return false;
    }
    const bool device = s->kind == static_cast<uint32_t>(TagKind::Device);
    const bool wanted = s->kind != static_cast<uint32_t>(TagKind::Port) &&
                        (device ? metadataType == ChiMetadataDeviceCapabilities
                                : metadataType == ChiMetadataPerRequest && frameNumber == m_frame);
    value = wanted && s->present ? s->bytes : nullptr;
    return true;
}

bool DeclaredServer::portPayload(uint32_t tagId, uint32_t port, uint64_t frameNumber, void*& payload)
{
    const Served* s = find(tagId);
    if (s == nullptr) {
        return false;
    }
    payload = nullptr;
    if (s->kind != static_cast<uint32_t>(TagKind::Port) || s->port != port || frameNumber != m_frame) {
        return true;
    }
    if (s->output != ~0u) {
        Output& out   = m_outputs[s->output];
        out.handedOut = true;
        payload       = out.buffer.data();
    } else if (s->present) {
        payload = s->bytes;
    }
    return true;
}

bool DeclaredServer::written(uint32_t tagId, const PortMetadataEntry& entry)
{
    const Served* s = find(tagId);
    if (s == nullptr || s->output == ~0u) {
        return false;
    }
    Output& out = m_outputs[s->output];
    /* Only the buffer handed out for this frame is read: any other is the node's own, never the host's. */
    if (!out.handedOut || entry.frameNumber != m_frame || entry.pPayload != out.buffer.data()) {
        out.foreign = true;
        return true;
    }
    out.written = true;
    out.size    = entry.payloadSize;
    out.value.assign(out.buffer.begin(), out.buffer.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min<uint64_t>(entry.payloadSize, s->size)));
    return true;
}

void DeclaredServer::dependencies(const DependencyRecord& first)
{
    if (m_depsTaken) {
        return;
    }
    m_depsTaken = true;
    m_depCount  = std::min(first.count, MaxDependencyEntries);
    std::copy(first.tags, first.tags + m_depCount, m_deps);
}

void DeclaredServer::published(uint32_t tagId)
{
    if (m_pubCount < MaxExpectedPublished) {
        m_pub[m_pubCount++] = tagId;
    }
}

} /* namespace chisim */
