/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/child.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

#include "chi/chinode.h"
#include "chi/hostlog.h"
#include "host/core/loader.h"
#include "host/core/processrules.h"
#include "host/session/callscope.h"
#include "host/session/childplatform.h"
#include "host/session/nodelines.h"

namespace chisim {

namespace {

// Plays a scenario against a node library and reports the outcome down a channel. runNodeProcess
// opens the library, then a Session creates the node, runs the frames in order and destroys it,
// with each node callback inside a NodeCallScope. Stager collects the resulting records, log lines
// and trace events and flushes them in batches. Log and trace code reaches that Stager through
// g_stager, which must be set before anything is to be reported. A start that fails sends its
// error and ends the process there.
constexpr uintptr_t ChiSessionHandle = 0xC4A5E55;

/* The frames go down the core's channel in batches; the trace events of a batch share messages. */
class Stager {
public:
    explicit Stager(chicore::ChannelWriter& channel) : m_channel(channel) {}

    void append(wire::MessageKind kind, const void* a, size_t aBytes, const void* b = nullptr, size_t bBytes = 0)
    {
        m_channel.append(kind, a, aBytes, b, bBytes);
    }

    void trace(const wire::TraceEvent& event)
    {
        // The division rounds down to whole events: a limit of 100 bytes and events of 48 would
        // give 96, so no event is split between messages.
        constexpr size_t Most = wire::MaxMessageBytes / sizeof(event) * sizeof(event);
        m_channel.extend(wire::TraceMessage, &event, sizeof(event), Most);
    }

    void frame(const wire::FrameRecord& record)
    {
        // Packs only recordBytes of the record, so a run that does not observe sends just the base
        // part.
        append(wire::FrameMessage, m_packed, wire::packFrame(record, record.recordBytes, m_packed));
        // Flushes on the frame count or once staging is over half full, whichever comes first,
        // since logs and traces fill the same room as frames.
        if (++m_frames >= wire::BatchFrames || m_channel.staged() > chicore::StagingBytes / 2) {
            flush();
        }
    }

    /* Once a batch, and at the end: a node that took over the host's signals stops the run, named. */
    void flush()
    {
        // Flushed before the signal check, so what was staged up to here is handed over even when
        // the process then exits.
        m_channel.flush();
        m_frames = 0;
        if (!chicore::signalStateHeld(nullptr)) {
            _exit(0);
        }
    }

private:
    chicore::ChannelWriter& m_channel;
    uint32_t                m_frames = 0;
    uint8_t                 m_packed[wire::PackedFrameSize];
};

// Null until runNodeProcess sets it; trace events, messages and log lines that come earlier are
// dropped.
Stager* g_stager = nullptr;

} /* namespace */

namespace childtrace {

// Read by ChildPlatform's constructor to choose timed or plain platform calls, so it must be set
// before a Session is built.
bool     g_trace     = false;
uint64_t g_traceBase = 0;

void recordTrace(const wire::TraceEvent& event)
{
    if (g_stager != nullptr) {
        g_stager->trace(event);
    }
}

void send(wire::MessageKind kind, const void* data, size_t bytes)
{
    if (g_stager != nullptr) {
        g_stager->append(kind, data, bytes);
    }
}

} /* namespace childtrace */

using childtrace::g_trace;
using childtrace::g_traceBase;
using childtrace::recordTrace;

namespace {

// One node's life: start once, then frame with rising indexes, then finish. Start stores the
// handle that the later callbacks pass back to the node.
class Session {
public:
    Session(const NodeCallbackTable& node, const Scenario& scenario, bool observe)
        : m_node(node), m_scenario(scenario), m_cursor(scenario), m_platform(scenario), m_observe(observe)
    {
    }

    uint32_t counted(CDKResult result)
    {
        return result != ResultSuccess ? 1 : 0;
    }

