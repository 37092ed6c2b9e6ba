/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Judges a run frame by frame, from the host's side only: follows what the
 * scenario serves and what the host negotiated with the host's model of the
 * node, checks each observed frame against it (the dependencies, the crop)
 * and against the device's outcome when the scenario carries one, and keeps
 * the run's totals.
 */
#pragma once

#include "host/model/nodemodel.h"
#include "host/model/observed.h"
#include "host/model/tagjudge.h"
#include "host/model/result.h"
#include "host/scenario/scenario.h"

namespace chisim {

class FrameJudge {
public:
    /* `check`: compare each frame with the model; the totals go to `summary`. */
    FrameJudge(const Scenario& scenario, bool check, Summary& summary);

    /* A vendor tag the scenario leaves unresolved: the node never finds the field. */
    void unresolved(Field f) { m_served.known[static_cast<size_t>(f)] = false; }

    void started(const ObservedStart& s);
    void ended(const ObservedEnd& e);
    /* The host's result for the next frame; it holds until the next call. `declared`: the frame's declared
       facts, for a scenario that declares tags or expectations. */
    const FrameResult& frame(const ObservedFrame& f, const ObservedDeclared* declared = nullptr);

private:
    void deviceCheck(FrameResult& r);

    const Scenario& m_scenario;
    bool            m_check;
    bool            m_modelCheck; /* the host's model of this node, unless the scenario is another node's */
    TagJudge        m_tags;
    Summary&        m_summary;
    FrameCursor     m_cursor;
    NodeModel       m_model;
    ServedFrame     m_served;
    FrameResult     m_result;
    size_t          m_nextRenegotiation = 0;
};

} /* namespace chisim */
