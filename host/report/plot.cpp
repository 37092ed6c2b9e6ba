/* SPDX-License-Identifier: Apache-2.0 */
#include "host/report/plot.h"
#include "host/report/xml.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

namespace chisim {

namespace {

// Draws a session's per-frame results as a stand-alone SVG chart in memory that does not grow with
// the session. add() folds each frame into one of at most MaxBuckets columns, which keep the
// least, greatest and mean value of every series. declare() adds panels for a scenario's declared
// tags and sizes their columns, so it has to come before the frames are added. render() then lays
// out the panels and draws axes, lines, marks and legend for each, and write() puts the text into
// a file. Series numbers below SeriesCount are built in; those from it on index the declared
// numbers.
constexpr uint64_t MaxBuckets = 1200;
constexpr double   Width      = 1200;
constexpr double   Height     = 760;
constexpr double   Left       = 80;
constexpr double   Right      = 80;
constexpr double   PlotWidth  = Width - Left - Right;

// dash is an SVG stroke-dasharray value; an empty one means a solid line, which the drawing code
// tests through dash[0].
struct Style {
    const char* name;
    const char* color;
    const char* dash;
};
// Indexed by the series number, so the rows must stay in the order of SessionPlot's series values.
const Style g_styles[SessionPlot::SeriesCount] = {
    { "crop left, before", "#9ecae1", "6 4" },
    { "crop left, after", "#08519c", "" },
    { "crop top, before", "#fdae6b", "6 4" },
    { "crop top, after", "#d94801", "" },
    { "EIS offset x", "#31a354", "" },
    { "EIS offset y", "#756bb1", "" },
    { "zoom ratio (right axis)", "#252525", "" },
};

/* A declared panel's numbers, one colour each; frames that missed an expectation. */
const Style g_declaredStyles[MaxPlotNumbers] = {
    { "", "#08519c", "" }, { "", "#d94801", "" }, { "", "#31a354", "" }, { "", "#756bb1", "" },
};
constexpr const char* MissedColor = "#e6550d";

// Declared series take their style by running number, modulo the table. A panel has at most
// MaxPlotNumbers consecutive ones, so no style repeats within it, though a panel need not start at
// the first colour.
const Style& styleOf(int series)
{
    return series < SessionPlot::SeriesCount ? g_styles[series]
                                             : g_declaredStyles[static_cast<size_t>(series - SessionPlot::SeriesCount) % MaxPlotNumbers];
}

// Rounds span / wanted to 1, 2, 5 or 10 times a power of ten. A span of 270 with 5 wanted gives
// raw 54, mag 10 and norm 5.4, so the step is 50.
double niceStep(double span, int wanted)
{
    // Written as a negation so that a NaN span also ends here, before the logarithm.
    if (!(span > 0)) {
        return 1;
    }
    const double raw  = span / wanted;
    const double mag  = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / mag;
    return (norm < 1.5 ? 1 : norm < 3.5 ? 2 : norm < 7.5 ? 5 : 10) * mag;
}

std::string label(double v)
{
    char buf[32];
    // Large values are shortened to three digits, 1234567 becoming 1.23e+06, as the room left of
    // the axis is fixed.
    if (std::fabs(v) >= 1e6) {
        std::snprintf(buf, sizeof(buf), "%.3g", v);
    } else if (v == std::floor(v)) {
        std::snprintf(buf, sizeof(buf), "%.0f", v);
    } else {
        std::snprintf(buf, sizeof(buf), "%g", v);
    }
    return buf;
}

/* Ticks lo, lo + step, ... hi, at most MaxTicks + 1 of them whatever the values. */
struct Axis {
    double   lo = 0, hi = 1, step = 1;
    unsigned ticks = 1;
    double   at(unsigned k) const { return lo + k * step; }
};

constexpr unsigned MaxTicks = 50;

// Widens a value range to whole steps. For 0 to 270 the step is 50 and the axis runs from 0 to 300
// in 6 ticks; a flat series at 7 is first padded to 6 to 8 and gets a step of 0.5.
Axis axisFor(double lo, double hi)
{
    if (!(hi > lo)) {
        /* A flat series still gets a visible span, even where adding 1 no longer changes a double. */
        const double pad = std::max(1.0, std::fabs(lo) * 1e-3);
        lo -= pad;
        hi += pad;
    }
    // Infinite or NaN limits would spoil every coordinate computed from the axis, so it falls back
    // to 0 to 1.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) {
        lo = 0;
        hi = 1;
    }
    Axis a;
    a.step  = niceStep(hi - lo, 5);
    a.lo    = std::floor(lo / a.step) * a.step;
    a.hi    = std::ceil(hi / a.step) * a.step;
    // The cap is applied while the count is still a double, so the cast and the tick loops stay
    // bounded even when the step is tiny beside the values.
    a.ticks = static_cast<unsigned>(std::min<double>(MaxTicks, std::round((a.hi - a.lo) / a.step)));
    return a;
}

/* A step of 1, 2 or 5 times a power of ten giving about `wanted` ticks over `span` frames, in integers. */
uint64_t frameStep(uint64_t span, uint64_t wanted)
{
    // At least 1, so that a single frame (span 0) does not yield a step of 0, which the tick loop
    // in axes() could not advance by.
    const uint64_t raw = std::max<uint64_t>(1, span / wanted);
    uint64_t mag = 1;
    // Comparing with raw / 10 keeps mag from overflowing, as mag * 10 never exceeds raw.
    while (mag <= raw / 10) {
        mag *= 10;
    }
    // Doubling both sides puts the limits at 1.5, 3.5 and 7.5 without fractions. A span of 999
    // with 5 wanted gives raw 199 and mag 100; 398 is not below 300 but is below 700, so the step
    // is 200.
    return raw * 2 < 3 * mag ? mag : raw * 2 < 7 * mag ? 2 * mag : raw * 2 < 15 * mag ? 5 * mag : 10 * mag;
}

std::string frameLabel(uint64_t frame)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(frame));
    return buf;
}

} /* namespace */

