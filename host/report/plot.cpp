/* SPDX-License-Identifier: Apache-2.0 */
#include "plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

namespace chisim {

namespace {

constexpr uint64_t MaxBuckets = 1200;
constexpr double   Width      = 1200;
constexpr double   Height     = 760;
constexpr double   Left       = 80;
constexpr double   Right      = 80;
constexpr double   PlotWidth  = Width - Left - Right;

struct Style {
    const char* name;
    const char* color;
    const char* dash;
};
const Style g_styles[SessionPlot::SeriesCount] = {
    { "crop left, before", "#9ecae1", "6 4" },
    { "crop left, after", "#08519c", "" },
    { "crop top, before", "#fdae6b", "6 4" },
    { "crop top, after", "#d94801", "" },
    { "EIS offset x", "#31a354", "" },
    { "EIS offset y", "#756bb1", "" },
    { "zoom ratio (right axis)", "#252525", "" },
};

std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default:  out += c;
        }
    }
    return out;
}

double niceStep(double span, int wanted)
{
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
    if (std::fabs(v) >= 1e6) {
        std::snprintf(buf, sizeof(buf), "%.3g", v);
    } else if (v == std::floor(v)) {
        std::snprintf(buf, sizeof(buf), "%.0f", v);
    } else {
        std::snprintf(buf, sizeof(buf), "%g", v);
    }
    return buf;
}

struct Axis {
    double lo = 0, hi = 1, step = 1;
};

Axis axisFor(double lo, double hi)
{
    if (!(hi > lo)) {
        lo -= 1;
        hi += 1;
    }
    Axis a;
    a.step = niceStep(hi - lo, 5);
    a.lo   = std::floor(lo / a.step) * a.step;
    a.hi   = std::ceil(hi / a.step) * a.step;
    return a;
}

} /* namespace */

