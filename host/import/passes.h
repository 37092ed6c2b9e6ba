/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The passes across frames, after each frame's own rules: what a frame that
 * said nothing of an input held, what a later frame tells of an earlier one,
 * the output sizes, and offsets read back through the crops they gave.
 */
#pragma once

#include <string>
#include <vector>

#include "host/import/follower.h"
#include "host/import/importer.h"
#include "host/import/reconstruction.h"

namespace chimport {

/* Frames by field (and session-wide item) and source, as ImportResult::bySource. */
using SourceFrames = std::vector<std::vector<uint64_t>>[SourceCount];

/*
 * The node keeps the last EIS offset it read, and a picture-in-picture crop
 * applies it in frames that read none: after a lost frame that may have read
 * one, or from the capture's start where it does not show the node's buffer
 * negotiation, such a frame cannot be rebuilt and is not checked.
 */
void offsetReadByALostFrame(const InstanceObs& inst, Reconstruction& rec);

/* Frames that said nothing of an input hold the nearest value around them; a lost frame holds what reaches nothing. */
void holdNearest(const InstanceObs& inst, Reconstruction& rec);

/* A frame without a zoom ratio whose decision line shows one: the frame that left it had it. */
void zoomFromLaterDecision(const InstanceObs& inst, Reconstruction& rec);

/* Every input of every frame kept, by how it came about; the frame size as `frameSize` says; the node flags defaulted. */
void tallySources(const Reconstruction& rec, Source frameSize, SourceFrames& bySource);

/* The buffer negotiations the scenario replays, and how the first frame's output size was found. */
struct Negotiated {
    std::vector<chisim::Renegotiation> renegotiations; /* sorted by frame */
    Source                             frameSize = Source::Reconstructed;
};

/*
 * The buffer negotiations before the frames; when the capture holds none
 * before the first frame, one taken from the stream crop's frame dim.
 */
Negotiated negotiations(const InstanceObs& inst, const Reconstruction& rec, std::vector<std::string>& notes);

/*
 * The clamp puts the crop written back inside the output frame: a frame whose
 * crop another size gives, and the size its buffer lines leave does not, lost
 * a buffer line and is not checked, but only where the capture shows that
 * lines may be gone (its size negotiated before the capture or the session's
 * start, or a frame lost since the last buffer line). Elsewhere the crop is
 * the node's, and a crop that does not fit is its fault.
 */
void sizeNoBufferLineGives(const InstanceObs& inst, const Negotiated& negotiated, Reconstruction& rec,
                           std::vector<std::string>& notes);

/*
 * An offset is logged to six decimals; where that rounding moves a crop
 * across an integer, the value within half a unit of the last decimal that
 * gives the crop written back is the one the node read.
 */
void eisWithinPrecision(const InstanceObs& inst, const std::vector<chisim::Renegotiation>& renegotiations,
                        Reconstruction& rec, std::vector<std::string>& notes);

} /* namespace chimport */
