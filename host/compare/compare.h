/* SPDX-License-Identifier: Apache-2.0 */
/*
 * chi-node-host compare: two node libraries (or recordings of runs) on one
 * scenario, frame by frame, on everything a platform can observe. The two
 * runs are read step by step; nothing of either is kept beyond the step at
 * hand and the few differing frames shown.
 */
#pragma once

#include <cstdint>
#include <string>

#include "host/scenario/scenario.h"

namespace chicompare {

struct CompareOptions {
    std::string a, b;     /* a library or a recording each */
    std::string scenarioSource;
    uint32_t    show        = 5;
    std::string json;     /* empty: none */
    double      callTimeout = 5.0;
};

/* Exit status: 0 identical, 1 they differ, 2 a usage, input or output error, 128 + signal when interrupted. */
int compare(const chisim::Scenario& scenario, const CompareOptions& options);

} /* namespace chicompare */
