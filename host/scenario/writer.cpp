/* SPDX-License-Identifier: Apache-2.0 */
#include "host/scenario/writer.h"

#include <algorithm>
#include <map>
#include <utility>

namespace chisim {

namespace {

using Run = std::pair<uint64_t, uint64_t>; /* first and last frame, inclusive */

// Two absent values are equal whatever numbers they carry, but their lateness still has to match.
bool same(const FrameValue& a, const FrameValue& b)
{
    return a.present == b.present && a.after == b.after && (!a.present || a.values == b.values);
}

/* Which frames each value stands for: value k from frame at[k] to the next one's, or frame k alone. */
struct Slots {
    // Null when there is one value for each frame; then value k is frame k.
    const std::vector<uint64_t>* at;
    uint64_t                     frames;
    uint64_t first(size_t k) const { return at ? (*at)[k] : k; }
    // A stretch ends one frame before the next begins, and the last one at the session's end: with
    // starts 0 and 10 and 30 frames, the stretches are 0 to 9 and 10 to 29.
    uint64_t last(size_t k) const { return at ? (k + 1 < at->size() ? (*at)[k + 1] : frames) - 1 : k; }
};

/* Runs of equal values, in frames, with the value each holds. */
std::vector<Run> runsOf(const std::vector<FrameValue>& v, const Slots& slots, std::vector<size_t>& valueOf)
{
    // Neighbours that are equal extend the run, so two runs side by side always differ. valueOf
    // gets the index of each run's first value: A, A, B gives the runs 0 to 1 and 2 to 2, with
    // indices 0 and 2.
    std::vector<Run> runs;
    for (size_t k = 0; k < v.size(); ++k) {
        if (k == 0 || !same(v[k], v[k - 1])) {
            runs.push_back({ slots.first(k), slots.last(k) });
            valueOf.push_back(k);
        } else {
            runs.back().second = slots.last(k);
        }
    }
    return runs;
}

// Writes one field's values into the scenario, meant for a single call of `write`. It holds
// references to the layout, the scenario and the segment map, which must outlive it.
class FieldWriter {
public:
    FieldWriter(Field field, const FieldLayout& layout, std::vector<FrameValue> values, const Slots& slots,
                Scenario& out, std::map<Run, std::vector<SegmentField>>& segments)
        : m_field(field), m_layout(layout), m_values(std::move(values)), m_frames(slots.frames), m_out(out),
          m_segments(segments), m_count(fieldInfo(field).count)
    {
        // The numbers are dropped before the runs are built, so that only presence and lateness
        // divide them. A value that moves with each frame would otherwise make a run of every
        // frame.
        if (layout.timing) {
            for (FrameValue& v : m_values) {
                v.values = {};
            }
        }
        m_runs = runsOf(m_values, slots, m_valueOf);
        m_inSeries.assign(m_runs.size(), false);
    }

    // The order matters: `series` marks the runs it takes, `chooseBase` leaves those out of its
    // count, and the segments are written as differences from the default chosen.
    void write()
    {
        if (m_layout.series && !m_layout.timing) {
            series();
        }
        const FrameValue base = chooseBase();
        m_out.defaults[static_cast<size_t>(m_field)] = defaultRule(base);
        for (size_t r = 0; r < m_runs.size(); ++r) {
            const FrameValue& v = m_values[m_valueOf[r]];
            FieldRule         rule;
            if (m_inSeries[r]) {
                /* The series gives the value; only a lateness other than the default's needs a segment. */
                if (!v.present || v.after == base.after) {
                    // An absent frame needs no segment either, as the series carries a presence
                    // flag for each of its frames.
                    continue;
                }
                rule = lateness(v.after);
            } else if (same(v, base)) {
                continue;
            } else {
                rule = segmentRule(v, base);
            }
            // Runs of different fields over the same frames share one map entry and so become one
            // segment.
            m_segments[m_runs[r]].push_back({ m_field, rule });
        }
    }

private:
    /* Stretches where the value changes at nearly every frame go into one series instead of segments. */
    void series()
    {
        // Gathers neighbouring short runs from r up to q and takes them if they span enough
        // frames. With SeriesRun 2 and SeriesLength 16, twenty runs of one frame from frame 5 span
        // 5 to 24 and become a series, while ten such runs stay segments.
        for (size_t r = 0; r < m_runs.size();) {
            size_t q = r;
            while (q < m_runs.size() && m_runs[q].second - m_runs[q].first < SeriesRun) {
                ++q;
            }
            if (q > r && m_runs[q - 1].second - m_runs[r].first + 1 >= SeriesLength) {
                std::fill(m_inSeries.begin() + static_cast<long>(r), m_inSeries.begin() + static_cast<long>(q), true);
                Series s;
                s.field = m_field;
                s.first = m_runs[r].first;
                s.last  = m_runs[q - 1].second;
                for (size_t run = r; run < q; ++run) {
                    const FrameValue& v = m_values[m_valueOf[run]];
                    // One entry goes in for each frame, not for each run, so entry i of the series
                    // belongs to frame first + i. Absent frames get an entry too, to keep both
                    // lists the same length.
                    for (uint64_t i = m_runs[run].first; i <= m_runs[run].second; ++i) {
                        s.values.push_back(v.present ? v.values : Values{});
                        s.present.push_back(v.present);
                    }
                }
                m_out.series.push_back(std::move(s));
            }
            // A long run at r gathers nothing, so step past it by hand; otherwise the loop would
            // never move on.
            r = q == r ? r + 1 : q;
        }
    }

