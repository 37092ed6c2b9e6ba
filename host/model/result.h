/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A replayed frame as the host judged it, the run's totals, and the names
 * the outputs print. The judging is judge.h.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "chi/chimetadata.h"
#include "host/model/observed.h"
#include "host/scenario/scenario.h"

namespace chisim {

enum class Adjustment { NotRun, None, Eis, Moon };

/* Dependencies a frame reported, by input. */
enum DependencyBit : unsigned {
    DependsTimestamp  = 1u << 0,
    DependsEisOffset  = 1u << 1,
    DependsSmoothCrop = 1u << 2,
    DependsOther      = 1u << 3,
};

enum class Check { NotChecked, Match, Mismatch };

/* The frame against what the device's node logged, for a scenario imported from a capture. */
enum class DeviceCheck { None, Match, Mismatch, Lost };

struct FrameResult {
    uint64_t   index       = 0;
    uint64_t   frameNumber = 0;
    uint32_t   calls       = 0;
    uint32_t   dependencies = 0; /* entries over all calls */
    unsigned   dependsOn   = 0;  /* DependencyBit */
    bool       satisfied   = false;
    bool       stuck       = false;
    bool       failed      = false;
    bool       failedClear = false; /* the failing call reported no dependency */
    Adjustment adjustment  = Adjustment::NotRun;
    bool       sceneReplaced = false;
    unsigned   clamp       = 0;  /* ClampEdge bits, from the host's expectation */
    bool       cropWritten = false; /* the last call wrote the stream crop back */
    bool       dependencyMismatch = false; /* the node waited for other inputs than the host's model */
    unsigned   expectedDependsOn  = 0;     /* DependencyBit, from the host's model */
    bool       hasCrop     = false;
    ChiRect    before      = {};
    ChiRect    after       = {};
    uint32_t   writeBacks  = 0;
    uint32_t   results[MaxCallsLimit] = {};
    Check      check       = Check::NotChecked;
    ChiRect    expected    = {};
    DeviceCheck device     = DeviceCheck::None;
    bool       deviceSatisfied = false; /* what the device logged, for a Mismatch */
    bool       deviceHasAfter  = false;
    ChiRect    deviceAfter     = {};
    /* What the host served, for the plot; NaN when absent. */
    double     zoomRatio   = 0.0;
    double     eisX        = 0.0;
    double     eisY        = 0.0;
    bool       moonMode    = false;
    /* A scenario with declared tags: what the frame wrote back under them, and every expectation it missed. */
    const ObservedDeclared* declared = nullptr;
    std::string             missed;
    bool                    modelMissed = false; /* the host's model of this node found the mismatch */
};

struct Summary {
    uint64_t frames       = 0;
    uint64_t calls        = 0;
    uint64_t dependencies = 0;
    uint64_t stuck        = 0;
    uint64_t writeBacks   = 0;
    uint64_t failures     = 0; /* callbacks that returned other than success */
    uint64_t mismatches   = 0;
    uint64_t deviceChecked    = 0; /* frames with a device outcome, lost ones apart */
    uint64_t deviceMismatches = 0;
    uint64_t deviceLost       = 0;
    uint64_t expected         = 0; /* frames held to the scenario's expectations */
    uint64_t expectMissed     = 0;
    std::vector<std::string> unserved; /* "section/name" of each tag the node looked up that nobody serves */
    std::string stopped;       /* how the run stopped early; empty when it ran to its end */
};

const char* adjustmentName(Adjustment a);
const char* statusName(const FrameResult& r);
const char* checkName(Check c);
const char* deviceCheckName(DeviceCheck c);

} /* namespace chisim */
