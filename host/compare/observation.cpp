/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/observation.h"

#include <cstring>

namespace chicompare {

// Gathers the callbacks of a supervised run into one step at a time and hands each step to the
// sink. Log lines collect in the held step until a start, a frame or the end sends them off. Once
// the sink returns false, m_ok stays false: no later step is delivered, and the callbacks that
// return a result report the failure.
void Lines::add(const char* line, size_t bytes)
{
    digest = fold(digest, line, bytes);
    ++count;
    // A line that would pass the limit is left out whole, but a shorter one after it may still
    // fit, so the text can have gaps that count and digest do not.
    if (text.size() + bytes <= KeptBytes) {
        text.append(line, bytes);
    }
}

uint64_t Lines::fold(uint64_t digest, const char* line, size_t bytes)
{
    /* Word by word, little-endian: the same digest on every host. */
    uint64_t h = digest ^ 0xCBF29CE484222325ull;
    size_t   i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, line + i, 8);
        h = (h ^ word) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, line + i, bytes - i);
    // The length's low eight bits go into the top byte, so zero bytes at the end of a line still
    // change the digest.
    h = (h ^ tail ^ (static_cast<uint64_t>(bytes) << 56)) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

void LiveObserver::started(const chisim::ObservedStart& s)
{
    m_step.kind  = Step::Start;
    m_step.start = s;
    m_ok         = m_ok && m_steps.step(m_step);
    m_step.lines.clear();
}

void LiveObserver::observed(const chisim::ObservedFrame& f)
{
    m_step.kind  = Step::Frame;
    m_step.frame = f;
    m_ok         = m_ok && m_steps.step(m_step);
    m_step.lines.clear();
}

void LiveObserver::ended(const chisim::ObservedEnd& e)
{
    m_step.destroyed     = true;
    m_step.destroyResult = e.destroyResult;
}

void LiveObserver::notCreated(const chisim::ObservedStart& s)
{
    m_step.start     = s;
    m_step.startHeld = true;
}

bool LiveObserver::frame(const chisim::FrameResult& r)
{
    return (m_forward == nullptr || m_forward->frame(r)) && m_ok;
}

bool LiveObserver::logText(const char* text, size_t bytes)
{
    return (m_forward == nullptr || m_forward->logText(text, bytes)) && m_ok;
}

bool LiveObserver::observedLine(const char* line, size_t bytes)
{
    // A piece without its newline is not a whole line, so neither count nor digest takes it.
    if (bytes > 0 && line[bytes - 1] == '\n') {
        m_step.lines.add(line, bytes);
    }
    return m_ok;
}

bool LiveObserver::finish(const chisim::RunEnd& end)
{
    m_step.kind = Step::End;
    m_step.end  = end;
    m_ok        = m_ok && m_steps.step(m_step);
    return m_ok;
}

} /* namespace chicompare */
