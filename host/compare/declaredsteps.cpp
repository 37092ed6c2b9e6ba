/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/declaredsteps.h"

#include <cstring>

#include "host/platform/tagbounds.h"

namespace chicompare {

namespace {

// Turns one frame's declared facts into bytes and back, tells whether two frames agree on them,
// and words the differences for display. The bytes carry no field names, so encoder and decoder
// must keep the same order: outputs, then dependency tags, then published tags. Decoding moves one
// cursor through the buffer and checks each length before reading. The declared set gives the
// outputs' order, types and expected sizes, so decoding and wording both need the set the facts
// were observed under.
template <typename T>
void put(std::vector<uint8_t>& out, T v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// Leaves cursor and value untouched when too few bytes remain. The cursor must not be past the
// end: the unsigned cast would turn a negative distance into a huge one.
template <typename T>
bool take(const uint8_t*& at, const uint8_t* end, T& v)
{
    if (static_cast<size_t>(end - at) < sizeof(v)) {
        return false;
    }
    std::memcpy(&v, at, sizeof(v));
    at += sizeof(v);
    return true;
}

void putTags(std::vector<uint8_t>& out, const std::vector<uint32_t>& tags)
{
    put(out, static_cast<uint32_t>(tags.size()));
    for (const uint32_t t : tags) {
        put(out, t);
    }
}

bool takeTags(const uint8_t*& at, const uint8_t* end, size_t most, std::vector<uint32_t>& tags)
{
    uint32_t count = 0;
    // The limit and the remaining length are both tested before the resize, so a count read from
    // the input cannot ask for more than the caller's maximum or for bytes that are not there.
    if (!take(at, end, count) || count > most || static_cast<size_t>(end - at) < count * sizeof(uint32_t)) {
        return false;
    }
    tags.resize(count);
    if (count != 0) {
        std::memcpy(tags.data(), at, count * sizeof(uint32_t));
    }
    at += count * sizeof(uint32_t);
    return true;
}

// Words one output for a row. The two unwritten cases come first because they have no values to
// decode.
std::string value(const chisim::InputRow& tag, const chisim::ObservedDeclared::Output& o)
{
    if (o.foreign && !o.written) {
        return "not the buffer handed out";
    }
    if (!o.written) {
        return "nothing written back";
    }
    std::string text;
    // Only whole elements are decoded: with a 4-byte type and 10 bytes held, k stops after 0 and
    // 1, and the last 2 bytes are not shown.
    for (unsigned k = 0; (k + 1) * chisim::tagTypeBytes(tag.type) <= o.bytes.size(); ++k) {
        text += (k ? "," : "") + chisim::tagNumberText(tag.type, chisim::decodeTagNumber(tag.type, o.bytes.data(), k));
    }
    if (o.size != tag.bytes()) {
        text += " (" + std::to_string(o.size) + " bytes)";
    }
    return text;
}

std::string tags(const chisim::DeclaredSet& declared, const std::vector<uint32_t>& ids)
{
    std::string text;
    for (const uint32_t id : ids) {
        text += (text.empty() ? "" : ",") + declared.label(chihost::stripSelector(id));
    }
    return text.empty() ? "-" : text;
}

} /* namespace */

// Each output is a flags word (1 written, 2 foreign, 3 both), the size, the count of bytes held
// and those bytes. Size and byte count are stored apart because they may differ.
void encodeDeclared(const chisim::ObservedDeclared& d, std::vector<uint8_t>& out)
{
    put(out, static_cast<uint32_t>(d.outputs.size()));
    for (const chisim::ObservedDeclared::Output& o : d.outputs) {
        put(out, static_cast<uint32_t>((o.written ? 1u : 0u) | (o.foreign ? 2u : 0u)));
        put(out, o.size);
        put(out, static_cast<uint32_t>(o.bytes.size()));
        out.insert(out.end(), o.bytes.begin(), o.bytes.end());
    }
    putTags(out, d.dependencies);
    putTags(out, d.published);
}

// On false the cursor may have moved and out may be partly filled, so the caller must use neither.
bool decodeDeclared(const uint8_t*& at, const uint8_t* end, const chisim::DeclaredSet& declared,
                    chisim::ObservedDeclared& out)
{
    uint32_t outputs = 0;
    if (!take(at, end, outputs) || outputs != declared.outputs.size()) {
        return false;
    }
    out.outputs.resize(outputs);
    for (uint32_t i = 0; i < outputs; ++i) {
        chisim::ObservedDeclared::Output& o = out.outputs[i];
        uint32_t flags = 0;
        uint32_t bytes = 0;
        // The order matters: each value is tested only after it was read, and the byte count is
        // held to the declared size before anything is copied.
        if (!take(at, end, flags) || flags > 3 || !take(at, end, o.size) || !take(at, end, bytes) ||
            bytes > declared.tags[declared.outputs[i]].bytes() || static_cast<size_t>(end - at) < bytes) {
            return false;
        }
        o.written = (flags & 1u) != 0;
        o.foreign = (flags & 2u) != 0;
        o.bytes.assign(at, at + bytes);
        at += bytes;
    }
    return takeTags(at, end, MaxDependencyEntries, out.dependencies) &&
           takeTags(at, end, chisim::MaxExpectedPublished, out.published);
}

bool sameDeclared(const chisim::ObservedDeclared& a, const chisim::ObservedDeclared& b)
{
    // Equal output counts are what lets the loop index both sides. Tag lists compare in order, so
    // the same tags in another order differ.
    if (a.outputs.size() != b.outputs.size() || a.dependencies != b.dependencies || a.published != b.published) {
        return false;
    }
    for (size_t i = 0; i < a.outputs.size(); ++i) {
        const chisim::ObservedDeclared::Output& x = a.outputs[i];
        const chisim::ObservedDeclared::Output& y = b.outputs[i];
        if (x.written != y.written || x.foreign != y.foreign || x.size != y.size || x.bytes != y.bytes) {
            return false;
        }
    }
    return true;
}

std::vector<DeclaredRow> declaredRows(const chisim::DeclaredSet& declared, const chisim::ObservedDeclared& a,
                                      const chisim::ObservedDeclared& b)
{
    std::vector<DeclaredRow> rows;
    for (size_t i = 0; i < a.outputs.size() && i < b.outputs.size() && i < declared.outputs.size(); ++i) {
        const chisim::InputRow& tag = declared.tags[declared.outputs[i]];
        const std::string          x   = value(tag, a.outputs[i]);
        const std::string          y   = value(tag, b.outputs[i]);
        // When both sides wrote the same values the texts are equal even if one also returned a
        // foreign buffer, so that flag is compared separately and added to the wording.
        if (x != y || a.outputs[i].foreign != b.outputs[i].foreign) {
            auto foreign = [](const chisim::ObservedDeclared::Output& o) {
                return o.foreign && o.written ? " (and a buffer not handed out)" : "";
            };
            rows.push_back({ tag.key, x + foreign(a.outputs[i]), y + foreign(b.outputs[i]) });
        }
    }
    if (a.dependencies != b.dependencies) {
        rows.push_back({ "declared dependencies", tags(declared, a.dependencies), tags(declared, b.dependencies) });
    }
    if (a.published != b.published) {
        rows.push_back({ "published", tags(declared, a.published), tags(declared, b.published) });
    }
    return rows;
}

} /* namespace chicompare */