// Takes one value into the column. NaN counts as no value, so a column that saw nothing else stays
// empty and shows as a gap.
void SessionPlot::Range::add(double v)
{
    if (std::isnan(v)) {
        return;
    }
    // The limits are kept as float, while the sum for the mean takes the full double.
    const float f = static_cast<float>(v);
    sum += v;
    ++count;
    if (!any) {
        min = max = f;
        any = true;
        return;
    }
    min = std::min(min, f);
    max = std::max(max, f);
}

// The frame count is raised to at least 1, so the divisions by frames and by columns hold for an
// empty session. Up to MaxBuckets frames get a column each; beyond that they share.
SessionPlot::SessionPlot(std::string title, uint64_t frames, uint64_t firstFrameNumber)
    : m_title(std::move(title)), m_frames(std::max<uint64_t>(frames, 1)), m_first(firstFrameNumber),
      m_buckets(std::min<uint64_t>(std::max<uint64_t>(frames, 1), MaxBuckets))
{
}

// Chooses the tags to plot: the named ones in the order given, or the scenario's first ones when
// no names are given. The failing returns come before any member changes. A pointer to the
// scenario is kept, so it must outlive the plot.
bool SessionPlot::declare(const Scenario& scenario, const std::vector<std::string>& names, std::string& error)
{
    const DeclaredSet& declared = scenario.declared;
    std::vector<size_t> picked;
    for (const std::string& name : names) {
        const int tag = declared.find(name);
        if (tag < 0) {
            error = "--plot-tags: no declared tag \"" + name + "\" in the scenario";
            return false;
        }
        // A name given twice gets one panel and does not count twice towards the limit.
        if (std::find(picked.begin(), picked.end(), static_cast<size_t>(tag)) == picked.end()) {
            picked.push_back(static_cast<size_t>(tag));
        }
    }
    for (size_t t = 0; names.empty() && t < declared.tags.size(); ++t) {
        picked.push_back(t);
    }
    if (picked.size() > MaxPlotPanels) {
        // Too many named tags are an error, but the default choice of all tags is simply cut to
        // the limit.
        if (!names.empty()) {
            error = "--plot-tags: at most " + std::to_string(MaxPlotPanels) + " panels";
            return false;
        }
        picked.resize(MaxPlotPanels);
    }
    m_scenario = &scenario;
    m_declared.clear();
    m_declaredNumbers = 0;
    for (const size_t t : picked) {
        const unsigned numbers = std::min(declared.tags[t].count, MaxPlotNumbers);
        // The third value is where the panel's numbers start in each bucket's declared list:
        // panels of 3 and 1 numbers start at 0 and 3, with 4 in total.
        m_declared.push_back({ t, numbers, m_declaredNumbers });
        m_declaredNumbers += numbers;
    }
    // Every bucket gets a range for each declared number, as add() and range() index this list
    // without a check. Declared values gathered earlier are lost.
    for (Bucket& b : m_buckets) {
        b.declared.assign(m_declaredNumbers, Range());
    }
    m_cursor = m_declared.empty() ? nullptr : std::make_unique<DeclaredCursor>(scenario);
    return true;
}

