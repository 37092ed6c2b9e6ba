/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The host's expectation of a node's crop for one satisfied request: the
 * documented arithmetic, worked only from what the host served and
 * negotiated (nodemodel.h follows the decisions it implies). The judge
 * compares it with what the node wrote back; it is the host's check, not
 * the node's code.
 */
#pragma once

#include <cstdint>

#include "chi/chimetadata.h"

namespace chisim {

/* Edges the clamp moved. */
enum ClampEdge : unsigned {
    ClampLeft   = 1u << 0, /* left was negative */
    ClampTop    = 1u << 1,
    ClampRight  = 1u << 2, /* left + width passed the frame width */
    ClampBottom = 1u << 3,
};

struct ExpectationInput {
    ChiRect crop = {};        /* the residual crop as attached */
    bool    moonPath = false; /* the node's picture-in-picture decision was nonzero */
    float   teleToWide = 0.f; /* transform elements 0, 2 and 5 */
    float   shiftX = 0.f;
    float   shiftY = 0.f;
    double  eisX = 0.0;       /* the EIS offset the node last read */
    double  eisY = 0.0;
    bool    replace = false;  /* scene mode 68 was served to the update */
    ChiRect smooth = {};      /* the smooth residual crop the node last read */
    int32_t frameWidth = 0;   /* the last output port 0 size the host set */
    int32_t frameHeight = 0;
};

struct Expectation {
    bool     modelled = false; /* false when a value leaves the signed 32-bit range */
    ChiRect  beforeClamp = {};
    ChiRect  crop = {};
    unsigned clamp = 0;        /* ClampEdge bits */
};

Expectation expectCrop(const ExpectationInput& in);

} /* namespace chisim */