    /* False, with the reason, when the node cannot be created. */
    bool start(wire::StartRecord& startRecord, std::string& error)
    {
        {
            NodeCallScope scope(wire::SetNodeInterfaceCallback);
            startRecord.setInterfaceResult = m_node.pSetNodeInterface(m_platform.nodeInterface());
            startRecord.failures += counted(startRecord.setInterfaceResult);
        }
        ChiNodeCreateInfo create = {};
        create.size           = sizeof(create);
        create.hChiSession    = reinterpret_cast<CHIHANDLE>(ChiSessionHandle);
        create.nodeFlags      = m_scenario.nodeFlags;
        create.nodeInstanceId = m_scenario.instanceId;
        CDKResult created;
        {
            NodeCallScope scope(wire::CreateCallback);
            created = m_node.pCreate(&create);
        }
        startRecord.createResult = created;
        if (created != ResultSuccess) {
            error = "the node's create callback failed with result " + std::to_string(created);
            return false;
        }
        // Refused here because every later callback passes this handle.
        if (create.phNodeSession == nullptr) {
            error = "the node's create callback returned success but no node handle";
            return false;
        }
        m_handle = create.phNodeSession;

        ChiNodeMetadataList list = {};
        list.size         = ChiNodeMetadataListSize;
        list.hNodeSession = m_handle;
        {
            NodeCallScope scope(wire::PublishListCallback);
            // A failure here or in the buffer negotiation is counted but does not stop the start;
            // only the create callback can do that.
            startRecord.publishListResult = m_node.pQueryMetadataPublishList(&list);
            startRecord.failures += counted(startRecord.publishListResult);
        }
        startRecord.publishCount = list.tagCount;
        startRecord.publishAux   = list.auxCount;
        // The count comes from the node, so the copy is held to MaxPublishTags, while publishCount
        // above keeps the number as reported.
        std::copy(list.tagArray, list.tagArray + std::min(list.tagCount, MaxPublishTags), startRecord.publishTags);
        negotiate(startRecord);
        // Takes the failures setBufferProperties counted during negotiation and zeroes the
        // counter, so frame 0 does not report them again.
        startRecord.failures += std::exchange(m_otherFailures, 0);
        return true;
    }

    DeclaredServer& declared() { return m_platform.declared(); }

    uint32_t finish()
    {
        ChiNodedestroyInfo destroy = { sizeof(ChiNodedestroyInfo), 0, m_handle };
        NodeCallScope      scope(wire::DestroyCallback);
        return m_node.pDestroy(&destroy);
    }