void SessionPlot::add(const FrameResult& r)
{
    if (r.index >= m_frames) {
        return;
    }
    // Scales the frame's index to a column. With 3000 frames in 1200 columns, frames 0 to 2 fall
    // in column 0, frame 3 in column 1 and frame 2999 in column 1199.
    Bucket& b = m_buckets[r.index * m_buckets.size() / m_frames];
    if (r.hasCrop) {
        b.series[BeforeLeft].add(r.before.left);
        b.series[AfterLeft].add(r.after.left);
        b.series[BeforeTop].add(r.before.top);
        b.series[AfterTop].add(r.after.top);
    }
    // These are added with or without a crop; a NaN leaves the range empty, which lets panels()
    // leave out built-in panels that have no data.
    b.series[EisX].add(r.eisX);
    b.series[EisY].add(r.eisY);
    b.series[Zoom].add(r.zoomRatio);
    // One such frame is enough to flag the whole column, so a short event still shows when columns
    // are folded.
    b.moon   = b.moon || r.moonMode;
    b.stuck  = b.stuck || r.stuck;
    b.missed = b.missed || !r.missed.empty();
    if (m_cursor == nullptr) {
        return;
    }
    // The cursor is brought to this frame before value() and bytes() are read below.
    m_cursor->values(r.index);
    const DeclaredSet& declared = m_scenario->declared;
    for (const DeclaredPanel& p : m_declared) {
        const InputRow& tag   = declared.tags[p.tag];
        const uint8_t*     bytes = nullptr;
        size_t             held  = 0;
        if (tag.output) {
            /* What the node wrote back, not what was handed out. */
            const auto at = std::find(declared.outputs.begin(), declared.outputs.end(), p.tag) - declared.outputs.begin();
            if (r.declared != nullptr && r.declared->outputs[static_cast<size_t>(at)].written) {
                bytes = r.declared->outputs[static_cast<size_t>(at)].bytes.data();
                held  = r.declared->outputs[static_cast<size_t>(at)].bytes.size();
            }
        } else if (m_cursor->value(p.tag).present) {
            bytes = m_cursor->bytes(p.tag);
            held  = tag.bytes();
        }
        // bytes stays null for an output not written or an input not present, so nothing is added
        // and the line gets a gap. The size test leaves out a number the bytes hold only in part.
        for (unsigned k = 0; bytes != nullptr && k < p.numbers && (k + 1) * tagTypeBytes(tag.type) <= held; ++k) {
            const TagNumber n = decodeTagNumber(tag.type, bytes, k);
            b.declared[p.first + k].add(tagTypeInteger(tag.type) ? static_cast<double>(n.i) : n.d);
        }
    }
}

const SessionPlot::Range& SessionPlot::range(const Bucket& b, int series) const
{
    return series < SeriesCount ? b.series[series] : b.declared[static_cast<size_t>(series - SeriesCount)];
}

// The name for the legend. A declared series is looked up by the panel whose number range holds
// it: with a panel starting at 3, series SeriesCount + 3 is that panel's number 0.
std::string SessionPlot::seriesName(int series) const
{
    if (series < SeriesCount) {
        return g_styles[series].name;
    }
    const size_t k = static_cast<size_t>(series - SeriesCount);
    for (const DeclaredPanel& p : m_declared) {
        if (k >= p.first && k < p.first + p.numbers) {
            const InputRow& tag = m_scenario->declared.tags[p.tag];
            return tag.count == 1 ? tag.key : std::string(tag.key) + "[" + std::to_string(k - p.first) + "]";
        }
    }
    return "";
}

