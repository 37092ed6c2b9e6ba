/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/supervisor.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/session/child.h"
#include "host/session/crashreport.h"
#include "host/session/nodemodel.h"
#include "host/session/protocol.h"

namespace chisim {

namespace {

std::atomic<int> g_stopSignal{ 0 };
int              g_stopPipe[2] = { -1, -1 };

void onStopSignal(int signal)
{
    int expected = 0;
    g_stopSignal.compare_exchange_strong(expected, signal);
    const char byte = static_cast<char>(signal);
    (void)!write(g_stopPipe[1], &byte, 1);
}

using Clock = std::chrono::steady_clock;

/* Follows the child's messages and turns each frame into the host's own result. */
class Replay {
public:
    Replay(const Scenario& scenario, const RunOptions& options, RunSink& sink, Summary& summary)
        : m_scenario(scenario), m_options(options), m_sink(sink), m_summary(summary), m_cursor(scenario)
    {
        for (size_t f = 0; f < FieldCount; ++f) {
            m_served.known[f] = true;
        }
        for (const std::string& name : scenario.unknownTags) {
            for (size_t f = 0; f < FieldCount; ++f) {
                if (name == unknownTagName(static_cast<Field>(f))) {
                    m_served.known[f] = false;
                }
            }
        }
    }

    /* Takes every whole message in [data, data + bytes); returns the bytes used. Stops on a fault. */
    size_t take(const uint8_t* data, size_t bytes)
    {
        size_t used = 0;
        while (!m_stop && bytes - used >= sizeof(wire::MessageHeader)) {
            wire::MessageHeader header;
            std::memcpy(&header, data + used, sizeof(header));
            if (header.bytes > wire::MaxMessageBytes) {
                corrupt("a message of " + std::to_string(header.bytes) + " bytes");
                break;
            }
            if (bytes - used < sizeof(header) + header.bytes) {
                break;
            }
            const uint8_t* payload = data + used + sizeof(header);
            used += sizeof(header) + header.bytes;
            if (header.sequence < m_sequence) {
                continue; /* seen already, through the pipe */
            }
            if (header.sequence != m_sequence) {
                corrupt("message " + std::to_string(header.sequence) + " where " + std::to_string(m_sequence) +
                        " was due");
                break;
            }
            ++m_sequence;
            message(header, payload);
        }
        return used;
    }

    bool stopped() const { return m_stop; }
    bool ended() const { return m_ended; }
    const RunEnd& fault() const { return m_fault; }
    bool hasFault() const { return m_hasFault; }
    uint64_t sequence() const { return m_sequence; }

private:
    static std::string unknownTagName(Field f)
    {
        static const char* const names[FieldCount] = {
            "", "", "SATBypassIPECrop", "preview_eis_offset", "cameraSceneMode", "isMoonModeEnable",
            "SmoothNodeResidualCrop", "moonModeMainCamPipSupported", "moonModeMainCamPipSupportedMaxRatio",
            "ICAInPerspectiveTransform", "StreamCropInfo",
        };
        return names[static_cast<size_t>(f)];
    }

    void corrupt(const std::string& what)
    {
        stopWith(RunEndKind::Corrupt, "the node's process sent " + what);
    }

    void stopWith(RunEndKind kind, const std::string& message)
    {
        if (!m_hasFault) {
            m_fault.kind    = kind;
            m_fault.message = message;
            m_hasFault      = true;
        }
        m_stop = true;
    }

    template <typename T>
    bool fixed(const wire::MessageHeader& header, const uint8_t* payload, T& out)
    {
        if (header.bytes < sizeof(T)) {
            corrupt("a short message");
            return false;
        }
        std::memcpy(&out, payload, sizeof(T));
        return true;
    }