    // Runs one frame as a series of process-request calls. Before each call the values that have
    // become due are served; the series ends when the node fails, asks for no dependency, or
    // reaches maxCallsPerFrame.
    void frame(uint64_t index, wire::FrameRecord& r)
    {
        r.recordBytes = m_observe ? sizeof(r) : wire::BaseFrameRecordBytes;
        std::memset(&r, 0, r.recordBytes);
        // Set again because the memset needed the size and then wiped it. Without observation only
        // the base part of the record is cleared, and the rest must not be read.
        r.recordBytes = m_observe ? sizeof(r) : wire::BaseFrameRecordBytes;
        uint32_t observedTags = 0;
        r.index       = index;
        const uint64_t frameNumber = m_scenario.firstFrameNumber + index;
        // Takes all entries for this frame and stops at the first one for another, so the list has
        // to be in frame order: an entry for a frame already past would hold up those behind it.
        while (m_nextRenegotiation < m_scenario.renegotiations.size() &&
               m_scenario.renegotiations[m_nextRenegotiation].frame == index) {
            const Renegotiation& re = m_scenario.renegotiations[m_nextRenegotiation++];
            setBufferProperties(re.port, re.width, re.height);
        }
        // Taken after the renegotiations, so their failures are reported with the frame that
        // caused them.
        r.otherFailures = std::exchange(m_otherFailures, 0);

        m_cursor.values(index, m_values);
        // Must come before the first serve: it drops values held from the previous frame that this
        // frame does not supply from the start.
        m_platform.beginFrame(frameNumber, m_values);
        DeclaredServer& declared = m_platform.declared();
        if (declared.active()) {
            declared.beginFrame(index, frameNumber);
        }
        bool served[FieldCount] = {};
        for (uint32_t call = 1; call <= m_scenario.maxCallsPerFrame; ++call) {
            for (size_t f = 0; f < FieldCount; ++f) {
                const FrameValue& v = m_values[f];
                // A value with after 0 is served before call 1, one with after 1 before call 2.
                // Served marks keep a value from being encoded again in later calls, which would
                // overwrite what the node wrote to it.
                if (served[f] || !v.present || v.after >= call || !m_platform.known(static_cast<Field>(f))) {
                    continue;
                }
                served[f] = true;
                m_platform.serve(static_cast<Field>(f), v);
            }

            // Fresh records for each call, so a count left from the previous call cannot pass for
            // a new request.
            DependencyRecord         dependency = {};
            ChiNodeRequestFlagRecord flags      = {};
            dependency.size = sizeof(dependency);
            ChiNodeProcessRequestInfo info = {};
            info.size          = sizeof(info);
            info.hNodeSession  = m_handle;
            info.frameNum      = frameNumber;
            info.pDependency   = &dependency;
            info.pRequestFlags = &flags;

            m_platform.beginCall();
            CDKResult result;
            {
                NodeCallScope scope(wire::ProcessRequestCallback, frameNumber, call);
                result = m_node.pProcessRequest(&info);
            }
            // From here on r.calls includes this call, so its slot in the per-call arrays is
            // r.calls - 1.
            r.results[r.calls++] = result;
            if (declared.active()) {
                declared.dependencies(dependency);
            }
            if (m_observe) {
                const uint32_t read = std::min(dependency.count, MaxDependencyEntries);
                r.dependencyCounts[r.calls - 1] = dependency.count;
                // The digest takes the count as the node left it, while the loop reads no more
                // than the record's array holds.
                r.dependencyDigest = mix(r.dependencyDigest, dependency.count);
                for (uint32_t i = 0; i < read; ++i) {
                    r.dependencyDigest = mix(r.dependencyDigest, dependency.tags[i]);
                    // One list shared by the calls of the frame: once it is full, further tags
                    // show only in the digest.
                    if (observedTags < wire::ObservedTags) {
                        r.dependencyTags[observedTags++] = dependency.tags[i];
                    }
                }
                // Taken after the callback, so it covers payloads the node wrote during this call.
                r.payloadDigests[r.calls - 1] = m_platform.payloadDigest();
                observeRecords(r, dependency, flags);
            }
            if (result != ResultSuccess) {
                // FrameFailedClear sets apart a failure that asked for nothing from one that left
                // dependencies in the record.
                r.flags |= wire::FrameFailed | (dependency.count == 0 ? wire::FrameFailedClear : 0u);
                break;
            }
            if (dependency.count == 0) {
                r.flags |= wire::FrameSatisfied;
                break;
            }
            const uint32_t count = std::min(dependency.count, MaxDependencyEntries);
            r.dependencies += count;
            for (uint32_t i = 0; i < count; ++i) {
                r.dependsOn |= dependencyBit(dependency.tags[i]);
            }
            // Reached only when the node still has dependencies. With a limit of 3, a third call
            // that asks again marks the frame stuck and the loop ends.
            if (call == m_scenario.maxCallsPerFrame) {
                r.flags |= wire::FrameStuck;
            }
        }
        // Taking also resets the counters, so the next frame starts from zero.
        r.writeBacks = m_platform.takeWriteBacks();
        r.publishes  = m_platform.takePublishes();
        // beginCall clears this mark, so it tells of the frame's last call, not of earlier ones.
        if (m_platform.cropWritten()) {
            r.flags |= wire::FrameCropWritten;
        }
        if (m_platform.residualCrop(r.after)) {
            r.flags |= wire::FrameHasAfter;
        }
        if (m_observe) {
            m_platform.observeFrame(r);
        }
    }

private:
    /* The two records the platform reads after a call, as the node left them. */
    static void observeRecords(wire::FrameRecord& r, const DependencyRecord& dependency,
                               const ChiNodeRequestFlagRecord& flags)
    {
        const uint32_t c = r.calls - 1;
        std::memcpy(r.requestFlags[c], &flags, sizeof(r.requestFlags[c]));
        r.dependencyFlags[c][0]      = dependency.dependencyFlag0;
        r.dependencyFlags[c][1]      = dependency.dependencyFlag1;
        std::memcpy(&r.dependencyHandles[c], &dependency.hNodeSession, sizeof(r.dependencyHandles[c]));
        r.dependencyRecordDigests[c] = mixBytes(0, reinterpret_cast<const uint8_t*>(&dependency), sizeof(dependency));
        // Only the first sample of a frame is kept. Call numbers start at 1, so 0 means none yet.
        if (r.dependencySampleCall != 0) {
            return;
        }
        /* Kept when it holds more than the host set, the count, the tags read, the handle and the flags. */
        DependencyRecord plain = {};
        plain.size             = sizeof(plain);
        plain.count            = dependency.count;
        plain.hNodeSession     = dependency.hNodeSession;
        plain.dependencyFlag0  = dependency.dependencyFlag0;
        plain.dependencyFlag1  = dependency.dependencyFlag1;
        std::copy(dependency.tags, dependency.tags + std::min(dependency.count, MaxDependencyEntries), plain.tags);
        // Compares whole records, so leftovers past the count show up: with count 2 and a nonzero
        // third tag, plain holds 0 there and the record is kept.
        if (std::memcmp(&plain, &dependency, sizeof(plain)) != 0) {
            r.dependencySampleCall = r.calls;
            r.dependencySample     = dependency;
        }
    }