    /* The value over most frames outside the series; a few distinct values are enough to choose from. */
    FrameValue chooseBase() const
    {
        std::vector<std::pair<FrameValue, uint64_t>> tally;
        for (size_t r = 0; r < m_runs.size(); ++r) {
            const FrameValue& v = m_values[m_valueOf[r]];
            if (m_inSeries[r]) {
                continue;
            }
            auto t = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return same(e.first, v); });
            if (t != tally.end()) {
                t->second += m_runs[r].second - m_runs[r].first + 1;
            } else if (tally.size() < 64) {
                // Further distinct values are not counted once 64 are known, which bounds the
                // linear search. A less common default costs more segments but gives the same
                // frames.
                tally.push_back({ v, m_runs[r].second - m_runs[r].first + 1 });
            }
        }
        // On a tie the value seen first wins, as max_element returns the first of equal elements.
        const auto best = std::max_element(tally.begin(), tally.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        FrameValue base = best != tally.end() ? best->first : m_values[0];
        // A timing field's default is the ramp, which is present and on time, so the base must say
        // the same. Late or absent frames then differ from it and get segments even when they are
        // the majority.
        if (m_layout.timing && (!base.present || base.after != 0)) {
            base         = FrameValue();
            base.present = true;
        }
        return base;
    }

    FieldRule hold(const Values& v, bool hasAfter, uint32_t after)
    {
        FieldRule rule;
        rule.kind     = FieldRule::Kind::Hold;
        rule.from     = m_out.addNumbers(v.data(), m_count);
        rule.hasAfter = hasAfter;
        rule.after    = after;
        return rule;
    }

    // The kind stays as constructed and no numbers are added: this layer changes only when the
    // value comes, not what it is.
    static FieldRule lateness(uint32_t after)
    {
        FieldRule rule;
        rule.hasAfter = true;
        rule.after    = after;
        return rule;
    }

    FieldRule defaultRule(const FrameValue& base)
    {
        FieldRule rule;
        if (m_layout.timing) {
            Values from, to;
            from.fill(m_layout.from);
            to.fill(m_layout.to);
            rule.kind      = FieldRule::Kind::Ramp;
            rule.from      = m_out.addNumbers(from.data(), m_count);
            rule.to        = m_out.addNumbers(to.data(), m_count);
            rule.rampFirst = 0;
            // The ramp's end is inclusive, so 30 frames give 0 to 29. The test for 0 keeps the
            // unsigned subtraction from wrapping.
            rule.rampLast  = m_frames == 0 ? 0 : m_frames - 1;
        } else if (!base.present) {
            rule.kind = FieldRule::Kind::Absent;
        } else {
            rule = hold(base.values, base.after != 0, base.after);
        }
        return rule;
    }

    /* A run's value as a layer over the default. */
    FieldRule segmentRule(const FrameValue& v, const FrameValue& base)
    {
        if (!v.present) {
            FieldRule rule;
            rule.kind = FieldRule::Kind::Absent;
            return rule;
        }
        if (m_layout.timing) {
            return lateness(v.after);
        }
        // A lateness of 0 has to be written out when the default is late: over a default of 3, a
        // run that is on time needs after = 0, or the default's 3 would show through.
        const bool hasAfter = v.after != 0 || base.after != 0;
        return hold(v.values, hasAfter, v.after);
    }

    const Field                               m_field;
    const FieldLayout&                        m_layout;
    std::vector<FrameValue>                   m_values;
    const uint64_t                            m_frames;
    Scenario&                                 m_out;
    std::map<Run, std::vector<SegmentField>>& m_segments;
    const unsigned                            m_count;
    std::vector<Run>                          m_runs;
    std::vector<size_t>                       m_valueOf; /* each run's value */
    // One flag for each run, set by `series` and read by `chooseBase` and `write`.
    std::vector<bool>                         m_inSeries;
};

} /* namespace */

void writeFrameValues(const FieldFrames& values, const std::array<FieldLayout, FieldCount>& layout, uint64_t frames,
                      Scenario& out, const std::vector<uint64_t>* at)
{
    const Slots slots{ at, frames };
    // The number pool is emptied along with the rules that hold offsets into it; clearing one
    // without the other would leave offsets that point at the wrong numbers.
    out.defaults = {};
    out.segments.clear();
    out.segmentFields.clear();
    out.numbers.clear();
    out.exactNumbers.clear();
    out.series.clear();
    std::map<Run, std::vector<SegmentField>> segments;
    for (size_t f = 0; f < FieldCount; ++f) {
        std::vector<FrameValue> v = values[f];
        // A list that is too short is filled up with default values and one that is too long is
        // cut, so that each field has one value for every slot.
        v.resize(at ? at->size() : frames);
        FieldWriter(static_cast<Field>(f), layout[f], std::move(v), slots, out, segments).write();
    }
    // The map is ordered by first frame, then by last, which gives the segments their order. Each
    // one owns a slice of segmentFields: with two fields and then three, the slices begin at 0 and
    // 2.
    for (const auto& [run, fields] : segments) {
        Segment seg;
        seg.first       = run.first;
        seg.last        = run.second;
        seg.fieldsBegin = static_cast<uint32_t>(out.segmentFields.size());
        seg.fieldCount  = static_cast<uint32_t>(fields.size());
        out.segmentFields.insert(out.segmentFields.end(), fields.begin(), fields.end());
        out.segments.push_back(seg);
    }
}

} /* namespace chisim */