    void message(const wire::MessageHeader& header, const uint8_t* payload)
    {
        if (m_ended) {
            corrupt("a message after its end");
            return;
        }
        switch (header.kind) {
        case wire::StartMessage: {
            wire::StartRecord start;
            if (!fixed(header, payload, start) || m_started) {
                corrupt(m_started ? "a second start" : "a short start");
                return;
            }
            m_started = true;
            m_sink.started(start);
            m_summary.failures += start.failures;
            if (start.port0Served) {
                m_model.bufferProperties(0, start.port0Width, start.port0Height);
            }
            return;
        }
        case wire::FrameMessage: {
            /* Zeroed past a record without the observed facts. */
            wire::FrameRecord record{};
            const uint32_t    bytes = m_options.observe ? sizeof(record) : wire::BaseFrameRecordBytes;
            if (!m_started || header.bytes != bytes) {
                corrupt(m_started ? "a frame record of the wrong size" : "a frame before the start");
                return;
            }
            std::memcpy(&record, payload, bytes);
            frame(record);
            return;
        }
        case wire::LogMessage:
            if (!m_sink.logText(reinterpret_cast<const char*>(payload), header.bytes)) {
                stopWith(RunEndKind::OutputError, "");
            }
            return;
        case wire::TraceMessage:
            traceEvents(header, payload);
            return;
        case wire::ErrorMessage: {
            wire::ErrorRecord error;
            if (m_started || !fixed(header, payload, error) ||
                (error.code != wire::LibraryError && error.code != wire::CreateRefused)) {
                corrupt("an error message out of place");
                return;
            }
            std::string text(reinterpret_cast<const char*>(payload) + sizeof(error), header.bytes - sizeof(error));
            stopWith(error.code == wire::LibraryError ? RunEndKind::LibraryError : RunEndKind::CreateRefused, text);
            return;
        }
        case wire::EndMessage: {
            wire::EndRecord end;
            if (!m_started || !fixed(header, payload, end) || m_next != m_scenario.frames) {
                corrupt("an end before the last frame");
                return;
            }
            m_summary.failures += end.destroyResult != ResultSuccess ? 1 : 0;
            m_ended = true;
            m_sink.ended(end);
            return;
        }
        default:
            corrupt("a message of unknown kind " + std::to_string(header.kind));
        }
    }

    void traceEvents(const wire::MessageHeader& header, const uint8_t* payload)
    {
        if (!m_options.trace || header.bytes % sizeof(wire::TraceEvent) != 0) {
            corrupt(m_options.trace ? "a trace message of " + std::to_string(header.bytes) + " bytes"
                                    : "a trace nobody asked for");
            return;
        }
        for (size_t at = 0; at < header.bytes; at += sizeof(wire::TraceEvent)) {
            wire::TraceEvent event;
            std::memcpy(&event, payload + at, sizeof(event));
            if (wire::traceName(event.what) == nullptr) {
                corrupt("a trace event of unknown kind " + std::to_string(event.what));
                return;
            }
            if (!m_sink.trace(event)) {
                stopWith(RunEndKind::OutputError, "");
                return;
            }
        }
    }

