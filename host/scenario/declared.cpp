/* SPDX-License-Identifier: Apache-2.0 */
#include "host/scenario/declared.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/platform/tagbounds.h"
#include "host/scenario/inputs.h"

namespace chisim {

// Looks up a scenario's declared tags and converts their stored bytes to numbers and printed text.
// Lookups by identifier scan the declared rows first, then the built-in g_inputs. decodeTagNumber
// fills only the member of TagNumber that suits the type, so tagNumberText must be given that same
// type to read it back.
const char* tagTypeName(TagType t)
{
    static const char* const names[] = { "uint8", "int32", "uint32", "int64", "float", "double" };
    // The assert catches a wrong count only; the order must follow TagType, whose value is the
    // index.
    static_assert(std::size(names) == TagTypeCount, "a name per type");
    return names[static_cast<size_t>(t)];
}

static_assert(FirstServedVendorTag == chihost::FirstVendorTag, "as a host numbers them");

int DeclaredSet::find(const std::string& key) const
{
    // With duplicate keys the earliest declared row wins.
    for (size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].key == key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string DeclaredSet::nameOf(uint32_t id) const
{
    // Declared rows come first, so a declared tag sharing a built-in's identifier is reported
    // under its own key.
    for (const InputRow& t : tags) {
        if (t.id == id) {
            return t.key;
        }
    }
    for (const InputRow& t : g_inputs) {
        if (t.id == id) {
            return t.key;
        }
    }
    return "";
}

std::string DeclaredSet::label(uint32_t id) const
{
    std::string name = nameOf(id);
    if (name.empty()) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%08X", id);
        name = text;
    }
    return name;
}

TagNumber decodeTagNumber(TagType t, const uint8_t* bytes, unsigned k)
{
    TagNumber n;
    // k is not checked against the value's count; number 2 of an Int32 value starts at byte 8. The
    // memcpy calls below let that address be unaligned.
    const uint8_t* at = bytes + k * tagTypeBytes(t);
    switch (t) {
    case TagType::UInt8: n.i = at[0]; break;
    case TagType::Int32: { int32_t v; std::memcpy(&v, at, 4); n.i = v; break; }
    case TagType::UInt32: { uint32_t v; std::memcpy(&v, at, 4); n.i = v; break; }
    case TagType::Int64: std::memcpy(&n.i, at, 8); break;
    case TagType::Float: { float v; std::memcpy(&v, at, 4); n.d = v; break; }
    case TagType::Double: std::memcpy(&n.d, at, 8); break;
    }
    return n;
}

std::string tagNumberText(TagType t, const TagNumber& n)
{
    char text[40];
    if (tagTypeInteger(t)) {
        std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(n.i));
    } else if (!std::isfinite(n.d)) {
        /* JSON has no word for these; a program reading the outputs gets a string it can tell apart. */
        std::snprintf(text, sizeof(text), "%s", std::isnan(n.d) ? "NaN" : n.d > 0 ? "Infinity" : "-Infinity");
    } else {
        // Nine significant digits bring back any float and seventeen any double, so 0.1f prints as
        // 0.100000001.
        std::snprintf(text, sizeof(text), t == TagType::Float ? "%.9g" : "%.17g", n.d);
    }
    return text;
}

std::string DeclaredSet::whereOf(uint32_t id) const
{
    for (const InputRow& t : tags) {
        if (t.id == id) {
            return chisim::whereOf(t);
        }
    }
    for (const InputRow& t : g_inputs) {
        if (t.id == id) {
            return chisim::whereOf(t);
        }
    }
    return "";
}

} /* namespace chisim */
