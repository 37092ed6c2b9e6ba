/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/importer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "host/import/capture.h"
#include "host/scenario/expectation.h"

namespace chimport {

namespace {

using json = nlohmann::ordered_json;
using chisim::Field;

/* Beyond this a chatty count is taken as garbage rather than lines to restore. */
constexpr uint64_t MaxChattyRepeat = 100000;

/* ---- the node's messages ---- */

enum class Msg {
    Satisfied, EisRead, SmoothRead, ZoomFailed, SceneAbsent, MoonAbsent, MoonValue,
    PipTagMissing, PipSupportAbsent, PipMaxAbsent, PipRatio, PipResult,
    IcaTag, Transform, CropTag, CropBefore, RatioStep, EisStep, Redefine, SetPs, Memset,
    NoTransform, NoCrop, BufferSet, BufferQuery, Refusal,
};

struct Pattern {
    Msg         msg;
    const char* format; /* the node's own format, leading and trailing blanks dropped */
};

const Pattern g_patterns[] = {
    { Msg::Satisfied, "Request: %lu m_nodeInstanceId %d satisfied %d" },
    { Msg::EisRead, "Request: %lu preview_eis_offset[%f, %f]" },
    { Msg::SmoothRead, "Request: %lu preview_eis_offset[%d, %d %d %d ]" },
    { Msg::ZoomFailed, "GetZoomRatio Failed." },
    { Msg::SceneAbsent, "Cannot get cameraSceneMode tag" },
    { Msg::MoonAbsent, "[VL_SAT] Cannot get moon tag" },
    { Msg::MoonValue, "[VL_SAT] is enableMoonMode = %d" },
    { Msg::PipTagMissing, "[VL_SAT] Cannot get GetMoonModeMainCamPip tag" },
    { Msg::PipSupportAbsent, "[VL_SAT] PhysicalCameraInputConfig metadata is nullptr" },
    { Msg::PipMaxAbsent, "[VL_SAT] Cannot get moonModeMainCamPipSupported tag" },
    { Msg::PipRatio, "[VL_SAT] supportMaxRatio %f m_fZoomRatio %f" },
    { Msg::PipResult, "[VL_SAT] is moonModeMainCamPipSupported = %d" },
    { Msg::IcaTag, "GetVendorTagBase icaTransformTag = %x" },
    { Msg::Transform, "ZELDependNode outputPortId = %d, perspectiveTransformArray {%f,%f,%f,%f,%f,%f,%f,%f,%f}" },
    { Msg::CropTag, "GetVendorTagBase tagSatStreamcrop = %x" },
    { Msg::CropBefore, "Request: %lu cropWRTOutput residual crop [(%d %d) %d %d" },
    { Msg::RatioStep, "Request: %luteleToWideBufRatio %f residual crop (%d %d)" },
    { Msg::EisStep, "Request: %lu m_iEisCropOffsetX left top[%f %f]" },
    { Msg::Redefine, "redefine Request: %lu InputPortID:%d SAT_PSM FOV wrt input frame w.r.t Active array "
                     "[(%d %d), %d,%d]residual crop [(%d %d) %d %d  frame dim (%d %d)" },
    { Msg::SetPs, "pSetPSMetadata res = %d" },
    { Msg::Memset, "Check memset_s failed" },
    { Msg::NoTransform, "Request: %lu no ICAInPerspectiveTransform payload on port 0, crop not updated" },
    { Msg::NoCrop, "Request: %lu no StreamCropInfo payload on port 0, crop not updated" },
    { Msg::BufferSet, "W:%d H:%d port:%d" },
    { Msg::BufferQuery, "Output PortId: %u, optimal = %u x %u," },
};

/* Refusals of a record: true node lines that tell nothing about a frame's inputs. */
const char* const g_refusals[] = {
    "Invalid argument", "Invalid Argument", "CHINODE", "Out of memory",
};

struct Event {
    Msg      msg;
    uint64_t frame = 0;    /* the first %lu */
    double   num[16] = {}; /* every other number, in order */
    unsigned count = 0;
};

/* Matches a message against a format; every number is taken as the node printed it. */
bool match(const std::string& text, size_t start, const char* format, Event& e)
{
    const char* s = text.c_str() + start;
    const char* f = format;
    bool        haveFrame = false;
    e.count               = 0;
    while (*f != '\0') {
        if (*f != '%') {
            if (*s != *f) {
                return false;
            }
            ++s;
            ++f;
            continue;
        }
        ++f;
        char* end = nullptr;
        if (*s == ' ' || *s == '\0') {
            return false;
        }
        if (f[0] == 'l' && f[1] == 'u') {
            f += 2;
            if (*s == '-') {
                return false;
            }
            errno                = 0;
            const uint64_t value = std::strtoull(s, &end, 10);
            if (end == s || errno != 0) {
                return false;
            }
            if (!haveFrame) {
                e.frame   = value;
                haveFrame = true;
            } else if (e.count < 16) {
                e.num[e.count++] = static_cast<double>(value);
            }
        } else {
            const char conv = *f++;
            double     value = 0;
            if (conv == 'd' || conv == 'u') {
                errno = 0;
                const long long v = std::strtoll(s, &end, 10);
                if (errno != 0 || v < std::numeric_limits<int32_t>::min() ||
                    v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
                    return false;
                }
                value = static_cast<double>(v);
            } else if (conv == 'x') {
                value = static_cast<double>(std::strtoull(s, &end, 16));
            } else {
                value = std::strtod(s, &end);
            }
            if (end == s || e.count >= 16) {
                return false;
            }
            e.num[e.count++] = value;
        }
        s = end;
    }
    while (*s == ' ' || *s == '\t') {
        ++s;
    }
    return *s == '\0';
}

enum class Parsed { Known, Refusal, Unknown, BadNumbers };

Parsed parseMessage(const std::string& message, Event& e)
{
    size_t start = 0;
    while (start < message.size() && message[start] == ' ') {
        ++start;
    }
    for (const Pattern& p : g_patterns) {
        if (match(message, start, p.format, e)) {
            e.msg = p.msg;
            return Parsed::Known;
        }
    }
    for (const char* r : g_refusals) {
        if (message.compare(start, std::strlen(r), r) == 0) {
            e.msg = Msg::Refusal;
            return Parsed::Refusal;
        }
    }
    /* A known text with numbers that do not fit is malformed rather than foreign. */
    for (const Pattern& p : g_patterns) {
        const char* pct = std::strchr(p.format, '%');
        const size_t head = pct == nullptr ? std::strlen(p.format) : static_cast<size_t>(pct - p.format);
        if (head >= 6 && message.compare(start, head, p.format, head) == 0) {
            return Parsed::BadNumbers;
        }
    }
    return Parsed::Unknown;
}

/* ---- what one instance's lines said ---- */

enum ReadState { NotRead, Read, ReadAbsent };

struct CallObs {
    bool     satisfied  = false;
    bool     zoomFailed = false;
    int      moon       = NotRead;
    int32_t  moonValue  = 0;
    bool     hasEis     = false;
    double   eis[2]     = {};
    bool     sceneAbsent = false;
    bool     hasSmooth  = false;
    int32_t  smooth[4]  = {};
};

struct UpdateObs {
    int      pos = 0; /* how far through the update's lines */
    bool     verbose = false;
    bool     done = false;
    bool     hasTransform = false;
    double   transform[9] = {};
    bool     noTransform = false;
    bool     noCrop = false;
    bool     hasBefore = false;
    int32_t  before[4] = {};
    int      moon = NotRead;
    int32_t  moonValue = 0;
    bool     pipTagMissing = false, pipSupportAbsent = false, pipMaxAbsent = false;
    bool     hasRatio = false;
    double   maxRatio = 0, zoom = 0;
    bool     hasPipResult = false;
    int32_t  pipResult = 0;
    bool     hasRatioStep = false;
    bool     hasEisStep = false;
    double   eisStep[2] = {};
    bool     sceneAbsent = false;
    bool     hasRedefine = false;
    int32_t  fov[4] = {}, after[4] = {}, dim[2] = {};
};

struct BufferSet {
    uint32_t port = 0;
    int64_t  width = 0, height = 0;
};

struct FrameObs {
    std::vector<CallObs>   calls;
    UpdateObs              update;
    bool                   lost = false;
    std::vector<BufferSet> buffersBefore;
};

struct InstanceObs {
    std::map<uint64_t, FrameObs> frames;
    std::set<long>               threads;
    bool                         verbose = false;
    uint64_t                     lines = 0;
};

struct Stream {
    std::vector<std::pair<Event, uint64_t>> check; /* this call's check lines, with line numbers */
    std::vector<BufferSet> buffers;
    bool     inUpdate = false;
    int32_t  instance = 0;
    uint64_t frame    = 0;
    bool     tainted  = false;
    long     pid      = -1;
    /* An update whose request line the capture lost or could not read: followed, then dropped. */
    bool      orphan = false;
    UpdateObs orphanUpdate;
};

/* Where each line of the update stands in its order; lines go forward only. */
int updatePosition(Msg m)
{
    switch (m) {
    case Msg::IcaTag: return 1;
    case Msg::Transform: case Msg::NoTransform: return 2;
    case Msg::CropTag: return 3;
    case Msg::CropBefore: case Msg::NoCrop: return 4;
    case Msg::MoonAbsent: return 5;
    case Msg::MoonValue: return 6;
    case Msg::PipTagMissing: case Msg::PipSupportAbsent: return 7;
    case Msg::PipMaxAbsent: return 8;
    case Msg::PipRatio: return 9;
    case Msg::PipResult: return 10;
    case Msg::RatioStep: case Msg::EisStep: return 11;
    case Msg::SceneAbsent: return 12;
    case Msg::Redefine: return 13;
    case Msg::SetPs: return 15;
    case Msg::Memset: return 14;
    default: return -1;
    }
}

bool isCheckOnly(Msg m)
{
    return m == Msg::Satisfied || m == Msg::EisRead || m == Msg::SmoothRead || m == Msg::ZoomFailed ||
           m == Msg::BufferSet || m == Msg::BufferQuery || m == Msg::Refusal;
}

bool hasFrameNumber(Msg m)
{
    return m == Msg::CropBefore || m == Msg::RatioStep || m == Msg::EisStep || m == Msg::Redefine ||
           m == Msg::NoTransform || m == Msg::NoCrop;
}

class Reader {
public:
    explicit Reader(ImportResult& result, std::string sink) : m_result(result), m_sink(std::move(sink)) {}

