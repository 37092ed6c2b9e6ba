/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The session as an SVG drawing: residual crop left and top before and
 * after the node, the EIS offset and the zoom ratio over frames, moon-mode
 * frames shaded. Long sessions are folded into per-pixel buckets that keep
 * each bucket's mean as the line and its range as a band, so spikes stay
 * visible.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/model/result.h"

namespace chisim {

class SessionPlot {
public:
    SessionPlot(std::string title, uint64_t frames, uint64_t firstFrameNumber);
    /* A line under the title, such as the scenario's description. */
    void setDescription(std::string description) { m_description = std::move(description); }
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
        bool  moon  = false;
        bool  stuck = false;
    };

    std::string         m_title;
    std::string         m_description;
    uint64_t            m_frames;
    uint64_t            m_first;
    std::vector<Bucket> m_buckets;
};

} /* namespace chisim */
