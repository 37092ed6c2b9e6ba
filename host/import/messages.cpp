/* SPDX-License-Identifier: Apache-2.0 */
#include "host/import/messages.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace chimport {

namespace {

// Recognises one node log message by a fixed table of formats and hands back its kind and numbers
// in an Event. parseMessage goes over the rows in up to three passes: a full match, then the
// refusal prefixes, then the fixed text before a row's first number, which separates damaged
// numbers from foreign text. messageInfo indexes the same rows by Msg, so every Msg value needs a
// row here. Refusal rows share one Msg and are compared as prefixes, not through match.
const NodeMessage g_messages[] = {
    /* msg, level, format, order, frame, phase */
    { Msg::Satisfied, 'E', "Request: %lu m_nodeInstanceId %d satisfied %d", -1, true, Phase::Check },
    { Msg::EisRead, 'E', "Request: %lu preview_eis_offset[%f, %f]", -1, true, Phase::Check },
    { Msg::SmoothRead, 'I', "Request: %lu preview_eis_offset[%d, %d %d %d ]", -1, true, Phase::Check },
    { Msg::ZoomFailed, 'E', "GetZoomRatio Failed.", -1, false, Phase::Check },
    { Msg::SceneAbsent, 'I', "Cannot get cameraSceneMode tag", 12, false, Phase::Both },
    { Msg::MoonAbsent, 'E', "[VL_SAT] Cannot get moon tag", 5, false, Phase::Both },
    { Msg::MoonValue, 'V', "[VL_SAT] is enableMoonMode = %d", 6, false, Phase::Both },
    { Msg::PipTagMissing, 'E', "[VL_SAT] Cannot get GetMoonModeMainCamPip tag", 7, false, Phase::Update },
    { Msg::PipSupportAbsent, 'E', "[VL_SAT] PhysicalCameraInputConfig metadata is nullptr", 7, false, Phase::Update },
    { Msg::PipMaxAbsent, 'E', "[VL_SAT] Cannot get moonModeMainCamPipSupported tag", 8, false, Phase::Update },
    { Msg::PipRatio, 'V', "[VL_SAT] supportMaxRatio %f m_fZoomRatio %f", 9, false, Phase::Update },
    { Msg::PipResult, 'V', "[VL_SAT] is moonModeMainCamPipSupported = %d", 10, false, Phase::Update },
    { Msg::IcaTag, 'V', "GetVendorTagBase icaTransformTag = %x", 1, false, Phase::Update },
    { Msg::Transform, 'V', "ZELDependNode outputPortId = %d, perspectiveTransformArray {%f,%f,%f,%f,%f,%f,%f,%f,%f}",
      2, false, Phase::Update },
    { Msg::CropTag, 'V', "GetVendorTagBase tagSatStreamcrop = %x", 3, false, Phase::Update },
    { Msg::CropBefore, 'V', "Request: %lu cropWRTOutput residual crop [(%d %d) %d %d", 4, true, Phase::Update },
    { Msg::RatioStep, 'V', "Request: %luteleToWideBufRatio %f residual crop (%d %d)", 11, true, Phase::Update },
    { Msg::EisStep, 'V', "Request: %lu m_iEisCropOffsetX left top[%f %f]", 11, true, Phase::Update },
    { Msg::Redefine, 'V', "redefine Request: %lu InputPortID:%d SAT_PSM FOV wrt input frame w.r.t Active array "
                          "[(%d %d), %d,%d]residual crop [(%d %d) %d %d  frame dim (%d %d)", 13, true, Phase::Update },
    { Msg::SetPs, 'V', "pSetPSMetadata res = %d", 15, false, Phase::Update },
    { Msg::Memset, 'W', "Check memset_s failed", 14, false, Phase::Update },
    { Msg::NoTransform, 'E', "Request: %lu no ICAInPerspectiveTransform payload on port 0, crop not updated", 2, true,
      Phase::Update },
    { Msg::NoCrop, 'E', "Request: %lu no StreamCropInfo payload on port 0, crop not updated", 4, true, Phase::Update },
    { Msg::BufferSet, 'V', "W:%d H:%d port:%d", -1, false, Phase::Check },
    { Msg::BufferQuery, 'I', "Output PortId: %u, optimal = %u x %u,", -1, false, Phase::Check },
    /* Refusals of a record, by the start of their text. */
    { Msg::Refusal, 'E', "Invalid argument", -1, false, Phase::Check },
    { Msg::Refusal, 'E', "Invalid Argument", -1, false, Phase::Check },
    { Msg::Refusal, 'E', "CHINODE", -1, false, Phase::Check },
    { Msg::Refusal, 'E', "Out of memory", -1, false, Phase::Check },
};

/* Matches a message against a format; every number is taken as the node printed it. */
bool match(const std::string& text, size_t start, const char* format, Event& e)
{
    // The scan relies on the terminating NUL; start may equal the text's length, which leaves an
    // empty string.
    const char* s = text.c_str() + start;
    const char* f = format;
    bool        haveFrame = false;
    // An earlier format may have stored numbers before it failed, so counting restarts. The frame
    // is not reset, so it means something only for a row whose frame flag is set.
    e.count               = 0;
    while (*f != '\0') {
        if (*f != '%') {
            // A text shorter than the format stops here too, since its NUL differs from the
            // format's character.
            if (*s != *f) {
                return false;
            }
            ++s;
            ++f;
            continue;
        }
        ++f;
        char* end = nullptr;
        // The strto functions skip leading blanks by themselves; without this test a number could
        // start later than the format puts it.
        if (*s == ' ' || *s == '\0') {
            return false;
        }
        if (f[0] == 'l' && f[1] == 'u') {
            f += 2;
            // strtoull accepts a minus sign and wraps, so "-1" would otherwise become
            // 18446744073709551615.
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
                // %d and %u share this branch, so the range runs from the lowest int32_t to the
                // highest uint32_t: -5 and 4294967295 pass, 4294967296 does not.
                if (errno != 0 || v < std::numeric_limits<int32_t>::min() ||
                    v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
                    return false;
                }
                value = static_cast<double>(v);
            } else if (conv == 'x') {
                value = static_cast<double>(std::strtoull(s, &end, 16));
            } else {
                // strtod also reads "nan" and "inf", so a num entry may be non-finite.
                value = std::strtod(s, &end);
            }
            // The bound is the size of Event::num; the longest row, Redefine, stores 11 numbers
            // besides the frame.
            if (end == s || e.count >= 16) {
                return false;
            }
            e.num[e.count++] = value;
        }
        s = end;
    }
    // The table's formats have their trailing blanks dropped, so blanks left in the text are
    // accepted; other leftover text fails the match.
    while (*s == ' ' || *s == '\t') {
        ++s;
    }
    return *s == '\0';
}

} /* namespace */

