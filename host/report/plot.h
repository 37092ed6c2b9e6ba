/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The session as an SVG drawing: residual crop left and top before and
 * after the node, the EIS offset and the zoom ratio over frames, moon-mode
 * frames shaded; and a panel for each declared tag picked, frames that
 * missed an expectation marked. Long sessions are folded into per-pixel
 * buckets that keep each bucket's mean as the line and its range as a band,
 * so spikes stay visible.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <memory>
#include <ostream>

#include "host/model/result.h"
#include "host/scenario/scenario.h"

namespace chisim {

class SessionPlot {
public:
    SessionPlot(std::string title, uint64_t frames, uint64_t firstFrameNumber);
    /* A line under the title, such as the scenario's description. */
    void setDescription(std::string description) { m_description = std::move(description); }
    /* Panels for the declared tags `names` (numeric, at most MaxPlotPanels), or for the first declared when
       empty; false, with the reason, for a name that no numeric tag of `scenario` has. */
    bool declare(const Scenario& scenario, const std::vector<std::string>& names, std::string& error);
    void add(const FrameResult& r);

    std::string render() const;
    /* False, with the reason, when the file cannot be written. */
    bool write(const std::string& path, std::string& error) const;
    /* Writes into a stream the caller opened (and closes) under `name`; false, with the reason, on a write error. */
    bool write(std::FILE* out, const std::string& name, std::string& error) const;

    enum Series { BeforeLeft, AfterLeft, BeforeTop, AfterTop, EisX, EisY, Zoom, SeriesCount };

private:
    struct Range {
        float  min = 0, max = 0;
        double sum = 0;
        uint32_t count = 0;
        bool   any = false;
        double mean() const { return count ? sum / count : 0.0; }
        void  add(double v);
    };
    struct Bucket {
        Range series[SeriesCount];
        std::vector<Range> declared; /* each declared panel's numbers, one after another */
        bool  moon   = false;
        bool  stuck  = false;
        bool  missed = false; /* a frame missed an expectation */
    };
    /* One panel: its series are built-in Series or, past SeriesCount, declared numbers. */
    struct Panel {
        double           top, height;
        std::string      yLabel;
        std::vector<int> series;
        bool             builtIn; /* the built-in panels: moon shading, stuck marks, zoom on the right */
    };
    struct DeclaredPanel {
        size_t   tag;
        unsigned numbers;
        size_t   first; /* its first number's index in Bucket::declared */
    };

    const Range& range(const Bucket& b, int series) const;
    std::vector<Panel> panels(double& height) const;
    void header(std::ostream& svg, double height) const;
    void axes(std::ostream& svg, const Panel& p, double lo, double hi) const;
    void line(std::ostream& svg, int series, const Panel& p, double lo, double hi) const;
    void zoomAxis(std::ostream& svg, const Panel& p) const;
    void marks(std::ostream& svg, const Panel& p) const;
    void legend(std::ostream& svg, const Panel& p) const;
    std::string seriesName(int series) const;

    std::string         m_title;
    std::string         m_description;
    uint64_t            m_frames;
    uint64_t            m_first;
    std::vector<Bucket> m_buckets;
    const Scenario*     m_scenario = nullptr;
    std::unique_ptr<DeclaredCursor> m_cursor;
    std::vector<DeclaredPanel>      m_declared;
    size_t                          m_declaredNumbers = 0;
};

} /* namespace chisim */
