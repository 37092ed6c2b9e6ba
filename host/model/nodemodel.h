/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The host's own model of a node's state across requests, worked only from
 * what the host served and negotiated: the zoom ratio, EIS offset and smooth
 * crop the node last read, the frame size of output port 0, and per call
 * the inputs it must wait for, the moon-mode / picture-in-picture decision
 * and the crop it must write back. Nothing the node reports enters it.
 */
#pragma once

#include <cstdint>

#include "chi/chimetadata.h"
#include "host/model/expectation.h"
#include "host/scenario/scenario.h"
#include "host/model/result.h"

namespace chisim {

/* What the host holds for one frame, and which of its vendor tags resolve. */
struct ServedFrame {
    FrameValue values[FieldCount];
    bool       known[FieldCount] = {};

    /* Whether a read in call `call` (from 1) finds the field. */
    bool available(Field f, uint32_t call) const
    {
        const FrameValue& v = values[static_cast<size_t>(f)];
        return known[static_cast<size_t>(f)] && v.present && v.after < call;
    }
};

struct ModelCall {
    unsigned dependsOn    = 0; /* DependencyBit */
    uint32_t dependencies = 0;
    bool     satisfied    = false;
};

struct ModelCrop {
    bool       payloads = false; /* both port payloads there: the crop update can run */
    bool       modelled = false; /* false when a value leaves the signed 32-bit range */
    Adjustment adjustment = Adjustment::NotRun;
    bool       replaced = false;
    unsigned   clamp    = 0;
    ChiRect    crop     = {};
};

class NodeModel {
public:
    /* A buffer-properties call the host made. */
    void bufferProperties(uint32_t port, uint32_t width, uint32_t height);

    /* Follows the node through one process-request call; updates what it would have read. */
    ModelCall call(const ServedFrame& frame, uint32_t call);

    /* The crop update of a satisfied call `call`, from the state `call()` left. */
    ModelCrop crop(const ServedFrame& frame, uint32_t call) const;

private:
    int32_t moonValue(const ServedFrame& frame, uint32_t call) const;
    int32_t pipDecision(const ServedFrame& frame, uint32_t call) const;
    bool    sceneReplacing(const ServedFrame& frame, uint32_t call) const;

    float   m_zoom        = 0.0f;
    double  m_eisX        = 0.0;
    double  m_eisY        = 0.0;
    ChiRect m_smooth      = {};
    int32_t m_frameWidth  = 0;
    int32_t m_frameHeight = 0;
};

} /* namespace chisim */
