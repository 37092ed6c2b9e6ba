/* SPDX-License-Identifier: Apache-2.0 */
/* A frame's values: the plain overlay of the layers, and the segment index that gives the same for less. */
#include <algorithm>
#include <cfloat>
#include <cstring>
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
    // The seed is hashed first, then the frame and the number's place are folded in, each followed
    // by another round, so no state carries from one frame to the next. Field and k share one
    // word, which keeps the numbers of different fields apart as long as k stays below 256.
    const uint64_t h = splitmix64(splitmix64(splitmix64(seed) ^ frame) ^ ((uint64_t(field) << 8) | k));
    // Dropping 11 bits leaves 53, which a double holds exactly. Dividing by 2^52 spreads them over
    // [0, 2) before the shift down: h >> 11 equal to 2^52 gives 0.0, and the largest, 2^53 - 1,
    // gives just under 1.
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

bool sets(const FieldRule& rule, SegmentIndex::Member member)
{
    switch (member) {
    // Absent counts as a setting here, so a later segment can take away a value that an earlier
    // one holds.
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
    // With no value, jitter and lateness have nothing to act on: the result keeps present false
    // and after 0, whatever the other two layers say.
    if (valueLayer.kind == FieldRule::Kind::Unset || valueLayer.kind == FieldRule::Kind::Absent) {
        return out;
    }
    const InputRow& info = fieldInfo(field);
    out.present           = true;
    out.after             = afterLayer.after;
    const bool ramp       = valueLayer.kind == FieldRule::Kind::Ramp;
    double     t          = 0.0;
    // A ramp of one frame keeps t at 0 and so serves its first value, instead of dividing zero by
    // zero. Otherwise t runs from 0 to 1: frame 15 of a ramp over 10 to 20 gives 0.5, so 100 to
    // 200 yields 150. The subtraction is unsigned and relies on the frame not lying before
    // rampFirst.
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
        // Rounding follows both ramp and jitter, so fractions add up before they are dropped. A
        // ramp from 0 to 5 over frames 0 to 2 reaches 2.5 in the middle and is served as 3, since
        // std::round takes halves away from zero.
        if (info.integer()) {
            v = std::round(v);
        }
        // The row's limits are applied last, so jitter around a value near a limit cannot carry it
        // past.
        out.values[k] = std::min(std::max(v, info.min), info.max);
    }
    if (info.type == TagType::Int64) {
        /* A held value is served as written; a worked-out one is exact below 2^53. */
        const bool worked = ramp || (jitter != nullptr && jitter[0] != 0.0);
        // A jitter amplitude of zero still counts as held, so the integer comes from the exact
        // pool. Held at 2^53 + 1, it is served as 9007199254740993 here, while `values` can only
        // show 9007199254740992.
        out.exact         = worked ? static_cast<int64_t>(out.values[0]) : scenario.exactNumbers[valueLayer.from];
    }
    return out;
}

} /* namespace */

const FieldRule* Scenario::segmentRule(size_t index, Field field) const
{
    const Segment& seg = segments[index];
    for (uint32_t k = 0; k < seg.fieldCount; ++k) {
        const SegmentField& named = segmentFields[seg.fieldsBegin + k];
        if (named.field == field) {
            // Points into segmentFields, so growing that vector invalidates it.
            return &named.rule;
        }
    }
    return nullptr;
}

uint32_t Scenario::addNumbers(const double* values, unsigned count)
{
    // Both pools grow by the same count in one call, so a single offset addresses a number in
    // either. Code that adds to one alone would break evaluate's lookup of exact integers.
    const uint32_t offset = static_cast<uint32_t>(numbers.size());
    numbers.insert(numbers.end(), values, values + count);
    for (unsigned k = 0; k < count; ++k) {
        const double v = values[k];
        // Converting a double outside the int64 range is undefined, so the cast is made only
        // within 9.2e18, a little under 2^63. Larger values and NaN, which fails both comparisons,
        // store 0; fractions are cut off.
        exactNumbers.push_back(v >= -9.2e18 && v <= 9.2e18 ? static_cast<int64_t>(v) : 0);
    }
    return offset;
}

