/* SPDX-License-Identifier: Apache-2.0 */
#include "runner.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "chinode.h"
#include "crashreport.h"
#include "expectation.h"
#include "hostlog.h"
#include "hostplatform.h"
#include "nodelibrary.h"

namespace chisim {

namespace {

constexpr const char* CaptureSection    = "com.veltra.capture.metadata";
constexpr const char* CropRegionSection = "com.qti.cropregions";
constexpr const char* DeviceSection     = "com.veltra.device.capabilities";
constexpr const char* IcaSection        = "org.quic.camera2.ipeicaconfigs";
constexpr const char* StreamCropSection = "com.qti.camera.streamCropInfo";

constexpr uint32_t SceneModeReplacing = 68;
constexpr uintptr_t ChiSessionHandle  = 0xC4A5E55;

struct TagName {
    const char* section;
    const char* tag;
};

/* Where each field lives on the platform; a null section marks an Android tag. */
const TagName g_fieldTags[FieldCount] = {
    { nullptr, nullptr },                                    /* timestamp */
    { nullptr, nullptr },                                    /* zoom ratio */
    { CaptureSection, "SATBypassIPECrop" },
    { CaptureSection, "preview_eis_offset" },
    { CaptureSection, "cameraSceneMode" },
    { CaptureSection, "isMoonModeEnable" },
    { CropRegionSection, "SmoothNodeResidualCrop" },
    { DeviceSection, "moonModeMainCamPipSupported" },
    { DeviceSection, "moonModeMainCamPipSupportedMaxRatio" },
    { IcaSection, "ICAInPerspectiveTransform" },
    { StreamCropSection, "StreamCropInfo" },
};

bool isPort(Field f)
{
    return f == Field::Transform || f == Field::StreamCrop;
}

template <typename T>
void put(chihost::Bytes& out, size_t offset, T v)
{
    std::memcpy(out.data() + offset, &v, sizeof(T));
}

/* The bytes the platform holds for a field's value. */
chihost::Bytes encode(Field f, const Values& v)
{
    chihost::Bytes out;
    switch (f) {
    case Field::Timestamp:
        out.resize(8);
        put<int64_t>(out, 0, static_cast<int64_t>(v[0]));
        break;
    case Field::ZoomRatio:
    case Field::PipMaxRatio:
        out.resize(4);
        put<float>(out, 0, static_cast<float>(v[0]));
        break;
    case Field::SatBypassIpeCrop:
    case Field::SceneMode:
    case Field::MoonMode:
    case Field::PipSupported:
        out.resize(4);
        put<int32_t>(out, 0, static_cast<int32_t>(v[0]));
        break;
    case Field::EisOffset:
        out.resize(16);
        put<double>(out, 0, v[0]);
        put<double>(out, 8, v[1]);
        break;
    case Field::SmoothResidualCrop:
        out.resize(16);
        for (unsigned k = 0; k < 4; ++k) {
            put<int32_t>(out, 4 * k, static_cast<int32_t>(v[k]));
        }
        break;
    case Field::Transform:
        out.resize(sizeof(PerspectiveTransformPayload));
        for (unsigned k = 0; k < 9; ++k) {
            put<float>(out, offsetof(PerspectiveTransformPayload, perspectiveTransformArray) + 4 * k,
                       static_cast<float>(v[k]));
        }
        break;
    case Field::StreamCrop:
        out.resize(sizeof(StreamCropInfoPayload));
        for (unsigned k = 0; k < 4; ++k) {
            put<int32_t>(out, offsetof(StreamCropInfoPayload, fov) + 4 * k, static_cast<int32_t>(v[FovLeft + k]));
            put<int32_t>(out, offsetof(StreamCropInfoPayload, residualCrop) + 4 * k,
                         static_cast<int32_t>(v[CropLeft + k]));
        }
        put<int32_t>(out, offsetof(StreamCropInfoPayload, frameDim), static_cast<int32_t>(v[DimWidth]));
        put<int32_t>(out, offsetof(StreamCropInfoPayload, frameDim) + 4, static_cast<int32_t>(v[DimHeight]));
        break;
    }
    return out;
}

ChiRect rectOf(const double* v)
{
    return { static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
             static_cast<int32_t>(v[3]) };
}

bool sameRect(const ChiRect& a, const ChiRect& b)
{
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

/* What the node's own lines said during one call. */
struct NodeLines {
    std::optional<int> pipDecision;
    bool               eisStep = false;
};

class LogRouter {
public:
    explicit LogRouter(const LogOptions& options) : m_options(options)
    {
        std::memcpy(m_savedMasks, g_enableChxLogs, sizeof(m_savedMasks));
        m_savedSystemLog = g_enableSystemLog;
        for (chihost::LogLevelEntry e : { chihost::LogEntryError, chihost::LogEntryWarning,
                                          chihost::LogEntryInfo, chihost::LogEntryVerbose }) {
            chihost::setNodeLogLevel(e, true);
        }
        g_enableSystemLog = options.systemLog ? 1 : 0;
        chihost::setLogHandler([this](const chihost::LogRecord& r) { take(r); });
    }
    ~LogRouter()
    {
        chihost::setLogHandler(nullptr);
        std::memcpy(g_enableChxLogs, m_savedMasks, sizeof(m_savedMasks));
        g_enableSystemLog = m_savedSystemLog;
    }
    LogRouter(const LogRouter&)            = delete;
    LogRouter& operator=(const LogRouter&) = delete;

    NodeLines& lines() { return m_lines; }

private:
    void take(const chihost::LogRecord& r)
    {
        if (r.sink == chihost::LogSink::System) {
            if (r.format.rfind("[VL_SAT] is moonModeMainCamPipSupported", 0) == 0) {
                const size_t eq = r.text.rfind('=');
                if (eq != std::string::npos) {
                    m_lines.pipDecision = std::atoi(r.text.c_str() + eq + 1);
                }
            } else if (r.format.find("m_iEisCropOffsetX left top") != std::string::npos) {
                m_lines.eisStep = true;
            }
        }
        if (wanted(r)) {
            std::FILE* out = m_options.stream != nullptr ? m_options.stream : stderr;
            const std::string line = chihost::formatLogLine(r);
            std::fwrite(line.data(), 1, line.size(), out);
            std::fputc('\n', out);
        }
    }

    bool wanted(const chihost::LogRecord& r) const
    {
        char level = 0;
        if (r.sink == chihost::LogSink::System) {
            level = r.levelLetter.empty() ? 0 : r.levelLetter[0];
        } else if (r.priority == 6) {
            level = 'E';
        } else if (r.priority == 5) {
            level = 'W';
        } else {
            level = r.format.rfind("[VERBOSE]", 0) == 0 ? 'V' : 'I';
        }
        switch (level) {
        case 'E': return m_options.error;
        case 'W': return m_options.warning;
        case 'I': return m_options.info;
        case 'V': return m_options.verbose;
        default:  return false;
        }
    }

    LogOptions m_options;
    NodeLines  m_lines;
    uint32_t   m_savedMasks[chihost::LogMaskEntries] = {};
    int32_t    m_savedSystemLog = 0;
};

class Session {
public:
    Session(const NodeCallbackTable& node, const Scenario& scenario, Summary& summary)
        : m_node(node), m_scenario(scenario), m_summary(summary), m_cursor(scenario)
    {
        for (size_t f = 0; f < FieldCount; ++f) {
            const TagName& t = g_fieldTags[f];
            if (t.section == nullptr) {
                m_tags[f] = f == static_cast<size_t>(Field::Timestamp) ? ANDROID_SENSOR_TIMESTAMP
                                                                        : ANDROID_CONTROL_ZOOM_RATIO;
                continue;
            }
            bool unknown = false;
            for (const std::string& name : scenario.unknownTags) {
                unknown = unknown || name == t.tag;
            }
            if (!unknown) {
                m_tags[f] = m_host.vendorTags().add(t.section, t.tag);
            }
        }
    }

    CDKResult counted(CDKResult result)
    {
        if (result != ResultSuccess) {
            ++m_summary.failures;
        }
        return result;
    }

    bool start(std::string& error)
    {
        {
            NodeCallScope scope("set-node-interface callback");
            counted(m_node.pSetNodeInterface(m_host.nodeInterface()));
        }

        ChiNodeCreateInfo create = {};
        create.size           = sizeof(create);
        create.hChiSession    = reinterpret_cast<CHIHANDLE>(ChiSessionHandle);
        create.nodeFlags      = m_scenario.nodeFlags;
        create.nodeInstanceId = m_scenario.instanceId;
        CDKResult created;
        {
            NodeCallScope scope("create callback");
            created = counted(m_node.pCreate(&create));
        }
        if (created != ResultSuccess || create.phNodeSession == nullptr) {
            error = "the node refused to be created (result " + std::to_string(created) + ")";
            return false;
        }
        m_handle = create.phNodeSession;

        ChiNodeMetadataList list = {};
        list.size         = ChiNodeMetadataListSize;
        list.hNodeSession = m_handle;
        {
            NodeCallScope scope("metadata publish-list callback");
            counted(m_node.pQueryMetadataPublishList(&list));
        }

        negotiate();
        return true;
    }

    void finish()
    {
        if (m_handle != nullptr) {
            ChiNodedestroyInfo destroy = { sizeof(ChiNodedestroyInfo), 0, m_handle };
            NodeCallScope scope("destroy callback");
            counted(m_node.pDestroy(&destroy));
            m_handle = nullptr;
        }
    }

    void frame(uint64_t index, FrameResult& r)
    {
        r             = FrameResult();
        r.index       = index;
        r.frameNumber = m_scenario.firstFrameNumber + index;
        while (m_nextRenegotiation < m_scenario.renegotiations.size() &&
               m_scenario.renegotiations[m_nextRenegotiation].frame == index) {
            const Renegotiation& re = m_scenario.renegotiations[m_nextRenegotiation++];
            setBufferProperties(re.port, re.width, re.height);
        }

        FrameValue values[FieldCount];
        m_cursor.values(index, values);
        const FrameValue& zoom = values[static_cast<size_t>(Field::ZoomRatio)];
        const FrameValue& eis  = values[static_cast<size_t>(Field::EisOffset)];
        const FrameValue& moon = values[static_cast<size_t>(Field::MoonMode)];
        const FrameValue& crop = values[static_cast<size_t>(Field::StreamCrop)];
        const double nan = std::numeric_limits<double>::quiet_NaN();
        r.zoomRatio = zoom.present ? static_cast<double>(static_cast<float>(zoom.values[0])) : nan;
        r.eisX      = eis.present ? eis.values[0] : nan;
        r.eisY      = eis.present ? eis.values[1] : nan;
        r.moonMode  = moon.present && moon.values[0] != 0.0;
        r.hasCrop   = crop.present;
        if (crop.present) {
            r.before = rectOf(&crop.values[CropLeft]);
        }

        /* Device capabilities change only between requests: pointers of a request stay valid. */
        for (size_t f = 0; f < FieldCount; ++f) {
            if (fieldInfo(static_cast<Field>(f)).device && m_tags[f]) {
                const FrameValue& v = values[f];
                if (!v.present || v.after > 0) {
                    m_host.metadata().eraseDevice(*m_tags[f]);
                }
            }
        }

        bool served[FieldCount] = {};
        NodeLines lastLines;
        for (uint32_t call = 1; call <= m_scenario.maxCallsPerFrame; ++call) {
            /* Everything that has arrived by this call. */
            for (size_t f = 0; f < FieldCount; ++f) {
                const FrameValue& v = values[f];
                if (served[f] || !v.present || v.after >= call || !m_tags[f]) {
                    continue;
                }
                served[f]      = true;
                const Field fd = static_cast<Field>(f);
                if (isPort(fd)) {
                    m_host.metadata().setPort(r.frameNumber, 0, *m_tags[f], encode(fd, v.values));
                } else if (fieldInfo(fd).device) {
                    m_host.metadata().setDevice(*m_tags[f], encode(fd, v.values));
                } else {
                    m_host.metadata().setFrame(r.frameNumber, *m_tags[f], encode(fd, v.values));
                }
            }

            DependencyRecord         dependency = {};
            ChiNodeRequestFlagRecord flags      = {};
            dependency.size = sizeof(dependency);
            ChiNodeProcessRequestInfo info = {};
            info.size          = sizeof(info);
            info.hNodeSession  = m_handle;
            info.frameNum      = r.frameNumber;
            info.pDependency   = &dependency;
            info.pRequestFlags = &flags;

            m_host.clearCalls();
            m_router->lines() = NodeLines();
            CDKResult result;
            {
                NodeCallScope scope("process-request callback", r.frameNumber, call);
                result = counted(m_node.pProcessRequest(&info));
            }
            r.results[r.calls++]   = result;
            lastLines              = m_router->lines();
            observeReads(r.frameNumber);
            r.writeBacks += static_cast<uint32_t>(m_host.calls(chihost::CallKind::SetPSMetadata).size());

            if (result != ResultSuccess) {
                r.failed = true;
                break;
            }
            if (dependency.count == 0) {
                r.satisfied = true;
                break;
            }
            const uint32_t count = std::min(dependency.count, MaxDependencyEntries);
            r.dependencies += count;
            for (uint32_t i = 0; i < count; ++i) {
                r.dependsOn |= dependencyBit(dependency.tags[i]);
            }
            if (call == m_scenario.maxCallsPerFrame) {
                r.stuck = true;
            }
        }

        if (r.satisfied) {
            r.adjustment    = lastLines.pipDecision && *lastLines.pipDecision != 0 ? Adjustment::Moon
                              : lastLines.eisStep                                  ? Adjustment::Eis
                                                                                   : Adjustment::None;
            r.sceneReplaced = m_sceneServed68;
            if (r.hasCrop && m_tags[static_cast<size_t>(Field::StreamCrop)]) {
                const uint8_t* payload = m_host.metadata().port(
                    r.frameNumber, 0, *m_tags[static_cast<size_t>(Field::StreamCrop)]);
                if (payload != nullptr) {
                    std::memcpy(&r.after, payload + offsetof(StreamCropInfoPayload, residualCrop),
                                sizeof(ChiRect));
                }
                expect(r, values, lastLines);
            }
        } else if (r.hasCrop) {
            r.after = r.before;
        }

        m_summary.frames += 1;
        m_summary.calls += r.calls;
        m_summary.dependencies += r.dependencies;
        m_summary.stuck += r.stuck ? 1 : 0;
        m_summary.writeBacks += r.writeBacks;
        m_summary.mismatches += r.check == Check::Mismatch ? 1 : 0;

        /* The request's values live until its last call has returned; then they go. */
        for (size_t f = 0; f < FieldCount; ++f) {
            if (!m_tags[f] || fieldInfo(static_cast<Field>(f)).device) {
                continue;
            }
            if (isPort(static_cast<Field>(f))) {
                m_host.metadata().erasePort(r.frameNumber, 0, *m_tags[f]);
            } else {
                m_host.metadata().eraseFrame(r.frameNumber, *m_tags[f]);
            }
        }
    }

    void setRouter(LogRouter* router) { m_router = router; }

private:
    void negotiate()
    {
        if (m_scenario.ports.empty()) {
            return;
        }
        std::vector<ChiOutputPortQueryBufferInfo> outputs(m_scenario.ports.size());
        for (size_t i = 0; i < outputs.size(); ++i) {
            const OutputPort& p = m_scenario.ports[i];
            outputs[i] = {};
            outputs[i].outputPortId = p.port;
            outputs[i].outputBufferOption = { 1, 1, 65535, 65535, p.width, p.height };
        }
        ChiInputPortQueryBufferInfo input = {};
        ChiNodeQueryBufferInfo query = {};
        query.size                 = sizeof(query);
        query.hNodeSession         = m_handle;
        query.numOutputPorts       = static_cast<uint32_t>(outputs.size());
        query.pOutputPortQueryInfo = outputs.data();
        query.numInputPorts        = 1;
        query.pInputOptions        = &input;
        {
            NodeCallScope scope("buffer-query callback");
            counted(m_node.pQueryBufferInfo(&query));
        }
        for (const ChiOutputPortQueryBufferInfo& o : outputs) {
            setBufferProperties(o.outputPortId, o.outputBufferOption.optimalWidth,
                                o.outputBufferOption.optimalHeight);
        }
    }

    void setBufferProperties(uint32_t port, uint32_t width, uint32_t height)
    {
        ChiBufferFormat format = { width, height, 0 };
        ChiNodeSetBufferPropertiesInfo info = {};
        info.size         = sizeof(info);
        info.hNodeSession = m_handle;
        info.portId       = port;
        info.pFormat      = &format;
        CDKResult result;
        {
            NodeCallScope scope("buffer-properties callback");
            result = counted(m_node.pSetBufferInfo(&info));
        }
        if (result == ResultSuccess && port == 0) {
            m_frameWidth  = static_cast<int32_t>(width);
            m_frameHeight = static_cast<int32_t>(height);
        }
    }

    unsigned dependencyBit(uint32_t tag) const
    {
        if (tag == ANDROID_SENSOR_TIMESTAMP) {
            return DependsTimestamp;
        }
        if (tag == m_tags[static_cast<size_t>(Field::EisOffset)]) {
            return DependsEisOffset;
        }
        if (tag == m_tags[static_cast<size_t>(Field::SmoothResidualCrop)]) {
            return DependsSmoothCrop;
        }
        return DependsOther;
    }

    /* Follows the values the node read in the last call, as its members would hold them. */
    void observeReads(uint64_t frame)
    {
        const auto& eisTag    = m_tags[static_cast<size_t>(Field::EisOffset)];
        const auto& smoothTag = m_tags[static_cast<size_t>(Field::SmoothResidualCrop)];
        const auto& sceneTag  = m_tags[static_cast<size_t>(Field::SceneMode)];
        m_sceneServed68 = false;
        for (const chihost::PlatformCall& c : m_host.calls(chihost::CallKind::GetMetadata)) {
            if (c.metadataQuery.metadataType != ChiMetadataPerRequest) {
                continue;
            }
            const uint32_t tag   = chihost::stripSelector(c.metadataQuery.tagId);
            const uint8_t* value = m_host.metadata().frame(frame, tag);
            if (value == nullptr) {
                continue;
            }
            if (eisTag && tag == *eisTag) {
                std::memcpy(&m_eisX, value, 8);
                std::memcpy(&m_eisY, value + 8, 8);
            } else if (smoothTag && tag == *smoothTag) {
                std::memcpy(&m_smooth, value, sizeof(ChiRect));
            } else if (sceneTag && tag == *sceneTag) {
                int32_t mode = 0;
                std::memcpy(&mode, value, 4);
                m_sceneServed68 = mode == static_cast<int32_t>(SceneModeReplacing);
            }
        }
    }

    void expect(FrameResult& r, const FrameValue* values, const NodeLines& lines)
    {
        ExpectationInput in;
        in.crop     = r.before;
        in.moonPath = lines.pipDecision && *lines.pipDecision != 0;
        const FrameValue& t = values[static_cast<size_t>(Field::Transform)];
        if (in.moonPath && !t.present) {
            return;
        }
        in.teleToWide  = static_cast<float>(t.values[0]);
        in.shiftX      = static_cast<float>(t.values[2]);
        in.shiftY      = static_cast<float>(t.values[5]);
        in.eisX        = m_eisX;
        in.eisY        = m_eisY;
        in.replace     = r.sceneReplaced;
        in.smooth      = m_smooth;
        in.frameWidth  = m_frameWidth;
        in.frameHeight = m_frameHeight;
        const Expectation e = expectCrop(in);
        if (!e.modelled) {
            return;
        }
        r.clamp    = e.clamp;
        r.expected = e.crop;
        r.check    = sameRect(e.crop, r.after) ? Check::Match : Check::Mismatch;
    }

    const NodeCallbackTable& m_node;
    const Scenario&          m_scenario;
    Summary&                 m_summary;
    FrameCursor              m_cursor;
    chihost::HostPlatform    m_host;
    LogRouter*               m_router = nullptr;
    std::optional<uint32_t>  m_tags[FieldCount];
    CHIHANDLE                m_handle = nullptr;
    size_t                   m_nextRenegotiation = 0;
    /* The host's follow-up of what the node holds. */
    int32_t m_frameWidth  = 0;
    int32_t m_frameHeight = 0;
    double  m_eisX = 0.0;
    double  m_eisY = 0.0;
    ChiRect m_smooth = {};
    bool    m_sceneServed68 = false;
};

} /* namespace */

Runner::Runner()  = default;
Runner::~Runner() = default;

bool Runner::load(const std::string& libraryPath, std::string& error)
{
    std::string why;
    {
        NodeCallScope scope("ChiNodeEntry or its loading");
        m_library = chihost::NodeLibrary::open(libraryPath, &why);
    }
    if (!m_library) {
        error = "cannot load the node library " + libraryPath + ": " + why;
        return false;
    }
    return true;
}

bool Runner::run(const Scenario& scenario, const LogOptions& log, const FrameSink& onFrame,
                 Summary& summary, std::string& error)
{
    summary = Summary();
    if (!m_library) {
        error = "no node library loaded";
        return false;
    }
    LogRouter router(log);
    Session   session(m_library->callbacks(), scenario, summary);
    session.setRouter(&router);
    if (!session.start(error)) {
        return false;
    }
    FrameResult r;
    for (uint64_t i = 0; i < scenario.frames; ++i) {
        session.frame(i, r);
        if (onFrame) {
            onFrame(r);
        }
    }
    session.finish();
    return true;
}

const char* adjustmentName(Adjustment a)
{
    switch (a) {
    case Adjustment::NotRun: return "-";
    case Adjustment::None:   return "none";
    case Adjustment::Eis:    return "eis";
    case Adjustment::Moon:   return "moon";
    }
    return "?";
}

std::string dependencyNames(unsigned bits)
{
    static const char* names[] = { "timestamp", "eis", "smoothCrop", "other" };
    std::string out;
    for (unsigned i = 0; i < 4; ++i) {
        if (bits & (1u << i)) {
            out += (out.empty() ? "" : "+");
            out += names[i];
        }
    }
    return out.empty() ? "-" : out;
}

std::string clampNames(unsigned bits)
{
    static const char letters[] = "LTRB";
    std::string out;
    for (unsigned i = 0; i < 4; ++i) {
        if (bits & (1u << i)) {
            out += letters[i];
        }
    }
    return out.empty() ? "-" : out;
}

std::string resultList(const FrameResult& r)
{
    std::string out;
    for (uint32_t i = 0; i < r.calls; ++i) {
        out += (i ? "," : "") + std::to_string(r.results[i]);
    }
    return out;
}

const char* statusName(const FrameResult& r)
{
    return r.failed ? "failed" : r.stuck ? "stuck" : r.satisfied ? "done" : "waiting";
}

const char* checkName(Check c)
{
    switch (c) {
    case Check::NotChecked: return "-";
    case Check::Match:      return "ok";
    case Check::Mismatch:   return "DIFF";
    }
    return "?";
}

} /* namespace chisim */