    void negotiate(wire::StartRecord& startRecord)
    {
        // A scenario without ports makes no query, and startRecord.queried stays 0.
        if (m_scenario.ports.empty()) {
            return;
        }
        std::vector<ChiOutputPortQueryBufferInfo> outputs(m_scenario.ports.size());
        for (size_t i = 0; i < outputs.size(); ++i) {
            const OutputPort& p = m_scenario.ports[i];
            outputs[i]                    = {};
            outputs[i].outputPortId       = p.port;
            // Offers any size from 1x1 to 65535x65535, with the port's own size as the optimal
            // one.
            outputs[i].outputBufferOption = { 1, 1, 65535, 65535, p.width, p.height };
        }
        ChiInputPortQueryBufferInfo input = {};
        ChiNodeQueryBufferInfo      query = {};
        query.size                 = sizeof(query);
        query.hNodeSession         = m_handle;
        query.numOutputPorts       = static_cast<uint32_t>(outputs.size());
        query.pOutputPortQueryInfo = outputs.data();
        query.numInputPorts        = 1;
        query.pInputOptions        = &input;
        {
            NodeCallScope scope(wire::BufferQueryCallback);
            startRecord.queryResult = m_node.pQueryBufferInfo(&query);
            startRecord.failures += counted(startRecord.queryResult);
        }
        auto requirement = [](uint32_t port, const BufferRequirement& r) {
            return ObservedRequirement{ port,           r.minWidth,     r.minHeight,    r.maxWidth,
                                        r.maxHeight,    r.optimalWidth, r.optimalHeight };
        };
        startRecord.queried = 1;
        startRecord.input   = requirement(input.inputPortId, input.inputBufferOption);
        // Only the report is limited to MaxPorts; the loop below still sets the buffer properties
        // of every port.
        startRecord.ports   = static_cast<uint32_t>(std::min(outputs.size(), MaxPorts));
        for (size_t i = 0; i < outputs.size(); ++i) {
            const ChiOutputPortQueryBufferInfo& o = outputs[i];
            // Read back after the query, so an optimal size the node changed is the one set on the
            // port.
            const uint32_t width  = o.outputBufferOption.optimalWidth;
            const uint32_t height = o.outputBufferOption.optimalHeight;
            const CDKResult set   = setBufferProperties(o.outputPortId, width, height);
            if (i < MaxPorts) {
                startRecord.outputs[i]           = requirement(o.outputPortId, o.outputBufferOption);
                startRecord.propertiesResults[i] = set;
            }
            if (o.outputPortId == 0) {
                startRecord.port0Served = 1;
                startRecord.port0Width  = width;
                startRecord.port0Height = height;
            }
        }
    }

