/* SPDX-License-Identifier: Apache-2.0 */
/* A frame's values: the plain overlay of the layers, and the segment index that gives the same for less. */
#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

#include "host/platform/digest.h"
#include "host/scenario/scenario.h"

namespace chisim {

namespace {

using chihost::splitmix64;

/* Uniform in [-1, 1), a pure function of its arguments so that any frame replays alike. */
double noise(uint64_t seed, uint64_t frame, unsigned field, unsigned k)
{
    const uint64_t h = splitmix64(splitmix64(splitmix64(seed) ^ frame) ^ ((uint64_t(field) << 8) | k));
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

bool sets(const FieldRule& rule, SegmentIndex::Member member)
{
    switch (member) {
    case SegmentIndex::ValueMember: return rule.kind != FieldRule::Kind::Unset;
    case SegmentIndex::JitterMember: return rule.hasJitter;
    case SegmentIndex::AfterMember: return rule.hasAfter;
    }
    return false;
}

/* A field's value from the layers that decide its three members. */
FrameValue evaluate(const Scenario& scenario, Field field, uint64_t frameIndex, const FieldRule& valueLayer,
                    const FieldRule& jitterLayer, const FieldRule& afterLayer)
{
    FrameValue out;
    if (valueLayer.kind == FieldRule::Kind::Unset || valueLayer.kind == FieldRule::Kind::Absent) {
        return out;
    }
    const FieldInfo& info = fieldInfo(field);
    out.present           = true;
    out.after             = afterLayer.after;
    const bool ramp       = valueLayer.kind == FieldRule::Kind::Ramp;
    double     t          = 0.0;
    if (ramp && valueLayer.rampLast > valueLayer.rampFirst) {
        t = static_cast<double>(frameIndex - valueLayer.rampFirst) /
            static_cast<double>(valueLayer.rampLast - valueLayer.rampFirst);
    }
    const double* from   = scenario.numbers.data() + valueLayer.from;
    const double* to     = scenario.numbers.data() + valueLayer.to;
    const double* jitter = jitterLayer.hasJitter ? scenario.numbers.data() + jitterLayer.jitter : nullptr;
    for (unsigned k = 0; k < info.count; ++k) {
        double v = from[k];
        if (ramp) {
            v += (to[k] - from[k]) * t;
        }
        if (jitter != nullptr && jitter[k] != 0.0) {
            v += jitter[k] * noise(scenario.seed, frameIndex, static_cast<unsigned>(field), k);
        }
        if (info.integer) {
            v = std::round(v);
        }
        out.values[k] = std::min(std::max(v, info.min), info.max);
    }
    return out;
}

const FieldRule& layerRule(const Scenario& scenario, Field field, int32_t layer)
{
    static const FieldRule silent;
    if (layer == SegmentIndex::Defaults) {
        return scenario.defaults[static_cast<size_t>(field)];
    }
    const FieldRule* rule = scenario.segmentRule(static_cast<size_t>(layer), field);
    return rule != nullptr ? *rule : silent;
}

} /* namespace */

const FieldRule* Scenario::segmentRule(size_t index, Field field) const
{
    const Segment& seg = segments[index];
    for (uint32_t k = 0; k < seg.fieldCount; ++k) {
        const SegmentField& named = segmentFields[seg.fieldsBegin + k];
        if (named.field == field) {
            return &named.rule;
        }
    }
    return nullptr;
}

uint32_t Scenario::addNumbers(const double* values, unsigned count)
{
    const uint32_t offset = static_cast<uint32_t>(numbers.size());
    numbers.insert(numbers.end(), values, values + count);
    return offset;
}

namespace {

/* A series covering the frame replaces the value; lateness stays the layers' beneath. */
void overlaySeries(const Scenario& scenario, Field field, uint64_t frameIndex, uint32_t after, FrameValue& out)
{
    if (scenario.series.empty()) {
        return;
    }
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

const DeviceOutcome* deviceOutcomeAt(const Scenario& scenario, uint64_t frameIndex)
{
    const auto it = std::upper_bound(scenario.device.begin(), scenario.device.end(), frameIndex,
                                     [](uint64_t i, const DeviceOutcome& d) { return i < d.first; });
    if (it == scenario.device.begin() || frameIndex > std::prev(it)->last) {
        return nullptr;
    }
    return &*std::prev(it);
}

FrameValue valueAt(const Scenario& scenario, Field field, uint64_t frameIndex)
{
    const size_t f    = static_cast<size_t>(field);
    FieldRule    rule = scenario.defaults[f];
    for (size_t i = 0; i < scenario.segments.size(); ++i) {
        const Segment& seg = scenario.segments[i];
        if (frameIndex < seg.first || frameIndex > seg.last) {
            continue;
        }
        const FieldRule* layer = scenario.segmentRule(i, field);
        if (layer == nullptr) {
            continue;
        }
        if (layer->kind != FieldRule::Kind::Unset) {
            rule.kind      = layer->kind;
            rule.from      = layer->from;
            rule.to        = layer->to;
            rule.rampFirst = layer->rampFirst;
            rule.rampLast  = layer->rampLast;
        }
        if (layer->hasJitter) {
            rule.hasJitter = true;
            rule.jitter    = layer->jitter;
        }
        if (layer->hasAfter) {
            rule.hasAfter = true;
            rule.after    = layer->after;
        }
    }
    FrameValue out = evaluate(scenario, field, frameIndex, rule, rule, rule);
    overlaySeries(scenario, field, frameIndex, rule.after, out);
    return out;
}

SegmentIndex::SegmentIndex(const Scenario& scenario)
{
    struct Edge {
        uint64_t frame;
        int32_t  segment; /* starts at `frame` */
    };
    std::vector<Edge>    starts;
    std::vector<uint64_t> points;
    for (size_t f = 0; f < FieldCount; ++f) {
        for (unsigned m = 0; m < Members; ++m) {
            std::vector<Run>& runs = m_runs[f * Members + m];
            runs.push_back({ 0, Defaults, &scenario.defaults[f] });
            starts.clear();
            points.clear();
            for (size_t i = 0; i < scenario.segments.size(); ++i) {
                const Segment&   seg  = scenario.segments[i];
                const FieldRule* rule = scenario.segmentRule(i, static_cast<Field>(f));
                if (rule != nullptr && sets(*rule, static_cast<Member>(m))) {
                    starts.push_back({ seg.first, static_cast<int32_t>(i) });
                    points.push_back(seg.first);
                    points.push_back(seg.last + 1);
                }
            }
            if (starts.empty()) {
                continue;
            }
            std::stable_sort(starts.begin(), starts.end(),
                             [](const Edge& a, const Edge& b) { return a.frame < b.frame; });
            std::sort(points.begin(), points.end());
            points.erase(std::unique(points.begin(), points.end()), points.end());
            /* The covering segments, latest in file order on top; ended ones leave when they reach the top. */
            std::priority_queue<int32_t> open;
            size_t                       next = 0;
            for (const uint64_t p : points) {
                while (next < starts.size() && starts[next].frame == p) {
                    open.push(starts[next++].segment);
                }
                while (!open.empty() && scenario.segments[static_cast<size_t>(open.top())].last < p) {
                    open.pop();
                }
                const int32_t layer = open.empty() ? Defaults : open.top();
                if (layer != runs.back().layer) {
                    const Run run = { p, layer, &layerRule(scenario, static_cast<Field>(f), layer) };
                    if (runs.back().first == p) {
                        runs.back() = run;
                    } else {
                        runs.push_back(run);
                    }
                }
            }
        }
    }
}

FrameCursor::FrameCursor(const Scenario& scenario) : m_scenario(scenario), m_index(scenario) {}

void FrameCursor::values(uint64_t frameIndex, FrameValue (&out)[FieldCount])
{
    for (size_t f = 0; f < FieldCount; ++f) {
        const FieldRule* decides[SegmentIndex::Members];
        for (unsigned m = 0; m < SegmentIndex::Members; ++m) {
            const std::vector<SegmentIndex::Run>& runs =
                m_index.runs(static_cast<Field>(f), static_cast<SegmentIndex::Member>(m));
            size_t& at = m_run[f * SegmentIndex::Members + m];
            if (runs[at].first > frameIndex) {
                at = 0; /* an earlier frame: search from the start */
            }
            if (at + 1 < runs.size() && runs[at + 1].first <= frameIndex) {
                if (at + 2 < runs.size() && runs[at + 2].first <= frameIndex) {
                    /* Past more than one run: search; next to each other, step. */
                    const auto it = std::upper_bound(
                        runs.begin() + static_cast<std::ptrdiff_t>(at), runs.end(), frameIndex,
                        [](uint64_t frame, const SegmentIndex::Run& r) { return frame < r.first; });
                    at = static_cast<size_t>(it - runs.begin()) - 1;
                } else {
                    ++at;
                }
            }
            decides[m] = runs[at].rule;
        }
        out[f] = evaluate(m_scenario, static_cast<Field>(f), frameIndex, *decides[0], *decides[1], *decides[2]);
        overlaySeries(m_scenario, static_cast<Field>(f), frameIndex, decides[2]->after, out[f]);
    }
}

} /* namespace chisim */
