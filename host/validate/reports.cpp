/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/reports.h"

#include <nlohmann/json.hpp>

#include "host/platform/toolversion.h"
#include "host/report/xml.h"

namespace chivalidate {

namespace {

using chisim::xmlEscape;

// Turns a finished run's results into two documents, JUnit XML and JSON, each built whole in
// memory and then written with one fwrite. Both writers tally by handing count a small test and
// lean on CheckResult's own failed() and interrupted(), so the two reports agree on what counts as
// a failure. Neither changes the facts, and they can run in either order.
size_t count(const RunFacts& facts, bool (*pred)(const CheckResult&))
{
    size_t n = 0;
    for (const CheckResult& c : facts.checks) {
        n += pred(c) ? 1 : 0;
    }
    return n;
}

// Fixed at three decimals, so 1.23456 becomes "1.235"; snprintf cuts the text at 31 characters
// plus the terminator.
std::string seconds(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.3f", s);
    return buf;
}

} /* namespace */

bool writeJunit(std::FILE* out, const RunFacts& facts)
{
    // The three tallies can't overlap: failed() is whatever is not passed, skipped or interrupted,
    // so crashed, timed out and unknown statuses land in failures.
    const size_t failures = count(facts, [](const CheckResult& c) { return c.failed(); });
    const size_t skipped  = count(facts, [](const CheckResult& c) { return c.status == "skipped"; });
    const size_t errors   = count(facts, [](const CheckResult& c) { return c.interrupted(); });
    std::string  x        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // One suite holds the whole run, so the same totals serve both the testsuites and the
    // testsuite element.
    const std::string totals = " tests=\"" + std::to_string(facts.checks.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                               "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds(facts.seconds) +
                               "\"";
    x += "<testsuites name=\"chi-node-host validate\"" + totals + ">\n";
    x += "  <testsuite name=\"" + xmlEscape("validate " + facts.library) + "\"" + totals + ">\n";
    x += "    <properties>\n";
    x += "      <property name=\"chi-node-host\" value=\"" + xmlEscape(chihost::toolVersion()) + "\"/>\n";
    x += "      <property name=\"library\" value=\"" + xmlEscape(facts.library) + "\"/>\n";
    x += "      <property name=\"seed\" value=\"" + std::to_string(facts.seed) + "\"/>\n";
    x += "      <property name=\"requests\" value=\"" + std::to_string(facts.requests) + "\"/>\n";
    x += "    </properties>\n";
    for (const CheckResult& c : facts.checks) {
        // The part before the first dot: "requests.hostile" gives "requests". Without a dot, find
        // returns npos and the whole name is the group.
        const std::string group = c.name.substr(0, c.name.find('.'));
        x += "    <testcase classname=\"validate." + xmlEscape(group) + "\" name=\"" + xmlEscape(c.name) +
             "\" time=\"" + seconds(c.seconds) + "\">\n";
        if (c.failed()) {
            std::string body = c.message + "\ncheck: " + c.what + "\nseed " + std::to_string(c.seed);
            if (!c.step.empty()) {
                body += "\nin progress: " + c.step;
            }
            if (!c.reproduce.empty()) {
                body += "\nreplay: " + c.reproduce;
            }
            // The attribute gets the first line of the message; the full text, with seed and
            // replay command, is the element's body.
            const std::string first = c.message.substr(0, c.message.find('\n'));
            x += "      <failure type=\"" + xmlEscape(c.status) + "\" message=\"" + xmlEscape(first) + "\">" +
                 xmlEscape(body) + "</failure>\n";
        } else if (c.interrupted()) {
            x += "      <error message=\"interrupted\">" + xmlEscape(c.message) + "</error>\n";
        } else if (c.status == "skipped") {
            x += "      <skipped message=\"" + xmlEscape(c.message) + "\"/>\n";
        }
        if (!c.metrics.empty()) {
            x += "      <system-out>" + xmlEscape(c.metrics) + "</system-out>\n";
        }
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    // A full count says the stream took the bytes; a later flush can still fail, and that is the
    // caller's to notice.
    return std::fwrite(x.data(), 1, x.size(), out) == x.size();
}

bool writeJson(std::FILE* out, const RunFacts& facts)
{
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckResult& c : facts.checks) {
        nlohmann::json j = { { "name", c.name }, { "what", c.what }, { "status", c.status },
                             { "seconds", c.seconds }, { "seed", c.seed } };
        if (!c.message.empty()) {
            j["message"] = c.message;
        }
        // runIsolated hands back the last noted step for a pass too, so the step is written just
        // for failures, where it tells what was going on.
        if (c.failed() && !c.step.empty()) {
            j["in_progress"] = c.step;
        }
        if (!c.reproduce.empty()) {
            j["reproduce"] = c.reproduce;
        }
        if (!c.metrics.empty()) {
            j["metrics"] = nlohmann::json::parse(c.metrics, nullptr, false);
        }
        checks.push_back(std::move(j));
    }
    nlohmann::json doc = {
        { "version", chihost::toolVersion() },
        { "library", facts.library },
        { "seed", facts.seed },
        { "requests", facts.requests },
        { "seconds", facts.seconds },
        { "passed", count(facts, [](const CheckResult& c) { return c.status == "passed"; }) },
        { "failed", count(facts, [](const CheckResult& c) { return c.failed(); }) },
        { "skipped", count(facts, [](const CheckResult& c) { return c.status == "skipped"; }) },
        { "checks", checks },
    };
    // Both keys exist only in a run that was stopped; then passed, failed, skipped and interrupted
    // add up to the number of checks.
    if (!facts.stoppedBy.empty()) {
        doc["interrupted"] = count(facts, [](const CheckResult& c) { return c.interrupted(); });
        doc["stopped_by"]  = facts.stoppedBy;
    }
    // Strings can carry bytes that aren't valid UTF-8; the replace handler swaps them for U+FFFD,
    // where the default would throw and lose the report.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

} /* namespace chivalidate */