    void line(const CaptureLine& l, uint64_t number)
    {
        switch (l.kind) {
        case LineKind::Blank:
            return;
        case LineKind::Banner:
            ++m_result.logcatLines;
            return;
        case LineKind::Lost:
            ++m_result.logcatLines;
            ++m_result.lossNotices;
            for (auto& [key, st] : m_streams) {
                if (l.pid < 0 || st.pid == l.pid) {
                    taint(st);
                }
            }
            return;
        case LineKind::Chatty: {
            ++m_result.logcatLines;
            auto it = m_lastByPid.find(l.pid);
            if (it != m_lastByPid.end() && it->second.kind == LineKind::Node && it->second.tag == m_sink) {
                const CaptureLine copy = it->second;
                for (uint64_t k = 0; k < l.repeat && k < MaxChattyRepeat; ++k) {
                    ++m_result.chattyRepeats;
                    node(copy, number);
                }
            }
            return;
        }
        case LineKind::Unparsed:
            bad(number, "no logcat format");
            return;
        case LineKind::BadNode:
            bad(number, "a node line with a broken head (level, group, file:line or function)");
            return;
        case LineKind::Other:
            ++m_result.otherLines;
            m_lastByPid[l.pid] = l;
            return;
        case LineKind::Node:
            ++m_result.nodeLines;
            m_lastByPid[l.pid] = l;
            if (l.tag != m_sink) {
                ++m_result.otherSinkLines;
                return;
            }
            node(l, number);
            return;
        }
    }

    void finish()
    {
        for (auto& [key, st] : m_streams) {
            if (!st.check.empty()) {
                m_result.outsideRequest += st.check.size();
                m_result.notes.push_back("line " + std::to_string(st.check.front().second) +
                                         ": a request's lines cut by the end of the capture");
            }
            if (st.inUpdate && !st.orphan) {
                InstanceObs& inst = m_instances[st.instance];
                FrameObs&    f    = inst.frames[st.frame];
                if (inst.verbose && !f.update.done) {
                    f.lost = true;
                }
            }
        }
    }

    std::map<int32_t, InstanceObs>& instances() { return m_instances; }
    /* Whether the capture holds Info lines at all: without them a smooth crop read cannot show. */
    bool infoSeen() const { return m_infoSeen; }

private:
    void bad(uint64_t number, const std::string& why)
    {
        ++m_result.malformedCount;
        if (m_result.malformed.size() < 50) {
            m_result.malformed.push_back({ number, why });
        }
    }

    /* Lines lost here may be the end of the request under way and the start of the next. */
    void taint(Stream& st)
    {
        st.tainted = true;
        if (st.inUpdate && !st.orphan) {
            FrameObs& f = m_instances[st.instance].frames[st.frame];
            f.lost      = f.lost || !f.update.done;
        }
    }

    void endUpdate(Stream& st)
    {
        st.inUpdate = false;
        st.orphan   = false;
    }

    void node(const CaptureLine& l, uint64_t number)
    {
        m_infoSeen = m_infoSeen || l.level == 'I';
        Event        e;
        const Parsed p = parseMessage(l.message, e);
        if (p == Parsed::Unknown) {
            bad(number, "a node message of no known text: \"" + l.message.substr(0, 60) + "\"");
            return;
        }
        if (p == Parsed::BadNumbers) {
            bad(number, "a node message whose values do not parse: \"" + l.message.substr(0, 60) + "\"");
            return;
        }
        const auto key = std::make_pair(l.pid, l.tid);
        auto       found = m_streams.find(key);
        if (found == m_streams.end()) {
            found = m_streams.emplace(key, Stream()).first;
            found->second.pid = l.pid;
        }
        Stream& st = found->second;
        if (e.msg == Msg::Refusal) {
            endUpdate(st);
            return;
        }
        if (st.inUpdate && accept(st, e, l)) {
            if (st.orphan) {
                ++m_result.outsideRequest;
            } else {
                ++m_instances[st.instance].lines;
                ++m_result.linesUsed;
            }
            return;
        }
        endUpdate(st);
        switch (e.msg) {
        case Msg::BufferSet:
            st.buffers.push_back({ static_cast<uint32_t>(e.num[2]), static_cast<int64_t>(e.num[0]),
                                   static_cast<int64_t>(e.num[1]) });
            st.check.emplace_back(e, number); /* counted with the next request's lines */
            return;
        case Msg::Satisfied:
            satisfied(st, e, l, number);
            return;
        case Msg::ZoomFailed: case Msg::EisRead: case Msg::SmoothRead: case Msg::SceneAbsent:
        case Msg::MoonAbsent: case Msg::MoonValue: case Msg::BufferQuery:
            st.check.emplace_back(e, number);
            return;
        default:
            /* The request this update belongs to lost its line; what was gathered for it goes too. */
            m_result.outsideRequest += 1 + st.check.size();
            st.check.clear();
            st.inUpdate     = true;
            st.orphan       = true;
            st.orphanUpdate = UpdateObs();
            accept(st, e, l);
            return;
        }
    }

