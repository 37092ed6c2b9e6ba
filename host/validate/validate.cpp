/* SPDX-License-Identifier: Apache-2.0 */
#include "host/validate/validate.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/core/loader.h"
#include "host/core/signals.h"
#include "host/report/trace.h"
#include "host/report/writers.h"
#include "host/validate/checks.h"
#include "host/validate/reports.h"
#include "host/validate/checkprocess.h"

namespace chivalidate {

namespace {

// Returns ExitUsage so that a caller can print and leave in one statement. The value is not
// negative, which is what makes runValidation stop when selectChecks passes it on.
int inputError(const std::string& text)
{
    std::fprintf(stderr, "chi-node-host validate: %s\n", text.c_str());
    return ExitUsage;
}

// These words are more than display text: printResult, printSummary and the trace's end marker
// compare or print them, so a changed spelling must be changed there too. "skipped" is not among
// them, because runCheck sets it for a check that never ran and so has no verdict.
std::string statusOf(Verdict::Kind k)
{
    // Without a default label the compiler can warn when a new kind has no case. The return after
    // the switch covers a value outside the enumeration.
    switch (k) {
    case Verdict::Kind::Passed: return "passed";
    case Verdict::Kind::Failed: return "failed";
    case Verdict::Kind::Crashed: return "crashed";
    case Verdict::Kind::TimedOut: return "timed out";
    case Verdict::Kind::Exited: return "exited";
    case Verdict::Kind::Interrupted: return "interrupted";
    }
    return "failed";
}

// Inside single quotes the shell takes every character literally except the quote itself, so a
// quote closes the string, is added escaped, and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Makes --include pick exactly one check, since selectChecks searches for the pattern anywhere in
// a name: entry.load becomes ^entry\.load$. Only the dot is escaped, so a check name must hold no
// other character that is special in a regular expression.
std::string anchored(const std::string& name)
{
    std::string out = "^";
    for (char c : name) {
        out += c == '.' ? std::string("\\.") : std::string(1, c);
    }
    return out + "$";
}

/* The replay command: in one process, the same seed; a seeded check stops after the request in progress. */
std::string replayCommand(const ValidateOptions& o, const Check& check, uint64_t seed, const std::string& step)
{
    std::string cmd = o.program + " validate " + shellQuote(o.library) + " --reproduce " + std::to_string(seed) +
                      " --include " + shellQuote(anchored(check.name));
    if (check.seeded) {
        // Requests count from 0, so a step of "request 41" needs --requests 42 for the replay to
        // reach it. When the step names no request, the replay keeps the full count of the
        // original run.
        unsigned long long request = 0;
        const bool known = std::sscanf(step.c_str(), "request %llu", &request) == 1;
        cmd += " --requests " + std::to_string(known ? request + 1 : o.requests);
    }
    return cmd;
}

// An empty path means the output was not asked for, and file then stays null. The struct does not
// close the file by itself; writeReports does that on the way out.
struct Output {
    std::string path;
    std::FILE*  file = nullptr;
};

// Succeeds without opening anything when no path was given. On failure errno is left as fopen set
// it, for the caller's message.
bool openOutput(Output& out)
{
    if (out.path.empty()) {
        return true;
    }
    out.file = std::fopen(out.path.c_str(), "w");
    return out.file != nullptr;
}

bool closeOutput(Output& out, bool written)
{
    if (out.file == nullptr) {
        return true;
    }
    // Both the writer's own result and the stream's error flag count. errno is saved at once
    // because fclose may overwrite it.
    const bool ok = written && std::ferror(out.file) == 0;
    const int  e  = errno;
    // fclose stands first in the condition so that the file is closed even after a failed write.
    // Its own result matters as well, since buffered data may reach the disk only here. The
    // message gives fclose's errno if the writing had gone well, else the saved one, or EIO if
    // none was set.
    if (std::fclose(out.file) != 0 || !ok) {
        std::fprintf(stderr, "chi-node-host validate: cannot write %s: %s\n", out.path.c_str(),
                     std::strerror(ok ? errno : (e != 0 ? e : EIO)));
        return false;
    }
    return true;
}

/* A check's events on its own track; a thread the check starts gets a track of its own beside it. */
class CheckTrace : public TraceReceiver {
public:
    CheckTrace(chisim::TraceWriter& writer, size_t index, const std::string& check)
        : m_writer(writer), m_index(static_cast<uint32_t>(index)), m_check(check)
    {
        // Names the main track at construction, so a check appears in the trace under its name
        // even if it sends no event.
        m_writer.thread(track(0), check);
    }