void SessionPlot::Range::add(double v)
{
    if (std::isnan(v)) {
        return;
    }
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

SessionPlot::SessionPlot(std::string title, uint64_t frames, uint64_t firstFrameNumber)
    : m_title(std::move(title)), m_frames(std::max<uint64_t>(frames, 1)), m_first(firstFrameNumber),
      m_buckets(std::min<uint64_t>(std::max<uint64_t>(frames, 1), MaxBuckets))
{
}

void SessionPlot::add(const FrameResult& r)
{
    if (r.index >= m_frames) {
        return;
    }
    Bucket& b = m_buckets[r.index * m_buckets.size() / m_frames];
    if (r.hasCrop) {
        b.series[BeforeLeft].add(r.before.left);
        b.series[AfterLeft].add(r.after.left);
        b.series[BeforeTop].add(r.before.top);
        b.series[AfterTop].add(r.after.top);
    }
    b.series[EisX].add(r.eisX);
    b.series[EisY].add(r.eisY);
    b.series[Zoom].add(r.zoomRatio);
    b.moon  = b.moon || r.moonMode;
    b.stuck = b.stuck || r.stuck;
}

bool SessionPlot::write(const std::string& path, std::string& error) const
{
    const size_t n      = m_buckets.size();
    const double bucketW = PlotWidth / static_cast<double>(n);
    auto xOf = [&](size_t i) { return Left + (static_cast<double>(i) + 0.5) * bucketW; };
    const bool folded = n < m_frames;

    std::ostringstream svg;
    svg.precision(6);
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Width << "\" height=\"" << Height
        << "\" viewBox=\"0 0 " << Width << " " << Height << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg << "<text x=\"" << Width / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">"
        << escape(m_title) << "</text>\n";
    {
        std::ostringstream sub;
        sub << m_frames << " frames";
        if (folded) {
            sub << ", " << (m_frames + n - 1) / n << " frames per column: the line is their mean, the band their range";
        }
        svg << "<text x=\"" << Width / 2 << "\" y=\"42\" text-anchor=\"middle\" fill=\"#555\">"
            << escape(sub.str()) << "</text>\n";
    }

    struct Panel {
        double      top, height;
        const char* yLabel;
        int         firstSeries, lastSeries;
    };
    const Panel panels[2] = {
        { 90, 270, "residual crop (px)", BeforeLeft, AfterTop },
        { 440, 250, "EIS offset (px)", EisX, EisY },
    };

    const double lastFrame = static_cast<double>(m_first + m_frames - 1);
    const Axis   xAxis     = axisFor(static_cast<double>(m_first), lastFrame);
    /* Frame f sits at the middle of its own column, as the buckets do. */
    auto xOfFrame = [&](double frame) {
        return Left + (frame - static_cast<double>(m_first) + 0.5) / static_cast<double>(m_frames) * PlotWidth;
    };

    for (const Panel& p : panels) {
        /* Moon-mode frames, behind everything else. */
        for (size_t i = 0; i < n;) {
            if (!m_buckets[i].moon) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < n && m_buckets[j].moon) {
                ++j;
            }
            svg << "<rect x=\"" << Left + i * bucketW << "\" y=\"" << p.top << "\" width=\"" << (j - i) * bucketW
                << "\" height=\"" << p.height << "\" fill=\"#e7e1f5\"/>\n";
            i = j;
        }

        double lo = 0, hi = 0;
        bool   any = false;
        for (const Bucket& b : m_buckets) {
            for (int s = p.firstSeries; s <= p.lastSeries; ++s) {
                if (!b.series[s].any) {
                    continue;
                }
                lo  = any ? std::min<double>(lo, b.series[s].min) : b.series[s].min;
                hi  = any ? std::max<double>(hi, b.series[s].max) : b.series[s].max;
                any = true;
            }
        }
        const Axis y   = axisFor(lo, hi);
        auto       yOf = [&](double v) { return p.top + p.height - (v - y.lo) / (y.hi - y.lo) * p.height; };

        /* Grid, ticks and labels. */
        for (double v = y.lo; v <= y.hi + y.step / 2; v += y.step) {
            svg << "<line x1=\"" << Left << "\" x2=\"" << Left + PlotWidth << "\" y1=\"" << yOf(v) << "\" y2=\""
                << yOf(v) << "\" stroke=\"#ddd\"/>\n";
            svg << "<text x=\"" << Left - 6 << "\" y=\"" << yOf(v) + 4 << "\" text-anchor=\"end\">" << label(v)
                << "</text>\n";
        }
        for (double f = xAxis.lo; f <= lastFrame; f += xAxis.step) {
            if (f < static_cast<double>(m_first)) {
                continue;
            }
            const double x = xOfFrame(f);
            svg << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << p.top + p.height << "\" y2=\""
                << p.top + p.height + 5 << "\" stroke=\"#333\"/>\n";
            svg << "<text x=\"" << x << "\" y=\"" << p.top + p.height + 18 << "\" text-anchor=\"middle\">"
                << label(f) << "</text>\n";
        }
        svg << "<rect x=\"" << Left << "\" y=\"" << p.top << "\" width=\"" << PlotWidth << "\" height=\"" << p.height
            << "\" fill=\"none\" stroke=\"#333\"/>\n";
        svg << "<text transform=\"translate(" << 22 << "," << p.top + p.height / 2
            << ") rotate(-90)\" text-anchor=\"middle\">" << p.yLabel << "</text>\n";
        svg << "<text x=\"" << Left + PlotWidth / 2 << "\" y=\"" << p.top + p.height + 36
            << "\" text-anchor=\"middle\">frame number</text>\n";

        /* Folded columns: a faint band from least to greatest, and the mean as the line. */
        auto line = [&](int s, const std::function<double(double)>& yMap) {
            std::ostringstream d, band;
            d.precision(6);
            band.precision(6);
            bool open = false;
            size_t runStart = 0;
            auto closeBand = [&](size_t end) {
                if (!folded || end <= runStart) {
                    return;
                }
                std::ostringstream poly;
                poly.precision(6);
                for (size_t k = runStart; k < end; ++k) {
                    poly << (k == runStart ? "M" : " L") << xOf(k) << " " << yMap(m_buckets[k].series[s].max);
                }
                for (size_t k = end; k-- > runStart;) {
                    poly << " L" << xOf(k) << " " << yMap(m_buckets[k].series[s].min);
                }
                band << "<path d=\"" << poly.str() << " Z\" fill=\"" << g_styles[s].color
                     << "\" fill-opacity=\"0.25\" stroke=\"none\"/>\n";
            };
            for (size_t i = 0; i < n; ++i) {
                const Range& r = m_buckets[i].series[s];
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
                d << (open ? " L" : " M") << xOf(i) << " " << yMap(folded ? r.mean() : r.min);
                open = true;
            }
            if (open) {
                closeBand(n);
            }
            if (d.str().empty()) {
                return;
            }
            svg << band.str();
            svg << "<path d=\"" << d.str() << "\" fill=\"none\" stroke=\"" << g_styles[s].color
                << "\" stroke-width=\"" << (g_styles[s].dash[0] ? 2.5 : 1.6) << "\"";
            if (g_styles[s].dash[0]) {
                svg << " stroke-dasharray=\"" << g_styles[s].dash << "\"";
            }
            svg << "/>\n";
        };
        for (int s = p.firstSeries; s <= p.lastSeries; ++s) {
            line(s, yOf);
        }

        if (p.firstSeries == EisX) {
            /* The zoom ratio on its own axis at the right. */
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
            const Axis z   = axisFor(std::min(0.0, zlo), zhi);
            auto       zOf = [&](double v) { return p.top + p.height - (v - z.lo) / (z.hi - z.lo) * p.height; };
            for (double v = z.lo; v <= z.hi + z.step / 2; v += z.step) {
                svg << "<line x1=\"" << Left + PlotWidth << "\" x2=\"" << Left + PlotWidth + 5 << "\" y1=\"" << zOf(v)
                    << "\" y2=\"" << zOf(v) << "\" stroke=\"#333\"/>\n";
                svg << "<text x=\"" << Left + PlotWidth + 8 << "\" y=\"" << zOf(v) + 4 << "\">" << label(v)
                    << "</text>\n";
            }
            svg << "<text transform=\"translate(" << Width - 18 << "," << p.top + p.height / 2
                << ") rotate(90)\" text-anchor=\"middle\">zoom ratio</text>\n";
            line(Zoom, zOf);
        }

        /* Stuck frames as red marks under the panel's top edge. */
        for (size_t i = 0; i < n; ++i) {
            if (m_buckets[i].stuck) {
                svg << "<path d=\"M" << xOf(i) - 4 << " " << p.top << " L" << xOf(i) + 4 << " " << p.top << " L"
                    << xOf(i) << " " << p.top + 8 << " Z\" fill=\"#cb181d\"/>\n";
            }
        }

        /* Legend above the panel. */
        double lx = Left;
        const double ly = p.top - 12;
        for (int s = p.firstSeries; s <= (p.firstSeries == EisX ? static_cast<int>(Zoom) : p.lastSeries); ++s) {
            svg << "<line x1=\"" << lx << "\" x2=\"" << lx + 24 << "\" y1=\"" << ly - 4 << "\" y2=\"" << ly - 4
                << "\" stroke=\"" << g_styles[s].color << "\" stroke-width=\"2.5\"";
            if (g_styles[s].dash[0]) {
                svg << " stroke-dasharray=\"" << g_styles[s].dash << "\"";
            }
            svg << "/>\n<text x=\"" << lx + 30 << "\" y=\"" << ly << "\">" << g_styles[s].name << "</text>\n";
            lx += 40 + 7.0 * std::strlen(g_styles[s].name);
        }
        svg << "<rect x=\"" << lx << "\" y=\"" << ly - 10 << "\" width=\"24\" height=\"10\" fill=\"#e7e1f5\"/>\n"
            << "<text x=\"" << lx + 30 << "\" y=\"" << ly << "\">moon mode</text>\n";
        lx += 110;
        svg << "<path d=\"M" << lx + 4 << " " << ly - 10 << " L" << lx + 12 << " " << ly - 10 << " L" << lx + 8
            << " " << ly - 2 << " Z\" fill=\"#cb181d\"/>\n"
            << "<text x=\"" << lx + 20 << "\" y=\"" << ly << "\">stuck frame</text>\n";
    }
    svg << "</svg>\n";

    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        error = "cannot write the plot " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = svg.str();
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !ok) {
        error = "cannot write the plot " + path;
        return false;
    }
    return true;
}

} /* namespace chisim */