    void satisfied(Stream& st, const Event& e, const CaptureLine& l, uint64_t number)
    {
        const int32_t id   = static_cast<int32_t>(e.num[0]);
        InstanceObs&  inst = m_instances[id];
        FrameObs&     f    = inst.frames[e.frame];
        if (l.tid >= 0) {
            inst.threads.insert(l.tid);
        } else if (l.pid >= 0) {
            inst.threads.insert(l.pid);
        }
        CallObs c;
        c.satisfied = e.num[1] != 0;
        for (const auto& [ev, at] : st.check) {
            if ((ev.msg == Msg::EisRead || ev.msg == Msg::SmoothRead) && ev.frame != e.frame) {
                bad(at, "a request line of frame " + std::to_string(ev.frame) + " inside a call of frame " +
                            std::to_string(e.frame));
                continue;
            }
            switch (ev.msg) {
            case Msg::ZoomFailed: c.zoomFailed = true; break;
            case Msg::MoonAbsent: c.moon = ReadAbsent; break;
            case Msg::MoonValue:
                if (c.moon != ReadAbsent) {
                    c.moon = Read;
                }
                c.moonValue = static_cast<int32_t>(ev.num[0]);
                break;
            case Msg::EisRead:
                c.hasEis = true;
                c.eis[0] = ev.num[0];
                c.eis[1] = ev.num[1];
                break;
            case Msg::SceneAbsent: c.sceneAbsent = true; break;
            case Msg::SmoothRead:
                c.hasSmooth = true;
                for (int k = 0; k < 4; ++k) {
                    c.smooth[k] = static_cast<int32_t>(ev.num[k]);
                }
                break;
            default: break;
            }
            ++inst.lines;
            ++m_result.linesUsed;
        }
        st.check.clear();
        if (!st.buffers.empty()) {
            f.buffersBefore.insert(f.buffersBefore.end(), st.buffers.begin(), st.buffers.end());
            st.buffers.clear();
        }
        if (f.calls.empty() || !f.calls.back().satisfied) {
            f.calls.push_back(c);
        } else {
            bad(number, "frame " + std::to_string(e.frame) + " called again after it was satisfied");
        }
        if (st.tainted) {
            f.lost     = true;
            st.tainted = false;
        }
        ++inst.lines;
        ++m_result.linesUsed;
        st.inUpdate = c.satisfied;
        st.orphan   = false;
        st.instance = id;
        st.frame    = e.frame;
        if (c.satisfied) {
            f.update = UpdateObs();
        }
    }

    /* Whether an update line belongs to the update under way on this stream; applies it if so. */
    bool accept(Stream& st, const Event& e, const CaptureLine& l)
    {
        const int pos = updatePosition(e.msg);
        if (pos < 0 || isCheckOnly(e.msg)) {
            return false;
        }
        UpdateObs& u = st.orphan ? st.orphanUpdate : m_instances[st.instance].frames[st.frame].update;
        if (u.done && e.msg != Msg::Memset) {
            return false;
        }
        if (hasFrameNumber(e.msg) && e.frame != st.frame) {
            if (!st.orphan || u.pos > 0) {
                return false;
            }
            st.frame = e.frame;
        }
        if (e.msg == Msg::Memset) {
            return true;
        }
        if (pos < u.pos || (pos == u.pos && e.msg != Msg::Memset)) {
            return false;
        }
        if (!u.verbose && l.level != 'V' && (e.msg == Msg::MoonAbsent || e.msg == Msg::SceneAbsent)) {
            /* Without the update's own verbose lines, its reads repeat what the check of the call saw. */
            if (st.orphan) {
                return false;
            }
            const CallObs& check = m_instances[st.instance].frames[st.frame].calls.back();
            if (e.msg == Msg::MoonAbsent && !(check.moon == ReadAbsent || (check.moon == NotRead && check.hasEis))) {
                return false;
            }
            if (e.msg == Msg::SceneAbsent && !check.sceneAbsent) {
                return false;
            }
        }
        if (l.level == 'V') {
            u.verbose = true;
            if (!st.orphan) {
                m_instances[st.instance].verbose = true;
            }
        }
        u.pos = pos;
        switch (e.msg) {
        case Msg::Transform:
            u.hasTransform = true;
            for (int k = 0; k < 9; ++k) {
                u.transform[k] = e.num[1 + k];
            }
            break;
        case Msg::NoTransform: u.noTransform = true; u.done = true; break;
        case Msg::NoCrop: u.noCrop = true; u.done = true; break;
        case Msg::CropBefore:
            u.hasBefore = true;
            for (int k = 0; k < 4; ++k) {
                u.before[k] = static_cast<int32_t>(e.num[k]);
            }
            break;
        case Msg::MoonAbsent: u.moon = ReadAbsent; break;
        case Msg::MoonValue:
            if (u.moon != ReadAbsent) {
                u.moon = Read;
            }
            u.moonValue = static_cast<int32_t>(e.num[0]);
            break;
        case Msg::PipTagMissing: u.pipTagMissing = true; break;
        case Msg::PipSupportAbsent: u.pipSupportAbsent = true; break;
        case Msg::PipMaxAbsent: u.pipMaxAbsent = true; break;
        case Msg::PipRatio:
            u.hasRatio = true;
            u.maxRatio = e.num[0];
            u.zoom     = e.num[1];
            break;
        case Msg::PipResult:
            u.hasPipResult = true;
            u.pipResult    = static_cast<int32_t>(e.num[0]);
            break;
        case Msg::RatioStep: u.hasRatioStep = true; break;
        case Msg::EisStep:
            u.hasEisStep = true;
            u.eisStep[0] = e.num[0];
            u.eisStep[1] = e.num[1];
            break;
        case Msg::SceneAbsent: u.sceneAbsent = true; break;
        case Msg::Redefine:
            u.hasRedefine = true;
            for (int k = 0; k < 4; ++k) {
                u.fov[k]   = static_cast<int32_t>(e.num[1 + k]);
                u.after[k] = static_cast<int32_t>(e.num[5 + k]);
            }
            u.dim[0] = static_cast<int32_t>(e.num[9]);
            u.dim[1] = static_cast<int32_t>(e.num[10]);
            if (!u.verbose) {
                u.done = true;
            }
            break;
        case Msg::SetPs: u.done = true; break;
        default: break;
        }
        return true;
    }

