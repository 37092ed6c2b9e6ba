/* SPDX-License-Identifier: Apache-2.0 */
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace chisim {

namespace {

using nlohmann::json;

constexpr double Int32Min = -2147483648.0;
constexpr double Int32Max = 2147483647.0;
/* Crops and transforms stay far inside the node's signed 32-bit arithmetic. */
constexpr double CoordLimit = 1000000.0;

const FieldInfo g_fields[FieldCount] = {
    { "timestamp",          1,  true,  0.0,         9.0e18,     false },
    { "zoomRatio",          1,  false, 0.0,         1000.0,     false },
    { "SATBypassIPECrop",   1,  true,  Int32Min,    Int32Max,   false },
    { "previewEisOffset",   2,  false, -CoordLimit, CoordLimit, false },
    { "sceneMode",          1,  true,  Int32Min,    Int32Max,   false },
    { "moonMode",           1,  true,  Int32Min,    Int32Max,   false },
    { "smoothResidualCrop", 4,  true,  -CoordLimit, CoordLimit, false },
    { "pipSupported",       1,  true,  Int32Min,    Int32Max,   true },
    { "pipMaxRatio",        1,  false, -1000.0,     1000.0,     true },
    { "transform",          9,  false, -CoordLimit, CoordLimit, false },
    { "streamCrop",         10, true,  -CoordLimit, CoordLimit, false },
};

/* The stream crop's members, in the order of its values. */
struct StreamCropPart {
    const char* key;
    unsigned    offset;
    unsigned    count;
};
const StreamCropPart g_streamCropParts[] = {
    { "fov", FovLeft, 4 },
    { "residualCrop", CropLeft, 4 },
    { "frameDim", DimWidth, 2 },
};

std::string number(double v)
{
    std::ostringstream s;
    s.precision(12);
    s << v;
    return s.str();
}

std::string describe(const json& j)
{
    std::string text = j.dump();
    if (text.size() > 40) {
        text = text.substr(0, 37) + "...";
    }
    const char* type = j.is_null()       ? "null"
                       : j.is_boolean()  ? "a boolean"
                       : j.is_number()   ? "a number"
                       : j.is_string()   ? "a string"
                       : j.is_array()    ? "an array"
                                         : "an object";
    if (j.is_object() || j.is_array()) {
        return type;
    }
    return std::string(type) + " " + text;
}

/* A key as it may stand in a one-line message: control characters escaped. */
std::string printable(const std::string& key)
{
    const std::string quoted = json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0]      = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            const bool   same =
                std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1) });
            diag   = up;
        }
    }
    return row[b.size()];
}

class Parser {
public:
    explicit Parser(std::string source) : m_source(std::move(source)) {}

    bool fail(const std::string& path, const std::string& what)
    {
        if (m_error.empty()) {
            m_error = m_source + ": " + path + ": " + what;
        }
        return false;
    }
    const std::string& error() const { return m_error; }

    bool object(const json& j, const std::string& path)
    {
        return j.is_object() || fail(path, "expected an object, got " + describe(j));
    }