// Lays the panels out from top to bottom and sets height to the drawing's full height, which
// header() needs.
std::vector<SessionPlot::Panel> SessionPlot::panels(double& height) const
{
    /* The built-in panels stay for the built-in inputs: drawn unless the scenario serves none of them. */
    bool builtIn = m_declared.empty();
    for (const Bucket& b : m_buckets) {
        for (const Range& r : b.series) {
            builtIn = builtIn || r.any;
        }
    }
    std::vector<Panel> out;
    double             top = 90;
    if (builtIn) {
        out.push_back({ 90, 270, "residual crop (px)", { BeforeLeft, AfterLeft, BeforeTop, AfterTop }, true });
        out.push_back({ 440, 250, "EIS offset (px)", { EisX, EisY }, true });
        // The EIS panel ends at 690; the next starts 90 lower, leaving room for the frame axis
        // text and the next legend. Declared panels keep the same gap, 290 being 200 of panel and
        // 90 of space.
        top = 780;
    }
    for (const DeclaredPanel& d : m_declared) {
        const InputRow& tag = m_scenario->declared.tags[d.tag];
        Panel              p   = { top, 200, std::string(tag.key) + (tag.output ? " (written back)" : ""), {}, false };
        for (unsigned k = 0; k < d.numbers; ++k) {
            p.series.push_back(SeriesCount + static_cast<int>(d.first + k));
        }
        out.push_back(p);
        top += 290;
    }
    // Leaves 70 under the last panel in every case: 690 + 70 is Height, and a single declared
    // panel alone ends at 290 in a drawing 360 high.
    height = builtIn && m_declared.empty() ? Height : top - 20;
    return out;
}

void SessionPlot::header(std::ostream& svg, double height) const
{
    const size_t n      = m_buckets.size();
    const bool   folded = n < m_frames;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << Width << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg << "<text x=\"" << Width / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">"
        << xmlText(m_title) << "</text>\n";
    if (!m_description.empty()) {
        /* One line: SVG does not wrap, so a long description is cut at a character boundary. */
        constexpr size_t MaxDescription = 160;
        std::string shown = m_description.substr(0, m_description.find('\n'));
        if (shown.size() > MaxDescription) {
            size_t cut = MaxDescription;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to
            // where that character starts. It is made before xmlText(), so it cannot split an
            // escape either.
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            shown = shown.substr(0, cut) + "...";
        }
        svg << "<text x=\"" << Width / 2 << "\" y=\"58\" text-anchor=\"middle\" fill=\"#333\">" << xmlText(shown)
            << "</text>\n";
    }
    std::ostringstream sub;
    sub << m_frames << " frames";
    if (folded) {
        // Rounded up: 3000 frames in 1200 columns are reported as 3 per column, though some
        // columns hold 2.
        sub << ", " << (m_frames + n - 1) / n << " frames per column: the line is their mean, the band their range";
    }
    svg << "<text x=\"" << Width / 2 << "\" y=\"42\" text-anchor=\"middle\" fill=\"#555\">" << xmlText(sub.str())
        << "</text>\n";
}

