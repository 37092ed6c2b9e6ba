/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/comparator.h"

#include <algorithm>
#include <cstring>

#include "host/compare/declaredsteps.h"
#include "host/compare/framefacts.h"
#include "host/compare/recording.h"
#include "host/compare/startend.h"
#include "host/platform/toolversion.h"

namespace chicompare {

namespace {

// Compares two runs step by step and reports where they part. compare() takes one step from each
// side, turns their differences into a mask with one bit per kind, updates the counts and lets
// show() print and store the first few. Once a side has ended or the step kinds differ, m_done
// makes it ignore later pairs. summary() and json() read the end texts that ends() stores, so
// ends() has to come before them. The names here are indexed by kind: entry k belongs to bit 1u <<
// k, so their order must follow the enumeration.
const char* const KindNames[KindCount] = { "start",     "results",   "dependencies", "request flags", "write-back",
                                           "publishes", "log lines", "end" };

// Width of the column for side A, an int because printf's `*` takes one. Shorter text is padded;
// longer text is not cut but pushes side B to the right.
constexpr int Column = 40;

/* The records a side may lack, in the summary's words; request flags are a kind of their own. */
struct HeldName {
    HeldRecord  record;
    const char* name;
};
// Each record is a mask bit, tested against notCompared(). The printed summary and the JSON both
// walk this table.
constexpr HeldName HeldNames[] = { { RequestFlagRecords, "request flags" }, { DependencyRecords, "dependency records" } };

} /* namespace */

// Expects the pairs in the order of the runs. A pair adds at most one to m_differing but one to
// the count of each kind it differs in, so the counts per kind can add up to more than the total.
void Comparator::compare(const Step& a, const Step& b)
{
    if (m_done) {
        return;
    }
    unsigned                     kinds = 0;
    const chisim::ObservedStart* x     = startOf(a);
    const chisim::ObservedStart* y     = startOf(b);
    /* A node not created, against one that was or another not created: the start it held says how. */
    const bool startDiffers = x != nullptr && y != nullptr && !sameStart(*x, *y);
    // The sides no longer line up, for instance a frame against an end, so comparing stops after
    // this pair. It counts as a different end, unless both steps hold a start and these differ;
    // then the start is named as the difference instead.
    if (a.kind != b.kind) {
        kinds  = startDiffers ? 1u << StartKind : 1u << EndKind;
        m_done = true;
    } else if (a.kind == Step::End) {
        // Both sides ended here, and the way they ended and the starts they held can differ
        // independently, so both bits may be set.
        kinds  = (sameEnd(a, b) ? 0 : 1u << EndKind) | (startDiffers ? 1u << StartKind : 0);
        m_done = true;
    } else if (a.kind == Step::Start) {
        if (!sameStart(a.start, b.start)) {
            kinds |= 1u << StartKind;
        }
    } else {
        // Differences in the declared outputs have no kind of their own and are counted as
        // write-back.
        kinds = frameKinds(a.frame, b.frame) | (sameDeclared(a.declared, b.declared) ? 0u : 1u << WriteBack);
        ++m_frames;
        // One frame without observed records on either side is enough to mark both kinds of record
        // as not fully compared for the whole run.
        if (!a.frame.recordsObserved || !b.frame.recordsObserved) {
            m_unobserved |= RequestFlagRecords | DependencyRecords;
        }
    }
    /* Against a side that ended, the end is the difference; its lines of a cut frame say no more. */
    if (a.kind == b.kind && !a.lines.same(b.lines)) {
        kinds |= 1u << LogLines;
    }
    if (kinds == 0) {
        return;
    }
    ++m_differing;
    for (unsigned k = 0; k < KindCount; ++k) {
        if (kinds & (1u << k)) {
            // The count is tested before it goes up, so the place is stored for the first
            // difference of a kind only. where() gets just this kind's bit: if start and end
            // differ in one pair, each is given its own place.
            if (m_count[k]++ == 0) {
                m_first[k] = where(a, b, 1u << k);
            }
        }
    }
    // Later differences are still counted above, but neither printed nor stored.
    if (m_shown.size() < m_options.show) {
        show(a, b, kinds);
    }
}

// Stores the wording for summary() and json(). The text for both sides is built from `a` alone,
// which is enough because summary() uses it only when the words of A and B are equal.
void Comparator::ends(const Step& a, const Step& b)
{
    m_endA      = endText(a);
    m_endB      = endText(b);
    m_endWordsA = endWords(a, m_scenario.firstFrameNumber);
    m_endWordsB = endWords(b, m_scenario.firstFrameNumber);
    m_endWordsBoth = endWords(a, m_scenario.firstFrameNumber, true);
}

// The union of what either side lacked from the outset and what some compared frame did not have.
unsigned Comparator::notCompared() const
{
    return m_unheld[0].records | m_unheld[1].records | m_unobserved;
}

// Joins the reasons of the two sides with "; ". A reason already contained in the text is skipped,
// so two sides lacking a record for the same reason state it once. With no reason from a side, the
// gap came from single frames.
std::string Comparator::notComparedWhy(unsigned record) const
{
    std::string why;
    for (const Unheld& u : m_unheld) {
        if ((u.records & record) != 0 && why.find(u.reason) == std::string::npos) {
            why += (why.empty() ? "" : "; ") + u.reason;
        }
    }
    return why.empty() ? "not observed in every frame" : why;
}

void Comparator::summary()
{
    /* What was compared, how each side ended and what differed, in words that agree. */
    const std::string sides = m_endWordsA == m_endWordsB ? "A and B " + m_endWordsBoth
                                                         : "A " + m_endWordsA + ", B " + m_endWordsB;
    std::string       found = "no difference";
    std::string       left;
    for (const HeldName& h : HeldNames) {
        if ((notCompared() & h.record) != 0) {
            left += (left.empty() ? "; not compared: " : ", ") + std::string(h.name);
        }
    }
    // A clean result is worded more narrowly when some records were left out, so that it does not
    // claim more than was compared.
    if (!left.empty() && !differs()) {
        found = "no difference in what both sides hold";
    }
    if (differs()) {
        std::string names;
        for (unsigned k = 0; k < KindCount; ++k) {
            if (m_count[k] != 0) {
                names += (names.empty() ? "" : ", ") + std::string(KindNames[k]);
            }
        }
        found = std::to_string(m_differing) + (m_differing == 1 ? " difference (" : " differences (") + names + ")";
    }
    m_out.printf("\ncompared %llu frame%s; %s: %s%s\n", static_cast<unsigned long long>(m_frames),
                 m_frames == 1 ? "" : "s", chisim::escapeControls(sides).c_str(), found.c_str(), left.c_str());
    for (unsigned k = 0; k < KindCount; ++k) {
        // The reason takes the place of the count, as a 0 here would read as agreement.
        // Dependencies keep their count below, because their number and tags are compared even
        // without the records.
        if (k == RequestFlags && (notCompared() & RequestFlagRecords) != 0) {
            m_out.printf("  %s: %s\n", KindNames[k], notComparedWhy(RequestFlagRecords).c_str());
            continue;
        }
        m_out.printf("  %-13s %llu%s\n", KindNames[k], static_cast<unsigned long long>(m_count[k]),
                     m_count[k] ? (" (first at " + m_first[k] + ")").c_str() : "");
        if (k == Dependencies && (notCompared() & DependencyRecords) != 0) {
            m_out.printf("  dependency records: %s, beyond the count and tags\n",
                         notComparedWhy(DependencyRecords).c_str());
        }
    }
    m_out.printf("A: %s\nB: %s\n", chisim::escapeControls(m_endA).c_str(),
                 chisim::escapeControls(m_endB).c_str());
    // m_shown holds one entry per difference printed, so its size is the number shown, while
    // m_differing counts them all.
    if (m_differing > m_shown.size()) {
        m_out.printf("shown: the first %zu (--show N shows more)\n", m_shown.size());
    }
}

// `sides` must hold the description of A at index 0 and that of B at index 1.
nlohmann::json Comparator::json(const nlohmann::json& sides) const
{
    nlohmann::json kinds = nlohmann::json::object();
    for (unsigned k = 0; k < KindCount; ++k) {
        // A kind that never differed has a null "first". "compared" can be false for request flags
        // alone; gaps in the dependency records are listed under "not_compared".
        kinds[KindNames[k]] = { { "count", m_count[k] },
                                { "first", m_count[k] ? nlohmann::json(m_first[k]) : nlohmann::json(nullptr) },
                                { "compared", k != RequestFlags || (notCompared() & RequestFlagRecords) == 0 } };
    }
    nlohmann::json left = nlohmann::json::array();
    for (const HeldName& h : HeldNames) {
        if ((notCompared() & h.record) != 0) {
            left.push_back({ { "records", h.name }, { "why", notComparedWhy(h.record) } });
        }
    }
    /* Nothing found where something was left out is no verdict either way. */
    const nlohmann::json same = differs() ? nlohmann::json(false) : left.empty() ? nlohmann::json(true) : nullptr;
    return { { "version", chihost::toolVersion() },
             { "a", sides[0] },
             { "b", sides[1] },
             { "scenario", { { "source", m_options.scenarioSource }, { "name", m_scenario.name },
                             { "frames", m_scenario.frames } } },
             { "frames_compared", m_frames },
             { "identical", same },
             { "differing", m_differing },
             { "differences", kinds },
             { "not_compared", left },
             { "ends", { { "a", m_endA }, { "b", m_endB } } },
             { "shown", m_shown } };
}

// Returns the mask of differing kinds and changes nothing. The arrays are compared whole, not just
// up to the number of calls, so the unused slots must hold the same filler on both sides or equal
// frames would be reported as different.
unsigned Comparator::frameKinds(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b)
{
    const bool sameOutcome = a.satisfied == b.satisfied && a.stuck == b.stuck && a.failed == b.failed;
    unsigned   kinds       = 0;
    if (a.calls != b.calls || !sameOutcome || a.otherFailures != b.otherFailures ||
        std::memcmp(a.results, b.results, sizeof(a.results)) != 0) {
        kinds |= 1u << Results;
    }
    /* The records themselves, when both sides observed them. */
    const bool records = a.recordsObserved && b.recordsObserved;
    // The digest and the counts are always compared. The digests of the records join in only when
    // both sides observed them; otherwise a side that could not look would seem to differ.
    if (a.dependencyDigest != b.dependencyDigest ||
        std::memcmp(a.dependencyCounts, b.dependencyCounts, sizeof(a.dependencyCounts)) != 0 ||
        (records && std::memcmp(a.dependencyRecordDigests, b.dependencyRecordDigests,
                                sizeof(a.dependencyRecordDigests)) != 0)) {
        kinds |= 1u << Dependencies;
    }
    if (records && std::memcmp(a.requestFlags, b.requestFlags, sizeof(a.requestFlags)) != 0) {
        kinds |= 1u << RequestFlags;
    }
    // Payload 0 is the transform and payload 1 the stream crop. The digests per call also catch a
    // payload that differed after an earlier call but ended up equal.
    if (a.writeBacks != b.writeBacks || a.cropWritten != b.cropWritten || a.hasAfter != b.hasAfter ||
        a.failedClear != b.failedClear ||
        !samePayload(payload(a, 0), payload(b, 0)) ||
        !samePayload(payload(a, 1), payload(b, 1)) ||
        std::memcmp(a.payloadDigests, b.payloadDigests, sizeof(a.payloadDigests)) != 0) {
        kinds |= 1u << WriteBack;
    }
    // Count and digest decide here; the list of tags itself is used only for display in
    // showFrame().
    if (a.publishes != b.publishes || a.publishDigest != b.publishDigest) {
        kinds |= 1u << Publishes;
    }
    return kinds;
}

/* A step's start, or the start an end of a node not created holds; null otherwise. */
const chisim::ObservedStart* Comparator::startOf(const Step& s)
{
    // The pointer leads into `s`, so it is valid only as long as that step is.
    return s.kind == Step::Start || (s.kind == Step::End && s.startHeld) ? &s.start : nullptr;
}

// If either side is a frame, its index names the place, so a frame against an end reads "frame
// 12". Otherwise a start step on either side, or the start bit in `kinds`, gives "the start", and
// what remains is "the end".
std::string Comparator::where(const Step& a, const Step& b, unsigned kinds) const
{
    const Step& s = a.kind == Step::Frame ? a : b;
    if (s.kind == Step::Frame) {
        return "frame " + std::to_string(s.frame.index);
    }
    return a.kind == Step::Start || b.kind == Step::Start || (kinds & (1u << StartKind)) ? "the start"
                                                                                         : "the end";
}

/* A differing fact beyond the table's columns: a row, and the same words in the JSON. */
void Comparator::detail(const std::string& label, const std::string& member, const std::string& a,
                        const std::string& b)
{
    const std::string named = member.empty() ? "" : member + " ";
    row(true, label, named + a, named + b);
    // show() empties this list for each step it prints and stores it with that step, so detail()
    // belongs inside a call of show().
    m_details.push_back(label + ": " + named + a + " against " + b);
}

// A '*' in front marks a differing row; a blank marks one shown for context. Both values are
// escaped here, so callers pass them raw.
void Comparator::row(bool differs, const std::string& label, const std::string& a, const std::string& b)
{
    m_out.printf("%c %-24s %-*s %s\n", differs ? '*' : ' ', label.c_str(), Column,
                 chisim::escapeControls(a).c_str(), chisim::escapeControls(b).c_str());
}

// Prints one differing pair as a table with a column per side and appends the same facts to
// m_shown for the JSON.
void Comparator::show(const Step& a, const Step& b, unsigned kinds)
{
    std::string names;
    for (unsigned k = 0; k < KindCount; ++k) {
        if (kinds & (1u << k)) {
            names += (names.empty() ? "" : ", ") + std::string(KindNames[k]);
        }
    }
    const Step& s = a.kind == Step::Frame ? a : b;
    std::string title = where(a, b, kinds);
    m_details         = nlohmann::json::array();
    if (s.kind == Step::Frame) {
        // The index counts from 0 within the scenario, the frame number from the scenario's first:
        // index 4 with a first number of 100 is frame number 104.
        title += " (frame number " + std::to_string(m_scenario.firstFrameNumber + s.frame.index) + ")";
    }
    m_out.printf("\n%s differs in %s\n", title.c_str(), names.c_str());
    m_out.printf("  %-24s %-*s %s\n", "", Column, "A", "B");
    const bool end = (kinds & (1u << EndKind)) != 0;
    if (a.kind == Step::Frame && b.kind == Step::Frame) {
        showFrame(a.frame, b.frame, kinds);
        // detail() marks its rows as different, so each row returned here is reported as a
        // difference in both the table and the JSON.
        for (const DeclaredRow& r : declaredRows(m_scenario.declared, a.declared, b.declared)) {
            detail(r.label, "", r.a, r.b);
        }
    } else if (startOf(a) != nullptr && startOf(b) != nullptr &&
               ((a.kind == Step::Start && b.kind == Step::Start) || (kinds & (1u << StartKind)))) {
        // Equal rows are left out unless marked `always`; those are printed as context, without
        // the '*'.
        for (const StartRow& r : startRows(*startOf(a), *startOf(b))) {
            if (r.always || r.a != r.b) {
                row(r.a != r.b, r.label, r.a, r.b);
            }
        }
    }
    // Stands outside the branches above because the end can differ together with the start, and
    // also when a frame faces an end.
    if (end) {
        row(true, "run", endText(a), endText(b));
    }
    if (kinds & (1u << LogLines)) {
        showLines(a.lines, b.lines);
    }
    nlohmann::json j = { { "at", title }, { "kinds", nlohmann::json::array() }, { "a", stepJson(a) },
                         { "b", stepJson(b) } };
    if (!m_details.empty()) {
        j["details"] = m_details;
    }
    for (unsigned k = 0; k < KindCount; ++k) {
        if (kinds & (1u << k)) {
            j["kinds"].push_back(KindNames[k]);
        }
    }
    if (s.kind == Step::Frame) {
        j["frame"]        = s.frame.index;
        j["frame_number"] = m_scenario.firstFrameNumber + s.frame.index;
    }
    // compare() tests the size of m_shown against the limit, so each call of show() has to append
    // exactly one entry.
    m_shown.push_back(std::move(j));
}

// Prints results and status for each frame shown, as context for the rest; the other groups of
// rows appear only when their bit is set in `kinds`.
void Comparator::showFrame(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b, unsigned kinds)
{
    const bool results = (kinds & (1u << Results)) != 0;
    // This row and the next share one mark: if only the status differs, the results row gets a '*'
    // too.
    row(results, "results", listOf(a.results, a.calls, false), listOf(b.results, b.calls, false));
    row(results, "status", statusOf(a), statusOf(b));
    if (a.otherFailures != b.otherFailures) {
        row(true, "buffer-properties failed", std::to_string(a.otherFailures), std::to_string(b.otherFailures));
    }
    if (kinds & (1u << Dependencies)) {
        row(true, "dependencies per call", dependencyText(a), dependencyText(b));
        if (a.recordsObserved && b.recordsObserved) {
            showDependencyRecord(a, b);
        }
    }
    if (kinds & (1u << RequestFlags)) {
        // The larger of the two counts, so a call that just one side made is looked at as well,
        // capped at the size of the arrays. The loop stops at the first differing call, which
        // keeps the table short.
        const uint32_t calls = std::min(std::max(a.calls, b.calls), chisim::MaxCallsLimit);
        for (uint32_t c = 0; c < calls; ++c) {
            if (std::memcmp(a.requestFlags[c], b.requestFlags[c], sizeof(a.requestFlags[c])) != 0) {
                detail("request flags call " + std::to_string(c + 1), "",
                       requestFlagsText(a.requestFlags[c], b.requestFlags[c]),
                       requestFlagsText(b.requestFlags[c], a.requestFlags[c]));
                break;
            }
        }
    }
    if (kinds & (1u << WriteBack)) {
        row(a.writeBacks != b.writeBacks, "set-port-metadata calls", std::to_string(a.writeBacks),
            std::to_string(b.writeBacks));
        auto written = [](const chisim::ObservedFrame& r) { return r.cropWritten ? "yes" : "no"; };
        if (a.cropWritten != b.cropWritten) {
            row(true, "stream crop written", written(a), written(b));
        }
        // Printed even when equal, since the crop gives context for the other write-back rows.
        row(residualCrop(a) != residualCrop(b), "residual crop held", residualCrop(a), residualCrop(b));
        for (unsigned k = 0; k < 2; ++k) {
            const Payload x = payload(a, k);
            const Payload y = payload(b, k);
            if (samePayload(x, y)) {
                continue;
            }
            if (x.held != y.held || x.bytes != y.bytes) {
                auto size = [](const Payload& p) { return p.held ? std::to_string(p.bytes) + " bytes" : "none"; };
                row(true, x.name, size(x), size(y));
            }
            // Looks for the first differing byte among those kept. If there is none, no bytes are
            // printed: the difference is then in the size or past the kept part.
            size_t at = 0;
            while (at < x.kept && x.data[at] == y.data[at]) {
                ++at;
            }
            if (at < x.kept) {
                // Rounds down to a multiple of 4 so the excerpt starts on a 32-bit boundary. A
                // difference at byte 14 gives 12, and bytes 12 to 23 are shown, fewer if the kept
                // part ends sooner.
                at &= ~size_t(3);
                const size_t to = std::min<size_t>(at + 12, x.kept);
                row(true, std::string(k == 0 ? chisim::fieldInfo(chisim::Field::Transform).key : "stream crop") + " @" + std::to_string(at),
                    hexBytes(x.data, at, to), hexBytes(y.data, at, to));
            }
        }
        const uint32_t calls = std::min(std::max(a.calls, b.calls), chisim::MaxCallsLimit);
        // The last call is left out: with 3 calls, the payloads after calls 1 and 2 are compared.
        // Writing c + 1 < calls also holds for 0 calls, where calls - 1 would wrap around.
        for (uint32_t c = 0; c + 1 < calls; ++c) {
            if (a.payloadDigests[c] != b.payloadDigests[c]) {
                // Only the low 32 bits of each digest are printed. The test above uses the whole
                // values, so two different digests could in principle look alike here.
                row(true, "payloads after call " + std::to_string(c + 1), "(digest) " + hex32(uint32_t(a.payloadDigests[c])),
                    "(digest) " + hex32(uint32_t(b.payloadDigests[c])));
                break;
            }
        }
    }
    if (kinds & (1u << Publishes)) {
        // The count can exceed the number of tags kept, so it is capped before the list is read.
        row(true, "published tags", listOf(a.publishedTags, std::min(a.publishes, chisim::ObservedTags), true),
            listOf(b.publishedTags, std::min(b.publishes, chisim::ObservedTags), true));
    }
}

/* The first call whose record differs, member by member as far as both sides kept it. */
void Comparator::showDependencyRecord(const chisim::ObservedFrame& a, const chisim::ObservedFrame& b)
{
    // The smaller count here, since a record can only be set against one from the same call on the
    // other side. c counts from 1, as calls are named in the output, so the digest sits at c - 1.
    const uint32_t calls = std::min(std::min(a.calls, b.calls), chisim::MaxCallsLimit);
    for (uint32_t c = 1; c <= calls; ++c) {
        if (a.dependencyRecordDigests[c - 1] == b.dependencyRecordDigests[c - 1]) {
            continue;
        }
        const std::string label = "dependency record call " + std::to_string(c);
        DependencyRecord  x, y;
        const bool        knownA = dependencyRecordAt(a, c, x);
        const bool        knownB = dependencyRecordAt(b, c, y); /* fills y whatever side A knew */
        const bool        known  = knownA && knownB;
        /* The tags either side reported are in the row above. */
        const uint32_t read = std::min(std::max(a.dependencyCounts[c - 1], b.dependencyCounts[c - 1]),
                                       MaxDependencyEntries);
        // Counts the differing members reported; the callback prints the first four and passes
        // over the rest.
        uint32_t shown = 0;
        recordDifferences(x, y, read, !known, [&](const RecordMember& m, size_t i, uint64_t u, uint64_t v) {
            if (shown++ < 4) {
                detail(label, memberName(m, i), memberText(m, u), memberText(m, v));
            }
        });
        // With a record that could not be rebuilt in full and no differing member found, the
        // digests at least show that the two differ.
        if (shown == 0 && !known) {
            detail(label, "(digest)", hex32(uint32_t(a.dependencyRecordDigests[c - 1])),
                   hex32(uint32_t(b.dependencyRecordDigests[c - 1])));
        }
        // Only the first differing call is explained.
        return;
    }
}

// Shows both line counts and then the first line that differs, after the common beginning. The
// counts can differ from the number of lines kept as text, so the two are looked at separately.
void Comparator::showLines(const Lines& a, const Lines& b)
{
    row(a.count != b.count, "log lines", std::to_string(a.count), std::to_string(b.count));
    const std::vector<std::string> x = splitLines(a);
    const std::vector<std::string> y = splitLines(b);
    size_t                         i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) {
        ++i;
    }
    if (i >= x.size() && i >= y.size()) {
        return; /* past the lines kept */
    }
    m_out.printf("* log line %zu\n    A  %s\n    B  %s\n", i + 1,
                 i < x.size() ? chisim::escapeControls(readableLine(x[i])).c_str() : "(none)",
                 i < y.size() ? chisim::escapeControls(readableLine(y[i])).c_str() : "(none)");
}

} /* namespace chicompare */