    ImportResult&                                  m_result;
    std::string                                    m_sink;
    std::map<std::pair<long, long>, Stream>        m_streams;
    std::unordered_map<long, CaptureLine>          m_lastByPid;
    std::map<int32_t, InstanceObs>                 m_instances;
    bool                                           m_infoSeen = false;
};

/* ---- reconstruction ---- */

struct Value {
    enum Kind { Unknown, Absent, Present } kind = Unknown;
    chisim::Values v     = {};
    uint32_t       after = 0;
    Source         source = Source::Defaulted;
    bool operator==(const Value& o) const
    {
        return kind == o.kind && after == o.after && (kind != Present || v == o.v);
    }
};

constexpr float  MoonZoomThreshold = 10.2f;
/* Runs shorter than this many frames, over at least SeriesLength frames, are written as a series. */
constexpr uint64_t SeriesRun    = 2;
constexpr uint64_t SeriesLength = 16;
constexpr size_t Inputs            = chisim::FieldCount;

Value present(std::initializer_list<double> values, Source source, uint32_t after = 0)
{
    Value out;
    out.kind   = Value::Present;
    out.source = source;
    out.after  = after;
    size_t k   = 0;
    for (double d : values) {
        out.v[k++] = d;
    }
    return out;
}

Value absent(Source source)
{
    Value out;
    out.kind   = Value::Absent;
    out.source = source;
    return out;
}

size_t idx(Field f)
{
    return static_cast<size_t>(f);
}

struct Reconstruction {
    std::vector<std::array<Value, Inputs>> values;
    std::vector<std::array<bool, Inputs>>  noEffect; /* the frame's value could not change the node's work */
    std::vector<bool>                      lost;
    std::set<std::string>                  unknownTags;
};

/* One frame's inputs from its calls; `zoomHeld` and `maxHeld` are what earlier frames left. */
void reconstructFrame(const FrameObs& f, bool verbose, bool info, double& zoomHeld, std::optional<double>& maxHeld,
                      std::array<Value, Inputs>& out, std::array<bool, Inputs>& noEffect, Reconstruction& rec)
{
    const std::vector<CallObs>& calls = f.calls;
    const UpdateObs&            u     = f.update;
    const bool satisfied = !calls.empty() && calls.back().satisfied;
    const bool updated   = satisfied;

    /* Moon mode. */
    const CallObs* moonCall = nullptr;
    for (const CallObs& c : calls) {
        if (c.moon != NotRead) {
            moonCall = &c;
            break;
        }
    }
    if ((updated && u.moon == ReadAbsent) || (moonCall && moonCall->moon == ReadAbsent)) {
        out[idx(Field::MoonMode)] = absent(Source::Reconstructed);
    } else if (updated && u.moon == Read) {
        out[idx(Field::MoonMode)] = present({ double(u.moonValue) }, Source::Reconstructed);
    } else if (moonCall) {
        out[idx(Field::MoonMode)] = present({ double(moonCall->moonValue) }, Source::Reconstructed);
    }
    const Value& moon   = out[idx(Field::MoonMode)];
    const bool   moonOff = moon.kind == Value::Absent || (moon.kind == Value::Present && moon.v[0] == 0.0);

    /* SATBypassIPECrop: the check asks for moon mode only when it is not 1. */
    const CallObs* eisCall = nullptr;
    size_t         eisAt   = 0;
    for (size_t j = 0; j < calls.size(); ++j) {
        if (calls[j].hasEis) {
            eisCall = &calls[j];
            eisAt   = j;
            break;
        }
    }
    bool satOne = false;
    if (moonCall) {
        out[idx(Field::SatBypassIpeCrop)] = present({ 0 }, Source::Inferred);
    } else if (!calls.empty() && (verbose || (eisCall && moonOff))) {
        out[idx(Field::SatBypassIpeCrop)] = present({ 1 }, Source::Inferred);
        satOne = true;
    } else if (eisCall) {
        /* Without Verbose lines a read offset allows 1 or moon mode above the threshold; 1 reads it alike. */
        out[idx(Field::SatBypassIpeCrop)] = present({ 1 }, Source::Defaulted);
    }

    /* Zoom ratio. */
    bool zoomFailed = false;
    for (const CallObs& c : calls) {
        zoomFailed = zoomFailed || c.zoomFailed;
    }
    bool zoomAbove = false; /* known to be above the moon threshold */
    if (zoomFailed) {
        out[idx(Field::ZoomRatio)] = absent(Source::Reconstructed);
    } else if (updated && u.hasRatio) {
        zoomHeld = static_cast<float>(u.zoom);
        out[idx(Field::ZoomRatio)] = present({ zoomHeld }, Source::Reconstructed);
        zoomAbove = static_cast<float>(zoomHeld) > MoonZoomThreshold;
    } else if (moonCall && moonCall->moon == Read && moonCall->moonValue != 0) {
        if (eisCall) {
            if (!(static_cast<float>(zoomHeld) > MoonZoomThreshold)) {
                zoomHeld = 10.25;
            }
            zoomAbove = true;
            out[idx(Field::ZoomRatio)] = present({ zoomHeld }, Source::Inferred);
        } else if (satisfied) {
            if (static_cast<float>(zoomHeld) > MoonZoomThreshold) {
                zoomHeld = 10.2;
            }
            out[idx(Field::ZoomRatio)] = present({ zoomHeld }, Source::Inferred);
        }
    }

    /* Preview EIS offset. */
    const bool eisNeeded = satOne || zoomAbove || eisCall != nullptr;
    if (eisCall) {
        out[idx(Field::EisOffset)] =
            present({ eisCall->eis[0], eisCall->eis[1] }, Source::Reconstructed, static_cast<uint32_t>(eisAt));
    } else if (eisNeeded && !calls.empty() && !satisfied) {
        out[idx(Field::EisOffset)] = absent(Source::Inferred);
    }

    /* Scene mode and the smooth crop. */
    const CallObs* smoothCall = nullptr;
    size_t         smoothAt   = 0;
    bool           sceneAbsent = updated && u.sceneAbsent;
    for (size_t j = 0; j < calls.size(); ++j) {
        sceneAbsent = sceneAbsent || calls[j].sceneAbsent;
        if (calls[j].hasSmooth && !smoothCall) {
            smoothCall = &calls[j];
            smoothAt   = j;
        }
    }
    if (smoothCall) {
        out[idx(Field::SceneMode)] = present({ 68 }, Source::Inferred);
        out[idx(Field::SmoothResidualCrop)] =
            present({ double(smoothCall->smooth[0]), double(smoothCall->smooth[1]), double(smoothCall->smooth[2]),
                      double(smoothCall->smooth[3]) },
                    Source::Reconstructed, static_cast<uint32_t>(smoothAt));
    } else if (sceneAbsent) {
        out[idx(Field::SceneMode)] = absent(Source::Reconstructed);
    } else if (!calls.empty()) {
        /* Read and not 68: any other value acts alike. Without Info lines a 68 would not show. */
        out[idx(Field::SceneMode)] = present({ 0 }, info ? Source::Inferred : Source::Defaulted);
    }

    /* Timestamp: never logged; a call left unsatisfied with nothing else missing lacked it. */
    if (!calls.empty()) {
        std::optional<size_t> lastMissing;
        for (size_t j = 0; j < calls.size(); ++j) {
            if (calls[j].satisfied) {
                continue;
            }
            const bool eisMissing    = eisNeeded && !calls[j].hasEis;
            const bool smoothMissing = smoothCall != nullptr && !calls[j].hasSmooth;
            if (!eisMissing && !smoothMissing) {
                lastMissing = j;
            }
        }
        if (!lastMissing) {
            out[idx(Field::Timestamp)] = present({ 0 }, Source::Inferred);
        } else if (satisfied) {
            out[idx(Field::Timestamp)] = present({ 0 }, Source::Inferred, static_cast<uint32_t>(*lastMissing + 1));
        } else {
            out[idx(Field::Timestamp)] = absent(Source::Inferred);
        }
    }

    /* Inputs this frame did not read, or read to no effect. */
    const bool checkMoonOff  = !moonCall || moonCall->moon == ReadAbsent || moonCall->moonValue == 0;
    const bool updateMoonOff = !updated || u.moon == ReadAbsent || (u.moon == Read && u.moonValue == 0);
    noEffect[idx(Field::ZoomRatio)] = checkMoonOff && updateMoonOff;
    noEffect[idx(Field::EisOffset)] = !eisCall && moonCall && (satisfied || checkMoonOff);
    noEffect[idx(Field::SmoothResidualCrop)] = !smoothCall && !calls.empty() && info;
    noEffect[idx(Field::PipSupported)] = updateMoonOff;
    noEffect[idx(Field::PipMaxRatio)]  = updateMoonOff;
    noEffect[idx(Field::Transform)]    = !updated;
    noEffect[idx(Field::StreamCrop)]   = !updated;
    if (!updated) {
        return;
    }
    /* Device capabilities, from the picture-in-picture decision. */
    if (u.pipTagMissing) {
        rec.unknownTags.insert("moonModeMainCamPipSupported");
    }
    if (u.pipSupportAbsent) {
        out[idx(Field::PipSupported)] = absent(Source::Reconstructed);
    }
    if (u.pipMaxAbsent) {
        out[idx(Field::PipMaxRatio)] = absent(Source::Reconstructed);
    }
    if (u.hasRatio) {
        maxHeld = static_cast<float>(u.maxRatio);
        out[idx(Field::PipMaxRatio)] = present({ *maxHeld }, Source::Reconstructed);
    }
    if (u.hasPipResult && (u.pipResult != 0 || u.hasRatio)) {
        out[idx(Field::PipSupported)] = present({ double(u.pipResult) }, Source::Reconstructed);
    } else if (u.hasPipResult && !u.pipTagMissing && !u.pipSupportAbsent && !u.pipMaxAbsent) {
        /* The ratio test failed: the zoom ratio lay outside (0, maximum). */
        const double zoom = out[idx(Field::ZoomRatio)].kind == Value::Present ? out[idx(Field::ZoomRatio)].v[0]
                                                                             : zoomHeld;
        double maxRatio = maxHeld.value_or(zoom);
        if (zoom > 0 && zoom < maxRatio) {
            maxRatio = zoom;
        }
        out[idx(Field::PipMaxRatio)] = present({ maxRatio }, Source::Inferred);
    }

    if (u.noTransform) {
        out[idx(Field::Transform)] = absent(Source::Reconstructed);
    } else if (u.hasTransform) {
        Value t = present({}, Source::Reconstructed);
        for (int k = 0; k < 9; ++k) {
            t.v[k] = u.transform[k];
        }
        out[idx(Field::Transform)] = t;
    }
    if (u.noCrop) {
        out[idx(Field::StreamCrop)] = absent(Source::Reconstructed);
    } else if (u.hasBefore) {
        Value c = present({}, u.hasRedefine ? Source::Reconstructed : Source::Inferred);
        for (int k = 0; k < 4; ++k) {
            c.v[chisim::FovLeft + k]  = u.hasRedefine ? u.fov[k] : 0;
            c.v[chisim::CropLeft + k] = u.before[k];
        }
        c.v[chisim::DimWidth]  = u.hasRedefine ? u.dim[0] : 0;
        c.v[chisim::DimHeight] = u.hasRedefine ? u.dim[1] : 0;
        out[idx(Field::StreamCrop)] = c;
    }
}

/* Values for frames that said nothing of an input: what the neighbours held, else a plain fallback. */
Value fallback(Field f)
{
    switch (f) {
    case Field::Timestamp: return present({ 0 }, Source::Defaulted);
    case Field::ZoomRatio: return present({ 1.0 }, Source::Defaulted);
    case Field::SatBypassIpeCrop: return present({ 0 }, Source::Defaulted);
    case Field::EisOffset: return present({ 0, 0 }, Source::Defaulted);
    case Field::SceneMode: return present({ 0 }, Source::Defaulted);
    case Field::MoonMode: return present({ 0 }, Source::Defaulted);
    case Field::SmoothResidualCrop: return absent(Source::Defaulted);
    case Field::PipSupported: return absent(Source::Defaulted);
    case Field::PipMaxRatio: return absent(Source::Defaulted);
    case Field::Transform: return present({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, Source::Defaulted);
    case Field::StreamCrop: return present({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, Source::Defaulted);
    }
    return Value();
}

/* ---- the scenario text ---- */

json valueJson(Field f, const chisim::Values& v)
{
    const chisim::FieldInfo& info = chisim::fieldInfo(f);
    auto num = [&](size_t k) { return info.integer ? json(static_cast<int64_t>(v[k])) : json(v[k]); };
    if (f == Field::StreamCrop) {
        json out = json::object();
        out["fov"]          = { num(0), num(1), num(2), num(3) };
        out["residualCrop"] = { num(4), num(5), num(6), num(7) };
        out["frameDim"]     = { num(8), num(9) };
        return out;
    }
    if (info.count == 1) {
        return num(0);
    }
    json out = json::array();
    for (size_t k = 0; k < info.count; ++k) {
        out.push_back(num(k));
    }
    return out;
}

/* A frame's value as a layer over the defaults. */
json ruleJson(Field f, const Value& v, const Value& base)
{
    if (v.kind == Value::Absent) {
        return nullptr;
    }
    if (f == Field::Timestamp) { /* its value never matters: only presence and lateness */
        return json{ { "after", v.after } };
    }
    if (v.after == 0 && base.after == 0) {
        return valueJson(f, v.v);
    }
    return json{ { "value", valueJson(f, v.v) }, { "after", v.after } };
}

json deviceJson(uint64_t first, uint64_t last, const chisim::DeviceOutcome& d)
{
    json out;
    out["frames"] = { first, last };
    if (d.lost) {
        out["lost"] = true;
        return out;
    }
    out["satisfied"] = d.satisfied;
    if (d.calls > 0) {
        out["calls"] = d.calls;
    }
    if (d.hasAfter) {
        out["after"] = { d.after[0], d.after[1], d.after[2], d.after[3] };
    }
    return out;
}

bool sameOutcome(const chisim::DeviceOutcome& a, const chisim::DeviceOutcome& b)
{
    return a.lost == b.lost && a.satisfied == b.satisfied && a.calls == b.calls && a.hasAfter == b.hasAfter &&
           (!a.hasAfter || a.after == b.after);
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ranges(const std::vector<uint64_t>& frames, uint64_t first)
{
    std::string out;
    size_t      shown = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) {
            ++j;
        }
        if (shown == 8) {
            size_t rest = 0;
            for (size_t k = i; k < frames.size(); ++k) {
                rest += (k == i || frames[k] != frames[k - 1] + 1) ? 1 : 0;
            }
            out += ", and " + std::to_string(rest) + " more runs";
            break;
        }
        out += (out.empty() ? "" : ", ") + std::to_string(first + frames[i]);
        if (j > i) {
            out += "-" + std::to_string(first + frames[j]);
        }
        ++shown;
        i = j + 1;
    }
    return out;
}

/* One line per top-level key, per input of the defaults and per entry of the arrays: short and diffable. */
std::string layout(const json& root)
{
    std::string out = "{\n";
    size_t      n   = 0;
    for (auto it = root.begin(); it != root.end(); ++it, ++n) {
        out += "  " + json(it.key()).dump() + ": ";
        const json& v = it.value();
        if (v.is_array() && !v.empty() && v.front().is_object()) {
            out += "[\n";
            for (size_t k = 0; k < v.size(); ++k) {
                out += "    " + v[k].dump() + (k + 1 < v.size() ? ",\n" : "\n");
            }
            out += "  ]";
        } else if (v.is_object() && !v.empty()) {
            out += "{\n";
            size_t k = 0;
            for (auto f = v.begin(); f != v.end(); ++f, ++k) {
                out += "    " + json(f.key()).dump() + ": " + f.value().dump() + (k + 1 < v.size() ? ",\n" : "\n");
            }
            out += "  }";
        } else {
            out += v.dump();
        }
        out += n + 1 < root.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

bool readLines(const std::string& path, const std::function<void(std::string_view, uint64_t)>& each,
               std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    uint64_t    number = 0;
    char        buf[1 << 16];
    size_t      n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                each(line, ++number);
                line.clear();
            } else if (line.size() < 65536) {
                line.push_back(buf[i]);
            }
        }
    }
    const bool failed = std::ferror(f) != 0;
    const int  err    = errno;
    std::fclose(f);
    if (failed) {
        error = path + ": " + std::strerror(err);
        return false;
    }
    if (!line.empty()) {
        each(line, ++number);
    }
    return true;
}

} /* namespace */

bool knownNodeMessage(const std::string& message)
{
    Event e;
    const Parsed p = parseMessage(message, e);
    return p == Parsed::Known || p == Parsed::Refusal;
}

const std::vector<std::string>& reportedInputs()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (size_t f = 0; f < chisim::FieldCount; ++f) {
            n.push_back(chisim::fieldInfo(static_cast<Field>(f)).key);
        }
        n.push_back("frame size");
        n.push_back("nodeFlags");
        return n;
    }();
    return names;
}

