/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The start and the end of a run as compare judges and shows them: the
 * start field by field, as a frame is, and how each side ended, in full and
 * in the few words of the summary.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/compare/observation.h"

namespace chicompare {

/* One fact of the start, both sides in words; `always` rows are shown even when the sides agree. */
struct StartRow {
    std::string label, a, b;
    bool        always = false;
};

/* Every fact of the two starts, in the order shown. */
std::vector<StartRow> startRows(const chisim::ObservedStart& a, const chisim::ObservedStart& b);
bool                  sameStart(const chisim::ObservedStart& a, const chisim::ObservedStart& b);
void                  startJson(const chisim::ObservedStart& s, nlohmann::json& j);

/* A frame's outcome in a word: "done", "waiting", "stuck", "failed". */
const char* statusOf(const chisim::ObservedFrame& r);

/* How a side got here: its end, or the step it made instead. */
std::string endText(const Step& s);
/* The end in a few words for the summary ("ran to the end", "crashed in frame 57"); `both`: said of both sides. */
std::string endWords(const Step& s, uint64_t firstFrameNumber, bool both = false);
bool        sameEnd(const Step& a, const Step& b);

} /* namespace chicompare */
