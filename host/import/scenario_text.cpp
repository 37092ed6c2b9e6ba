/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/scenario_text.h"

#include <nlohmann/json.hpp>

#include "host/scenario/writer.h"

namespace chimport {

namespace {

using json = nlohmann::ordered_json;
using chisim::Field;
using chisim::FieldRule;

// Gives a field's numbers the shape its description asks for: an object of arrays for named parts,
// a bare number for a single value, otherwise a flat array. `v` must point to as many numbers as
// the field has. Integer fields go through int64_t because the library would write the double 3 as
// "3.0" and not "3".
json valueJson(Field f, const double* v)
{
    const chisim::InputRow& info = chisim::fieldInfo(f);
    auto num = [&](size_t k) { return info.integer() ? json(static_cast<int64_t>(v[k])) : json(v[k]); };
    if (info.namedParts()) {
        json out = json::object();
        for (uint32_t p = 0; p < info.partCount; ++p) {
            // Each part is a window into the field's flat numbers: first 2 and count 2 take v[2]
            // and v[3]. A part of one number is still written as an array.
            const chisim::PayloadPart& part = info.parts[p];
            json values = json::array();
            for (unsigned k = 0; k < part.count; ++k) {
                values.push_back(num(part.first + k));
            }
            out[part.key] = values;
        }
        return out;
    }
    if (info.count == 1) {
        return num(0);
    }
    json out = json::array();
    for (size_t k = 0; k < info.count; ++k) {
        out.push_back(num(k));
    }
    return out;
}

// The shape of the result tells the kind of rule: null for absent, "from" and "to" for a ramp, a
// bare value for a plain hold, "value" with "after" for a late one. rule.from and rule.to are
// offsets into the scenario's shared number pool, not values.
json ruleJson(const chisim::Scenario& s, Field f, const FieldRule& rule)
{
    const double* pool = s.numbers.data();
    switch (rule.kind) {
    case FieldRule::Kind::Absent: return nullptr;
    case FieldRule::Kind::Ramp: return json{ { "from", valueJson(f, pool + rule.from) },
                                             { "to", valueJson(f, pool + rule.to) } };
    case FieldRule::Kind::Hold:
        if (!rule.hasAfter) {
            return valueJson(f, pool + rule.from);
        }
        return json{ { "value", valueJson(f, pool + rule.from) }, { "after", rule.after } };
    case FieldRule::Kind::Unset: break;
    }
    // Reached for Unset, which carries no value: only the call delay is written, as in {"after":
    // 2}.
    return json{ { "after", rule.after } };
}

// Writes one outcome with its inclusive frame range. A lost one ends after "lost", because nothing
// else about it is known; a call count of 0 and a crop that was not logged are left out rather
// than written as zeros.
json deviceJson(const chisim::DeviceOutcome& d)
{
    json out;
    out["frames"] = { d.first, d.last };
    if (d.lost) {
        out["lost"] = true;
        return out;
    }
    out["satisfied"] = d.satisfied;
    if (d.calls > 0) {
        out["calls"] = d.calls;
    }
    if (d.hasAfter) {
        out["after"] = { d.after[0], d.after[1], d.after[2], d.after[3] };
    }
    return out;
}

/* A frame of its own whose crop was written back: a stretch of them is written with one crop per frame. */
bool movingCrop(const chisim::DeviceOutcome& d)
{
    return !d.lost && d.satisfied && d.hasAfter && d.first == d.last;
}

// Folds a run of single-frame crops with equal call counts into one entry, and writes everything
// else one by one. The folded entry has a single frame range, so the outcomes must follow each
// other without gaps for the crops to line up with their frames.
json deviceList(const std::vector<chisim::DeviceOutcome>& outcomes)
{
    json device = json::array();
    for (size_t k = 0; k < outcomes.size();) {
        size_t q = k;
        while (q < outcomes.size() && movingCrop(outcomes[q]) && outcomes[q].calls == outcomes[k].calls) {
            ++q;
        }
        // An outcome that is no moving crop leaves q at k and lands here too. In a run that is too
        // short only its first entry is written; the scan then restarts one further on, finds a
        // still shorter run, and so writes the rest singly as well.
        if (q - k < chisim::SeriesLength) {
            device.push_back(deviceJson(outcomes[k]));
            ++k;
            continue;
        }
        json out;
        out["frames"]    = { outcomes[k].first, outcomes[q - 1].last };
        out["satisfied"] = true;
        if (outcomes[k].calls > 0) {
            out["calls"] = outcomes[k].calls;
        }
        // The crop at position i belongs to the range's first frame plus i.
        json each = json::array();
        for (size_t i = k; i < q; ++i) {
            const auto& a = outcomes[i].after;
            each.push_back({ a[0], a[1], a[2], a[3] });
        }
        out["afterEach"] = std::move(each);
        device.push_back(std::move(out));
        k = q;
    }
    return device;
}

/* One line per top-level key, per input of the defaults and per entry of the arrays: short and diffable. */
std::string layout(const json& root)
{
    std::string out = "{\n";
    size_t      n   = 0;
    for (auto it = root.begin(); it != root.end(); ++it, ++n) {
        out += "  " + json(it.key()).dump() + ": ";
        const json& v = it.value();
        // Only the first element is looked at, so an array must not mix objects with other values.
        // An array of strings, such as the unknown tags, and an empty array stay on one line
        // through the last branch.
        if (v.is_array() && !v.empty() && v.front().is_object()) {
            out += "[\n";
            for (size_t k = 0; k < v.size(); ++k) {
                out += "    " + v[k].dump() + (k + 1 < v.size() ? ",\n" : "\n");
            }
            out += "  ]";
        } else if (v.is_object() && !v.empty()) {
            out += "{\n";
            size_t k = 0;
            for (auto f = v.begin(); f != v.end(); ++f, ++k) {
                out += "    " + json(f.key()).dump() + ": " + f.value().dump() + (k + 1 < v.size() ? ",\n" : "\n");
            }
            out += "  }";
        } else {
            out += v.dump();
        }
        out += n + 1 < root.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

} /* namespace */

// Builds the document key by key and hands it to layout. The JSON type keeps insertion order, so
// the order of the assignments is the order in the text. Renegotiations, unknown tags and series
// are left out when empty, while defaults, segments and device are written even then.
std::string importedScenarioText(const chisim::Scenario& s, int32_t instance)
{
    json root;
    root["name"]             = s.name;
    root["description"]      = s.description;
    root["frames"]           = s.frames;
    root["firstFrameNumber"] = s.firstFrameNumber;
    root["instanceId"]       = instance;
    root["maxCallsPerFrame"] = s.maxCallsPerFrame;
    if (!s.renegotiations.empty()) {
        json arr = json::array();
        for (const chisim::Renegotiation& r : s.renegotiations) {
            arr.push_back({ { "frame", r.frame }, { "port", r.port }, { "width", r.width }, { "height", r.height } });
        }
        root["renegotiate"] = arr;
    }
    if (!s.unknownTags.empty()) {
        root["unknownTags"] = s.unknownTags;
    }
    json defaults = json::object();
    for (size_t f = 0; f < chisim::FieldCount; ++f) {
        const Field field = static_cast<Field>(f);
        defaults[chisim::fieldInfo(field).key] = ruleJson(s, field, s.defaults[f]);
    }
    root["defaults"] = defaults;
    json segs = json::array();
    for (size_t k = 0; k < s.segments.size(); ++k) {
        const chisim::Segment& seg = s.segments[k];
        json                   out = json::object();
        out["frames"]              = { seg.first, seg.last };
        // The fields of all segments share one flat list, of which each segment owns a stretch:
        // fieldsBegin 4 and fieldCount 2 read entries 4 and 5.
        for (uint32_t j = 0; j < seg.fieldCount; ++j) {
            const chisim::SegmentField& sf = s.segmentFields[seg.fieldsBegin + j];
            out[chisim::fieldInfo(sf.field).key] = ruleJson(s, sf.field, sf.rule);
        }
        segs.push_back(std::move(out));
    }
    root["segments"] = segs;
    if (!s.series.empty()) {
        json arr = json::array();
        for (const chisim::Series& series : s.series) {
            json values = json::array();
            for (size_t i = 0; i < series.values.size(); ++i) {
                // A frame without the input gets null, which keeps the later values at their own
                // frames' positions.
                values.push_back(series.present[i] ? valueJson(series.field, series.values[i].data()) : json(nullptr));
            }
            arr.push_back({ { "input", chisim::fieldInfo(series.field).key },
                            { "frames", { series.first, series.last } },
                            { "values", std::move(values) } });
        }
        root["series"] = arr;
    }
    root["device"] = deviceList(s.device);
    return layout(root);
}

} /* namespace chimport */
