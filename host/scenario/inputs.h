/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node's inputs: the catalogue in inputs.def, and what the host reads
 * from it. A scenario calls each input a field.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

/* How the platform holds a value's bytes. */
enum class InputEncoding : uint8_t {
    Int64,             /* one int64 */
    Float,             /* one float */
    Int32,             /* one int32 */
    Doubles,           /* `count` doubles */
    Int32s,            /* `count` int32 */
    TransformPayload,  /* a port payload: PerspectiveTransformPayload's matrix */
    StreamCropPayload, /* a port payload: StreamCropInfoPayload's fov, residual crop and frame dim */
};

struct FieldInfo {
    const char*   key;             /* the scenario's key */
    unsigned      count;           /* numbers in a value */
    bool          integer;         /* integers only */
    double        min;
    double        max;
    bool          device;          /* a device capability rather than a per-request value */
    const char*   section;         /* the vendor tag's section; null for an Android tag */
    const char*   tag;             /* the vendor tag's name; null for an Android tag */
    uint32_t      platformTag;     /* the Android tag's id; 0 for a vendor tag */
    InputEncoding encoding;
    bool          fallbackPresent; /* what an import assumes for an input its capture never showed: */
    Values        fallback;        /* present with these numbers, or absent */
    /* For people reading the schema: */
    const char*   androidName;     /* the Android tag's name; null for a vendor tag */
    const char*   shape;           /* what the numbers are; null when the type says it */
    const char*   about;           /* what the node does with it */
};

/* The catalogue's rows, in Field order. */
#define INPUT_PRESENT(...) true, Values{ __VA_ARGS__ }
#define INPUT_ABSENT false, Values{}
#define INPUT(name, key, section, tag, platformTag, encoding, count, integer, min, max, device, fallback, \
              androidName, shape, about)                                                                  \
    { key, count, integer, min, max, device, section, tag, platformTag, InputEncoding::encoding, fallback,      \
      androidName, shape, about },
inline constexpr FieldInfo g_inputs[] = {
#include "host/scenario/inputs.def"
};
#undef INPUT
#undef INPUT_ABSENT
#undef INPUT_PRESENT
static_assert(std::size(g_inputs) == FieldCount, "a row per field");

/* Inline: the request path asks for it per input and frame. */
constexpr const FieldInfo& fieldInfo(Field field)
{
    return g_inputs[static_cast<size_t>(field)];
}

/* The identifier a built-in input is served under by every host of this tree, selector bits clear: an
   Android tag's own id, a vendor tag's FirstServedVendorTag + its row (a registry's first identifiers). */
constexpr uint32_t FirstServedVendorTag = 0x80000000u;
constexpr uint32_t servedTagId(Field field)
{
    return fieldInfo(field).platformTag != 0 ? fieldInfo(field).platformTag
                                             : FirstServedVendorTag + static_cast<uint32_t>(field);
}

/* Vendor tag names a scenario may mark unknown, in catalogue order. */
const std::vector<std::string>& vendorTagNames();

/* The field a scenario key names; false when none does. */
bool fieldOfKey(const std::string& key, Field& out);

/* A stream crop's members, in the order of its values, and where the payload holds them. */
struct StreamCropPart {
    const char* key;
    const char* about;         /* for people reading the schema */
    unsigned    offset;        /* into the values */
    unsigned    count;
    size_t      payloadOffset; /* of the int32s in StreamCropInfoPayload */
};
constexpr size_t StreamCropParts = 3;
const std::array<StreamCropPart, StreamCropParts>& streamCropParts();

/* A port payload rather than a tag's value. */
constexpr bool isPortPayload(Field field)
{
    return fieldInfo(field).encoding == InputEncoding::TransformPayload ||
           fieldInfo(field).encoding == InputEncoding::StreamCropPayload;
}

/* The most bytes a tag's value takes; a port payload takes its own layout's. */
constexpr size_t MaxTagValueBytes = 16;

/* Bytes the platform holds for a field's value. */
constexpr size_t encodedSize(Field field)
{
    const FieldInfo& f = fieldInfo(field);
    switch (f.encoding) {
    case InputEncoding::Int64: return 8;
    case InputEncoding::Float:
    case InputEncoding::Int32: return 4;
    case InputEncoding::Doubles: return 8 * f.count;
    case InputEncoding::Int32s: return 4 * f.count;
    case InputEncoding::TransformPayload: return sizeof(PerspectiveTransformPayload);
    case InputEncoding::StreamCropPayload: return sizeof(StreamCropInfoPayload);
    }
    return 0;
}

/* Writes the bytes the platform holds for a value to `out` (encodedSize bytes); returns their count. */
size_t encodeInput(Field field, const Values& values, uint8_t* out);

/* How each number of a value is served: what a digest of the served inputs takes from it. */
enum class ServedNumber : uint8_t { Integer, Float, Double };
ServedNumber servedNumber(Field field);

} /* namespace chisim */