void SessionPlot::axes(std::ostream& svg, const Panel& p, double lo, double hi) const
{
    const Axis y   = axisFor(lo, hi);
    // SVG's y grows downwards, so y.lo maps to the panel's bottom edge and y.hi to its top.
    auto       yOf = [&](double v) { return p.top + p.height - (v - y.lo) / (y.hi - y.lo) * p.height; };
    for (unsigned k = 0; k <= y.ticks; ++k) {
        const double v = y.at(k);
        svg << "<line x1=\"" << Left << "\" x2=\"" << Left + PlotWidth << "\" y1=\"" << yOf(v) << "\" y2=\"" << yOf(v)
            << "\" stroke=\"#ddd\"/>\n";
        svg << "<text x=\"" << Left - 6 << "\" y=\"" << yOf(v) + 4 << "\" text-anchor=\"end\">" << label(v)
            << "</text>\n";
    }
    /* Frame numbers go up to 2^62: ticks are worked out in integers, never by adding to a double. */
    const uint64_t lastFrame = m_first + (m_frames - 1);
    const uint64_t xStep     = frameStep(m_frames - 1, 5);
    // The first multiple of the step at or after the first frame: from 1001 with a step of 200 it
    // is 1001 + 199 = 1200.
    const uint64_t firstTick = m_first % xStep == 0 ? m_first : m_first + (xStep - m_first % xStep);
    // Testing f against firstTick ends the loop should adding the step wrap past the 64-bit range.
    for (uint64_t f = firstTick; f >= firstTick && f <= lastFrame; f += xStep) {
        /* Frame f sits at the middle of its own column, as the buckets do. */
        const double x = Left + (static_cast<double>(f - m_first) + 0.5) / static_cast<double>(m_frames) * PlotWidth;
        svg << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << p.top + p.height << "\" y2=\""
            << p.top + p.height + 5 << "\" stroke=\"#333\"/>\n";
        svg << "<text x=\"" << x << "\" y=\"" << p.top + p.height + 18 << "\" text-anchor=\"middle\">"
            << frameLabel(f) << "</text>\n";
    }
    svg << "<rect x=\"" << Left << "\" y=\"" << p.top << "\" width=\"" << PlotWidth << "\" height=\"" << p.height
        << "\" fill=\"none\" stroke=\"#333\"/>\n";
    svg << "<text transform=\"translate(" << 22 << "," << p.top + p.height / 2 << ") rotate(-90)\" text-anchor=\"middle\">"
        << xmlText(p.yLabel) << "</text>\n";
    svg << "<text x=\"" << Left + PlotWidth / 2 << "\" y=\"" << p.top + p.height + 36
        << "\" text-anchor=\"middle\">frame number</text>\n";
}

/* Folded columns: a faint band from least to greatest, and the mean as the line. */
void SessionPlot::line(std::ostream& svg, int s, const Panel& p, double lo, double hi) const
{
    // Must get the same lo and hi as the call that drew the axis, or the line would not fit the
    // tick labels.
    const Axis   y       = axisFor(lo, hi);
    const size_t n       = m_buckets.size();
    const double bucketW = PlotWidth / static_cast<double>(n);
    const bool   folded  = n < m_frames;
    const Style& style   = styleOf(s);
    auto         xOf     = [&](size_t i) { return Left + (static_cast<double>(i) + 0.5) * bucketW; };
    auto         yMap    = [&](double v) { return p.top + p.height - (v - y.lo) / (y.hi - y.lo) * p.height; };
    std::ostringstream d, band;
    d.precision(6);
    band.precision(6);
    bool   open     = false;
    size_t runStart = 0;
    // Closes the band over the columns from runStart up to but not including end. The outline runs
    // right along the greatest values and back left along the least.
    auto   closeBand = [&](size_t end) {
        if (!folded || end <= runStart) {
            return;
        }
        std::ostringstream poly;
        poly.precision(6);
        for (size_t k = runStart; k < end; ++k) {
            poly << (k == runStart ? "M" : " L") << xOf(k) << " " << yMap(range(m_buckets[k], s).max);
        }
        for (size_t k = end; k-- > runStart;) {
            poly << " L" << xOf(k) << " " << yMap(range(m_buckets[k], s).min);
        }
        band << "<path d=\"" << poly.str() << " Z\" fill=\"" << style.color
             << "\" fill-opacity=\"0.25\" stroke=\"none\"/>\n";
    };
    for (size_t i = 0; i < n; ++i) {
        const Range& r = range(m_buckets[i], s);
        // A column without values ends the run. With values in columns 0, 1 and 3 the path has two
        // parts, 0 to 1 and 3 alone, and no line crosses column 2.
        if (!r.any) {
            if (open) {
                closeBand(i);
            }
            open = false;
            continue;
        }
        if (!open) {
            runStart = i;
        }
        // Without folding a column holds one frame at most, so its least value is the value
        // itself.
        d << (open ? " L" : " M") << xOf(i) << " " << yMap(folded ? r.mean() : r.min);
        open = true;
    }
    if (open) {
        closeBand(n);
    }
    if (d.str().empty()) {
        return;
    }
    // The band goes out first, as SVG paints later elements over earlier ones and the line must
    // stay visible.
    svg << band.str();
    svg << "<path d=\"" << d.str() << "\" fill=\"none\" stroke=\"" << style.color << "\" stroke-width=\""
        << (style.dash[0] ? 2.5 : 1.6) << "\"";
    if (style.dash[0]) {
        svg << " stroke-dasharray=\"" << style.dash << "\"";
    }
    svg << "/>\n";
}