uint32_t Scenario::addExact(int64_t value)
{
    const double   nearest = static_cast<double>(value);
    const uint32_t offset  = addNumbers(&nearest, 1);
    // Replaces what addNumbers derived from the rounded double. For INT64_MAX the nearest double
    // is 2^63, which is past its bound and left a 0 here.
    exactNumbers[offset]   = value;
    return offset;
}

namespace {

/* A series covering the frame replaces the value; lateness stays the layers' beneath. */
void overlaySeries(const Scenario& scenario, Field field, uint64_t frameIndex, uint32_t after, FrameValue& out)
{
    if (scenario.series.empty()) {
        return;
    }
    // Finds the first series that starts after this field and frame, so only the one before it can
    // cover the frame. This needs the list sorted by field, then first frame, without overlaps
    // within a field. With series over 0 to 9 and 20 to 29, frame 25 lands on the second, and
    // frame 15 lands on the first, whose last frame then rules it out.
    const auto it = std::upper_bound(scenario.series.begin(), scenario.series.end(),
                                     std::make_pair(field, frameIndex),
                                     [](const std::pair<Field, uint64_t>& key, const Series& g) {
                                         return key.first < g.field || (key.first == g.field && key.second < g.first);
                                     });
    if (it == scenario.series.begin()) {
        return;
    }
    const Series& g = *std::prev(it);
    // The predecessor may belong to a lower field when this one has no series starting by the
    // frame.
    if (g.field != field || frameIndex > g.last) {
        return;
    }
    // Both vectors need an entry for each frame from first to last, as nothing here checks their
    // length.
    const size_t k = static_cast<size_t>(frameIndex - g.first);
    // The logged value is taken as it stands, without the layers' ramp, jitter or limits, and it
    // can make an input present where the layers left it absent.
    out.present    = g.present[k];
    out.values     = g.values[k];
    out.exact      = static_cast<int64_t>(std::min(std::max(g.values[k][0], -9.2e18), 9.2e18));
    // Lateness comes from the parameter rather than from out.after, which evaluate leaves at 0
    // when the layers have no value.
    out.after      = out.present ? after : 0;
}

} /* namespace */

const DeviceOutcome* deviceOutcomeAt(const Scenario& scenario, uint64_t frameIndex)
{
    // Relies on the outcomes being disjoint and in frame order: the last one starting at or before
    // the frame is the only candidate, and a frame past its end falls in a gap.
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
    // A working copy that starts as the defaults and is overwritten member by member, so the last
    // covering segment in file order wins for each.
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
        // The kind travels with its offsets and ramp range, since those mean nothing under another
        // layer's kind. Jitter and lateness are taken separately: if segment 0 holds a value with
        // jitter and segment 1 only sets a ramp, the frames they share get segment 1's ramp with
        // segment 0's jitter.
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
    // The loop has already merged the layers, so one rule stands for all three; FrameCursor passes
    // three separate ones to the same function.
    FrameValue out = evaluate(scenario, field, frameIndex, rule, rule, rule);
    overlaySeries(scenario, field, frameIndex, rule.after, out);
    return out;
}

