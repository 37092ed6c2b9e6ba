/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node's inputs: the catalogue in inputs.def, and what the host reads
 * from it. A scenario calls each input a field.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "chi/chimetadata.h"

namespace chisim {

constexpr double Int32Min = -2147483648.0;
constexpr double Int32Max = 2147483647.0;
/* Crops and transforms stay far inside the node's signed 32-bit arithmetic. */
constexpr double CoordLimit = 1000000.0;

enum class Field : unsigned {
#define INPUT(name, ...) name,
#include "host/scenario/inputs.def"
#undef INPUT
};

constexpr size_t FieldCount = 0
#define INPUT(...) +1
#include "host/scenario/inputs.def"
#undef INPUT
    ;

/* Vendor tag names a scenario may mark unknown: every vendor tag once. */
constexpr size_t MaxUnknownTags = 0
#define INPUT(name, key, section, tag, platformTag, ...) +((platformTag) == 0u ? 1 : 0)
#include "host/scenario/inputs.def"
#undef INPUT
    ;

/* The most numbers one field carries: the stream crop's fov, residual crop and frame dim. */
constexpr size_t MaxFieldValues = 10;
using Values = std::array<double, MaxFieldValues>;

/* Indices into a stream crop's values. */
enum StreamCropIndex : unsigned {
    FovLeft, FovTop, FovWidth, FovHeight,
    CropLeft, CropTop, CropWidth, CropHeight,
    DimWidth, DimHeight,
};

enum class TagType : uint8_t { UInt8, Int32, UInt32, Int64, Float, Double };
constexpr size_t TagTypeCount = 6;
enum class TagKind : uint8_t { PerRequest, Device, Port };

/* The bytes one number of a type takes. */
constexpr size_t tagTypeBytes(TagType t)
{
    return t == TagType::UInt8 ? 1 : t == TagType::Int64 || t == TagType::Double ? 8 : 4;
}
constexpr bool tagTypeInteger(TagType t)
{
    return t != TagType::Float && t != TagType::Double;
}

/* Where a run of a value's numbers sits inside a payload of its own layout. */
struct PayloadPart {
    const char* key;    /* the scenario's name for them; null when the value is not written by parts */
    const char* about;  /* for people reading the schema */
    uint32_t    first;  /* into the value's numbers */
    uint32_t    count;
    uint32_t    offset; /* bytes into the payload */
    bool        inPlace; /* the platform lets a node change these numbers in place */
};

/*
 * One input the host serves: a tag a scenario declares, or a built-in input. A built-in row fills the
 * fields after `id` too; a declared one leaves them as they are here.
 */
struct InputRow {
    const char* key        = nullptr; /* the scenario's name for it */
    const char* section    = nullptr; /* null for an Android tag */
    const char* name       = nullptr; /* the vendor tag's name; null for an Android tag */
    uint32_t    androidTag = 0;       /* the Android tag's id; 0 for a vendor tag */
    TagType     type       = TagType::Int32;
    uint32_t    count      = 1;       /* numbers in a value */
    TagKind     kind       = TagKind::PerRequest;
    uint32_t    port       = 0;       /* Port: the port identifier a query names */
    bool        output     = false;   /* a payload the node writes back */
    int32_t     replaces   = -1;      /* the built-in Field whose tag it names, or -1 */
    uint32_t    id         = 0;       /* the identifier it is served under, selector bits clear */
    /* A payload of its own layout's size (0: the numbers packed), the numbers at its parts' places. */
    uint32_t           payloadBytes = 0;
    const PayloadPart* parts        = nullptr;
    uint32_t           partCount    = 0;
    double             min          = 0; /* the range of each number; the parser holds a declared one to its type */
    double             max          = 0;
    bool               fallbackPresent = false; /* what an import assumes for an input its capture never showed: */
    Values             fallback        = {};    /* present with these numbers, or absent */
    /* For people reading the schema: */
    const char* androidName = nullptr; /* the Android tag's name; null for a vendor tag */
    const char* shape       = nullptr; /* what the numbers are; null when the type says it */
    const char* about       = nullptr; /* what the node does with it */

