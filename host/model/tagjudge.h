/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Holds each frame to the scenario's expectations: the dependencies of the
 * first call, finishing within the calls allowed, the declared outputs
 * written back and the tags published. Judged by the node's contract alone,
 * so any node can be held to what it must do.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/model/observed.h"
#include "host/scenario/scenario.h"

namespace chisim {

class TagJudge {
public:
    explicit TagJudge(const Scenario& scenario);

    /* Frames come in order. False when no expectation covers the frame; else true with the reasons of every
       miss in `missed`, "; " between, empty when the frame holds. */
    bool judge(const ObservedFrame& f, const ObservedDeclared& d, std::string& missed);

private:
    std::string names(const std::vector<uint32_t>& ids) const;
    void        output(const FrameExpectation& e, const FrameExpectation::Output& o, const ObservedDeclared& d,
                       std::string& missed) const;

    const Scenario&     m_scenario;
    std::vector<size_t> m_byFirst; /* expectations by first frame */
    size_t              m_next = 0;
    std::vector<size_t> m_open;    /* expectations begun and not ended, in file order */
    std::vector<int>    m_outputOf; /* a declared tag's place among the outputs, or -1 */
    std::vector<std::pair<const FrameExpectation*, const FrameExpectation::Output*>> m_outputs; /* deciding */
};

} /* namespace chisim */
