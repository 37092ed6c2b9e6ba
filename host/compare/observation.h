/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A run as the platform observed it, step by step: the start, every frame,
 * the end. A live run and a recording of one give the same steps, so a
 * comparison reads either the same way and never holds more than a step of
 * each side.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/session/supervisor.h"

namespace chicompare {

/* The node's observed lines since the step before ("level\tfunction\ttext\n" each, escaped as sent). */
struct Lines {
    static constexpr size_t KeptBytes = 64u << 10;

    std::string text;       /* the lines kept, whole; the digest covers every line */
    uint64_t    count  = 0;
    uint64_t    digest = 0;

    void add(const char* line, size_t bytes); /* one line, its newline included */
    /* `digest` with one more line folded in, as add() does. */
    static uint64_t fold(uint64_t digest, const char* line, size_t bytes);
    void clear() { *this = Lines(); }
    bool same(const Lines& o) const { return count == o.count && digest == o.digest; }
};

struct Step {
    enum Kind : uint32_t { Start = 1, Frame, End };
    Kind              kind = Start;
    chisim::ObservedStart start;
    chisim::ObservedFrame frame;
    /* End: how the run ended; the destroy callback's result when it returned. */
    chisim::RunEnd end;
    bool           destroyed     = false;
    uint32_t       destroyResult = 0;
    /* End of a node not created: `start` holds the start as far as it went (a recording made before it was kept
       has none). */
    bool           startHeld     = false;
    Lines          lines;
    /* Frame, of a scenario that declares tags or expectations: what the node wrote back under them. */
    chisim::ObservedDeclared declared;
};

class StepSink {
public:
    virtual ~StepSink() = default;
    /* False stops the run: an output failed. */
    virtual bool step(const Step& s) = 0;
};

/*
 * Turns a supervised run (RunOptions::observe) into steps. Frames and the
 * lines the user asked for go on to `forward` when one is given.
 */
class LiveObserver : public chisim::RunSink {
public:
    explicit LiveObserver(StepSink& steps, chisim::RunSink* forward = nullptr) : m_steps(steps), m_forward(forward) {}

    void started(const chisim::ObservedStart& s) override;
    void ended(const chisim::ObservedEnd& e) override;
    void notCreated(const chisim::ObservedStart& s) override;
    void observed(const chisim::ObservedFrame& f) override;
    void observedDeclared(const chisim::ObservedDeclared& d) override { m_step.declared = d; }
    bool frame(const chisim::FrameResult& r) override;
    bool logText(const char* text, size_t bytes) override;
    bool observedLine(const char* line, size_t bytes) override;
    /* A trace asked for beside the recording goes on to `forward`. */
    bool trace(const chisim::TimedCall& c) override { return m_forward == nullptr || m_forward->trace(c); }

    /* The last step, once supervise() returned. False when the sink failed. */
    bool finish(const chisim::RunEnd& end);

private:
    StepSink&        m_steps;
    chisim::RunSink* m_forward;
    Step             m_step;
    bool             m_ok = true;
};

} /* namespace chicompare */
