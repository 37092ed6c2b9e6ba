/* SPDX-License-Identifier: Apache-2.0 */
#include "host/scenario/inputs.h"

#include <cstddef>
#include <cstring>

#include "chi/chimetadata.h"

namespace chisim {

namespace {

constexpr ServedNumber servedAs(const FieldInfo& f)
{
    switch (f.encoding) {
    case InputEncoding::Float:
    case InputEncoding::TransformPayload: return ServedNumber::Float;
    case InputEncoding::Doubles: return ServedNumber::Double;
    case InputEncoding::Int64:
    case InputEncoding::Int32:
    case InputEncoding::Int32s:
    case InputEncoding::StreamCropPayload: break;
    }
    return ServedNumber::Integer;
}

/* The count fits the encoding, integers are served as integers, and a tag has a name. */
constexpr bool wellFormed(const FieldInfo& f)
{
    const bool vendor = f.platformTag == 0;
    if (f.count == 0 || f.count > MaxFieldValues || vendor != (f.tag != nullptr) ||
        vendor != (f.section != nullptr) || vendor != (f.androidName == nullptr) || f.about == nullptr ||
        f.integer != (servedAs(f) == ServedNumber::Integer)) {
        return false;
    }
    switch (f.encoding) {
    case InputEncoding::Int64:
    case InputEncoding::Float:
    case InputEncoding::Int32: return f.count == 1;
    case InputEncoding::Doubles:
    case InputEncoding::Int32s: return (f.encoding == InputEncoding::Doubles ? 8u : 4u) * f.count <= MaxTagValueBytes;
    case InputEncoding::TransformPayload: return f.count == 9;
    case InputEncoding::StreamCropPayload: return f.count == 10;
    }
    return false;
}

constexpr bool fallbackInRange(const FieldInfo& f)
{
    for (size_t k = 0; k < MaxFieldValues; ++k) {
        const double v = f.fallback[k];
        if (k < f.count ? !(v >= f.min && v <= f.max) : v != 0.0) {
            return false;
        }
    }
    return true;
}

constexpr bool catalogueHolds()
{
    for (const FieldInfo& f : g_inputs) {
        if (!wellFormed(f) || !fallbackInRange(f)) {
            return false;
        }
    }
    return true;
}
static_assert(catalogueHolds(), "every row's shape fits its encoding and its fallback its range");

/* Each part's values are int32s; the parts tile the stream crop's values. */
constexpr std::array<StreamCropPart, StreamCropParts> g_streamCropParts = { {
    { "fov", "[left, top, width, height] of the field of view", FovLeft, 4, offsetof(StreamCropInfoPayload, fov) },
    { "residualCrop", "[left, top, width, height] of the residual crop", CropLeft, 4,
      offsetof(StreamCropInfoPayload, residualCrop) },
    { "frameDim", "[width, height] of the frame", DimWidth, 2, offsetof(StreamCropInfoPayload, frameDim) },
} };

template <typename T>
void put(uint8_t* out, size_t offset, T v)
{
    std::memcpy(out + offset, &v, sizeof(T));
}

} /* namespace */

const std::vector<std::string>& vendorTagNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const FieldInfo& f : g_inputs) {
            if (f.tag != nullptr) {
                out.emplace_back(f.tag);
            }
        }
        return out;
    }();
    return names;
}

bool fieldOfKey(const std::string& key, Field& out)
{
    for (size_t f = 0; f < FieldCount; ++f) {
        if (key == g_inputs[f].key) {
            out = static_cast<Field>(f);
            return true;
        }
    }
    return false;
}

const std::array<StreamCropPart, StreamCropParts>& streamCropParts()
{
    return g_streamCropParts;
}

size_t encodeInput(Field field, const Values& v, uint8_t* out)
{
    /* Counts fixed by the encoding (wellFormed) are written as constants: a frame serves every input. */
    const FieldInfo& info = fieldInfo(field);
    const size_t     size = encodedSize(field);
    switch (info.encoding) {
    case InputEncoding::Int64: put<int64_t>(out, 0, static_cast<int64_t>(v[0])); break;
    case InputEncoding::Float: put<float>(out, 0, static_cast<float>(v[0])); break;
    case InputEncoding::Int32: put<int32_t>(out, 0, static_cast<int32_t>(v[0])); break;
    case InputEncoding::Doubles: std::memcpy(out, v.data(), size); break;
    case InputEncoding::Int32s:
        for (unsigned k = 0; k < info.count; ++k) {
            put<int32_t>(out, 4 * k, static_cast<int32_t>(v[k]));
        }
        break;
    case InputEncoding::TransformPayload:
        std::memset(out, 0, size);
        for (unsigned k = 0; k < 9; ++k) {
            put<float>(out, offsetof(PerspectiveTransformPayload, perspectiveTransformArray) + 4 * k,
                       static_cast<float>(v[k]));
        }
        break;
    case InputEncoding::StreamCropPayload:
        std::memset(out, 0, size);
        for (const StreamCropPart& part : g_streamCropParts) {
            for (unsigned k = 0; k < part.count; ++k) {
                put<int32_t>(out, part.payloadOffset + 4 * k, static_cast<int32_t>(v[part.offset + k]));
            }
        }
        break;
    }
    return size;
}

ServedNumber servedNumber(Field field)
{
    return servedAs(fieldInfo(field));
}

} /* namespace chisim */