    void frame(const wire::FrameRecord& rec)
    {
        if (rec.recordBytes != (m_options.observe ? sizeof(rec) : wire::BaseFrameRecordBytes) || rec.index != m_next || rec.calls == 0 ||
            rec.calls > m_scenario.maxCallsPerFrame || rec.index >= m_scenario.frames) {
            corrupt("a frame record out of sequence or shape (frame index " + std::to_string(rec.index) + ")");
            return;
        }
        ++m_next;
        m_sink.record(rec);
        while (m_nextRenegotiation < m_scenario.renegotiations.size() &&
               m_scenario.renegotiations[m_nextRenegotiation].frame == rec.index) {
            const Renegotiation& re = m_scenario.renegotiations[m_nextRenegotiation++];
            m_model.bufferProperties(re.port, re.width, re.height);
        }
        m_cursor.values(rec.index, m_served.values);

        FrameResult& r = m_result;
        r              = FrameResult();
        r.index        = rec.index;
        r.frameNumber  = m_scenario.firstFrameNumber + rec.index;
        r.calls        = rec.calls;
        r.dependencies = rec.dependencies;
        r.dependsOn    = rec.dependsOn & 0xFu;
        r.satisfied    = (rec.flags & wire::FrameSatisfied) != 0;
        r.failed       = (rec.flags & wire::FrameFailed) != 0;
        r.failedClear  = (rec.flags & wire::FrameFailedClear) != 0;
        r.stuck        = !r.satisfied && !r.failed;
        r.writeBacks   = rec.writeBacks;
        r.cropWritten  = (rec.flags & wire::FrameCropWritten) != 0;
        std::memcpy(r.results, rec.results, sizeof(uint32_t) * rec.calls);

        const FrameValue& zoom = m_served.values[static_cast<size_t>(Field::ZoomRatio)];
        const FrameValue& eis  = m_served.values[static_cast<size_t>(Field::EisOffset)];
        const FrameValue& moon = m_served.values[static_cast<size_t>(Field::MoonMode)];
        const FrameValue& crop = m_served.values[static_cast<size_t>(Field::StreamCrop)];
        const double      nan  = std::numeric_limits<double>::quiet_NaN();
        r.zoomRatio = zoom.present ? static_cast<double>(static_cast<float>(zoom.values[0])) : nan;
        r.eisX      = eis.present ? eis.values[0] : nan;
        r.eisY      = eis.present ? eis.values[1] : nan;
        r.moonMode  = moon.present && moon.values[0] != 0.0;
        r.hasCrop   = crop.present;
        if (crop.present) {
            r.before = { static_cast<int32_t>(crop.values[CropLeft]), static_cast<int32_t>(crop.values[CropTop]),
                         static_cast<int32_t>(crop.values[CropWidth]), static_cast<int32_t>(crop.values[CropHeight]) };
        }
        r.after = r.before;
        if (r.satisfied && r.hasCrop && (rec.flags & wire::FrameHasAfter) != 0) {
            r.after = rec.after;
        }

        /* The host's model follows every call the node got. */
        uint32_t  modelSatisfiedAt = 0;
        uint32_t  modelDependencies = 0;
        unsigned  modelDependsOn    = 0;
        ModelCrop expected;
        for (uint32_t c = 1; c <= rec.calls; ++c) {
            const ModelCall mc = m_model.call(m_served, c);
            modelDependencies += mc.dependencies;
            modelDependsOn |= mc.dependsOn;
            if (mc.satisfied && modelSatisfiedAt == 0) {
                modelSatisfiedAt = c;
                expected         = m_model.crop(m_served, c);
            }
        }
        if (modelSatisfiedAt != 0 && expected.payloads) {
            r.adjustment    = expected.adjustment;
            r.sceneReplaced = expected.replaced;
            r.clamp         = expected.clamp;
            r.expected      = expected.crop;
        }
        r.expectedDependsOn = modelDependsOn;
        if (m_options.check && !r.failed) {
            /* Waiting for other inputs than were missing, or as often, is a fault too. */
            r.dependencyMismatch = modelDependencies != r.dependencies || modelDependsOn != r.dependsOn;
            if (r.dependencyMismatch) {
                r.check = Check::Mismatch;
            } else if (r.satisfied && modelSatisfiedAt == rec.calls) {
                if (expected.payloads && expected.modelled) {
                    const bool same = r.after.left == expected.crop.left && r.after.top == expected.crop.top &&
                                      r.after.width == expected.crop.width &&
                                      r.after.height == expected.crop.height;
                    r.check = r.cropWritten && same ? Check::Match : Check::Mismatch;
                }
            } else if (r.satisfied || modelSatisfiedAt != 0) {
                /* Satisfied when inputs were due, or waiting when all had arrived. */
                r.check = Check::Mismatch;
            }
        }

        m_summary.frames += 1;
        m_summary.calls += r.calls;
        m_summary.dependencies += r.dependencies;
        m_summary.stuck += r.stuck ? 1 : 0;
        m_summary.writeBacks += r.writeBacks;
        m_summary.failures += rec.otherFailures;
        for (uint32_t c = 0; c < r.calls; ++c) {
            m_summary.failures += r.results[c] != ResultSuccess ? 1 : 0;
        }
        m_summary.mismatches += r.check == Check::Mismatch ? 1 : 0;
        deviceCheck(r);
        if (!m_sink.frame(r)) {
            stopWith(RunEndKind::OutputError, "");
        }
    }