int importCapture(const std::string& path, const ImportOptions& options, ImportResult& result,
                  std::string& error)
{
    result      = ImportResult();
    result.path = path;

    /* First pass: which sink carries the node's lines. The Android log's tag wins; a second sink repeats it. */
    std::map<std::string, uint64_t> bySink;
    if (!readLines(path, [&](std::string_view text, uint64_t) {
            const CaptureLine l = parseCaptureLine(text);
            if (l.kind == LineKind::Node) {
                ++bySink[l.tag];
            }
        }, error)) {
        return 2;
    }
    if (bySink.empty()) {
        error = path + ": no line of the node (\"[ChiNode]\" lines of tag ChiX) in the capture";
        return 2;
    }
    /* The sink with the most node lines; the Android log's tag when two sinks carry them all. */
    std::string sink = bySink.begin()->first;
    for (const auto& [tag, count] : bySink) {
        if (count > bySink[sink] || (count == bySink[sink] && tag == "ChiX")) {
            sink = tag;
        }
    }
    result.sink = sink;

    Reader reader(result, sink);
    if (!readLines(path, [&](std::string_view text, uint64_t number) {
            result.linesRead = number;
            reader.line(parseCaptureLine(text), number);
        }, error)) {
        return 2;
    }
    reader.finish();

    auto& instances = reader.instances();
    for (auto& [id, inst] : instances) {
        if (inst.frames.empty()) {
            continue;
        }
        InstanceSummary s;
        s.id      = id;
        s.frames  = inst.frames.size();
        s.first   = inst.frames.begin()->first;
        s.last    = inst.frames.rbegin()->first;
        s.threads = inst.threads;
        result.instances.push_back(s);
    }
    if (result.instances.empty()) {
        error = path + ": node lines, but no request line (\"Request: N m_nodeInstanceId I satisfied S\") to "
                       "follow a frame by";
        return 2;
    }
    if (options.instance) {
        if (instances.count(*options.instance) == 0 || instances[*options.instance].frames.empty()) {
            error = path + ": no node instance " + std::to_string(*options.instance) + "; instances found:";
            for (const InstanceSummary& s : result.instances) {
                error += " " + std::to_string(s.id);
            }
            return 2;
        }
        result.instance         = *options.instance;
        result.instanceByChoice = true;
    } else {
        const InstanceSummary* best = &result.instances.front();
        for (const InstanceSummary& s : result.instances) {
            if (s.frames > best->frames) {
                best = &s;
            }
        }
        result.instance = best->id;
    }

    InstanceObs&   inst   = instances[result.instance];
    const uint64_t first  = inst.frames.begin()->first;
    const uint64_t last   = inst.frames.rbegin()->first;
    if (last - first >= chisim::MaxFrames) {
        error = path + ": instance " + std::to_string(result.instance) + " spans frames " + std::to_string(first) +
                " to " + std::to_string(last) + ", more than a scenario holds (" +
                std::to_string(chisim::MaxFrames) + ")";
        return 2;
    }
    const uint64_t frames = last - first + 1;

    /* Lines used count only the chosen instance. */
    result.linesUsed = 0;
    for (auto& [id, i] : instances) {
        if (id == result.instance) {
            result.linesUsed = i.lines;
        }
    }

    /* Per frame, per input. */
    Reconstruction rec;
    rec.values.assign(frames, {});
    rec.noEffect.assign(frames, {});
    rec.lost.assign(frames, false);
    double                 zoomHeld = 1.0;
    std::optional<double>  maxHeld;
    uint32_t               maxCalls = 1;
    chisim::Scenario&      s        = result.scenario;
    std::vector<chisim::DeviceOutcome> outcomes(frames);
    const FrameObs* lastObs = &inst.frames.rbegin()->second;
    for (uint64_t i = 0; i < frames; ++i) {
        auto it = inst.frames.find(first + i);
        chisim::DeviceOutcome& d = outcomes[i];
        if (it == inst.frames.end() || it->second.calls.empty()) {
            rec.lost[i] = true;
            d.lost      = true;
            continue;
        }
        const FrameObs& f = it->second;
        reconstructFrame(f, inst.verbose, reader.infoSeen(), zoomHeld, maxHeld, rec.values[i], rec.noEffect[i], rec);
        maxCalls    = std::max<uint32_t>(maxCalls, static_cast<uint32_t>(f.calls.size()));
        d.satisfied = f.calls.back().satisfied;
        d.calls     = static_cast<uint32_t>(f.calls.size());
        if (d.satisfied && f.update.hasRedefine) {
            d.hasAfter = true;
            std::copy(f.update.after, f.update.after + 4, d.after.begin());
        }
        /* A capture that ends on an unsatisfied call may have ended before the next one. */
        const bool cut = &f == lastObs && !d.satisfied;
        if (f.lost || cut) {
            rec.lost[i] = true;
            d           = chisim::DeviceOutcome();
            d.lost      = true;
        }
    }
    maxCalls = std::min(maxCalls, chisim::MaxCallsLimit);

    /* Frames that said nothing of an input hold the nearest value around them. Lost frames touch nothing. */
    for (size_t fi = 0; fi < Inputs; ++fi) {
        const Field f = static_cast<Field>(fi);
        std::optional<Value> firstKnown;
        for (uint64_t i = 0; i < frames && !firstKnown; ++i) {
            if (!rec.lost[i] && rec.values[i][fi].kind == Value::Present) {
                firstKnown = rec.values[i][fi];
            }
        }
        Value held = firstKnown ? *firstKnown : fallback(f);
        held.after  = 0;
        held.source = Source::Defaulted;
        for (uint64_t i = 0; i < frames; ++i) {
            Value& v = rec.values[i][fi];
            if (rec.lost[i] && (v.kind == Value::Unknown || !inst.frames.count(first + i))) {
                /* Nothing of the frame reaches the node's state: every request input absent. */
                v = chisim::fieldInfo(f).device ? held : absent(Source::Defaulted);
                continue;
            }
            if (v.kind == Value::Unknown) {
                v = held;
            } else if (v.kind == Value::Present) {
                held        = v;
                held.after  = 0;
                held.source = Source::Defaulted;
            }
        }
    }

    /*
     * A frame without a zoom ratio works with the one before it; when its
     * decision line shows that value, the frame that left it must have had it.
     */
    for (uint64_t i = 1; i < frames; ++i) {
        auto it = inst.frames.find(first + i);
        Value& zoom = rec.values[i][idx(Field::ZoomRatio)];
        if (it == inst.frames.end() || zoom.kind != Value::Absent || !it->second.update.hasRatio) {
            continue;
        }
        for (uint64_t k = i; k-- > 0;) {
            Value& before = rec.values[k][idx(Field::ZoomRatio)];
            if (before.kind == Value::Present) {
                if (before.source == Source::Defaulted) {
                    before.v[0]   = static_cast<float>(it->second.update.zoom);
                    before.source = Source::Inferred;
                    rec.noEffect[k][idx(Field::ZoomRatio)] = false;
                }
                break;
            }
        }
    }

    /* Sources for the report. */
    for (auto& list : result.bySource) {
        list.assign(reportedInputs().size(), {});
    }
    for (uint64_t i = 0; i < frames; ++i) {
        if (rec.lost[i]) {
            continue;
        }
        for (size_t fi = 0; fi < Inputs; ++fi) {
            Source src = rec.values[i][fi].source;
            if (src == Source::Defaulted && rec.noEffect[i][fi]) {
                src = Source::NoEffect;
            }
            result.bySource[static_cast<int>(src)][fi].push_back(i);
        }
    }

    /* Buffer negotiation: every buffer-properties call before the frame it preceded. */
    const size_t frameSizeItem  = Inputs;
    bool         portZeroBefore = false;
    for (uint64_t i = 0; i < frames; ++i) {
        auto it = inst.frames.find(first + i);
        if (it == inst.frames.end()) {
            continue;
        }
        for (const BufferSet& b : it->second.buffersBefore) {
            if (b.width < 1 || b.width > 65535 || b.height < 1 || b.height > 65535) {
                result.notes.push_back("a buffer size of " + std::to_string(b.width) + "x" +
                                       std::to_string(b.height) + " before frame " + std::to_string(first + i) +
                                       " cannot be replayed and was left out");
                continue;
            }
            portZeroBefore = portZeroBefore || (b.port == 0 && i == 0);
            if (b.port == 0 && i == 0) {
                for (uint64_t k = 0; k < frames; ++k) {
                    if (!rec.lost[k]) {
                        result.bySource[static_cast<int>(Source::Reconstructed)][frameSizeItem].push_back(k);
                    }
                }
            }
            s.renegotiations.push_back({ i, b.port, static_cast<uint32_t>(b.width), static_cast<uint32_t>(b.height) });
        }
    }
    if (!portZeroBefore) {
        /* The negotiation happened before the capture. A crop clamped into a frame of size 0 tells so. */
        bool zeroSize = false, known = false;
        chisim::Renegotiation guess;
        for (const auto& [n, f] : inst.frames) {
            if (f.update.hasRedefine) {
                const int32_t* a = f.update.after;
                zeroSize = a[2] > 0 && a[3] > 0 && a[0] == -a[2] && a[1] == -a[3];
                known    = f.update.dim[0] >= 1 && f.update.dim[1] >= 1 && f.update.dim[0] <= 65535 &&
                        f.update.dim[1] <= 65535;
                guess    = { 0, 0, static_cast<uint32_t>(f.update.dim[0]), static_cast<uint32_t>(f.update.dim[1]) };
                break;
            }
        }
        if (zeroSize) {
            for (uint64_t i = 0; i < frames; ++i) {
                if (!rec.lost[i]) {
                    result.bySource[static_cast<int>(Source::Inferred)][frameSizeItem].push_back(i);
                }
            }
        } else {
            if (known) {
                s.renegotiations.insert(s.renegotiations.begin(), guess);
            }
            for (uint64_t i = 0; i < frames; ++i) {
                if (!rec.lost[i]) {
                    result.bySource[static_cast<int>(Source::Defaulted)][frameSizeItem].push_back(i);
                }
            }
            result.notes.push_back(known ? "no buffer negotiation before the first frame: the output size is taken "
                                           "from the stream crop's frame dim, " +
                                               std::to_string(guess.width) + "x" + std::to_string(guess.height)
                                         : "no buffer negotiation before the first frame and no frame dim: the "
                                           "output size stays 0");
        }
    }
    std::stable_sort(s.renegotiations.begin(), s.renegotiations.end(),
                     [](const chisim::Renegotiation& a, const chisim::Renegotiation& b) { return a.frame < b.frame; });
    for (uint64_t i = 0; i < frames; ++i) {
        if (!rec.lost[i]) {
            result.bySource[static_cast<int>(Source::Defaulted)][frameSizeItem + 1].push_back(i);
        }
    }

    /*
     * An offset is logged to six decimals; where that rounding moves a crop
     * across an integer, the value within half a unit of the last decimal
     * that gives the crop written back is the one the node read.
     */
    {
        int32_t width = 0, height = 0;
        size_t  next  = 0;
        for (uint64_t i = 0; i < frames; ++i) {
            while (next < s.renegotiations.size() && s.renegotiations[next].frame == i) {
                if (s.renegotiations[next].port == 0) {
                    width  = static_cast<int32_t>(s.renegotiations[next].width);
                    height = static_cast<int32_t>(s.renegotiations[next].height);
                }
                ++next;
            }
            auto   it  = inst.frames.find(first + i);
            Value& eis = rec.values[i][idx(Field::EisOffset)];
            if (rec.lost[i] || it == inst.frames.end() || eis.source != Source::Reconstructed) {
                continue;
            }
            const UpdateObs& u = it->second.update;
            const Value&     scene = rec.values[i][idx(Field::SceneMode)];
            if (!it->second.calls.back().satisfied || !u.hasBefore || !u.hasRedefine || !u.hasEisStep ||
                (u.hasPipResult && u.pipResult != 0) || (scene.kind == Value::Present && scene.v[0] == 68.0)) {
                continue;
            }
            chisim::ExpectationInput in;
            in.crop        = { u.before[0], u.before[1], u.before[2], u.before[3] };
            in.frameWidth  = width;
            in.frameHeight = height;
            const ChiRect after = { u.after[0], u.after[1], u.after[2], u.after[3] };
            auto fits = [&](double x, double y) {
                in.eisX = x;
                in.eisY = y;
                const chisim::Expectation e = chisim::expectCrop(in);
                return e.modelled && e.crop.left == after.left && e.crop.top == after.top &&
                       e.crop.width == after.width && e.crop.height == after.height;
            };
            if (fits(eis.v[0], eis.v[1])) {
                continue;
            }
            bool found = false;
            for (double dx : { 0.0, -4.9e-7, 4.9e-7 }) {
                for (double dy : { 0.0, -4.9e-7, 4.9e-7 }) {
                    if (!found && fits(eis.v[0] + dx, eis.v[1] + dy)) {
                        eis.v[0] += dx;
                        eis.v[1] += dy;
                        found = true;
                    }
                }
            }
            result.notes.push_back("frame " + std::to_string(first + i) + ": " +
                                   (found ? "the EIS offset is taken within its printed precision so that it gives "
                                            "the crop written back"
                                          : "the crop written back does not follow from the logged offset and frame "
                                            "size"));
        }
    }

    /* The scenario. */
    json root;
    root["name"]        = "device capture " + baseName(path) + ", instance " + std::to_string(result.instance);
    root["description"] = "Imported by chi-node-host import from " + baseName(path) + ": frames " +
                          std::to_string(first) + " to " + std::to_string(last) + ".";
    root["frames"]           = frames;
    root["firstFrameNumber"] = first;
    root["instanceId"]       = result.instance;
    root["maxCallsPerFrame"] = maxCalls;
    if (!s.renegotiations.empty()) {
        json arr = json::array();
        for (const chisim::Renegotiation& r : s.renegotiations) {
            arr.push_back({ { "frame", r.frame }, { "port", r.port }, { "width", r.width }, { "height", r.height } });
        }
        root["renegotiate"] = arr;
    }
    if (!rec.unknownTags.empty()) {
        root["unknownTags"] = rec.unknownTags;
    }
    json defaults = json::object();
    json seriesOut = json::array();
    std::map<std::pair<uint64_t, uint64_t>, json> segments;
    for (size_t fi = 0; fi < Inputs; ++fi) {
        const Field f = static_cast<Field>(fi);
        /* Runs of equal values; the one covering most frames becomes the default. */
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (uint64_t i = 0; i < frames; ++i) {
            if (i == 0 || !(rec.values[i][fi] == rec.values[i - 1][fi])) {
                runs.push_back({ i, i });
            } else {
                runs.back().second = i;
            }
        }
        /* Stretches where the value changes at nearly every frame go into one series instead of segments. */
        std::vector<bool> inSeries(runs.size(), false);
        if (f != Field::Timestamp) {
            for (size_t r = 0; r < runs.size();) {
                size_t q = r;
                while (q < runs.size() && runs[q].second - runs[q].first < SeriesRun) {
                    ++q;
                }
                if (q > r && runs[q - 1].second - runs[r].first + 1 >= SeriesLength) {
                    std::fill(inSeries.begin() + static_cast<long>(r), inSeries.begin() + static_cast<long>(q), true);
                    json values = json::array();
                    for (uint64_t i = runs[r].first; i <= runs[q - 1].second; ++i) {
                        const Value& v = rec.values[i][fi];
                        values.push_back(v.kind == Value::Present ? valueJson(f, v.v) : json(nullptr));
                    }
                    seriesOut.push_back({ { "input", chisim::fieldInfo(f).key },
                                          { "frames", { runs[r].first, runs[q - 1].second } },
                                          { "values", std::move(values) } });
                }
                r = q == r ? r + 1 : q;
            }
        }
        std::vector<std::pair<Value, uint64_t>> tally; /* a few distinct values are enough to choose from */
        for (size_t r = 0; r < runs.size(); ++r) {
            const Value& v = rec.values[runs[r].first][fi];
            if (inSeries[r]) {
                continue;
            }
            auto t = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return e.first == v; });
            if (t != tally.end()) {
                t->second += runs[r].second - runs[r].first + 1;
            } else if (tally.size() < 64) {
                tally.push_back({ v, runs[r].second - runs[r].first + 1 });
            }
        }
        const auto best = std::max_element(tally.begin(), tally.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        Value base = best != tally.end() ? best->first : rec.values[0][fi];
        if (f == Field::Timestamp) {
            if (base.kind != Value::Present || base.after != 0) {
                base = present({ 0 }, Source::Defaulted);
            }
            defaults["timestamp"] = { { "from", 0 }, { "to", 33333333ull * (frames - 1) } };
        } else if (base.kind == Value::Absent) {
            defaults[chisim::fieldInfo(f).key] = nullptr;
        } else if (base.after != 0) {
            defaults[chisim::fieldInfo(f).key] = { { "value", valueJson(f, base.v) }, { "after", base.after } };
        } else {
            defaults[chisim::fieldInfo(f).key] = valueJson(f, base.v);
        }
        for (size_t r = 0; r < runs.size(); ++r) {
            const auto&  run = runs[r];
            const Value& v   = rec.values[run.first][fi];
            json rule;
            if (inSeries[r]) {
                /* The series gives the value; only a lateness other than the default's needs a segment. */
                if (v.kind != Value::Present || v.after == base.after) {
                    continue;
                }
                rule = json{ { "after", v.after } };
            } else if (v == base) {
                continue;
            } else {
                rule = ruleJson(f, v, base);
            }
            json& seg = segments[run];
            if (seg.is_null()) {
                seg = json::object();
                seg["frames"] = { run.first, run.second };
            }
            seg[chisim::fieldInfo(f).key] = rule;
        }
    }
    root["defaults"] = defaults;
    if (segments.size() > chisim::MaxSegments) {
        error = path + ": instance " + std::to_string(result.instance) + " needs " + std::to_string(segments.size()) +
                " segments, more than a scenario holds (" + std::to_string(chisim::MaxSegments) +
                "); cut the capture shorter";
        return 2;
    }
    json segs = json::array();
    for (auto& [range, seg] : segments) {
        segs.push_back(std::move(seg));
    }
    root["segments"] = segs;
    json device      = json::array();
    for (uint64_t i = 0; i < frames;) {
        uint64_t j = i;
        while (j + 1 < frames && sameOutcome(outcomes[j + 1], outcomes[i])) {
            ++j;
        }
        device.push_back(deviceJson(i, j, outcomes[i]));
        i = j + 1;
    }
    if (!seriesOut.empty()) {
        root["series"] = seriesOut;
    }
    root["device"] = device;

    result.scenarioText = layout(root);
    std::string why;
    chisim::Scenario parsed;
    if (!chisim::parseScenarioText(result.scenarioText, "imported scenario", parsed, why)) {
        error = path + ": the scenario made from it does not parse: " + why;
        return 2;
    }
    result.scenario = std::move(parsed);

    /* The frames for the plot. */
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (uint64_t i = 0; i < frames; ++i) {
        chisim::FrameResult r;
        r.index       = i;
        r.frameNumber = first + i;
        r.zoomRatio = r.eisX = r.eisY = nan;
        auto it = inst.frames.find(first + i);
        if (rec.lost[i]) {
            ++result.lostFrames;
        }
        if (it != inst.frames.end() && !it->second.calls.empty()) {
            const FrameObs&  f = it->second;
            const UpdateObs& u = f.update;
            const auto&      v = rec.values[i];
            r.calls     = static_cast<uint32_t>(f.calls.size());
            r.satisfied = f.calls.back().satisfied;
            r.stuck     = !r.satisfied && !rec.lost[i];
            result.stuckFrames += r.stuck ? 1 : 0;
            if (v[idx(Field::ZoomRatio)].kind == Value::Present && v[idx(Field::ZoomRatio)].source != Source::Defaulted) {
                r.zoomRatio = v[idx(Field::ZoomRatio)].v[0];
            }
            r.moonMode = v[idx(Field::MoonMode)].kind == Value::Present && v[idx(Field::MoonMode)].v[0] != 0.0;
            if (u.hasEisStep) {
                r.eisX = u.eisStep[0];
                r.eisY = u.eisStep[1];
            } else if (v[idx(Field::EisOffset)].source == Source::Reconstructed) {
                r.eisX = v[idx(Field::EisOffset)].v[0];
                r.eisY = v[idx(Field::EisOffset)].v[1];
            }
            if (r.satisfied) {
                r.adjustment    = u.hasPipResult && u.pipResult != 0 ? chisim::Adjustment::Moon
                                  : u.hasEisStep                     ? chisim::Adjustment::Eis
                                                                     : chisim::Adjustment::None;
                r.sceneReplaced = v[idx(Field::SceneMode)].kind == Value::Present &&
                                  v[idx(Field::SceneMode)].v[0] == 68.0;
                r.hasCrop       = u.hasBefore && u.hasRedefine;
                r.before        = { u.before[0], u.before[1], u.before[2], u.before[3] };
                r.after         = { u.after[0], u.after[1], u.after[2], u.after[3] };
            }
        }
        result.frames.push_back(r);
    }
    return 0;
}