    // Thread 0 of the check at index 3 gets track 4, and its thread 1 gets 100000 + 3 * 64 + 1 =
    // 100193. Each check has a block of 64 numbers for its other threads, and threads from 63 up
    // share the last one, so they cannot spill into the next check's block.
    uint32_t track(uint32_t thread) const
    {
        return thread == 0 ? m_index + 1 : 100000 + m_index * 64 + std::min<uint32_t>(thread, 63);
    }

    void event(const TraceEvent& e) override
    {
        const uint32_t tid = track(e.thread);
        // One bit per thread number records that its track has been named, so the name is written
        // only at the first event. The shift is capped at 63 as in track(), which keeps it within
        // the 64-bit mask.
        if (e.thread != 0 && (m_named & (1ull << std::min<uint32_t>(e.thread, 63))) == 0) {
            m_named |= 1ull << std::min<uint32_t>(e.thread, 63);
            m_writer.thread(tid, m_check + " thread " + std::to_string(e.thread));
        }
        const std::string name = traceName(e.what);
        /* Two differ from a run's trace: a check's metadata write names no frame, and a callback its process
           never finished carries no frame or call. */
        if (e.reserved == TraceUnfinished) {
            m_writer.complete(name, "callback", e.startNs, e.durationNs, tid, { { "unfinished", 1 } });
            return;
        }
        if (e.what == TraceSetPSMetadata) {
            m_writer.complete(name, "platform", e.startNs, e.durationNs, tid,
                              { { "entries", e.arg }, { "result", e.result } });
            return;
        }
        chisim::traceCall(m_writer, chisim::timedCall(e), tid);
    }

private:
    chisim::TraceWriter& m_writer;
    uint32_t             m_index;
    std::string          m_check;
    uint64_t             m_named = 0;
};

void printResult(const CheckResult& r)
{
    if (r.status == "passed") {
        std::printf("PASS  %-46s %7.3f s\n", r.name.c_str(), r.seconds);
        // The last argument turns parse exceptions off: malformed metrics give a discarded value,
        // for which is_object() is false, and the note is simply left out. Empty metrics are read
        // as an empty object.
        const nlohmann::json m = nlohmann::json::parse(r.metrics.empty() ? "{}" : r.metrics, nullptr, false);
        if (m.is_object() && m.contains("note") && m["note"].is_string()) {
            std::printf("      note: %s\n", m["note"].get<std::string>().c_str());
        }
    } else if (r.interrupted()) {
        std::printf("STOP  %-46s %7.3f s  %s\n", r.name.c_str(), r.seconds, r.message.c_str());
    } else if (r.status == "skipped") {
        std::printf("SKIP  %-46s %s\n", r.name.c_str(), r.message.c_str());
    } else {
        std::printf("FAIL  %-46s %7.3f s  %s\n", r.name.c_str(), r.seconds, r.status.c_str());
        std::printf("      %s\n", r.message.c_str());
        std::printf("      check: %s\n", r.what.c_str());
        std::printf("      seed %llu\n", static_cast<unsigned long long>(r.seed));
        if (!r.step.empty()) {
            std::printf("      in progress: %s\n", r.step.c_str());
        }
        std::printf("      replay: %s\n", r.reproduce.c_str());
    }
}

/* Figures reported, not judged: each callback's cost and the allocations per request. */
void printFigures(const RunFacts& facts)
{
    // The heading waits for the first check that has callback figures, so a run without them
    // prints no empty section.
    bool header = false;
    for (const CheckResult& r : facts.checks) {
        const nlohmann::json m = nlohmann::json::parse(r.metrics.empty() ? "{}" : r.metrics, nullptr, false);
        if (!m.is_object() || !m.contains("callbacks")) {
            continue;
        }
        if (!header) {
            std::printf("\nFigures (reported, not judged):\n");
            header = true;
        }
        std::printf("  %s:", r.name.c_str());
        for (const char* key : { "allocations_per_request", "allocations_per_cycle" }) {
            if (m.contains(key)) {
                std::printf(" %s %.3f", key, m[key].get<double>());
            }
        }
        if (m.contains("requests") && m.contains("requests_written_back")) {
            /* What was exercised: a node that never wrote back shows at a glance. */
            std::printf("; %llu requests, %llu calls, %llu dependencies reported, %llu requests written back",
                        m["requests"].get<unsigned long long>(), m.value("calls", 0ull),
                        m.value("dependencies_reported", 0ull), m["requests_written_back"].get<unsigned long long>());
        }
        if (m.contains("malloc_counted") && !m["malloc_counted"].get<bool>()) {
            std::printf(" (operator new only: the sanitizer owns malloc)");
        }
        std::printf("\n");
        for (const auto& [name, c] : m["callbacks"].items()) {
            std::printf("    %-28s %8llu calls  median %7llu ns  p99 %7llu ns\n", name.c_str(),
                        c["calls"].get<unsigned long long>(), c["median_ns"].get<unsigned long long>(),
                        c["p99_ns"].get<unsigned long long>());
        }
    }
}

/* The checks the options pick, or the exit status of a usage or input error. */
int selectChecks(const ValidateOptions& o, std::vector<Check>& selected)
{
    /* The core's one verdict on the file, as run and compare give it: what dlopen says later fails entry.load. */
    const std::string unusableLibrary = chicore::NodeLibrary::unusable(o.library);
    if (!unusableLibrary.empty()) {
        return inputError(unusableLibrary);
    }
    if (o.requests == 0) {
        return inputError("--requests must be at least 1");
    }
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negative values.
    if (!(o.callTimeout > 0)) {
        return inputError("--call-timeout must be above 0 seconds");
    }
    std::regex include, exclude;
    // std::regex throws on a malformed pattern, and here that becomes a usage error. The exclude
    // pattern is consulted below only when the option was given, so the one built for an empty
    // option never decides anything.
    try {
        include = std::regex(o.include.empty() ? std::string(".*") : o.include);
        exclude = std::regex(o.exclude.empty() ? std::string("$^") : o.exclude);
    } catch (const std::regex_error& e) {
        return inputError("bad pattern in --include or --exclude: " + std::string(e.what()));
    }
    for (Check& c : allChecks()) {
        // regex_search matches anywhere in the name, so --include entry also picks entry.load.
        // Exclusion wins over inclusion.
        if (std::regex_search(c.name, include) && (o.exclude.empty() || !std::regex_search(c.name, exclude))) {
            selected.push_back(std::move(c));
        }
    }
    // Listing comes before the tests for an empty selection and clashing outputs, so a pattern
    // that matches nothing lists nothing and still exits with 0.
    if (o.list) {
        for (const Check& c : selected) {
            std::printf("%-46s %s\n", c.name.c_str(), c.what.c_str());
        }
        return ExitPassed;
    }
    if (selected.empty()) {
        return inputError("no check matches --include / --exclude (--list shows them)");
    }
    const std::string clash = chisim::outputClash(
        { { "--junit", &o.junit }, { "--json", &o.json }, { "--trace", &o.trace } }, { { "the library", &o.library } });
    if (!clash.empty()) {
        return inputError(clash);
    }
    if (!o.trace.empty() && o.reproduce) {
        return inputError("--trace records the supervised checks; leave out --reproduce");
    }
    return -1;
}

/* A crash or hang during a request: whether that request shows it alone on a fresh node, for the message. */
std::string smallestCase(const Check& check, const CheckContext& ctx, const Supervision& supervision,
                         const Verdict& v)
{
    // Returns an empty text unless a seeded check crashed, hung or exited while its step named a
    // request. An ordinary failure gets no second run, and neither does anything after a stop
    // signal.
    unsigned long long request = 0;
    const bool ended = v.kind == Verdict::Kind::Crashed || v.kind == Verdict::Kind::TimedOut ||
                       v.kind == Verdict::Kind::Exited;
    if (chicore::stopSignal() != 0 || !check.seeded || !ended ||
        std::sscanf(v.step.c_str(), "request %llu", &request) != 1) {
        return {};
    }
    // Works on a copy, because the caller's context is shared by all the checks that follow and
    // must keep running full sequences.
    CheckContext alone = ctx;
    alone.onlyRequest  = request;
    const CheckBody again = [&](std::string& message, std::string& metrics) {
        return check.run(alone, message, metrics);
    };
    const Verdict w = runIsolated(again, supervision);
    /* Stopped while looking: the failure stands without its smallest case. */
    if (w.kind == Verdict::Kind::Interrupted) {
        return {};
    }
    // If request 41 alone ends in the same kind of verdict, it is the smallest case. Any other
    // ending, even a hang in place of a crash, names requests 0 to 41 instead and tells how 41
    // alone ended. The leading line break keeps this text out of the first line, by which causeOf
    // groups failures.
    const std::string n = std::to_string(request);
    return "\n      smallest case: " +
           (w.kind == v.kind ? "request " + n + " alone on a fresh node"
                             : "requests 0 to " + n + " on one node (request " + n + " alone " +
                                   (w.kind == Verdict::Kind::Passed ? "passes" : statusOf(w.kind)) + ")");
}

/* One check, in a supervised child or (with --reproduce) in this process. */
CheckResult runCheck(const ValidateOptions& o, const Check& check, const CheckContext& ctx,
                     const Supervision& supervision, bool unusable)
{
    CheckResult r;
    r.name = check.name;
    r.what = check.what;
    r.seed = ctx.seed;
    // Tested before each check, so after a stop signal the remaining checks are still reported, as
    // skipped, rather than missing from the results.
    if (chicore::stopSignal() != 0) {
        r.status  = "skipped";
        r.message = "not started: validate was stopped by " + chicore::signalName(chicore::stopSignal());
        return r;
    }
    if (unusable) {
        r.status  = "skipped";
        r.message = "the library does not load";
        return r;
    }
    const CheckBody body = [&](std::string& message, std::string& metrics) {
        return check.run(ctx, message, metrics);
    };
    // Flushed before the check runs, since a crash in this process would lose whatever stdout
    // still buffers.
    if (o.reproduce) {
        std::printf("Reproducing %s in this process\n", check.name.c_str());
        std::fflush(stdout);
    }
    const Verdict v = o.reproduce ? runInProcess(body) : runIsolated(body, supervision);
    r.status        = statusOf(v.kind);
    r.message       = v.kind == Verdict::Kind::Passed ? std::string() : v.message;
    r.step          = v.step;
    r.metrics       = v.metrics;
    r.seconds       = v.seconds;
    // Must come after the step is known, since the replay's request count is read from it.
    if (r.failed()) {
        r.reproduce = replayCommand(o, check, ctx.seed, v.step);
    }
    // Looking for the smallest case runs the check again in a child, so a replay in this process
    // leaves it out.
    if (!o.reproduce) {
        r.message += smallestCase(check, ctx, supervision, v);
    }
    return r;
}

/* What a failure comes down to: what the node did to its process where the core named it, else its first line. */
std::string causeOf(const std::string& message)
{
    // Only the first line counts, and from it the text from the last "the node " onward: "load:
    // the node called exit" gives "the node called exit". Checks that failed at different points
    // thus fall under one cause.
    const std::string first = message.substr(0, message.find('\n'));
    const size_t      node  = first.rfind("the node ");
    return node == std::string::npos ? first : first.substr(node);
}

/* The figures, one line per cause that failed several checks, and the count; the number of failures. */
size_t printSummary(const RunFacts& facts, int stop)
{
    printFigures(facts);
    size_t                        failed = 0;
    std::vector<std::string>      causes;
    std::map<std::string, size_t> byCause;
    for (const CheckResult& r : facts.checks) {
        if (!r.failed()) {
            continue;
        }
        ++failed;
        const std::string cause = causeOf(r.message);
        // The map sorts by text, so the vector keeps the causes in the order in which they first
        // appeared. The count is 0 only at a cause's first failure.
        if (byCause[cause]++ == 0) {
            causes.push_back(cause);
        }
    }
    bool first = true;
    for (const std::string& cause : causes) {
        if (byCause[cause] > 1) {
            std::printf("%s%zu checks failed for one cause: %s\n", first ? "\n" : "", byCause[cause], cause.c_str());
            first = false;
        }
    }
    // Passed checks are counted by status rather than as the total less the failures, because a
    // skipped check must not count as passed.
    const size_t passed = static_cast<size_t>(std::count_if(
        facts.checks.begin(), facts.checks.end(), [](const CheckResult& c) { return c.status == "passed"; }));
    std::printf("\n%zu of %zu checks passed, %zu failed (%.2f s)%s\n", passed, facts.checks.size(), failed,
                facts.seconds, stop != 0 ? ("; stopped by " + facts.stoppedBy).c_str() : "");
    std::fflush(stdout);
    return failed;
}

/* Writes the reports opened before the run; false when one could not be written. */
bool writeReports(const RunFacts& facts, Output& junit, Output& json, Output& traceOut, chisim::TraceWriter* trace)
{
    // In each line below closeOutput stands to the left of &&, so a report is still written and
    // closed after an earlier one has failed.
    bool written = true;
    if (junit.file != nullptr) {
        written = closeOutput(junit, writeJunit(junit.file, facts)) && written;
    }
    if (json.file != nullptr) {
        written = closeOutput(json, writeJson(json.file, facts)) && written;
    }
    if (trace != nullptr) {
        std::string error;
        // The trace must be finished before its file is closed. If finishing fails, its own error
        // has been printed, so the file is closed directly, without a second message from
        // closeOutput.
        if (!trace->finish(error)) {
            std::fprintf(stderr, "chi-node-host validate: %s\n", error.c_str());
            std::fclose(traceOut.file);
            written = false;
        } else {
            written = closeOutput(traceOut, true) && written;
        }
    }
    return written;
}

} /* namespace */

int runValidation(const ValidateOptions& o)
{
    std::vector<Check> selected;
    const int          refused = selectChecks(o, selected);
    if (refused >= 0) {
        return refused;
    }
    // Outputs are opened before any check runs, so a path that cannot be written ends the command
    // at once and not after a long validation.
    Output junit{ o.junit }, json{ o.json }, traceOut{ o.trace };
    for (Output* out : { &junit, &json, &traceOut }) {
        if (!openOutput(*out)) {
            return inputError("cannot write " + out->path + ": " + std::strerror(errno));
        }
    }

    CheckContext ctx;
    ctx.library  = o.library;
    ctx.seed     = o.reproduce ? *o.reproduce : o.seed;
    ctx.requests = o.requests;
    // The overall limit set below grows with the work: the default 10000 requests give 300 + 0.005
    // * 10000 = 350 seconds.
    Supervision supervision;
    supervision.callTimeout = o.callTimeout;
    /* A bound for the host's own loops, generous enough for a sanitizer build's pace. */
    supervision.checkTimeout = 300 + 0.005 * o.requests;
    /* Streamed as each check's child sends its calls: a long validation costs no memory. */
    std::unique_ptr<chisim::TraceWriter> trace;
    if (traceOut.file != nullptr) {
        trace = std::make_unique<chisim::TraceWriter>(traceOut.file, o.trace);
        // The zero point of the trace's time line; the end markers below subtract it from the same
        // clock.
        supervision.traceBaseNs = monotonicNs();
    }

    RunFacts facts;
    facts.library  = o.library;
    facts.seed     = ctx.seed;
    facts.requests = o.requests;
    std::printf("Validating %s (seed %llu, %u requests)%s\n", o.library.c_str(),
                static_cast<unsigned long long>(ctx.seed), o.requests,
                o.reproduce ? ", in this process" : ", each check in a process of its own");
    if (o.reproduce) {
        /* The node runs in this process, with nothing to end but the process: a stop signal ends it at once. */
        for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
            std::signal(signal, SIG_DFL);
        }
        std::printf("%s\n", inProcessLimits());
    }
    const uint64_t start    = monotonicNs();
    bool           unusable = false;
    for (size_t index = 0; index < selected.size(); ++index) {
        const Check& check = selected[index];
        // Lives for one pass of the loop while supervision holds only a plain pointer to it, which
        // is why that pointer is cleared before the pass ends.
        std::unique_ptr<CheckTrace> checkTrace;
        if (trace) {
            checkTrace        = std::make_unique<CheckTrace>(*trace, index, check.name);
            supervision.trace = checkTrace.get();
        }
        CheckResult r = runCheck(o, check, ctx, supervision, unusable);
        // Once entry.load has failed this stays true, and runCheck skips every later check. It has
        // no effect on checks that ran earlier, or when entry.load was not selected.
        unusable      = unusable || (check.name == "entry.load" && r.failed());
        if (trace) {
            supervision.trace = nullptr;
            /* The first line of the failure, which for a crash or hang already starts with how it ended. */
            const std::string first = r.message.substr(0, std::min<size_t>(r.message.find('\n'), 200));
            // A message that already starts with the status is used as it is; otherwise the status
            // goes in front, as in "failed: " and the first line. A passed check has no message,
            // so its status stands alone.
            const std::string verdict =
                first.empty() ? r.status : first.rfind(r.status, 0) == 0 ? first : r.status + ": " + first;
            trace->instant("end: " + verdict, "check", monotonicNs() - supervision.traceBaseNs,
                           checkTrace->track(0));
        }
        printResult(r);
        std::fflush(stdout);
        facts.checks.push_back(std::move(r));
    }
    facts.seconds = static_cast<double>(monotonicNs() - start) * 1e-9;
    const int stop = chicore::stopSignal();
    if (stop != 0) {
        facts.stoppedBy = chicore::signalName(stop);
    }
    const size_t failed  = printSummary(facts, stop);
    const bool   written = writeReports(facts, junit, json, traceOut, trace.get());
    // The shell's convention for an end by signal: SIGINT, number 2, gives 130. It outranks an
    // unwritten report, which in turn outranks failed checks, so ExitFailed also tells that the
    // reports asked for were written.
    if (stop != 0) {
        return 128 + stop;
    }
    if (!written) {
        return ExitUsage;
    }
    return failed == 0 ? ExitPassed : ExitFailed;
}

} /* namespace chivalidate */