    // Used by the negotiation at start and by renegotiations before a frame. A failure goes into
    // m_otherFailures, which start or frame then takes. The format is a local, so its pointer is
    // good only during the callback.
    CDKResult setBufferProperties(uint32_t port, uint32_t width, uint32_t height)
    {
        ChiBufferFormat                format = { width, height, 0 };
        ChiNodeSetBufferPropertiesInfo info   = {};
        info.size         = sizeof(info);
        info.hNodeSession = m_handle;
        info.portId       = port;
        info.pFormat      = &format;
        NodeCallScope scope(wire::BufferPropertiesCallback);
        const CDKResult result = m_node.pSetBufferInfo(&info);
        m_otherFailures += counted(result);
        return result;
    }

    unsigned dependencyBit(uint32_t tag) const
    {
        if (tag == m_platform.tag(Field::Timestamp)) {
            return DependsTimestamp;
        }
        // A tag the scenario names as unknown is not matched to its field and falls through to
        // DependsOther.
        if (m_platform.known(Field::EisOffset) && tag == m_platform.tag(Field::EisOffset)) {
            return DependsEisOffset;
        }
        if (m_platform.known(Field::SmoothResidualCrop) && tag == m_platform.tag(Field::SmoothResidualCrop)) {
            return DependsSmoothCrop;
        }
        return DependsOther;
    }