    bool keys(const json& j, const std::string& path, const std::vector<std::string>& allowed)
    {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (std::find(allowed.begin(), allowed.end(), it.key()) != allowed.end()) {
                continue;
            }
            std::string best;
            size_t      bestDistance = 3;
            for (const std::string& a : allowed) {
                const size_t d = editDistance(it.key(), a);
                if (d < bestDistance) {
                    best         = a;
                    bestDistance = d;
                }
            }
            std::string what = "unknown key \"" + printable(it.key()) + "\"";
            if (!best.empty()) {
                what += " (did you mean \"" + best + "\"?)";
            }
            what += "; expected one of:";
            for (const std::string& a : allowed) {
                what += " " + a;
            }
            return fail(path + "." + printable(it.key()), what);
        }
        return true;
    }

    bool numberIn(const json& j, const std::string& path, bool integer, double min, double max,
                  double& out)
    {
        const std::string range = " from " + number(min) + " to " + number(max);
        if (integer ? !j.is_number_integer() : !j.is_number()) {
            return fail(path, std::string(integer ? "expected an integer" : "expected a number") +
                                  range + ", got " + describe(j));
        }
        const double v = j.get<double>();
        if (!(v >= min && v <= max)) {
            return fail(path, std::string(integer ? "expected an integer" : "expected a number") +
                                  range + ", got " + number(v));
        }
        out = v;
        return true;
    }

    bool unsignedIn(const json& j, const std::string& path, uint64_t min, uint64_t max, uint64_t& out)
    {
        const std::string range = " from " + std::to_string(min) + " to " + std::to_string(max);
        if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) {
            return fail(path, "expected an integer" + range + ", got " + describe(j));
        }
        const uint64_t v = j.get<uint64_t>();
        if (v < min || v > max) {
            return fail(path, "expected an integer" + range + ", got " + std::to_string(v));
        }
        out = v;
        return true;
    }

    bool u32(const json& j, const std::string& path, uint32_t min, uint32_t max, uint32_t& out)
    {
        uint64_t v = 0;
        if (!unsignedIn(j, path, min, max, v)) {
            return false;
        }
        out = static_cast<uint32_t>(v);
        return true;
    }

    /* An unsigned 64-bit word, as an integer or a "0x" hexadecimal string. */
    bool word64(const json& j, const std::string& path, uint64_t& out)
    {
        if (j.is_string()) {
            const std::string s = j.get<std::string>();
            if (s.size() > 2 && s.size() <= 18 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
                s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
                out = std::strtoull(s.c_str() + 2, nullptr, 16);
                return true;
            }
            return fail(path, "expected an unsigned integer or a \"0x\" hexadecimal string of up to "
                              "16 digits, got " + describe(j));
        }
        return unsignedIn(j, path, 0, std::numeric_limits<uint64_t>::max(), out);
    }

    bool text(const json& j, const std::string& path, std::string& out)
    {
        if (!j.is_string()) {
            return fail(path, "expected a string, got " + describe(j));
        }
        out = j.get<std::string>();
        return true;
    }

    /* `count` numbers of one field: a bare number when it has one, an array otherwise. */
    bool numbers(const FieldInfo& info, const json& j, const std::string& path, unsigned count,
                 double min, double max, double* out)
    {
        if (count == 1) {
            return numberIn(j, path, info.integer, min, max, out[0]);
        }
        if (!j.is_array() || j.size() != count) {
            return fail(path, "expected an array of " + std::to_string(count) +
                                  (info.integer ? " integers" : " numbers") + ", got " + describe(j) +
                                  (j.is_array() ? " of " + std::to_string(j.size()) : ""));
        }
        for (unsigned k = 0; k < count; ++k) {
            if (!numberIn(j[k], path + "[" + std::to_string(k) + "]", info.integer, min, max, out[k])) {
                return false;
            }
        }
        return true;
    }

    /* A whole value of a field, or a jitter amplitude of the same shape. */
    bool value(Field field, const json& j, const std::string& path, bool amplitude, Values& out)
    {
        const FieldInfo& info = fieldInfo(field);
        const double     min  = amplitude ? 0.0 : info.min;
        const double     max  = amplitude ? info.max - info.min : info.max;
        if (amplitude && j.is_number()) {
            double a = 0;
            if (!numberIn(j, path, false, 0.0, max, a)) {
                return false;
            }
            out.fill(a);
            return true;
        }
        FieldInfo shape = info;
        shape.integer   = info.integer && !amplitude;
        if (field != Field::StreamCrop) {
            return numbers(shape, j, path, info.count, min, max, out.data());
        }
        if (!j.is_object()) {
            return fail(path, "expected an object with fov, residualCrop and frameDim, got " +
                                  describe(j));
        }
        if (!keys(j, path, { "fov", "residualCrop", "frameDim" })) {
            return false;
        }
        for (const StreamCropPart& part : g_streamCropParts) {
            if (!j.contains(part.key)) {
                return fail(path, std::string("missing key \"") + part.key +
                                      "\"; a stream crop has fov, residualCrop and frameDim");
            }
            if (!numbers(shape, j[part.key], path + "." + part.key, part.count, min, max,
                         out.data() + part.offset)) {
                return false;
            }
        }
        return true;
    }

    bool isStreamCropLiteral(Field field, const json& j) const
    {
        return field == Field::StreamCrop && j.is_object() &&
               (j.contains("fov") || j.contains("residualCrop") || j.contains("frameDim"));
    }

    bool fieldValue(Field field, const json& j, const std::string& path, FieldSpec& out)
    {
        out = FieldSpec();
        if (j.is_null()) {
            out.kind = FieldSpec::Kind::Absent;
            return true;
        }
        if (!j.is_object() || isStreamCropLiteral(field, j)) {
            out.kind = FieldSpec::Kind::Hold;
            return value(field, j, path, false, out.from);
        }
        if (!keys(j, path, { "value", "from", "to", "jitter", "after", "absent" })) {
            return false;
        }
        if (j.contains("absent")) {
            if (!j["absent"].is_boolean() || !j["absent"].get<bool>()) {
                return fail(path + ".absent", "expected true, got " + describe(j["absent"]));
            }
            if (j.size() != 1) {
                return fail(path, "\"absent\" stands alone; expected no other key beside it");
            }
            out.kind = FieldSpec::Kind::Absent;
            return true;
        }
        const bool hasValue = j.contains("value");
        const bool hasFrom  = j.contains("from");
        const bool hasTo    = j.contains("to");
        if (hasValue && (hasFrom || hasTo)) {
            return fail(path, "expected either \"value\" or \"from\" and \"to\", not both");
        }
        if (hasFrom != hasTo) {
            return fail(path + (hasFrom ? ".to" : ".from"),
                        "missing: a ramp needs both \"from\" and \"to\"");
        }
        if (!hasValue && !hasFrom && !j.contains("jitter") && !j.contains("after")) {
            return fail(path, "expected a value, null, or an object with value, from and to, "
                              "jitter, after or absent");
        }
        if (hasValue) {
            out.kind = FieldSpec::Kind::Hold;
            if (!value(field, j["value"], path + ".value", false, out.from)) {
                return false;
            }
        }
        if (hasFrom) {
            out.kind = FieldSpec::Kind::Ramp;
            if (!value(field, j["from"], path + ".from", false, out.from) ||
                !value(field, j["to"], path + ".to", false, out.to)) {
                return false;
            }
        }
        if (j.contains("jitter")) {
            out.hasJitter = true;
            if (!value(field, j["jitter"], path + ".jitter", true, out.jitter)) {
                return false;
            }
        }
        if (j.contains("after")) {
            out.hasAfter = true;
            if (!u32(j["after"], path + ".after", 0, MaxCallsLimit, out.after)) {
                return false;
            }
        }
        return true;
    }

    /* The field keys of a defaults or segment object. */
    bool fields(const json& j, const std::string& path, std::array<FieldSpec, FieldCount>& out,
                uint64_t rampFirst, uint64_t rampLast)
    {
        for (size_t f = 0; f < FieldCount; ++f) {
            const char* key = g_fields[f].key;
            if (!j.contains(key)) {
                continue;
            }
            if (!fieldValue(static_cast<Field>(f), j[key], path + "." + key, out[f])) {
                return false;
            }
            out[f].rampFirst = rampFirst;
            out[f].rampLast  = rampLast;
        }
        return true;
    }

    static std::vector<std::string> fieldKeys(std::vector<std::string> extra)
    {
        for (const FieldInfo& info : g_fields) {
            extra.push_back(info.key);
        }
        return extra;
    }

    bool scenario(const json& root, Scenario& s)
    {
        if (!object(root, "$")) {
            return false;
        }
        if (!keys(root, "$",
                  { "name", "description", "comment", "frames", "firstFrameNumber", "instanceId",
                    "nodeFlags", "maxCallsPerFrame", "seed", "ports", "renegotiate", "unknownTags",
                    "defaults", "segments", "device", "series" })) {
            return false;
        }
        if (!root.contains("frames")) {
            return fail("$", "missing key \"frames\": the number of frames to replay, from 1 to " +
                                 std::to_string(MaxFrames));
        }
        if (!unsignedIn(root["frames"], "$.frames", 1, MaxFrames, s.frames)) {
            return false;
        }
        if (root.contains("name") && !text(root["name"], "$.name", s.name)) {
            return false;
        }
        if (root.contains("description") &&
            !text(root["description"], "$.description", s.description)) {
            return false;
        }
        std::string ignored;
        if (root.contains("comment") && !text(root["comment"], "$.comment", ignored)) {
            return false;
        }
        if (root.contains("firstFrameNumber") &&
            !unsignedIn(root["firstFrameNumber"], "$.firstFrameNumber", 0, 1ull << 62,
                        s.firstFrameNumber)) {
            return false;
        }
        if (root.contains("instanceId") &&
            !u32(root["instanceId"], "$.instanceId", 0, 0xFFFFFFFFu, s.instanceId)) {
            return false;
        }
        if (root.contains("nodeFlags") && !word64(root["nodeFlags"], "$.nodeFlags", s.nodeFlags)) {
            return false;
        }
        if (root.contains("maxCallsPerFrame") &&
            !u32(root["maxCallsPerFrame"], "$.maxCallsPerFrame", 1, MaxCallsLimit,
                 s.maxCallsPerFrame)) {
            return false;
        }
        if (root.contains("seed") && !word64(root["seed"], "$.seed", s.seed)) {
            return false;
        }
        return ports(root, s) && renegotiations(root, s) && unknownTags(root, s) &&
               defaults(root, s) && segments(root, s) && device(root, s) && series(root, s);
    }

    bool array(const json& j, const std::string& path, size_t max)
    {
        if (!j.is_array()) {
            return fail(path, "expected an array, got " + describe(j));
        }
        if (j.size() > max) {
            return fail(path, "expected at most " + std::to_string(max) + " entries, got " +
                                  std::to_string(j.size()));
        }
        return true;
    }

    bool required(const json& j, const std::string& path, const char* key, const char* what)
    {
        return j.contains(key) ||
               fail(path, std::string("missing key \"") + key + "\": " + what);
    }

    bool ports(const json& root, Scenario& s)
    {
        if (!root.contains("ports")) {
            return true;
        }
        const json& arr = root["ports"];
        if (!array(arr, "$.ports", MaxPorts)) {
            return false;
        }
        for (size_t i = 0; i < arr.size(); ++i) {
            const std::string path = "$.ports[" + std::to_string(i) + "]";
            const json&       p    = arr[i];
            OutputPort        port;
            if (!object(p, path) || !keys(p, path, { "port", "width", "height" }) ||
                !required(p, path, "port", "the output port identifier") ||
                !required(p, path, "width", "the buffer width") ||
                !required(p, path, "height", "the buffer height") ||
                !u32(p["port"], path + ".port", 0, 0xFFFFFFFFu, port.port) ||
                !u32(p["width"], path + ".width", 1, 65535, port.width) ||
                !u32(p["height"], path + ".height", 1, 65535, port.height)) {
                return false;
            }
            for (const OutputPort& other : s.ports) {
                if (other.port == port.port) {
                    return fail(path + ".port", "expected a port not listed before, got " +
                                                    std::to_string(port.port) + " again");
                }
            }
            s.ports.push_back(port);
        }
        return true;
    }

    bool renegotiations(const json& root, Scenario& s)
    {
        if (!root.contains("renegotiate")) {
            return true;
        }
        const json& arr = root["renegotiate"];
        if (!array(arr, "$.renegotiate", MaxRenegotiations)) {
            return false;
        }
        for (size_t i = 0; i < arr.size(); ++i) {
            const std::string path = "$.renegotiate[" + std::to_string(i) + "]";
            const json&       r    = arr[i];
            Renegotiation     re;
            if (!object(r, path) || !keys(r, path, { "frame", "port", "width", "height" }) ||
                !required(r, path, "frame", "the session frame index before which it happens") ||
                !required(r, path, "width", "the new buffer width") ||
                !required(r, path, "height", "the new buffer height") ||
                !unsignedIn(r["frame"], path + ".frame", 0, s.frames - 1, re.frame) ||
                (r.contains("port") && !u32(r["port"], path + ".port", 0, 0xFFFFFFFFu, re.port)) ||
                !u32(r["width"], path + ".width", 1, 65535, re.width) ||
                !u32(r["height"], path + ".height", 1, 65535, re.height)) {
                return false;
            }
            s.renegotiations.push_back(re);
        }
        std::stable_sort(s.renegotiations.begin(), s.renegotiations.end(),
                         [](const Renegotiation& a, const Renegotiation& b) { return a.frame < b.frame; });
        return true;
    }

    bool unknownTags(const json& root, Scenario& s)
    {
        if (!root.contains("unknownTags")) {
            return true;
        }
        const json&                     arr   = root["unknownTags"];
        const std::vector<std::string>& known = vendorTagNames();
        if (!array(arr, "$.unknownTags", known.size())) {
            return false;
        }
        for (size_t i = 0; i < arr.size(); ++i) {
            const std::string path = "$.unknownTags[" + std::to_string(i) + "]";
            std::string       name;
            if (!text(arr[i], path, name)) {
                return false;
            }
            if (std::find(known.begin(), known.end(), name) == known.end()) {
                std::string what = "expected a vendor tag name, one of:";
                for (const std::string& k : known) {
                    what += " " + k;
                }
                return fail(path, what + "; got \"" + name + "\"");
            }
            s.unknownTags.push_back(name);
        }
        return true;
    }

    bool defaults(const json& root, Scenario& s)
    {
        if (!root.contains("defaults")) {
            return true;
        }
        const json& d = root["defaults"];
        return object(d, "$.defaults") && keys(d, "$.defaults", fieldKeys({ "comment" })) &&
               fields(d, "$.defaults", s.defaults, 0, s.frames - 1);
    }

    bool segments(const json& root, Scenario& s)
    {
        if (!root.contains("segments")) {
            return true;
        }
        const json& arr = root["segments"];
        if (!array(arr, "$.segments", MaxSegments)) {
            return false;
        }
        s.segments.reserve(arr.size());
        for (size_t i = 0; i < arr.size(); ++i) {
            const std::string path = "$.segments[" + std::to_string(i) + "]";
            const json&       g    = arr[i];
            Segment           seg;
            if (!object(g, path) || !keys(g, path, fieldKeys({ "frames", "comment" })) ||
                !required(g, path, "frames", "[first, last], the session frame indices it covers")) {
                return false;
            }
            const json& fr = g["frames"];
            if (!fr.is_array() || fr.size() != 2) {
                return fail(path + ".frames", "expected [first, last], got " + describe(fr));
            }
            if (!unsignedIn(fr[0], path + ".frames[0]", 0, s.frames - 1, seg.first) ||
                !unsignedIn(fr[1], path + ".frames[1]", seg.first, s.frames - 1, seg.last)) {
                return false;
            }
            std::string ignored;
            if (g.contains("comment") && !text(g["comment"], path + ".comment", ignored)) {
                return false;
            }
            if (!fields(g, path, seg.fields, seg.first, seg.last)) {
                return false;
            }
            s.segments.push_back(seg);
        }
        return true;
    }

    /* An imported capture's record of the device's outcome, run by run. */
    bool device(const json& root, Scenario& s)
    {
        if (!root.contains("device")) {
            return true;
        }
        const json& arr = root["device"];
        if (!array(arr, "$.device", MaxFrames)) {
            return false;
        }
        for (size_t i = 0; i < arr.size(); ++i) {
            const std::string path = "$.device[" + std::to_string(i) + "]";
            const json&       d    = arr[i];
            DeviceOutcome     out;
            if (!object(d, path) || !keys(d, path, { "frames", "lost", "satisfied", "calls", "after" }) ||
                !required(d, path, "frames", "[first, last], the session frame indices it covers")) {
                return false;
            }
            const json& fr = d["frames"];
            const uint64_t from = s.device.empty() ? 0 : s.device.back().last + 1;
            if (!fr.is_array() || fr.size() != 2) {
                return fail(path + ".frames", "expected [first, last], got " + describe(fr));
            }
            if (from >= s.frames) {
                return fail(path + ".frames", "expected no entry after the one covering the last frame");
            }
            if (!unsignedIn(fr[0], path + ".frames[0]", from, s.frames - 1, out.first) ||
                !unsignedIn(fr[1], path + ".frames[1]", out.first, s.frames - 1, out.last)) {
                return false;
            }
            if (d.contains("lost")) {
                if (!d["lost"].is_boolean() || !d["lost"].get<bool>()) {
                    return fail(path + ".lost", "expected true, got " + describe(d["lost"]));
                }
                if (d.size() != 2) {
                    return fail(path, "\"lost\" stands alone beside \"frames\"");
                }
                out.lost = true;
                s.device.push_back(out);
                continue;
            }
            if (!required(d, path, "satisfied", "true or false, the device's last satisfied line")) {
                return false;
            }
            if (!d["satisfied"].is_boolean()) {
                return fail(path + ".satisfied", "expected true or false, got " + describe(d["satisfied"]));
            }
            out.satisfied = d["satisfied"].get<bool>();
            if (d.contains("calls") && !u32(d["calls"], path + ".calls", 1, MaxCallsLimit, out.calls)) {
                return false;
            }
            if (d.contains("after")) {
                if (!out.satisfied) {
                    return fail(path + ".after", "expected no crop for a frame the device left unsatisfied");
                }
                static const FieldInfo crop = { "after", 4, true, Int32Min, Int32Max, false };
                double v[4] = {};
                if (!numbers(crop, d["after"], path + ".after", 4, Int32Min, Int32Max, v)) {
                    return false;
                }
                for (unsigned k = 0; k < 4; ++k) {
                    out.after[k] = static_cast<int32_t>(v[k]);
                }
                out.hasAfter = true;
            }
            s.device.push_back(out);
        }
        return true;
    }

    /* Per-frame values of one input over a range: what a capture logged frame by frame. */
    bool series(const json& root, Scenario& s)
    {
        if (!root.contains("series")) {
            return true;
        }
        const json& arr = root["series"];
        if (!array(arr, "$.series", MaxSegments)) {
            return false;
        }
        for (size_t i = 0; i < arr.size(); ++i) {
            const std::string path = "$.series[" + std::to_string(i) + "]";
            const json&       g    = arr[i];
            Series            out;
            if (!object(g, path) || !keys(g, path, { "input", "frames", "values" }) ||
                !required(g, path, "input", "the input's key, as in defaults") ||
                !required(g, path, "frames", "[first, last], the session frame indices it covers") ||
                !required(g, path, "values", "one value, or null, per frame of the range")) {
                return false;
            }
            std::string key;
            if (!text(g["input"], path + ".input", key)) {
                return false;
            }
            size_t f = 0;
            while (f < FieldCount && key != g_fields[f].key) {
                ++f;
            }
            if (f == FieldCount) {
                return fail(path + ".input", "expected an input key such as previewEisOffset, got \"" +
                                                 printable(key) + "\"");
            }
            out.field = static_cast<Field>(f);
            const json& fr = g["frames"];
            if (!fr.is_array() || fr.size() != 2) {
                return fail(path + ".frames", "expected [first, last], got " + describe(fr));
            }
            uint64_t from = 0;
            if (!s.series.empty() && s.series.back().field == out.field) {
                from = s.series.back().last + 1;
            } else if (!s.series.empty() && s.series.back().field > out.field) {
                return fail(path + ".input", "expected the series ordered by input as in defaults");
            }
            if (from >= s.frames) {
                return fail(path + ".frames", "expected no series of this input after the last frame");
            }
            if (!unsignedIn(fr[0], path + ".frames[0]", from, s.frames - 1, out.first) ||
                !unsignedIn(fr[1], path + ".frames[1]", out.first, s.frames - 1, out.last)) {
                return false;
            }
            const json& v = g["values"];
            if (!v.is_array() || v.size() != out.last - out.first + 1) {
                return fail(path + ".values", "expected an array of " + std::to_string(out.last - out.first + 1) +
                                                  " values, one per frame, got " + describe(v) +
                                                  (v.is_array() ? " of " + std::to_string(v.size()) : ""));
            }
            out.values.resize(v.size());
            out.present.resize(v.size());
            for (size_t k = 0; k < v.size(); ++k) {
                out.present[k] = !v[k].is_null();
                if (out.present[k] &&
                    !value(out.field, v[k], path + ".values[" + std::to_string(k) + "]", false, out.values[k])) {
                    return false;
                }
            }
            s.series.push_back(std::move(out));
        }
        return true;
    }