/* The zoom ratio on its own axis at the right of the EIS panel. */
void SessionPlot::zoomAxis(std::ostream& svg, const Panel& p) const
{
    double zlo = 0, zhi = 0;
    bool   zany = false;
    for (const Bucket& b : m_buckets) {
        const Range& r = b.series[Zoom];
        if (r.any) {
            zlo  = zany ? std::min<double>(zlo, r.min) : r.min;
            zhi  = zany ? std::max<double>(zhi, r.max) : r.max;
            zany = true;
        }
    }
    // The axis is stretched down to 0 when all ratios are above it. The line() call below passes
    // the same limits, so line and ticks agree.
    const Axis z   = axisFor(std::min(0.0, zlo), zhi);
    auto       zOf = [&](double v) { return p.top + p.height - (v - z.lo) / (z.hi - z.lo) * p.height; };
    for (unsigned k = 0; k <= z.ticks; ++k) {
        const double v = z.at(k);
        svg << "<line x1=\"" << Left + PlotWidth << "\" x2=\"" << Left + PlotWidth + 5 << "\" y1=\"" << zOf(v)
            << "\" y2=\"" << zOf(v) << "\" stroke=\"#333\"/>\n";
        svg << "<text x=\"" << Left + PlotWidth + 8 << "\" y=\"" << zOf(v) + 4 << "\">" << label(v) << "</text>\n";
    }
    svg << "<text transform=\"translate(" << Width - 18 << "," << p.top + p.height / 2
        << ") rotate(90)\" text-anchor=\"middle\">zoom ratio</text>\n";
    line(svg, Zoom, p, std::min(0.0, zlo), zhi);
}

/* Stuck frames, and in a declared panel frames that missed an expectation, as marks under the top edge. */
void SessionPlot::marks(std::ostream& svg, const Panel& p) const
{
    const size_t n       = m_buckets.size();
    const double bucketW = PlotWidth / static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = Left + (static_cast<double>(i) + 0.5) * bucketW;
        // A folded column is marked when any of its frames was stuck or missed an expectation.
        if (p.builtIn ? m_buckets[i].stuck : m_buckets[i].missed) {
            svg << "<path d=\"M" << x - 4 << " " << p.top << " L" << x + 4 << " " << p.top << " L" << x << " "
                << p.top + 8 << " Z\" fill=\"" << (p.builtIn ? "#cb181d" : MissedColor) << "\"/>\n";
        }
    }
}

