/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The floor of a request: the platform calls the node makes for it, in the
 * same order and with the same arguments, each record built as ChiNodeUtils
 * builds it, and nothing else. What a request costs beyond this is the
 * node's own.
 *
 * Each sequence is written out for one kind of request; the benchmark checks
 * at start-up that it makes exactly the calls the node makes.
 */
#pragma once

#include <cstdint>

#include "chi/chinode.h"

namespace zelbench {

/* Every input present; no moon mode, no bypass, ordinary scene. */
void FloorSatisfied(const ChiNodeInterface& platform, CHIHANDLE session, uint64_t frame);

/* Timestamp, EIS offset and residual crop missing: the request reports three dependencies. */
void FloorThreeDependencies(const ChiNodeInterface& platform, CHIHANDLE session, uint64_t frame);

/* Moon mode above the zoom threshold, with main-camera picture-in-picture. */
void FloorMoonMode(const ChiNodeInterface& platform, CHIHANDLE session, uint64_t frame);

/*
 * The same, plus the two bounds-checked clears of the write-back records that
 * the node must make (they are no platform calls). Their cost depends on what
 * is in flight around them, so they are measured in place.
 */
void FloorSatisfiedWithFill(const ChiNodeInterface& platform, CHIHANDLE session, uint64_t frame);
void FloorMoonModeWithFill(const ChiNodeInterface& platform, CHIHANDLE session, uint64_t frame);

} /* namespace zelbench */