    // Held by reference, as is the scenario: the library that owns the table must outlive the
    // session.
    const NodeCallbackTable& m_node;
    const Scenario&          m_scenario;
    FrameCursor              m_cursor;
    ChildPlatform            m_platform;
    // Filled once a frame and kept through its calls, because a value with a later after is served
    // from here.
    FrameValue               m_values[FieldCount];
    CHIHANDLE                m_handle            = nullptr;
    // Only moves forward, which is why frames must run in rising order.
    size_t                   m_nextRenegotiation = 0;
    uint32_t                 m_otherFailures     = 0;
    bool                     m_observe;
};

// Sends the error code, then the start record if there is one, then up to 4096 bytes of text, and
// ends the process. The first two are joined in one buffer because append takes two pieces.
[[noreturn]] void failStart(Stager& stager, wire::ErrorCode code, const std::string& text,
                            const wire::StartRecord* start = nullptr)
{
    const wire::ErrorRecord record = { code };
    std::string             head(reinterpret_cast<const char*>(&record), sizeof(record));
    if (start != nullptr) {
        head.append(reinterpret_cast<const char*>(start), sizeof(*start));
    }
    stager.append(wire::ErrorMessage, head.data(), head.size(), text.data(), std::min(text.size(), size_t(4096)));
    stager.flush();
    _exit(0);
}

} /* namespace */

void runNodeProcess(const Scenario& scenario, const RunOptions& options, chicore::ChannelWriter& channel)
{
    Stager stager(channel);
    g_stager = &stager;
    // Done before the library is opened and the Session built, so the entry callback is timed and
    // the platform picks its timed calls.
    if (options.trace) {
        g_trace     = true;
        g_traceBase = options.traceBaseNs;
        traceCallbacks(options.traceBaseNs, recordTrace);
    }

    /* Only the levels asked for are open: the node formats no line nobody reads. */
    const LogOptions& log     = options.log;
    const bool        observe = options.observe;
    // Observing opens all four levels whatever was asked for; wantedLine below still decides which
    // lines are also sent formatted.
    chihost::setNodeLogLevel(chihost::LogEntryError, log.error || observe);
    chihost::setNodeLogLevel(chihost::LogEntryWarning, log.warning || observe);
    chihost::setNodeLogLevel(chihost::LogEntryInfo, log.info || observe);
    chihost::setNodeLogLevel(chihost::LogEntryVerbose, log.verbose || observe);
    g_enableSystemLog = log.systemLog ? 1 : 0;
    /* Every line of a long run goes through this process: none allocates. */
    chihost::reuseLogRecords(true);
    chihost::setLogHandler([&log, observe](const chihost::LogRecord& r) {
        if (g_stager == nullptr) {
            return;
        }
        /* With the Android copy on, an Android line repeats a platform one. */
        if (observe && (r.sink == chihost::LogSink::System || !log.systemLog)) {
            /* Its room kept from line to line; only this handler writes it, under the sink's lock. */
            static std::string line;
            observedLine(r, line);
            g_stager->append(wire::LogMessage, line.data(), line.size());
        }
        if (!wantedLine(log, r)) {
            return;
        }
        std::string line = chihost::formatLogLine(r);
        // One byte is kept for the newline added below. With a limit of 100 and line breaks at 90
        // and 120, the text is cut to 90 bytes and sent as 91; with no break in reach it is cut to
        // 99 and sent as 100.
        if (line.size() > wire::MaxMessageBytes - 1) {
            /* A message past the channel's room is cut at a line of its own, so every line kept has its head. */
            const size_t lastLine = line.rfind('\n', wire::MaxMessageBytes - 1);
            line.resize(lastLine != std::string::npos ? lastLine : wire::MaxMessageBytes - 1);
        }
        line += '\n';
        g_stager->append(wire::LogMessage, line.data(), line.size());
    });

    std::string why;
    std::unique_ptr<chicore::NodeLibrary> library;
    {
        // Opening the library is marked as a callback too, so a crash while it loads is named.
        NodeCallScope scope(wire::EntryCallback);
        library = chicore::NodeLibrary::open(options.library, &why);
    }
    if (!library) {
        failStart(stager, wire::LibraryError, "cannot load the node library " + options.library + ": " + why);
    }

    // Declared after the library, so it is destroyed first, while the callback table it refers to
    // still exists.
    Session           session(library->callbacks(), scenario, options.observe);
    wire::StartRecord start = {};
    std::string       error;
    if (!session.start(start, error)) {
        // The start record goes along, so the results gathered before the refusal are not lost.
        failStart(stager, wire::CreateRefused, error, &start);
    }
    stager.append(wire::StartMessage, &start, sizeof(start));

    // One record is reused for the whole run; frame clears the part it uses.
    wire::FrameRecord record;
    for (uint64_t i = 0; i < scenario.frames; ++i) {
        session.frame(i, record);
        if (session.declared().active()) {
            // The declared tags' messages are staged before the frame's own record, so a reader of
            // the channel meets them first.
            session.declared().send([&](wire::MessageKind kind, const void* a, size_t aBytes, const void* b,
                                        size_t bBytes) { stager.append(kind, a, aBytes, b, bBytes); });
        }
        stager.frame(record);
    }
    // The node is destroyed before the end message is staged, as the message carries the destroy
    // result.
    const wire::EndRecord end = { session.finish() };
    stager.append(wire::EndMessage, &end, sizeof(end));
    // Sends the last batch, which may hold fewer than BatchFrames frames.
    stager.flush();
}

} /* namespace chisim */