    /*
     * A capture's outcome is the device's word, compared as the device saw it: satisfied or not after the
     * last call, and the crop written back when the capture logged it. How many calls a frame took is not
     * compared: which of several late inputs held the node up is not in the capture.
     */
    void deviceCheck(FrameResult& r)
    {
        const DeviceOutcome* d = deviceOutcomeAt(m_scenario, r.index);
        if (d == nullptr) {
            return;
        }
        if (d->lost) {
            r.device = DeviceCheck::Lost;
            ++m_summary.deviceLost;
            return;
        }
        r.deviceSatisfied = d->satisfied;
        r.deviceHasAfter  = d->hasAfter;
        r.deviceAfter     = { d->after[0], d->after[1], d->after[2], d->after[3] };
        const bool sameCrop = !d->hasAfter || !r.satisfied ||
                              (r.cropWritten && r.after.left == r.deviceAfter.left && r.after.top == r.deviceAfter.top &&
                               r.after.width == r.deviceAfter.width && r.after.height == r.deviceAfter.height);
        /* A node that failed after its check passed logged itself satisfied, as the device's did. */
        const bool satisfied = r.satisfied || (r.failed && r.failedClear);
        r.device = d->satisfied == satisfied && sameCrop ? DeviceCheck::Match : DeviceCheck::Mismatch;
        ++m_summary.deviceChecked;
        m_summary.deviceMismatches += r.device == DeviceCheck::Mismatch ? 1 : 0;
    }

    const Scenario&   m_scenario;
    const RunOptions& m_options;
    RunSink&          m_sink;
    Summary&          m_summary;
    FrameCursor       m_cursor;
    NodeModel         m_model;
    ServedFrame       m_served;
    FrameResult       m_result;
    size_t            m_nextRenegotiation = 0;
    uint64_t          m_next     = 0;
    uint64_t          m_sequence = 0;
    bool              m_started  = false;
    bool              m_ended    = false;
    bool              m_stop     = false;
    bool              m_hasFault = false;
    RunEnd            m_fault;
};

/* Ends the child at once; it holds nothing the parent needs. */
void killChild(pid_t pid)
{
    kill(pid, SIGKILL);
}

void markWhere(RunEnd& end, const wire::SharedPage* page)
{
    const uint32_t callback = page->callback.load(std::memory_order_acquire);
    end.callback    = callback < wire::CallbackCount ? callback : wire::NoCallback;
    end.frameNumber = page->frameNumber.load();
    end.call        = page->call.load();
    end.callbackStartNs = page->callbackStart.load();
}

[[noreturn]] void childStart(const Scenario& scenario, const RunOptions& options, wire::SharedPage* page,
                             int writeFd, pid_t parent)
{
    /* The parent handles the user's signals; the child dies with the parent. */
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(3);
    }
    for (int fd : options.closeInChild) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (g_stopPipe[0] >= 0) {
        close(g_stopPipe[0]);
        close(g_stopPipe[1]);
    }
    /* Whatever the node prints never lands in the table on standard output. */
    dup2(STDERR_FILENO, STDOUT_FILENO);
    installCrashReport(page);
    runNodeProcess(scenario, options, page, writeFd);
}

} /* namespace */

void installStopSignals()
{
    if (g_stopPipe[0] >= 0 || pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        sigaction(signal, &action, nullptr);
    }
    /* A closed reader of an output is an output error, reported, not a silent death. */
    std::signal(SIGPIPE, SIG_IGN);
}

int stopSignal()
{
    return g_stopSignal.load();
}

std::string signalName(int signal)
{
    static const struct {
        int         number;
        const char* name;
    } names[] = {
        { SIGHUP, "SIGHUP" },   { SIGINT, "SIGINT" },   { SIGQUIT, "SIGQUIT" }, { SIGILL, "SIGILL" },
        { SIGTRAP, "SIGTRAP" }, { SIGABRT, "SIGABRT" }, { SIGBUS, "SIGBUS" },   { SIGFPE, "SIGFPE" },
        { SIGKILL, "SIGKILL" }, { SIGUSR1, "SIGUSR1" }, { SIGSEGV, "SIGSEGV" }, { SIGUSR2, "SIGUSR2" },
        { SIGPIPE, "SIGPIPE" }, { SIGALRM, "SIGALRM" }, { SIGTERM, "SIGTERM" }, { SIGCHLD, "SIGCHLD" },
        { SIGXCPU, "SIGXCPU" }, { SIGXFSZ, "SIGXFSZ" }, { SIGSYS, "SIGSYS" },
    };
    for (const auto& n : names) {
        if (n.number == signal) {
            return n.name;
        }
    }
    return "signal " + std::to_string(signal);
}

namespace {

std::string seconds(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g s", s);
    return buf;
}

} /* namespace */