void writeReport(std::FILE* out, const ImportResult& r)
{
    std::fprintf(out, "import: %s\n", r.path.c_str());
    std::fprintf(out, "lines read:  %llu (node %llu, other tags %llu, logcat's own %llu, malformed %llu)\n",
                 static_cast<unsigned long long>(r.linesRead), static_cast<unsigned long long>(r.nodeLines),
                 static_cast<unsigned long long>(r.otherLines), static_cast<unsigned long long>(r.logcatLines),
                 static_cast<unsigned long long>(r.malformedCount));
    std::fprintf(out, "lines used:  %llu, of tag %s and instance %d", static_cast<unsigned long long>(r.linesUsed),
                 r.sink.c_str(), r.instance);
    if (r.otherSinkLines > 0) {
        std::fprintf(out, "; %llu node lines of a second sink repeat them and were not used",
                     static_cast<unsigned long long>(r.otherSinkLines));
    }
    if (r.chattyRepeats > 0) {
        std::fprintf(out, "; %llu restored from chatty's \"identical\" lines",
                     static_cast<unsigned long long>(r.chattyRepeats));
    }
    std::fprintf(out, "\n");
    if (r.outsideRequest > 0) {
        std::fprintf(out, "             %llu node lines belong to no request: its request line was cut off, "
                          "lost or unreadable\n", static_cast<unsigned long long>(r.outsideRequest));
    }
    std::fprintf(out, "instances:  ");
    for (const InstanceSummary& s : r.instances) {
        std::fprintf(out, " %d (%llu frames, %llu to %llu, thread", s.id, static_cast<unsigned long long>(s.frames),
                     static_cast<unsigned long long>(s.first), static_cast<unsigned long long>(s.last));
        for (long t : s.threads) {
            std::fprintf(out, " %ld", t);
        }
        std::fprintf(out, ")%s", s.id == r.instance ? " imported" : "");
    }
    std::fprintf(out, "\n");
    if (r.instances.size() > 1 && !r.instanceByChoice) {
        std::fprintf(out, "             the one with the most frames was imported; --instance N picks another\n");
    }
    const chisim::Scenario& s = r.scenario;
    std::fprintf(out, "frames:      %llu (%llu to %llu): %llu stuck, %llu lost (marked, not checked)\n",
                 static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.firstFrameNumber),
                 static_cast<unsigned long long>(s.firstFrameNumber + s.frames - 1),
                 static_cast<unsigned long long>(r.stuckFrames), static_cast<unsigned long long>(r.lostFrames));
    std::fprintf(out, "inputs:      frames by how each input was found (lost frames aside)\n");
    static const char* const sourceNames[SourceCount] = { "reconstructed", "inferred", "no effect", "defaulted" };
    for (size_t k = 0; k < reportedInputs().size(); ++k) {
        std::fprintf(out, "  %-20s", reportedInputs()[k].c_str());
        bool any = false;
        for (int src = 0; src < SourceCount; ++src) {
            const std::vector<uint64_t>& frames = r.bySource[src][k];
            if (frames.empty()) {
                continue;
            }
            std::fprintf(out, "%s%s %llu", any ? "; " : "", sourceNames[src],
                         static_cast<unsigned long long>(frames.size()));
            if (static_cast<Source>(src) == Source::Defaulted) {
                std::fprintf(out, " (%s)", ranges(frames, s.firstFrameNumber).c_str());
            }
            any = true;
        }
        std::fprintf(out, "%s\n", any ? "" : "-");
    }
    for (const std::string& n : r.notes) {
        std::fprintf(out, "note: %s\n", n.c_str());
    }
    for (const Malformed& m : r.malformed) {
        std::fprintf(out, "malformed: line %llu: %s\n", static_cast<unsigned long long>(m.line), m.why.c_str());
    }
    if (r.malformedCount > r.malformed.size()) {
        std::fprintf(out, "malformed: %llu more lines\n",
                     static_cast<unsigned long long>(r.malformedCount - r.malformed.size()));
    }
}

} /* namespace chimport */
