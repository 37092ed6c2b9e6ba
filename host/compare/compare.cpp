/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/compare.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/compare/comparator.h"
#include "host/compare/observation.h"
#include "host/compare/recording.h"
#include "host/core/loader.h"
#include "host/core/sideprocess.h"
#include "host/report/writers.h"

namespace chicompare {

namespace {

// Compares two runs of one scenario, each side being a node library run live or a recording of an
// earlier run. compare() opens both sides, pairs their steps in order and feeds them to one
// Comparator, which counts differences by kind, prints the first few side by side and collects the
// same facts for JSON. A live side reaches the Comparator through Pairing, which pulls the
// matching step from the other side's recording. Two libraries are handled by first recording A to
// a temporary file. Pairing stops at the first end, but both sides are still followed to their own
// ends for the summary.
constexpr int ExitSame   = 0;
constexpr int ExitDiffer = 1;
constexpr int ExitError  = 2;

/* One side of the comparison: a library run live, or a recording read back. */
struct Side {
    std::string                      argument;
    bool                             recording = false;
    std::string                      library; /* to load; for a recording, the one it names */
    int                              fd = -1;
    std::unique_ptr<RecordingReader> reader;
    Step                             last;    /* its last step read */
    bool                             ended = false;

    ~Side()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    nlohmann::json json() const
    {
        nlohmann::json j = { { "argument", argument }, { "kind", recording ? "recording" : "library" } };
        if (recording && reader) {
            j["recorded_library"] = reader->library();
            j["recorded_on"]      = reader->machine();
            j["recorded_by"]      = reader->tool().empty() ? nlohmann::json(nullptr) : nlohmann::json(reader->tool());
        }
        return j;
    }

    /* What a recording of an older format lacks. */
    Unheld unheld() const
    {
        Unheld u;
        if (reader && reader->lacks() != 0) {
            u.records = reader->lacks();
            u.reason  = "not in the recording (format " + std::to_string(reader->version()) + ")";
        }
        return u;
    }

    // For a recording this reads the names through reader, so openSide() must have succeeded
    // first.
    std::string label() const
    {
        if (!recording) {
            return argument + " (library)";
        }
        return argument + " (recording of " + reader->library() + " on " + reader->machine() + ")";
    }

    /* The next step of a recording; false at its end or on a fault. */
    bool next()
    {
        // Testing ended first means nothing is read after the end step, and last goes on holding
        // that step. After a false, ended tells a finished recording from a fault.
        if (ended || !reader->next(last)) {
            return false;
        }
        ended = last.kind == Step::End;
        return true;
    }
};

/* Feeds the live side's steps and the other side's recorded ones to the comparator in pairs. */
class Pairing : public StepSink {
public:
    Pairing(Comparator& comparator, Side& other, bool liveIsA) : m_cmp(comparator), m_other(other), m_liveIsA(liveIsA)
    {
    }

    bool step(const Step& live) override
    {
        if (live.kind == Step::End) {
            m_liveEnd = live;
        }
        if (m_cmp.done()) {
            return true;
        }
        if (!m_other.next()) {
            return false; /* the recording failed to read: reported by the caller */
        }
        /* A side that could not run at all leaves nothing to compare: the live one stops with it. */
        if (m_other.ended && unusable(m_other.last.end)) {
            return false;
        }
        m_liveIsA ? m_cmp.compare(live, m_other.last) : m_cmp.compare(m_other.last, live);
        return true;
    }

    static bool unusable(const chisim::RunEnd& end)
    {
        return end.kind == chisim::RunEndKind::Interrupted || end.kind == chisim::RunEndKind::LibraryError ||
               end.kind == chisim::RunEndKind::SystemError;
    }