std::string RunEnd::describe() const
{
    std::string where;
    if (callback != wire::NoCallback) {
        where = " in the node's " + std::string(wire::callbackName(callback));
        if (callback == wire::ProcessRequestCallback) {
            where += ", frame " + std::to_string(frameNumber) + ", call " + std::to_string(call);
        }
    } else {
        where = " outside any node callback";
    }
    switch (kind) {
    case RunEndKind::Complete:
        return "";
    case RunEndKind::LibraryError:
    case RunEndKind::CreateRefused:
    case RunEndKind::Corrupt:
    case RunEndKind::SystemError:
        return message;
    case RunEndKind::Signalled: {
        std::string text = "the node's process was killed by " + signalName(signal) + " (" + strsignal(signal) + ")" + where;
        if (crashAddressKnown) {
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(crashAddress));
            text += ", fault address " + std::string(buf);
        }
        return text;
    }
    case RunEndKind::Exited:
        return "the node's process exited with status " + std::to_string(exitStatus) + where;
    case RunEndKind::Timeout:
        return "the node's " + std::string(wire::callbackName(callback)) +
               (callback == wire::ProcessRequestCallback
                    ? ", frame " + std::to_string(frameNumber) + ", call " + std::to_string(call) + ","
                    : std::string()) +
               " did not return within " + seconds(timeout) + " (--call-timeout); the host ended it";
    case RunEndKind::Interrupted:
        return "interrupted by " + signalName(signal);
    case RunEndKind::OutputError:
        return "an output could not be written";
    }
    return "";
}