    /* Bytes the platform holds for a value. */
    constexpr size_t bytes() const { return payloadBytes != 0 ? payloadBytes : tagTypeBytes(type) * count; }
    constexpr bool   integer() const { return tagTypeInteger(type); }
    constexpr bool   device() const { return kind == TagKind::Device; }
    constexpr bool   portPayload() const { return kind == TagKind::Port; }
    /* Written in a scenario as an object of its parts' names. */
    constexpr bool   namedParts() const { return partCount != 0 && parts[0].key != nullptr; }
};

/* "com.example.exposure/exposureScale", or "android 0x000E0010". */
std::string whereOf(const InputRow& row);

/* The parts of the built-in payloads. Each stream crop part's numbers are int32s; together they tile it. */
inline constexpr PayloadPart TransformParts[] = {
    { nullptr, nullptr, 0, 9, offsetof(PerspectiveTransformPayload, perspectiveTransformArray), false },
};
inline constexpr PayloadPart StreamCropParts[] = {
    { "fov", "[left, top, width, height] of the field of view", FovLeft, 4, offsetof(StreamCropInfoPayload, fov),
      false },
    { "residualCrop", "[left, top, width, height] of the residual crop", CropLeft, 4,
      offsetof(StreamCropInfoPayload, residualCrop), true },
    { "frameDim", "[width, height] of the frame", DimWidth, 2, offsetof(StreamCropInfoPayload, frameDim), false },
};

/* The first identifier a host of this tree serves a built-in vendor tag under: FirstServedVendorTag + its row. */
constexpr uint32_t FirstServedVendorTag = 0x80000000u;

/* The built-in rows, in Field order. */
#define PACKED 0, nullptr, 0
#define PAYLOAD(layout, parts) sizeof(layout), parts, static_cast<uint32_t>(std::size(parts))
#define INPUT_PRESENT(...) true, Values{ __VA_ARGS__ }
#define INPUT_ABSENT false, Values{}
#define INPUT(field, key, section, tag, androidTag, type, count, kind, layout, min, max, fallback, androidName, \
              shape, about)                                                                                    \
    { key, section, tag, androidTag, TagType::type, count, TagKind::kind, 0, false, -1,                          \
      (androidTag) != 0 ? (androidTag) : FirstServedVendorTag + static_cast<uint32_t>(Field::field), layout,    \
      min, max, fallback, androidName, shape, about },
inline constexpr InputRow g_inputs[] = {
#include "host/scenario/inputs.def"
};
#undef INPUT
#undef INPUT_ABSENT
#undef INPUT_PRESENT
#undef PAYLOAD
#undef PACKED
static_assert(std::size(g_inputs) == FieldCount, "a row per field");

/* Inline: the request path asks for it per input and frame. */
constexpr const InputRow& fieldInfo(Field field)
{
    return g_inputs[static_cast<size_t>(field)];
}

/* The identifier a built-in input is served under by every host of this tree, selector bits clear: an
   Android tag's own id, a vendor tag's FirstServedVendorTag + its row (a registry's first identifiers). */
constexpr uint32_t servedTagId(Field field)
{
    return fieldInfo(field).id;
}

/* Vendor tag names a scenario may mark unknown, in catalogue order. */
const std::vector<std::string>& vendorTagNames();

/* The field a scenario key names; false when none does. */
bool fieldOfKey(const std::string& key, Field& out);

/* A port payload rather than a tag's value. */
constexpr bool isPortPayload(Field field)
{
    return fieldInfo(field).portPayload();
}

/* The built-in port payloads, and each one's place among them in row order. */
constexpr size_t portPayloadIndex(Field field)
{
    size_t n = 0;
    for (size_t f = 0; f < static_cast<size_t>(field); ++f) {
        n += g_inputs[f].portPayload() ? 1 : 0;
    }
    return n;
}
constexpr size_t PortPayloadCount = portPayloadIndex(static_cast<Field>(FieldCount));
constexpr Field  portPayloadField(size_t index)
{
    size_t f = 0;
    for (size_t n = 0; f < FieldCount; ++f) {
        if (g_inputs[f].portPayload() && n++ == index) {
            break;
        }
    }
    return static_cast<Field>(f);
}

/* The most bytes a tag's value takes; a port payload takes its own layout's. */
constexpr size_t MaxTagValueBytes = 16;

/* Bytes the platform holds for a field's value. */
constexpr size_t encodedSize(Field field)
{
    return fieldInfo(field).bytes();
}

/* Writes the bytes the platform holds for a value to `out` (encodedSize bytes); returns their count. */
size_t encodeInput(Field field, const Values& values, uint8_t* out);

/* How each number of a value is served: what a digest of the served inputs takes from it. */
enum class ServedNumber : uint8_t { Integer, Float, Double };
ServedNumber servedNumber(Field field);

} /* namespace chisim */
