/* SPDX-License-Identifier: Apache-2.0 */
#include "host/scenario/inputs.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "chi/chimetadata.h"

namespace chisim {

namespace {

// Checks the built-in input catalogue at compile time, and encodes a field's numbers into the
// bytes the platform holds. catalogueHolds puts each row of g_inputs through the shape and
// fallback checks, so encodeInput can follow a row's counts and offsets without testing them at
// run time. Numbers arrive as doubles and are converted to the row's type one by one, either
// packed or placed by parts.
constexpr ServedNumber servedAs(const InputRow& f)
{
    return f.integer() ? ServedNumber::Integer : f.type == TagType::Float ? ServedNumber::Float : ServedNumber::Double;
}

/* A payload's parts tile the value's numbers in order and stay inside the payload. */
constexpr bool partsFit(const InputRow& f)
{
    // The index the next part must start at. The stream crop's parts start at 0, 4 and 8, taking
    // this to 4, 8 and 10, which must equal the row's count.
    uint32_t next = 0;
    for (uint32_t p = 0; p < f.partCount; ++p) {
        const PayloadPart& part = f.parts[p];
        // Either all parts have keys or none has, because namedParts looks at the first part
        // alone.
        if (part.first != next || part.count == 0 || (part.key == nullptr) != (f.parts[0].key == nullptr) ||
            part.offset + tagTypeBytes(f.type) * part.count > f.payloadBytes) {
            return false;
        }
        next += part.count;
    }
    return next == f.count;
}

/* The count fits the layout, a port payload has one of its own, and a tag has a name. */
constexpr bool wellFormed(const InputRow& f)
{
    // A vendor row needs a name and section and no androidName; an Android row needs the reverse.
    const bool vendor = f.androidTag == 0;
    if (f.count == 0 || f.count > MaxFieldValues || vendor != (f.name != nullptr) ||
        vendor != (f.section != nullptr) || vendor != (f.androidName == nullptr) || f.about == nullptr ||
        f.output || f.port != 0 || f.replaces != -1) {
        return false;
    }
    if (f.portPayload()) {
        return f.partCount != 0 && partsFit(f);
    }
    return f.partCount == 0 && f.payloadBytes == 0 && f.bytes() <= MaxTagValueBytes;
}

constexpr bool fallbackInRange(const InputRow& f)
{
    for (size_t k = 0; k < MaxFieldValues; ++k) {
        const double v = f.fallback[k];
        // Negating the comparison also rejects NaN. Slots past count must be zero. An absent
        // fallback is all zeros and is checked too, so such a row's range must include 0.
        if (k < f.count ? !(v >= f.min && v <= f.max) : v != 0.0) {
            return false;
        }
    }
    return true;
}

constexpr bool catalogueHolds()
{
    for (const InputRow& f : g_inputs) {
        if (!wellFormed(f) || !fallbackInRange(f)) {
            return false;
        }
    }
    return true;
}
static_assert(catalogueHolds(), "every row's shape fits its layout and its fallback its range");

template <typename T>
void put(uint8_t* out, T v)
{
    // Copying bytes allows a destination that is not aligned for T.
    std::memcpy(out, &v, sizeof(T));
}

// Integer casts drop the fraction, so 2.9 is stored as 2. The value must already fit the type, as
// an out-of-range conversion is undefined.
void putNumber(TagType type, uint8_t* out, double v)
{
    switch (type) {
    case TagType::UInt8: put<uint8_t>(out, static_cast<uint8_t>(v)); break;
    case TagType::Int32: put<int32_t>(out, static_cast<int32_t>(v)); break;
    case TagType::UInt32: put<uint32_t>(out, static_cast<uint32_t>(v)); break;
    case TagType::Int64: put<int64_t>(out, static_cast<int64_t>(v)); break;
    case TagType::Float: put<float>(out, static_cast<float>(v)); break;
    case TagType::Double: put<double>(out, v); break;
    }
}

} /* namespace */

std::string whereOf(const InputRow& row)
{
    if (row.androidTag == 0) {
        return std::string(row.section) + "/" + row.name;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "android 0x%08X", row.androidTag);
    return text;
}

const std::vector<std::string>& vendorTagNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const InputRow& f : g_inputs) {
            if (f.name != nullptr) {
                out.emplace_back(f.name);
            }
        }
        return out;
    }();
    return names;
}

bool fieldOfKey(const std::string& key, Field& out)
{
    for (size_t f = 0; f < FieldCount; ++f) {
        // Rows stand in Field order, so the index is the Field. Without a match, out is left
        // untouched.
        if (key == g_inputs[f].key) {
            out = static_cast<Field>(f);
            return true;
        }
    }
    return false;
}

size_t encodeInput(Field field, const Values& v, uint8_t* out)
{
    const InputRow& row  = fieldInfo(field);
    const size_t    size = row.bytes();
    const size_t    each = tagTypeBytes(row.type);
    if (row.partCount == 0) {
        for (unsigned k = 0; k < row.count; ++k) {
            putNumber(row.type, out + each * k, v[k]);
        }
        return size;
    }
    // Clears any payload bytes that no part covers, so they don't carry over what the buffer held.
    std::memset(out, 0, size);
    for (uint32_t p = 0; p < row.partCount; ++p) {
        const PayloadPart& part = row.parts[p];
        for (unsigned k = 0; k < part.count; ++k) {
            // part.first counts numbers and part.offset counts bytes: the second residualCrop
            // number is v[5], written 4 bytes past that part's offset.
            putNumber(row.type, out + part.offset + each * k, v[part.first + k]);
        }
    }
    return size;
}

ServedNumber servedNumber(Field field)
{
    return servedAs(fieldInfo(field));
}

} /* namespace chisim */
