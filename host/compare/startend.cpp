/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/startend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace chicompare {

namespace {

// Turns what was observed at a run's start and at its end into text, JSON and equality answers.
// Each observed start becomes labelled rows of strings, with "-" where a fact was not obtained,
// and two starts are equal when their row texts are equal, so display and comparison share one
// source. The JSON form reads the same observed facts directly and leaves out keys for stages that
// were not reached. Ends are worded from the run's end kind and destroy result, but are compared
// field by field instead of by their words.
std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%#x", v);
    return buf;
}

std::string size(uint32_t w, uint32_t h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

std::string requirement(const chisim::ObservedRequirement& r)
{
    return "port " + std::to_string(r.port) + " " + size(r.minWidth, r.minHeight) + ".." +
           size(r.maxWidth, r.maxHeight) + " opt " + size(r.optimalWidth, r.optimalHeight);
}

// publishCount is the count as observed and may exceed the array, so it is clamped before
// indexing; the separate count row still shows the full number. An empty list gives "-", the same
// text as a node that was not created, and the "publish list" row tells those two apart.
std::string tagList(const chisim::ObservedStart& s)
{
    const uint32_t n = std::min(s.publishCount, MaxPublishTags);
    std::string    out;
    for (uint32_t i = 0; i < n; ++i) {
        out += (i ? "," : "") + hex(s.publishTags[i]);
    }
    return out.empty() ? "-" : out;
}

nlohmann::json requirementJson(const chisim::ObservedRequirement& r)
{
    // In nlohmann::json a braced list of pairs that each begin with a string becomes an object,
    // while the inner pairs of numbers become arrays: "min" holds [width, height].
    return { { "port", r.port },
             { "min", { r.minWidth, r.minHeight } },
             { "max", { r.maxWidth, r.maxHeight } },
             { "optimal", { r.optimalWidth, r.optimalHeight } } };
}

} /* namespace */

std::vector<StartRow> startRows(const chisim::ObservedStart& a, const chisim::ObservedStart& b)
{
    std::vector<StartRow> rows;
    auto add = [&rows](std::string label, std::string x, std::string y, bool always = false) {
        rows.push_back({ std::move(label), std::move(x), std::move(y), always });
    };
    add("failed callbacks", std::to_string(a.failures), std::to_string(b.failures), true);
    add("set-node-interface", std::to_string(a.setInterfaceResult), std::to_string(b.setInterfaceResult));
    // A success result without a node handle gets a suffix, so it cannot compare equal to a create
    // that really gave a node.
    auto create = [](const chisim::ObservedStart& s) {
        return std::to_string(s.createResult) + (!s.created && s.createResult == ResultSuccess ? " (no node handle)" : "");
    };
    add("create", create(a), create(b));
    /* A node not created was asked nothing more. */
    auto listed = [](const chisim::ObservedStart& s, const std::string& text) { return s.created ? text : "-"; };
    add("publish list", listed(a, std::to_string(a.publishListResult)), listed(b, std::to_string(b.publishListResult)));
    auto count = [&listed](const chisim::ObservedStart& s) {
        return listed(s, std::to_string(s.publishCount) + " (aux " + std::to_string(s.publishAux) + ")");
    };
    add("publish list count", count(a), count(b));
    add("publish list tags", listed(a, tagList(a)), listed(b, tagList(b)));
    // The result is shown only if the query was made, so a query that returned 0 reads "0" and one
    // never made reads "-".
    auto query = [](const chisim::ObservedStart& s) { return s.queried ? std::to_string(s.queryResult) : "-"; };
    add("buffer query", query(a), query(b));
    add("input requirement", a.queried ? requirement(a.input) : "-", b.queried ? requirement(b.input) : "-");
    // The larger port count decides the rows, so an output only one side has still appears and
    // counts as a difference: with 2 and 3 ports, "output 3" shows "-" on the first side. The
    // clamp to MaxPorts keeps the indexes below inside the arrays.
    const uint32_t ports = std::min<uint32_t>(std::max(a.ports, b.ports), chisim::MaxPorts);
    for (uint32_t i = 0; i < ports; ++i) {
        const std::string n = std::to_string(i + 1);
        add("output " + n + " requirement", i < a.ports ? requirement(a.outputs[i]) : "-",
            i < b.ports ? requirement(b.outputs[i]) : "-");
        add("output " + n + " properties", i < a.ports ? std::to_string(a.propertiesResults[i]) : "-",
            i < b.ports ? std::to_string(b.propertiesResults[i]) : "-");
    }
    auto port0 = [](const chisim::ObservedStart& r) {
        return r.port0Served ? size(r.port0Width, r.port0Height) : std::string("-");
    };
    add("port 0 negotiated", port0(a), port0(b), true);
    return rows;
}

bool sameStart(const chisim::ObservedStart& a, const chisim::ObservedStart& b)
{
    /* The rows are the facts: what is compared is what is shown. */
    const std::vector<StartRow> rows = startRows(a, b);
    // Any fact added to startRows takes part in equality at once, and a fact whose text drops
    // detail is compared without that detail. The always flag plays no part.
    return std::all_of(rows.begin(), rows.end(), [](const StartRow& r) { return r.a == r.b; });
}

void startJson(const chisim::ObservedStart& s, nlohmann::json& j)
{
    j["failures"] = s.failures;
    if (s.port0Served) {
        j["port0"] = { s.port0Width, s.port0Height };
    }
    j["set_node_interface"] = s.setInterfaceResult;
    j["create"]             = s.createResult;
    // "created" is written only when false, and nothing after it follows; a reader must take the
    // missing key as true.
    if (!s.created) {
        j["created"] = false;
        return;
    }
    j["publish_list"]       = { { "result", s.publishListResult },
                                { "count", s.publishCount },
                                { "aux", s.publishAux },
                                { "tags", std::vector<uint32_t>(s.publishTags,
                                                                s.publishTags + std::min(s.publishCount, MaxPublishTags)) } };
    if (s.queried) {
        nlohmann::json outputs = nlohmann::json::array();
        for (uint32_t i = 0; i < s.ports && i < chisim::MaxPorts; ++i) {
            outputs.push_back(requirementJson(s.outputs[i]));
        }
        j["buffer_query"]      = { { "result", s.queryResult }, { "input", requirementJson(s.input) },
                                   { "outputs", outputs } };
        j["buffer_properties"] = std::vector<uint32_t>(s.propertiesResults, s.propertiesResults + std::min<uint32_t>(s.ports, chisim::MaxPorts));
    }
}

const char* statusOf(const chisim::ObservedFrame& r)
{
    // The order is the precedence: a frame both failed and satisfied reads "failed", and "waiting"
    // means none of the three flags is set.
    return r.failed ? "failed" : r.satisfied ? "done" : r.stuck ? "stuck" : "waiting";
}

std::string endText(const Step& s)
{
    if (s.kind == Step::Start) {
        return "created and negotiated";
    }
    if (s.kind == Step::Frame) {
        return std::string("frame finished (") + statusOf(s.frame) + ")";
    }
    std::string text = s.end.kind == chisim::RunEndKind::Complete ? "ran to the end" : s.end.describe();
    if (s.destroyed && s.destroyResult != ResultSuccess) {
        text += ", destroy returned " + std::to_string(s.destroyResult);
    }
    return text;
}

// Gives a short phrase without a subject, such as "crashed in frame 4"; `both` only selects the
// plural for a refused create.
std::string endWords(const Step& s, uint64_t firstFrameNumber, bool both)
{
    const chisim::RunEnd& e = s.end;
    std::string           where;
    const char*           member = e.callbackMember();
    if (member != nullptr && std::strcmp(member, "pProcessRequest") == 0) {
        where = " in frame " + std::to_string(e.frameNumber - firstFrameNumber);
    } else if (member != nullptr) {
        where = std::string(" in ") + member;
    }
    switch (e.kind) {
    case chisim::RunEndKind::Complete:
        return s.destroyed && s.destroyResult != ResultSuccess
                   ? "ran to the end (destroy returned " + std::to_string(s.destroyResult) + ")"
                   : "ran to the end";
    case chisim::RunEndKind::Signalled: return "crashed" + where;
    case chisim::RunEndKind::Exited: return "exited" + where;
    case chisim::RunEndKind::Timeout: return "hung" + where;
    case chisim::RunEndKind::CreateRefused: {
        std::string words = both ? "were not created" : "was not created";
        // The create result is read only when the start is held; otherwise the phrase stops at the
        // refusal.
        if (s.startHeld) {
            words += s.start.createResult == ResultSuccess
                         ? " (create gave no node handle)"
                         : " (create returned " + std::to_string(s.start.createResult) + ")";
        }
        return words;
    }
    case chisim::RunEndKind::Corrupt: return "sent what the host refused" + where;
    default: return e.describe();
    }
}

bool sameEnd(const Step& a, const Step& b)
{
    const chisim::RunEnd& x = a.end;
    const chisim::RunEnd& y = b.end;
    /* Addresses and the watchdog's allowance differ from run to run; where and how do not. */
    bool same = x.kind == y.kind && x.callback == y.callback && x.frameNumber == y.frameNumber && x.call == y.call &&
                a.destroyed == b.destroyed && a.destroyResult == b.destroyResult;
    // Switching on x.kind alone is enough, because differing kinds have already made `same` false.
    // Each case only narrows the answer: two crashes at the same call with signals 11 and 6 are
    // different ends.
    switch (x.kind) {
    case chisim::RunEndKind::Signalled: same = same && x.signal == y.signal; break;
    case chisim::RunEndKind::Exited: same = same && x.exitStatus == y.exitStatus; break;
    /* Both starts held, the refusal's words are their create results: compared as the start. */
    case chisim::RunEndKind::CreateRefused: same = same && ((a.startHeld && b.startHeld) || x.message == y.message); break;
    case chisim::RunEndKind::Corrupt: same = same && x.message == y.message; break;
    default: break;
    }
    return same;
}

} /* namespace chicompare */