namespace {

/* Uniform in [-1, 1) for number k of declared tag `tag`: apart from every built-in field's noise. */
double declaredNoise(uint64_t seed, uint64_t frame, size_t tag, unsigned k)
{
    // The tag sits above bit 32, starting at 0x100, while a built-in field's key stays below 2^40.
    // Tag 0 already begins at 2^40, so the two keys cannot coincide.
    const uint64_t h = splitmix64(splitmix64(splitmix64(seed) ^ frame) ^ ((uint64_t(0x100 + tag) << 32) | k));
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

template <typename T>
void putNumber(uint8_t* out, unsigned k, T v)
{
    // Copying bytes puts no alignment demand on `out`; k counts elements, not bytes.
    std::memcpy(out + k * sizeof(T), &v, sizeof(T));
}

/* A worked-out number back into its type's range: integers rounded and kept within it. */
TagNumber fitted(TagType type, double v)
{
    TagNumber n;
    switch (type) {
    // Kept within float's finite range because putTagNumber later narrows it to float.
    case TagType::Float: n.d = std::min(std::max(v, -double(FLT_MAX)), double(FLT_MAX)); return n;
    case TagType::Double: n.d = v; return n;
    case TagType::UInt8: n.i = static_cast<int64_t>(std::min(std::max(std::round(v), 0.0), 255.0)); return n;
    case TagType::Int32: n.i = static_cast<int64_t>(std::min(std::max(std::round(v), -2147483648.0), 2147483647.0)); return n;
    case TagType::UInt32: n.i = static_cast<int64_t>(std::min(std::max(std::round(v), 0.0), 4294967295.0)); return n;
    case TagType::Int64:
        v      = std::round(v);
        // As a double, 9223372036854775807 rounds up to 2^63, which int64 cannot hold, so the test
        // must include equality before the cast.
        n.i    = v >= 9223372036854775807.0 ? INT64_MAX : v <= -9223372036854775808.0 ? INT64_MIN : static_cast<int64_t>(v);
        return n;
    }
    return n;
}

void putTagNumber(TagType type, const TagNumber& n, unsigned k, uint8_t* out)
{
    switch (type) {
    case TagType::UInt8: out[k] = static_cast<uint8_t>(n.i); break;
    case TagType::Int32: putNumber<int32_t>(out, k, static_cast<int32_t>(n.i)); break;
    case TagType::UInt32: putNumber<uint32_t>(out, k, static_cast<uint32_t>(n.i)); break;
    case TagType::Int64: putNumber<int64_t>(out, k, n.i); break;
    case TagType::Float: putNumber<float>(out, k, static_cast<float>(n.d)); break;
    case TagType::Double: putNumber<double>(out, k, n.d); break;
    }
}

/* A declared input's value for a frame, its bytes packed into `out`: a held value exactly as written. */
DeclaredValue encodeDeclared(const Scenario& s, size_t tag, uint64_t frameIndex, const FieldRule& valueLayer,
                             const FieldRule& jitterLayer, const FieldRule& afterLayer, uint8_t* out)
{
    const InputRow& info = s.declared.tags[tag];
    DeclaredValue      v;
    if (valueLayer.kind == FieldRule::Kind::Unset || valueLayer.kind == FieldRule::Kind::Absent) {
        // The buffer is reused from frame to frame, so without this the previous value's bytes
        // would remain.
        std::memset(out, 0, info.bytes());
        return v;
    }
    v.present            = true;
    v.after              = afterLayer.after;
    const bool ramp      = valueLayer.kind == FieldRule::Kind::Ramp;
    const bool jitter    = jitterLayer.hasJitter;
    const bool integer   = tagTypeInteger(info.type);
    double     t         = 0.0;
    if (ramp && valueLayer.rampLast > valueLayer.rampFirst) {
        t = static_cast<double>(frameIndex - valueLayer.rampFirst) /
            static_cast<double>(valueLayer.rampLast - valueLayer.rampFirst);
    }
    const TagNumber* from = s.declared.numbers.data() + valueLayer.from;
    const TagNumber* to   = s.declared.numbers.data() + valueLayer.to;
    const TagNumber* amp  = jitter ? s.declared.numbers.data() + jitterLayer.jitter : nullptr;
    for (unsigned k = 0; k < info.count; ++k) {
        // Decided number by number: with amplitudes 0 and 0.5 on a held pair, the first is copied
        // straight from the pool and the second is worked out. The copy avoids a trip through
        // double, which would round an int64 past 2^53.
        if (!ramp && (amp == nullptr || amp[k].d == 0.0)) {
            putTagNumber(info.type, from[k], k, out);
            continue;
        }
        // Integer types keep their numbers in `i` and the others in `d`; amplitudes are read from
        // `d` for either.
        double x = integer ? static_cast<double>(from[k].i) : from[k].d;
        if (ramp) {
            // x still holds the starting number at this point, so this is from + (to - from) * t.
            // Jitter has to come after it.
            x += ((integer ? static_cast<double>(to[k].i) : to[k].d) - x) * t;
        }
        if (amp != nullptr && amp[k].d != 0.0) {
            x += amp[k].d * declaredNoise(s.seed, frameIndex, tag, k);
        }
        putTagNumber(info.type, fitted(info.type, x), k, out);
    }
    return v;
}

/* The layers that decide one member of one input, as runs of frames; `ruleOf(i)` is segment i's word or null. */
template <typename RuleOf>
void buildRuns(const Scenario& scenario, const FieldRule& defaults, RuleOf&& ruleOf, SegmentIndex::Member m,
               std::vector<SegmentIndex::Run>& runs)
{
    struct Edge {
        uint64_t frame;
        int32_t  segment; /* starts at `frame` */
    };
    std::vector<Edge>     starts;
    std::vector<uint64_t> points;
    // The defaults cover every frame from 0 until a segment takes over, which keeps the list from
    // being empty. The run stores the address of `defaults`, so that rule must outlive the list.
    runs.push_back({ 0, SegmentIndex::Defaults, &defaults });
    for (size_t i = 0; i < scenario.segments.size(); ++i) {
        const Segment&   seg  = scenario.segments[i];
        const FieldRule* rule = ruleOf(i);
        if (rule != nullptr && sets(*rule, m)) {
            starts.push_back({ seg.first, static_cast<int32_t>(i) });
            points.push_back(seg.first);
            // The first frame the segment no longer covers. The deciding layer can change only
            // where a segment starts or has just ended, so these points are all the sweep has to
            // visit.
            points.push_back(seg.last + 1);
        }
    }
    if (starts.empty()) {
        return;
    }
    // The sweep takes starts in step with the points, so both must be in frame order.
    std::stable_sort(starts.begin(), starts.end(), [](const Edge& a, const Edge& b) { return a.frame < b.frame; });
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    /* The covering segments, latest in file order on top; ended ones leave when they reach the top. */
    static const FieldRule   silent;
    std::priority_queue<int32_t> open;
    size_t                       next = 0;
    // With segment 0 over frames 0 to 99 and segment 1 over 20 to 29, the points are 0, 20, 30 and
    // 100, and the runs become segment 0 from 0, segment 1 from 20, segment 0 again from 30 and
    // the defaults from 100.
    for (const uint64_t p : points) {
        while (next < starts.size() && starts[next].frame == p) {
            open.push(starts[next++].segment);
        }
        // An ended segment buried under a live one does no harm, because only the top is read; it
        // is dropped once it surfaces.
        while (!open.empty() && scenario.segments[static_cast<size_t>(open.top())].last < p) {
            open.pop();
        }
        const int32_t layer = open.empty() ? SegmentIndex::Defaults : open.top();
        // A point where the winner stays the same adds no run, as when a segment starts beneath a
        // later one that already covers the frame.
        if (layer != runs.back().layer) {
            const FieldRule*        rule = layer == SegmentIndex::Defaults ? &defaults : ruleOf(static_cast<size_t>(layer));
            const SegmentIndex::Run run  = { p, layer, rule != nullptr ? rule : &silent };
            // Happens only at frame 0, where a segment displaces the initial defaults run; later
            // points are distinct and increasing.
            if (runs.back().first == p) {
                runs.back() = run;
            } else {
                runs.push_back(run);
            }
        }
    }
}

/* The run covering `frameIndex`, from the one found last: frames in increasing order cost a step. */
const FieldRule* decide(const std::vector<SegmentIndex::Run>& runs, size_t& at, uint64_t frameIndex)
{
    if (runs[at].first > frameIndex) {
        at = 0; /* an earlier frame: search from the start */
    }
    // The last run has no end, so `at` stays there for all later frames.
    if (at + 1 < runs.size() && runs[at + 1].first <= frameIndex) {
        if (at + 2 < runs.size() && runs[at + 2].first <= frameIndex) {
            /* Past more than one run: search; next to each other, step. */
            const auto it = std::upper_bound(runs.begin() + static_cast<std::ptrdiff_t>(at), runs.end(), frameIndex,
                                             [](uint64_t frame, const SegmentIndex::Run& r) { return frame < r.first; });
            // The run at `at` starts at or before the frame, so the search lands past it and
            // subtracting one cannot go below `at`.
            at = static_cast<size_t>(it - runs.begin()) - 1;
        } else {
            ++at;
        }
    }
    return runs[at].rule;
}

} /* namespace */

SegmentIndex::SegmentIndex(const Scenario& scenario)
{
    for (size_t f = 0; f < FieldCount; ++f) {
        for (unsigned m = 0; m < Members; ++m) {
            // The slot f * Members + m is the one runs() reads, so the two must change together.
            buildRuns(scenario, scenario.defaults[f],
                      [&](size_t i) { return scenario.segmentRule(i, static_cast<Field>(f)); },
                      static_cast<Member>(m), m_runs[f * Members + m]);
        }
    }
}

FrameCursor::FrameCursor(const Scenario& scenario) : m_scenario(scenario), m_index(scenario) {}

void FrameCursor::values(uint64_t frameIndex, FrameValue (&out)[FieldCount])
{
    for (size_t f = 0; f < FieldCount; ++f) {
        const FieldRule* decides[SegmentIndex::Members];
        for (unsigned m = 0; m < SegmentIndex::Members; ++m) {
            decides[m] = decide(m_index.runs(static_cast<Field>(f), static_cast<SegmentIndex::Member>(m)),
                                m_run[f * SegmentIndex::Members + m], frameIndex);
        }
        // The order follows the Member enum: value, jitter, lateness.
        out[f] = evaluate(m_scenario, static_cast<Field>(f), frameIndex, *decides[0], *decides[1], *decides[2]);
        overlaySeries(m_scenario, static_cast<Field>(f), frameIndex, decides[2]->after, out[f]);
    }
}

DeclaredCursor::DeclaredCursor(const Scenario& scenario) : m_scenario(scenario)
{
    const std::vector<InputRow>& tags = scenario.declared.tags;
    m_runs.resize(tags.size() * SegmentIndex::Members);
    // Each list keeps its own position, starting at the run for frame 0; decide moves it as frames
    // are asked for.
    m_run.assign(m_runs.size(), 0);
    m_values.resize(tags.size());
    size_t bytes = 0;
    for (size_t t = 0; t < tags.size(); ++t) {
        m_offsets.push_back(bytes);
        // Rounds each tag's room up to a multiple of 8, so every offset is one too: 5 bytes take
        // 8, and 12 take 16.
        bytes += (tags[t].bytes() + 7) & ~size_t(7);
        for (unsigned m = 0; m < SegmentIndex::Members; ++m) {
            buildRuns(scenario, scenario.declaredDefaults[t], [&](size_t i) { return scenario.declaredRule(i, t); },
                      static_cast<SegmentIndex::Member>(m), m_runs[t * SegmentIndex::Members + m]);
        }
    }
    // Sized once, after all offsets are known, and not resized by values(), so pointers from
    // bytes() stay valid while their contents change with each frame.
    m_bytes.assign(bytes, 0);
}

void DeclaredCursor::values(uint64_t frameIndex)
{
    for (size_t t = 0; t < m_values.size(); ++t) {
        const FieldRule* decides[SegmentIndex::Members];
        for (unsigned m = 0; m < SegmentIndex::Members; ++m) {
            decides[m] = decide(m_runs[t * SegmentIndex::Members + m], m_run[t * SegmentIndex::Members + m], frameIndex);
        }
        // Rewrites the tag's bytes in place, zeros included, so value() and bytes() describe the
        // last frame asked for.
        m_values[t] = encodeDeclared(m_scenario, t, frameIndex, *decides[0], *decides[1], *decides[2],
                                     m_bytes.data() + m_offsets[t]);
    }
}

const FieldRule* Scenario::declaredRule(size_t segment, size_t tag) const
{
    const Segment& seg   = segments[segment];
    const auto     begin = declaredRules.begin() + seg.declaredBegin;
    const auto     end   = begin + seg.declaredCount;
    // A binary search, which needs the segment's rules sorted by tag; the range is the segment's
    // own slice, so an equal tag in a neighbouring segment is not found.
    const auto     it    = std::lower_bound(begin, end, tag, [](const DeclaredRule& r, size_t t) { return r.tag < t; });
    return it != end && it->tag == tag ? &it->rule : nullptr;
}

} /* namespace chisim */