    Step m_liveEnd;

private:
    Comparator& m_cmp;
    Side&       m_other;
    bool        m_liveIsA;
};

// Returns the error status so that a caller can report and leave in one statement.
int fail(const std::string& message)
{
    std::fprintf(stderr, "chi-node-host: %s\n", chisim::escapeControls(message).c_str());
    return ExitError;
}

/* Exit status for a run that could not be compared at all; -1 when it can be. */
int unusableRun(const chisim::RunEnd& end, const std::string& argument)
{
    if (!Pairing::unusable(end)) {
        return -1;
    }
    return end.kind == chisim::RunEndKind::Interrupted ? 128 + end.signal : fail(argument + ": " + end.describe());
}

bool openSide(Side& side, const chisim::Scenario& scenario, uint64_t digest, std::string& error)
{
    if (side.argument.empty()) {
        error = "a library or recording argument is empty";
        return false;
    }
    side.recording = looksLikeRecording(side.argument);
    if (side.recording) {
        side.fd = ::open(side.argument.c_str(), O_RDONLY | O_CLOEXEC);
        if (side.fd < 0) {
            error = "cannot read " + side.argument + ": " + std::strerror(errno);
            return false;
        }
        side.reader = std::make_unique<RecordingReader>(side.fd, side.argument);
        if (!side.reader->open(scenario, digest)) {
            error = side.reader->error();
            return false;
        }
        return true;
    }
    side.library                 = chicore::NodeLibrary::loadPath(side.argument);
    bool              foreign    = false;
    const std::string unusable   = chicore::NodeLibrary::unusable(side.library, &foreign);
    if (!unusable.empty()) {
        error = unusable + (foreign ? "; record it under qemu-user with run --record and compare the recording"
                                    : " (neither a node library for this machine nor a recording of chi-node-host "
                                      "run --record)");
        return false;
    }
    return true;
}

/* The last steps of a side read to its end; false on a fault of its recording. */
bool drain(Side& s, Step& end)
{
    while (s.next()) {
    }
    if (!s.ended) {
        return false;
    }
    end = s.last;
    return true;
}

int compareRecordings(Comparator& cmp, Side (&sides)[2], Step (&ends)[2])
{
    while (!cmp.done()) {
        if (chisim::stopSignal() != 0) {
            return 128 + chisim::stopSignal();
        }
        if (!sides[0].next() || !sides[1].next()) {
            break;
        }
        cmp.compare(sides[0].last, sides[1].last);
    }
    for (unsigned k = 0; k < 2; ++k) {
        if (!drain(sides[k], ends[k])) {
            return fail(sides[k].reader->error());
        }
    }
    return -1;
}

/* A library's run in a copy of this process, recorded into a pipe and read as it comes: both sides run at once,
   and the one ahead waits at the pipe. */
bool runBeside(Side& side, chicore::SideProcess& process, const chisim::Scenario& scenario, uint64_t digest,
               const chisim::RunOptions& run, std::string& error)
{
    const auto job = [&](int fd) {
        /* Small batches, the header at once: the reader starts its own side on it and pairs as frames come. */
        RecordingWriter writer(fd, "the pipe to compare", 32u << 10);
        writer.header(scenario, digest, side.library);
        writer.flush();
        LiveObserver       observer(writer);
        chisim::Summary    summary;
        chisim::RunOptions own = run;
        own.library            = side.library;
        observer.finish(chisim::supervise(scenario, own, observer, summary));
        return writer.flush() ? 0 : 1;
    };
    if (!process.start(job, error)) {
        return false;
    }
    side.fd     = process.readFd();
    side.reader = std::make_unique<RecordingReader>(side.fd, "the run of " + side.argument);
    if (!side.reader->open(scenario, digest)) {
        error = side.reader->error();
        return false;
    }
    return true;
}

/* One side live against the other read, a recording or a library run beside; -1 when both ends are in `ends`. */
int compareLive(Comparator& cmp, Side (&sides)[2], Step (&ends)[2], const chisim::Scenario& scenario,
                uint64_t digest, chisim::RunOptions run)
{
    chicore::SideProcess beside;
    const bool           bothLive = !sides[0].recording && !sides[1].recording;
    std::string          error;
    if (bothLive && !runBeside(sides[0], beside, scenario, digest, run, error)) {
        return fail(error);
    }
    const unsigned live  = bothLive || sides[0].recording ? 1 : 0;
    Side&          other = sides[1 - live];
    Pairing        pairing(cmp, other, live == 0);
    LiveObserver   observer(pairing);
    chisim::Summary summary;
    run.library              = sides[live].library;
    const chisim::RunEnd end = chisim::supervise(scenario, run, observer, summary);
    observer.finish(end);
    if (end.kind == chisim::RunEndKind::Interrupted) {
        return 128 + end.signal;
    }
    if (other.ended && Pairing::unusable(other.last.end)) {
        return unusableRun(other.last.end, other.argument);
    }
    if (const int status = unusableRun(end, sides[live].argument); status >= 0) {
        return status;
    }
    if (!other.reader->error().empty()) {
        return fail(other.reader->error());
    }
    if (end.kind == chisim::RunEndKind::OutputError) {
        return fail("an output could not be written");
    }
    ends[live] = pairing.m_liveEnd;
    if (!drain(other, ends[1 - live])) {
        return fail(other.reader->error());
    }
    if (const int status = unusableRun(ends[1 - live].end, other.argument); status >= 0) {
        return status;
    }
    beside.finish(run.callTimeout);
    return -1;
}

} /* namespace */

int compare(const chisim::Scenario& scenario, const CompareOptions& options)
{
    /* Only a recording made elsewhere is checked against the inputs; walking them all costs a run's tenth. */
    const bool     recorded = looksLikeRecording(options.a) || looksLikeRecording(options.b);
    const uint64_t digest   = recorded ? scenarioDigest(scenario) : 0;
    Side           sides[2];
    sides[0].argument = options.a;
    sides[1].argument = options.b;
    std::string error;
    for (Side& s : sides) {
        if (!openSide(s, scenario, digest, error)) {
            return fail(error);
        }
    }
    chisim::OutFile json;
    if (!options.json.empty() && !json.open(options.json, error)) {
        return fail(error);
    }

    chisim::OutFile out;
    out.attach(STDOUT_FILENO, "standard output");
    out.printf("scenario: %s (%s), %llu frames\n",
               scenario.name.empty() ? "unnamed" : chisim::escapeControls(scenario.name).c_str(),
               chisim::escapeControls(options.scenarioSource).c_str(),
               static_cast<unsigned long long>(scenario.frames));
    out.printf("A: %s\nB: %s\n", chisim::escapeControls(sides[0].label()).c_str(),
               chisim::escapeControls(sides[1].label()).c_str());
    out.flush();

    chisim::RunOptions run;
    run.observe     = true;
    run.check       = false;
    run.judge       = false;
    run.callTimeout = options.callTimeout;

    Comparator cmp(out, options, scenario);
    for (unsigned k = 0; k < 2; ++k) {
        cmp.unheld(k, sides[k].unheld());
    }
    Step      ends[2];
    const int stopped = sides[0].recording && sides[1].recording ? compareRecordings(cmp, sides, ends)
                                                                  : compareLive(cmp, sides, ends, scenario, digest, run);
    if (stopped >= 0) {
        return stopped;
    }
    cmp.ends(ends[0], ends[1]);
    cmp.summary();

    int status = cmp.differs() ? ExitDiffer : ExitSame;
    if (json.isOpen()) {
        const nlohmann::json doc = cmp.json({ sides[0].json(), sides[1].json() });
        json.puts(doc.dump(2).c_str());
        json.puts("\n");
        if (!json.close()) {
            status = chisim::writeFailed(json);
        }
    }
    if (!out.flush()) {
        status = chisim::writeFailed(out);
    }
    return status;
}

} /* namespace chicompare */
