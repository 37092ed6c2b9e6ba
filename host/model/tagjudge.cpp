/* SPDX-License-Identifier: Apache-2.0 */
#include "host/model/tagjudge.h"

#include <algorithm>
#include <cmath>

#include "host/platform/tagbounds.h"

namespace chisim {

namespace {

// The separator goes only between reasons, so an empty string still means that nothing was missed.
void add(std::string& missed, const std::string& reason)
{
    if (!missed.empty()) {
        missed += "; ";
    }
    missed += reason;
}

// Reduces tags to a set, so order, repeats and selectors do not matter in a comparison: ids 7, 3,
// 7 become 3, 7. The sort must come first, as unique() drops only neighbouring repeats.
std::vector<uint32_t> sortedIds(const std::vector<uint32_t>& tags)
{
    std::vector<uint32_t> ids;
    ids.reserve(tags.size());
    for (const uint32_t t : tags) {
        ids.push_back(chihost::stripSelector(t));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

} /* namespace */

TagJudge::TagJudge(const Scenario& scenario) : m_scenario(scenario)
{
    const std::vector<FrameExpectation>& all = scenario.declared.expect;
    for (size_t i = 0; i < all.size(); ++i) {
        m_byFirst.push_back(i);
    }
    // Sorts indices, not the expectations, so an index still tells the place in the file, which
    // judge() needs to settle overlaps.
    std::stable_sort(m_byFirst.begin(), m_byFirst.end(), [&](size_t a, size_t b) { return all[a].first < all[b].first; });
    m_outputOf.assign(scenario.declared.tags.size(), -1);
    for (size_t o = 0; o < scenario.declared.outputs.size(); ++o) {
        m_outputOf[scenario.declared.outputs[o]] = static_cast<int>(o);
    }
    m_outputs.resize(scenario.declared.outputs.size());
}

std::string TagJudge::names(const std::vector<uint32_t>& ids) const
{
    std::string out = "[";
    for (const uint32_t id : ids) {
        // A length above 1 means an id already follows the bracket, so a comma is due.
        out += (out.size() > 1 ? ", " : "") + m_scenario.declared.label(id);
    }
    return out + "]";
}

// Tests run from the buffer's origin to its presence, size and values, and each of the first three
// returns on a miss, because the later ones rely on it.
void TagJudge::output(const FrameExpectation& e, const FrameExpectation::Output& o, const ObservedDeclared& d,
                      std::string& missed) const
{
    const InputRow& tag = m_scenario.declared.tags[o.tag];
    const ObservedDeclared::Output& got = d.outputs[static_cast<size_t>(m_outputOf[o.tag])];
    if (got.foreign) {
        add(missed, std::string(tag.key) + ": not the buffer the host handed out");
        return;
    }
    if (o.nothing || !got.written) {
        // Nothing expected and nothing written is a hit and adds no reason; only a disagreement
        // does.
        if (o.nothing != !got.written) {
            add(missed, std::string(tag.key) + (o.nothing ? ": written back, expected nothing" : ": nothing written back"));
        }
        return;
    }
    // Must precede the decoding: `bytes` holds no more than the smaller of the two sizes, so only
    // equal sizes can give all elements.
    if (got.size != tag.bytes()) {
        add(missed, std::string(tag.key) + ": " + std::to_string(got.size) + " bytes written back, expected " +
                        std::to_string(tag.bytes()));
        return;
    }
    const bool integer = tagTypeInteger(tag.type);
    for (unsigned k = 0; k < tag.count; ++k) {
        const TagNumber want = m_scenario.declared.numbers[o.from + k];
        const TagNumber have = decodeTagNumber(tag.type, got.bytes.data(), k);
        /* A float is held to the value the type can hold, not to the decimal written. */
        const double wanted = tag.type == TagType::Float ? static_cast<double>(static_cast<float>(want.d)) : want.d;
        // Integers must be equal, whatever the tolerance. NaN needs its own test because a
        // comparison with it is false.
        const bool   same   = integer ? want.i == have.i
                                      : (std::isnan(wanted) && std::isnan(have.d)) ||
                                          std::fabs(have.d - wanted) <= e.tolerance;
        if (!same) {
            // Prints the wanted value as narrowed, the one that was really compared.
            TagNumber shown = want;
            shown.d         = wanted;
            add(missed, std::string(tag.key) + (tag.count == 1 ? "" : "[" + std::to_string(k) + "]") + " " +
                            tagNumberText(tag.type, have) + ", expected " + tagNumberText(tag.type, shown));
        }
    }
}

// `m_next` only moves forward and ended expectations are dropped, so a frame index must not go
// back.
bool TagJudge::judge(const ObservedFrame& f, const ObservedDeclared& d, std::string& missed)
{
    const std::vector<FrameExpectation>& all = m_scenario.declared.expect;
    bool                                 begun = false;
    // An expectation for frames 5 to 9 opens at frame 5 and is dropped at 10. The loop takes all
    // that are due, also when several begin together.
    while (m_next < m_byFirst.size() && all[m_byFirst[m_next]].first <= f.index) {
        m_open.push_back(m_byFirst[m_next++]);
        begun = true;
    }
    m_open.erase(std::remove_if(m_open.begin(), m_open.end(), [&](size_t i) { return all[i].last < f.index; }),
                 m_open.end());
    if (begun) {
        // New entries were appended by first frame, so file order is restored here. Removal keeps
        // the order, hence no sort without a new entry.
        std::sort(m_open.begin(), m_open.end());
    }
    missed.clear();
    if (m_open.empty()) {
        return false;
    }
    /* Key by key, the last expectation in file order that gives it decides, as segments overlay inputs. */
    const FrameExpectation* dependencies = nullptr;
    const FrameExpectation* satisfied    = nullptr;
    const FrameExpectation* published    = nullptr;
    // Clears the previous frame's choices; a null pair means that no open expectation covers that
    // output.
    std::fill(m_outputs.begin(), m_outputs.end(), std::make_pair(nullptr, nullptr));
    for (const size_t i : m_open) {
        const FrameExpectation& e = all[i];
        // If expectation 0 gives dependencies and published tags and expectation 1 only
        // dependencies, then 1 decides the dependencies and 0 still decides the published tags.
        dependencies              = e.hasDependencies ? &e : dependencies;
        satisfied                 = e.satisfied >= 0 ? &e : satisfied;
        published                 = e.hasPublished ? &e : published;
        for (const FrameExpectation::Output& o : e.outputs) {
            // The expectation is kept beside its output because output() takes the tolerance from
            // it.
            m_outputs[static_cast<size_t>(m_outputOf[o.tag])] = { &e, &o };
        }
    }
    if (dependencies != nullptr) {
        const std::vector<uint32_t> reported = sortedIds(d.dependencies);
        // The expected ids are compared as they stand, so they must already be sorted, unique and
        // without selectors.
        if (reported != dependencies->dependencies) {
            add(missed, "dependencies: reported " + names(reported) + ", expected " + names(dependencies->dependencies));
        }
    }
    if (satisfied != nullptr && f.satisfied != (satisfied->satisfied == 1)) {
        add(missed, f.satisfied ? "satisfied: finished, expected not to"
                                : "satisfied: not finished within " + std::to_string(m_scenario.maxCallsPerFrame) +
                                      " calls, expected to");
    }
    for (const auto& [e, o] : m_outputs) {
        if (e != nullptr) {
            output(*e, *o, d, missed);
        }
    }
    if (published != nullptr) {
        const std::vector<uint32_t> tags = sortedIds(d.published);
        if (tags != published->published) {
            add(missed, "published: " + names(tags) + ", expected " + names(published->published));
        }
    }
    // True says only that the frame was held to something; whether it passed shows in `missed`.
    return true;
}

} /* namespace chisim */