RunEnd supervise(const Scenario& scenario, const RunOptions& options, RunSink& sink, Summary& summary)
{
    summary = Summary();
    RunEnd end;
    void*  mapped = mmap(nullptr, sizeof(wire::SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        end.kind    = RunEndKind::SystemError;
        end.message = std::string("cannot map the page shared with the node's process: ") + std::strerror(errno);
        return end;
    }
    auto* page = new (mapped) wire::SharedPage();
    int   fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        end.kind    = RunEndKind::SystemError;
        end.message = std::string("cannot open a pipe to the node's process: ") + std::strerror(errno);
        munmap(mapped, sizeof(wire::SharedPage));
        return end;
    }
    (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);

    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid    = fork();
    if (pid < 0) {
        end.kind    = RunEndKind::SystemError;
        end.message = std::string("cannot start the node's process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        munmap(mapped, sizeof(wire::SharedPage));
        return end;
    }
    if (pid == 0) {
        close(fds[0]);
        childStart(scenario, options, page, fds[1], parent);
    }
    close(fds[1]);

    Replay               replay(scenario, options, sink, summary);
    std::vector<uint8_t> buffer(2u << 20);
    size_t               have    = 0;
    bool                 eof     = false;
    bool                 killed  = false;
    uint64_t             seenEntries = ~0ull;
    Clock::time_point    seenAt  = Clock::now();
    const auto           timeout = std::chrono::duration<double>(options.callTimeout);

    /* True when the watchdog ended the child. */
    auto watchdog = [&]() {
        const uint32_t callback = page->callback.load(std::memory_order_acquire);
        const uint64_t entries  = page->entries.load(std::memory_order_acquire);
        const auto     now      = Clock::now();
        if (callback == wire::NoCallback || entries != seenEntries) {
            seenEntries = callback == wire::NoCallback ? ~0ull : entries;
            seenAt      = now;
            return false;
        }
        if (now - seenAt < timeout) {
            return false;
        }
        markWhere(end, page);
        end.kind    = RunEndKind::Timeout;
        end.timeout = options.callTimeout;
        killChild(pid);
        killed = true;
        return true;
    };

    int  status = 0;
    bool reaped = false;
    /* Reads what the pipe holds now; false at its end or when the replay stopped. */
    auto readPipe = [&]() {
        const ssize_t got = read(fds[0], buffer.data() + have, buffer.size() - have);
        if (got == 0) {
            eof = true;
            return false;
        }
        if (got < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                eof = true;
            }
            return false;
        }
        have += static_cast<size_t>(got);
        const size_t used = replay.take(buffer.data(), have);
        std::memmove(buffer.data(), buffer.data() + used, have - used);
        have -= used;
        if (replay.stopped()) {
            killChild(pid);
            killed = true;
            return false;
        }
        return true;
    };
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (unsigned tick = 0; !eof && !killed; ++tick) {
        if (const int s = stopSignal()) {
            end.kind   = RunEndKind::Interrupted;
            end.signal = s;
            killChild(pid);
            killed = true;
            break;
        }
        pollfd p[2] = { { fds[0], POLLIN, 0 }, { g_stopPipe[0], POLLIN, 0 } };
        const int n = poll(p, g_stopPipe[0] >= 0 ? 2 : 1, 50);
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            readPipe();
        }
        watchdog();
        /* A process the node started may hold the pipe open after the child ended. */
        if (!eof && !killed && (n == 0 || tick % 64 == 0) && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            while (readPipe()) {
            }
            break;
        }
    }

    /* A child that closed the pipe but lives on gets the watchdog's time, then goes. */
    const Clock::time_point waitFrom = Clock::now();
    while (!reaped) {
        const pid_t done = waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        if (done == 0) {
            if (const int s = stopSignal()) {
                end.kind   = RunEndKind::Interrupted;
                end.signal = s;
                killChild(pid);
                killed = true;
            } else if (watchdog()) {
                continue;
            } else if (page->callback.load() == wire::NoCallback && Clock::now() - waitFrom > timeout) {
                killChild(pid);
                killed = true;
            }
            usleep(2000);
        }
    }
    close(fds[0]);

    /* Frames the child finished but had not sent yet wait in the shared page. */
    if (!replay.stopped() && !replay.ended() && end.kind != RunEndKind::Interrupted) {
        const uint64_t staged = std::min<uint64_t>(page->staged.load(std::memory_order_acquire), wire::StagingBytes);
        replay.take(page->staging, static_cast<size_t>(staged));
    }

    if (replay.hasFault()) {
        const RunEnd& fault = replay.fault();
        if (end.kind == RunEndKind::Complete || fault.kind == RunEndKind::OutputError) {
            end.kind    = fault.kind;
            end.message = fault.message;
        }
        if (end.kind == RunEndKind::Corrupt) {
            markWhere(end, page);
        }
    } else if (end.kind == RunEndKind::Complete) {
        markWhere(end, page);
        if (WIFSIGNALED(status)) {
            end.kind   = RunEndKind::Signalled;
            end.signal = WTERMSIG(status);
            if (page->crashSignal.load() == end.signal) {
                end.crashAddressKnown = true;
                end.crashAddress      = page->crashAddress.load();
            }
        } else if (!replay.ended()) {
            end.kind       = RunEndKind::Exited;
            end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            end.kind       = RunEndKind::Exited;
            end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    /* An output that stopped taking lines because the user interrupted is the interruption. */
    if (end.kind == RunEndKind::OutputError && stopSignal() != 0) {
        end.kind   = RunEndKind::Interrupted;
        end.signal = stopSignal();
    }
    summary.stopped = end.describe();
    page->~SharedPage();
    munmap(mapped, sizeof(wire::SharedPage));
    return end;
}

const char* wire::callbackName(uint32_t id)
{
    static const char* const names[wire::CallbackCount] = {
        "(none)",
        "ChiNodeEntry or its loading",
        "set-node-interface callback",
        "create callback",
        "metadata publish-list callback",
        "buffer-query callback",
        "buffer-properties callback",
        "process-request callback",
        "destroy callback",
    };
    return id < wire::CallbackCount ? names[id] : "?";
}

const char* wire::traceName(uint32_t what)
{
    static const char* const callbacks[wire::CallbackCount] = {
        nullptr,          "ChiNodeEntry",    "pSetNodeInterface", "pCreate", "pQueryMetadataPublishList",
        "pQueryBufferInfo", "pSetBufferInfo", "pProcessRequest",   "pDestroy",
    };
    static const char* const calls[wire::TraceCallEnd - wire::TraceGetMetadata] = {
        "pGetMetadata", "pGetPSMetadata", "pQueryVendorTagBase", "pSetPSMetadata", "pPublishPortMetadata",
    };
    if (what < wire::CallbackCount) {
        return callbacks[what];
    }
    return what >= wire::TraceGetMetadata && what < wire::TraceCallEnd ? calls[what - wire::TraceGetMetadata]
                                                                        : nullptr;
}

} /* namespace chisim */