private:
    std::string m_source;
    std::string m_error;
};

/* Refuses nesting beyond the bound before the JSON library sees the text. */
bool nestingWithin(const std::string& text, unsigned limit, size_t& where)
{
    unsigned depth    = 0;
    bool     inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                where = i;
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string lineAndColumn(const std::string& text, size_t offset)
{
    size_t line = 1;
    size_t col  = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

/* Follows the parse to name the first key that an object gives twice; the library keeps the last silently. */
class DuplicateKeys {
public:
    bool operator()(int, json::parse_event_t event, json& parsed)
    {
        switch (event) {
        case json::parse_event_t::object_start:
            m_frames.push_back(Frame());
            break;
        case json::parse_event_t::array_start:
            m_frames.push_back(Frame());
            m_frames.back().array = true;
            break;
        case json::parse_event_t::key:
            if (!m_frames.empty()) {
                Frame& top = m_frames.back();
                top.key    = parsed.get<std::string>();
                if (!top.keys.insert(top.key).second && m_path.empty()) {
                    m_path = path();
                }
            }
            break;
        case json::parse_event_t::value:
            elementDone();
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!m_frames.empty()) {
                m_frames.pop_back();
            }
            elementDone();
            break;
        }
        return true;
    }

    /* The JSON path of the first repeated key, or empty. */
    const std::string& repeated() const { return m_path; }

private:
    struct Frame {
        bool                  array = false;
        size_t                index = 0;
        std::string           key;
        std::set<std::string> keys;
    };

    void elementDone()
    {
        if (!m_frames.empty() && m_frames.back().array) {
            ++m_frames.back().index;
        }
    }

    std::string path() const
    {
        std::string p = "$";
        for (const Frame& f : m_frames) {
            p += f.array ? "[" + std::to_string(f.index) + "]" : "." + printable(f.key);
        }
        return p;
    }

    std::vector<Frame> m_frames;
    std::string        m_path;
};

uint64_t splitmix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/* Uniform in [-1, 1), a pure function of its arguments so that any frame replays alike. */
double noise(uint64_t seed, uint64_t frame, unsigned field, unsigned k)
{
    const uint64_t h = splitmix64(splitmix64(splitmix64(seed) ^ frame) ^ ((uint64_t(field) << 8) | k));
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

void overlay(FieldSpec& into, const FieldSpec& layer)
{
    if (layer.kind != FieldSpec::Kind::Unset) {
        into.kind      = layer.kind;
        into.from      = layer.from;
        into.to        = layer.to;
        into.rampFirst = layer.rampFirst;
        into.rampLast  = layer.rampLast;
    }
    if (layer.hasJitter) {
        into.hasJitter = true;
        into.jitter    = layer.jitter;
    }
    if (layer.hasAfter) {
        into.hasAfter = true;
        into.after    = layer.after;
    }
}

} /* namespace */

const FieldInfo& fieldInfo(Field field)
{
    return g_fields[static_cast<size_t>(field)];
}

const std::vector<std::string>& vendorTagNames()
{
    static const std::vector<std::string> names = {
        "SATBypassIPECrop",
        "preview_eis_offset",
        "cameraSceneMode",
        "isMoonModeEnable",
        "SmoothNodeResidualCrop",
        "moonModeMainCamPipSupported",
        "moonModeMainCamPipSupportedMaxRatio",
        "ICAInPerspectiveTransform",
        "StreamCropInfo",
    };
    return names;
}

namespace {

FrameValue evaluate(const Scenario& scenario, Field field, uint64_t frameIndex, const FieldSpec& fieldSpec)
{
    FrameValue out;
    if (fieldSpec.kind == FieldSpec::Kind::Unset || fieldSpec.kind == FieldSpec::Kind::Absent) {
        return out;
    }
    const FieldInfo& info = fieldInfo(field);
    out.present           = true;
    out.after             = fieldSpec.after;
    double t              = 0.0;
    if (fieldSpec.kind == FieldSpec::Kind::Ramp && fieldSpec.rampLast > fieldSpec.rampFirst) {
        t = static_cast<double>(frameIndex - fieldSpec.rampFirst) /
            static_cast<double>(fieldSpec.rampLast - fieldSpec.rampFirst);
    }
    for (unsigned k = 0; k < info.count; ++k) {
        double v = fieldSpec.from[k];
        if (fieldSpec.kind == FieldSpec::Kind::Ramp) {
            v += (fieldSpec.to[k] - fieldSpec.from[k]) * t;
        }
        if (fieldSpec.hasJitter && fieldSpec.jitter[k] != 0.0) {
            v += fieldSpec.jitter[k] * noise(scenario.seed, frameIndex, static_cast<unsigned>(field), k);
        }
        if (info.integer) {
            v = std::round(v);
        }
        out.values[k] = std::min(std::max(v, info.min), info.max);
    }
    return out;
}

} /* namespace */

namespace {

/* A series covering the frame replaces the value; lateness stays the layers' beneath. */
void overlaySeries(const Scenario& scenario, Field field, uint64_t frameIndex, uint32_t after, FrameValue& out)
{
    const auto it = std::upper_bound(scenario.series.begin(), scenario.series.end(),
                                     std::make_pair(field, frameIndex),
                                     [](const std::pair<Field, uint64_t>& key, const Series& g) {
                                         return key.first < g.field || (key.first == g.field && key.second < g.first);
                                     });
    if (it == scenario.series.begin()) {
        return;
    }
    const Series& g = *std::prev(it);
    if (g.field != field || frameIndex > g.last) {
        return;
    }
    const size_t k = static_cast<size_t>(frameIndex - g.first);
    out.present    = g.present[k];
    out.values     = g.values[k];
    out.after      = out.present ? after : 0;
}

} /* namespace */

FrameValue valueAt(const Scenario& scenario, Field field, uint64_t frameIndex)
{
    const size_t f    = static_cast<size_t>(field);
    FieldSpec    fieldSpec = scenario.defaults[f];
    for (const Segment& seg : scenario.segments) {
        if (frameIndex >= seg.first && frameIndex <= seg.last) {
            overlay(fieldSpec, seg.fields[f]);
        }
    }
    FrameValue out = evaluate(scenario, field, frameIndex, fieldSpec);
    overlaySeries(scenario, field, frameIndex, fieldSpec.after, out);
    return out;
}

FrameCursor::FrameCursor(const Scenario& scenario) : m_scenario(scenario)
{
    m_byFirst.resize(scenario.segments.size());
    for (size_t i = 0; i < m_byFirst.size(); ++i) {
        m_byFirst[i] = i;
    }
    std::stable_sort(m_byFirst.begin(), m_byFirst.end(), [&](size_t a, size_t b) {
        return scenario.segments[a].first < scenario.segments[b].first;
    });
}

void FrameCursor::values(uint64_t frameIndex, FrameValue (&out)[FieldCount])
{
    const std::vector<Segment>& segs = m_scenario.segments;
    m_active.erase(std::remove_if(m_active.begin(), m_active.end(),
                                  [&](size_t i) { return segs[i].last < frameIndex; }),
                   m_active.end());
    while (m_next < m_byFirst.size() && segs[m_byFirst[m_next]].first <= frameIndex) {
        const size_t i = m_byFirst[m_next++];
        if (segs[i].last >= frameIndex) {
            m_active.insert(std::upper_bound(m_active.begin(), m_active.end(), i), i);
        }
    }
    for (size_t f = 0; f < FieldCount; ++f) {
        FieldSpec fieldSpec = m_scenario.defaults[f];
        for (size_t i : m_active) {
            overlay(fieldSpec, segs[i].fields[f]);
        }
        out[f] = evaluate(m_scenario, static_cast<Field>(f), frameIndex, fieldSpec);
        overlaySeries(m_scenario, static_cast<Field>(f), frameIndex, fieldSpec.after, out[f]);
    }
}

const DeviceOutcome* deviceOutcomeAt(const Scenario& scenario, uint64_t frameIndex)
{
    const auto it = std::upper_bound(scenario.device.begin(), scenario.device.end(), frameIndex,
                                     [](uint64_t i, const DeviceOutcome& d) { return i < d.first; });
    if (it == scenario.device.begin() || frameIndex > std::prev(it)->last) {
        return nullptr;
    }
    return &*std::prev(it);
}

bool parseScenarioText(const std::string& text, const std::string& sourceName, Scenario& out,
                       std::string& error)
{
    try {
        if (text.size() > MaxScenarioBytes) {
            error = sourceName + ": $: expected a scenario of at most " +
                    std::to_string(MaxScenarioBytes) + " bytes, got " + std::to_string(text.size());
            return false;
        }
        size_t where = 0;
        if (!nestingWithin(text, MaxNesting, where)) {
            error = sourceName + ": $: expected JSON nested at most " + std::to_string(MaxNesting) +
                    " levels deep, got deeper at " + lineAndColumn(text, where);
            return false;
        }
        json          root;
        DuplicateKeys duplicates;
        try {
            root = json::parse(text, std::ref(duplicates));
        } catch (const json::parse_error& e) {
            std::string why = e.what();
            const size_t cut = why.find("] ");
            if (cut != std::string::npos) {
                why = why.substr(cut + 2);
            }
            error = sourceName + ": $: expected valid JSON: " + why;
            return false;
        }
        if (!duplicates.repeated().empty()) {
            error = sourceName + ": " + duplicates.repeated() + ": given twice; expected each key once";
            return false;
        }
        Scenario parsed;
        Parser   parser(sourceName);
        if (!parser.scenario(root, parsed)) {
            error = parser.error();
            return false;
        }
        out = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        error = sourceName + ": $: could not be read: " + e.what();
    } catch (...) {
        error = sourceName + ": $: could not be read";
    }
    return false;
}

bool parseScenarioFile(const std::string& path, Scenario& out, std::string& error)
{
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = path + ": cannot be opened: expected a readable scenario file";
            return false;
        }
        std::string text;
        char        buf[65536];
        while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
            text.append(buf, static_cast<size_t>(in.gcount()));
            if (text.size() > MaxScenarioBytes) {
                error = path + ": $: expected a scenario of at most " + std::to_string(MaxScenarioBytes) +
                        " bytes";
                return false;
            }
        }
        if (in.bad()) {
            error = path + ": cannot be read: expected a readable scenario file";
            return false;
        }
        return parseScenarioText(text, path, out, error);
    } catch (const std::exception& e) {
        error = path + ": cannot be read: " + e.what();
    } catch (...) {
        error = path + ": cannot be read";
    }
    return false;
}

} /* namespace chisim */
