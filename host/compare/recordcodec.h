/* SPDX-License-Identifier: Apache-2.0 */
/*
 * How a recording stores a step: the fixed blocks of a start and a frame,
 * to and from the observations, and each frame block and each step's log
 * lines as their differences from the step before. Decoding trusts nothing
 * it is given.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/compare/recording.h"

namespace chicompare {

void putVarint(std::vector<uint8_t>& out, size_t v);
bool getVarint(const uint8_t*& at, const uint8_t* end, size_t& v);

StartBlock            startBlock(const chisim::ObservedStart& s);
chisim::ObservedStart observedStart(const StartBlock& b);
void                  frameBlock(const chisim::ObservedFrame& f, FrameBlock& b);
void                  observedFrame(const FrameBlock& b, chisim::ObservedFrame& f);

/* The block as its difference from the one before: (equal bytes, changed bytes, changed bytes xor'ed)... */
void encodeRecord(const FrameBlock& record, const FrameBlock& previous, std::vector<uint8_t>& out);
/* The step's differences applied to `block`, the one before, over its first `bytes` (a block of the base layout
   leaves the rest zero); false, with `block` no longer usable, when they do not decode. */
bool decodeRecord(const uint8_t* at, const uint8_t* end, size_t bytes, FrameBlock& block);

/* The lines of `text`, each with its newline, as views into it. */
void splitKept(std::string_view text, std::vector<std::string_view>& out);
/*
 * A step's lines as their differences from the step before's lines at the same place: a frame logs the
 * lines the frame before did with other numbers. Per line: the bytes shared at the front, at the back,
 * and the bytes between.
 */
void encodeLines(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& previous,
                 std::vector<uint8_t>& out);
/* Into `text`, `count` whole lines; false on anything that does not decode. */
bool decodeLines(const uint8_t* at, const uint8_t* end, const std::vector<std::string_view>& previous,
                 std::string& text, size_t& count);

} /* namespace chicompare */