void SessionPlot::legend(std::ostream& svg, const Panel& p) const
{
    double       lx = Left;
    const double ly = p.top - 12;
    std::vector<int> shown = p.series;
    // Zoom is not in the panel's own series, as its values would then count towards the left axis;
    // zoomAxis() draws it, so the legend has to add it here.
    if (p.builtIn && p.series.front() == EisX) {
        shown.push_back(Zoom);
    }
    for (const int s : shown) {
        const Style&      style = styleOf(s);
        const std::string name  = seriesName(s);
        svg << "<line x1=\"" << lx << "\" x2=\"" << lx + 24 << "\" y1=\"" << ly - 4 << "\" y2=\"" << ly - 4
            << "\" stroke=\"" << style.color << "\" stroke-width=\"2.5\"";
        if (style.dash[0]) {
            svg << " stroke-dasharray=\"" << style.dash << "\"";
        }
        svg << "/>\n<text x=\"" << lx + 30 << "\" y=\"" << ly << "\">" << xmlText(name) << "</text>\n";
        // Text width is estimated at 7 units a character: "EIS offset x" has 12, so the next entry
        // starts 40 + 84 = 124 further right.
        lx += 40 + 7.0 * static_cast<double>(name.size());
    }
    if (!p.builtIn) {
        svg << "<path d=\"M" << lx + 4 << " " << ly - 10 << " L" << lx + 12 << " " << ly - 10 << " L" << lx + 8 << " "
            << ly - 2 << " Z\" fill=\"" << MissedColor << "\"/>\n"
            << "<text x=\"" << lx + 20 << "\" y=\"" << ly << "\">missed an expectation</text>\n";
        // Moon-mode shading and stuck marks are drawn in built-in panels only, so a declared
        // panel's legend ends here.
        return;
    }
    svg << "<rect x=\"" << lx << "\" y=\"" << ly - 10 << "\" width=\"24\" height=\"10\" fill=\"#e7e1f5\"/>\n"
        << "<text x=\"" << lx + 30 << "\" y=\"" << ly << "\">moon mode</text>\n";
    lx += 110;
    svg << "<path d=\"M" << lx + 4 << " " << ly - 10 << " L" << lx + 12 << " " << ly - 10 << " L" << lx + 8 << " "
        << ly - 2 << " Z\" fill=\"#cb181d\"/>\n"
        << "<text x=\"" << lx + 20 << "\" y=\"" << ly << "\">stuck frame</text>\n";
}

// Builds the whole document in memory. Within a panel the order of the calls is the paint order:
// shading at the back, then axes, lines, marks and legend.
std::string SessionPlot::render() const
{
    const size_t n       = m_buckets.size();
    const double bucketW = PlotWidth / static_cast<double>(n);
    double       height  = Height;
    const std::vector<Panel> drawn = panels(height);

    std::ostringstream svg;
    svg.precision(6);
    header(svg, height);
    for (const Panel& p : drawn) {
        /* Moon-mode frames, behind everything else. */
        for (size_t i = 0; p.builtIn && i < n;) {
            if (!m_buckets[i].moon) {
                ++i;
                continue;
            }
            // Neighbouring moon columns are joined: columns 4, 5 and 6 give one rectangle three
            // columns wide instead of three that touch.
            size_t j = i;
            while (j < n && m_buckets[j].moon) {
                ++j;
            }
            svg << "<rect x=\"" << Left + i * bucketW << "\" y=\"" << p.top << "\" width=\"" << (j - i) * bucketW
                << "\" height=\"" << p.height << "\" fill=\"#e7e1f5\"/>\n";
            i = j;
        }
        // All series of a panel share one range, and so one axis. If none has a value both limits
        // stay 0, and axisFor() pads them to -1 and 1.
        double lo = 0, hi = 0;
        bool   any = false;
        for (const Bucket& b : m_buckets) {
            for (const int s : p.series) {
                const Range& r = range(b, s);
                if (!r.any) {
                    continue;
                }
                lo  = any ? std::min<double>(lo, r.min) : r.min;
                hi  = any ? std::max<double>(hi, r.max) : r.max;
                any = true;
            }
        }
        axes(svg, p, lo, hi);
        for (const int s : p.series) {
            line(svg, s, p, lo, hi);
        }
        if (p.builtIn && p.series.front() == EisX) {
            zoomAxis(svg, p);
        }
        marks(svg, p);
        legend(svg, p);
    }
    svg << "</svg>\n";
    return svg.str();
}

// Writes to a stream the caller opened and still has to close; name is used only in the error
// text.
bool SessionPlot::write(std::FILE* out, const std::string& name, std::string& error) const
{
    const std::string text = render();
    // The flush makes a failure on buffered data show up here, while the error can still be
    // reported with the name.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
        error = "cannot write the plot " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool SessionPlot::write(const std::string& path, std::string& error) const
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        error = "cannot write the plot " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = write(out, path, error);
    // fclose() stands first so that the file is closed even after a failed write; testing written
    // second keeps that earlier error text from being replaced.
    if (std::fclose(out) != 0 && written) {
        error = "cannot write the plot " + path + ": " + std::strerror(errno);
        return false;
    }
    return written;
}

} /* namespace chisim */