MessageTable nodeMessages()
{
    return { std::begin(g_messages), std::end(g_messages) };
}

const NodeMessage& messageInfo(Msg msg)
{
    static const auto rows = [] {
        // The array's size holds only while Refusal stays the last enumerator of Msg.
        std::array<const NodeMessage*, static_cast<size_t>(Msg::Refusal) + 1> r = {};
        for (const NodeMessage& m : g_messages) {
            const size_t k = static_cast<size_t>(m.msg);
            // The first row of a Msg wins, which makes Refusal resolve to the "Invalid argument"
            // row.
            r[k]           = r[k] != nullptr ? r[k] : &m;
        }
        return r;
    }();
    return *rows[static_cast<size_t>(msg)];
}

Parsed parseMessage(const std::string& message, Event& e)
{
    size_t start = 0;
    while (start < message.size() && message[start] == ' ') {
        ++start;
    }
    for (const NodeMessage& p : g_messages) {
        // EisRead and SmoothRead share their opening text and differ in what follows:
        // "preview_eis_offset[1, 2 3 4 ]" fails EisRead at the blank after 2, then matches
        // SmoothRead.
        if (p.msg != Msg::Refusal && match(message, start, p.format, e)) {
            e.msg = p.msg;
            return Parsed::Known;
        }
    }
    for (const NodeMessage& r : g_messages) {
        // A message shorter than the prefix compares unequal, so it is not taken for a refusal.
        if (r.msg == Msg::Refusal && message.compare(start, std::strlen(r.format), r.format) == 0) {
            e.msg = Msg::Refusal;
            return Parsed::Refusal;
        }
    }
    /* A known text with numbers that do not fit is malformed rather than foreign. */
    for (const NodeMessage& p : g_messages) {
        if (p.msg == Msg::Refusal) {
            continue;
        }
        const char*  pct  = std::strchr(p.format, '%');
        const size_t head = pct == nullptr ? std::strlen(p.format) : static_cast<size_t>(pct - p.format);
        // Short openings such as "W:" are too common to prove a node message, so they stay
        // Unknown. "Request: " has 9 characters and qualifies, so a line that starts so and fits
        // no row is BadNumbers.
        if (head >= 6 && message.compare(start, head, p.format, head) == 0) {
            return Parsed::BadNumbers;
        }
    }
    return Parsed::Unknown;
}

bool knownNodeMessage(const std::string& message)
{
    Event        e;
    const Parsed p = parseMessage(message, e);
    return p == Parsed::Known || p == Parsed::Refusal;
}

} /* namespace chimport */
