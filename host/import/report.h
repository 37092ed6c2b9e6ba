/* SPDX-License-Identifier: Apache-2.0 */
/* What an import tells of the device's session besides the scenario: the plot's frames and the report. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/import/follower.h"
#include "host/import/importer.h"
#include "host/import/reconstruction.h"

namespace chimport {

/* The device's frames as the plot draws them; counts the stuck and lost ones into `result`. */
void deviceFrames(const InstanceObs& inst, const Reconstruction& rec, ImportResult& result);

/* Frame indices as runs of frame numbers, "3, 5-9, ...", the ninth run on counted rather than listed. */
std::string frameRanges(const std::vector<uint64_t>& frames, uint64_t first);

} /* namespace chimport */
