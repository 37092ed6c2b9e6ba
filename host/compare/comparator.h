/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The verdict of a comparison: two sides' steps judged pair by pair, the
 * first differing ones shown side by side, the summary and the JSON. What
 * a side could not be compared on is named as such, never counted equal.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/compare/compare.h"
#include "host/compare/observation.h"
#include "host/report/writers.h"

namespace chicompare {

enum Kind : unsigned {
    StartKind, Results, Dependencies, RequestFlags, WriteBack, Publishes, LogLines, EndKind, KindCount
};

/* Records a side may lack (a recording made before they were kept): HeldRecord bits of recording.h. */
struct Unheld {
    unsigned    records = 0;
    std::string reason; /* "not in the recording (format 4)" */
};

class Comparator {
public:
    Comparator(chisim::OutFile& out, const CompareOptions& options, const chisim::Scenario& scenario)
        : m_out(out), m_options(options), m_scenario(scenario)
    {
    }

    /* Before the first step: what side A (0) or B (1) does not hold. */
    void unheld(unsigned side, const Unheld& what) { m_unheld[side] = what; }

    bool done() const { return m_done; }
    void compare(const Step& a, const Step& b);
    void ends(const Step& a, const Step& b);
    /* No difference, and nothing left out. */
    bool identical() const { return m_differing == 0 && notCompared() == 0; }
    bool differs() const { return m_differing != 0; }
    void summary();
    nlohmann::json json(const nlohmann::json& sides) const;

private:
    static unsigned                     frameKinds(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b);
    static const chisim::ObservedStart* startOf(const Step& s);

    /* HeldRecord bits left out on either side, and the words that say why. */
    unsigned    notCompared() const;
    std::string notComparedWhy(unsigned record) const;

    std::string where(const Step& a, const Step& b, unsigned kinds) const;
    void detail(const std::string& label, const std::string& member, const std::string& a, const std::string& b);
    void row(bool differs, const std::string& label, const std::string& a, const std::string& b);
    void show(const Step& a, const Step& b, unsigned kinds);
    void showFrame(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b, unsigned kinds);
    void showDependencyRecord(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b);
    void showLines(const Lines& a, const Lines& b);

    chisim::OutFile&            m_out;
    const CompareOptions&       m_options;
    const chisim::Scenario&     m_scenario;
    Unheld                      m_unheld[2];
    unsigned                    m_unobserved = 0; /* left out of a frame whatever the sides declared */
    uint64_t                    m_frames    = 0;
    uint64_t                    m_differing = 0;
    uint64_t                    m_count[KindCount] = {};
    std::string                 m_first[KindCount];
    std::vector<nlohmann::json> m_shown;
    std::string                 m_endA, m_endB, m_endWordsA, m_endWordsB, m_endWordsBoth;
    nlohmann::json              m_details;
    bool                        m_done = false;
};

} /* namespace chicompare */
