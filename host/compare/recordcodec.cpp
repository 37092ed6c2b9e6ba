/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/recordcodec.h"

#include <algorithm>
#include <cstring>

namespace chicompare {

namespace {

// Turns observations into fixed blocks and back, and packs frame blocks and log lines as
// differences from the step before. Encoder and decoder must be given the same previous block and
// the same previous lines, or the result is wrong without any sign of it here. Lengths travel as
// varints, and both decoders must use up their input exactly to succeed.
constexpr size_t RecordBytes = sizeof(FrameBlock);

RequirementBlock requirementBlock(const chisim::ObservedRequirement& r)
{
    return { r.port, r.minWidth, r.minHeight, r.maxWidth, r.maxHeight, r.optimalWidth, r.optimalHeight };
}

chisim::ObservedRequirement observedRequirement(const RequirementBlock& b)
{
    return { b.port, b.minWidth, b.minHeight, b.maxWidth, b.maxHeight, b.optimalWidth, b.optimalHeight };
}

} /* namespace */

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 gives 0xAC, then
// 0x02. Zero still takes one byte.
void putVarint(std::vector<uint8_t>& out, size_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Takes four bytes at most, so the largest value is 2^28 - 1; a fourth byte that announces a fifth
// fails. `at` moves on even when the result is false, so a caller cannot retry from it.
bool getVarint(const uint8_t*& at, const uint8_t* end, size_t& v)
{
    v = 0;
    for (unsigned shift = 0; shift < 28; shift += 7) {
        if (at == end) {
            return false;
        }
        const uint8_t b = *at++;
        v |= static_cast<size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

StartBlock startBlock(const chisim::ObservedStart& s)
{
    StartBlock b{};
    b.failures           = s.failures;
    b.port0Served        = s.port0Served ? 1u : 0u;
    b.port0Width         = s.port0Width;
    b.port0Height        = s.port0Height;
    b.setInterfaceResult = s.setInterfaceResult;
    b.createResult       = s.createResult;
    b.publishListResult  = s.publishListResult;
    b.publishCount       = s.publishCount;
    b.publishAux         = s.publishAux;
    b.queried            = s.queried ? 1u : 0u;
    b.queryResult        = s.queryResult;
    b.ports              = s.ports;
    std::memcpy(b.publishTags, s.publishTags, sizeof(b.publishTags));
    // Every port slot is copied, used or not; `ports` tells how many count.
    for (uint32_t i = 0; i < BlockPorts; ++i) {
        b.outputs[i]           = requirementBlock(s.outputs[i]);
        b.propertiesResults[i] = s.propertiesResults[i];
    }
    b.input = requirementBlock(s.input);
    return b;
}

chisim::ObservedStart observedStart(const StartBlock& b)
{
    // `created` has no place in the block, so it is not restored here; the reader clears it itself
    // for a node that was not created.
    chisim::ObservedStart s;
    s.failures           = b.failures;
    s.port0Served        = b.port0Served != 0;
    s.port0Width         = b.port0Width;
    s.port0Height        = b.port0Height;
    s.setInterfaceResult = b.setInterfaceResult;
    s.createResult       = b.createResult;
    s.publishListResult  = b.publishListResult;
    s.publishCount       = b.publishCount;
    s.publishAux         = b.publishAux;
    s.queried            = b.queried != 0;
    s.queryResult        = b.queryResult;
    s.ports              = b.ports;
    std::memcpy(s.publishTags, b.publishTags, sizeof(s.publishTags));
    for (uint32_t i = 0; i < BlockPorts; ++i) {
        s.outputs[i]           = observedRequirement(b.outputs[i]);
        s.propertiesResults[i] = b.propertiesResults[i];
    }
    s.input = observedRequirement(b.input);
    return s;
}

void frameBlock(const chisim::ObservedFrame& f, FrameBlock& b)
{
    // The writer reuses its blocks, so this one may still hold an older frame. Clearing it keeps
    // old values out of the differences.
    b       = FrameBlock{};
    b.index = f.index;
    b.calls = f.calls;
    // Each boolean becomes one bit of a single word, and observedFrame tests the same bits.
    b.flags = (f.satisfied ? BlockSatisfied : 0u) | (f.stuck ? BlockStuck : 0u) | (f.failed ? BlockFailed : 0u) |
              (f.failedClear ? BlockFailedClear : 0u) | (f.cropWritten ? BlockCropWritten : 0u) |
              (f.hasAfter ? BlockHasAfter : 0u) | (f.transformHeld ? BlockTransformHeld : 0u) |
              (f.streamCropHeld ? BlockStreamCropHeld : 0u);
    b.dependencies    = f.dependencies;
    b.dependsOn       = f.dependsOn;
    b.writeBacks      = f.writeBacks;
    b.publishes       = f.publishes;
    b.otherFailures   = f.otherFailures;
    b.transformBytes  = f.transformBytes;
    b.streamCropBytes = f.streamCropBytes;
    b.after[0]        = f.after.left;
    b.after[1]        = f.after.top;
    b.after[2]        = f.after.width;
    b.after[3]        = f.after.height;
    std::memcpy(b.results, f.results, sizeof(b.results));
    std::memcpy(b.dependencyCounts, f.dependencyCounts, sizeof(b.dependencyCounts));
    std::memcpy(b.dependencyTags, f.dependencyTags, sizeof(b.dependencyTags));
    std::memcpy(b.publishedTags, f.publishedTags, sizeof(b.publishedTags));
    b.dependencyDigest = f.dependencyDigest;
    b.publishDigest    = f.publishDigest;
    std::memcpy(b.payloadDigests, f.payloadDigests, sizeof(b.payloadDigests));
    std::memcpy(b.transformPayload, f.transformPayload, sizeof(b.transformPayload));
    std::memcpy(b.streamCropPayload, f.streamCropPayload, sizeof(b.streamCropPayload));
    // Or'ed in, because the word already holds the bits set above.
    b.flags |= f.recordsObserved ? BlockRecordsObserved : 0u;
    std::memcpy(b.requestFlags, f.requestFlags, sizeof(b.requestFlags));
    std::memcpy(b.dependencyFlags, f.dependencyFlags, sizeof(b.dependencyFlags));
    std::memcpy(b.dependencyRecordDigests, f.dependencyRecordDigests, sizeof(b.dependencyRecordDigests));
    std::memcpy(b.dependencyHandles, f.dependencyHandles, sizeof(b.dependencyHandles));
    b.dependencySampleCall = f.dependencySampleCall;
    // The record is stored as its raw bytes, so its layout in memory is part of the file's layout.
    std::memcpy(b.dependencySample, &f.dependencySample, sizeof(b.dependencySample));
}

// The inverse of frameBlock, member for member: a member added to one must be added to the other,
// or it is lost on the way through a recording.
void observedFrame(const FrameBlock& b, chisim::ObservedFrame& f)
{
    f.index           = b.index;
    f.calls           = b.calls;
    f.satisfied       = (b.flags & BlockSatisfied) != 0;
    f.stuck           = (b.flags & BlockStuck) != 0;
    f.failed          = (b.flags & BlockFailed) != 0;
    f.failedClear     = (b.flags & BlockFailedClear) != 0;
    f.cropWritten     = (b.flags & BlockCropWritten) != 0;
    f.hasAfter        = (b.flags & BlockHasAfter) != 0;
    f.transformHeld   = (b.flags & BlockTransformHeld) != 0;
    f.streamCropHeld  = (b.flags & BlockStreamCropHeld) != 0;
    f.dependencies    = b.dependencies;
    f.dependsOn       = b.dependsOn;
    f.writeBacks      = b.writeBacks;
    f.publishes       = b.publishes;
    f.otherFailures   = b.otherFailures;
    f.transformBytes  = b.transformBytes;
    f.streamCropBytes = b.streamCropBytes;
    f.after           = { b.after[0], b.after[1], b.after[2], b.after[3] };
    std::memcpy(f.results, b.results, sizeof(f.results));
    std::memcpy(f.dependencyCounts, b.dependencyCounts, sizeof(f.dependencyCounts));
    std::memcpy(f.dependencyTags, b.dependencyTags, sizeof(f.dependencyTags));
    std::memcpy(f.publishedTags, b.publishedTags, sizeof(f.publishedTags));
    f.dependencyDigest = b.dependencyDigest;
    f.publishDigest    = b.publishDigest;
    std::memcpy(f.payloadDigests, b.payloadDigests, sizeof(f.payloadDigests));
    std::memcpy(f.transformPayload, b.transformPayload, sizeof(f.transformPayload));
    std::memcpy(f.streamCropPayload, b.streamCropPayload, sizeof(f.streamCropPayload));
    f.recordsObserved = (b.flags & BlockRecordsObserved) != 0;
    std::memcpy(f.requestFlags, b.requestFlags, sizeof(f.requestFlags));
    std::memcpy(f.dependencyFlags, b.dependencyFlags, sizeof(f.dependencyFlags));
    std::memcpy(f.dependencyRecordDigests, b.dependencyRecordDigests, sizeof(f.dependencyRecordDigests));
    std::memcpy(f.dependencyHandles, b.dependencyHandles, sizeof(f.dependencyHandles));
    f.dependencySampleCall = b.dependencySampleCall;
    std::memcpy(&f.dependencySample, b.dependencySample, sizeof(f.dependencySample));
}

// Each round writes one pair of lengths and the xor of the changed bytes. If only bytes 8 to 11
// differ, the output is 8, 4, the four xor'ed bytes, then RecordBytes - 12 and 0. Two equal blocks
// give the single pair RecordBytes, 0.
void encodeRecord(const FrameBlock& record, const FrameBlock& previous, std::vector<uint8_t>& out)
{
    const auto* cur  = reinterpret_cast<const uint8_t*>(&record);
    const auto* prev = reinterpret_cast<const uint8_t*>(&previous);
    size_t      i    = 0;
    while (i < RecordBytes) {
        const size_t equalFrom = i;
        // The strides of 32 and 8 only save time: the byte loop after them ends the equal run at
        // the same place it would reach alone.
        while (i + 32 <= RecordBytes && std::memcmp(cur + i, prev + i, 32) == 0) {
            i += 32;
        }
        while (i + 8 <= RecordBytes && std::memcmp(cur + i, prev + i, 8) == 0) {
            i += 8;
        }
        while (i < RecordBytes && cur[i] == prev[i]) {
            ++i;
        }
        const size_t changedFrom = i;
        /* A changed run goes on over fewer than four equal bytes. */
        while (i < RecordBytes && !(i + 4 <= RecordBytes && std::memcmp(cur + i, prev + i, 4) == 0)) {
            // With fewer than four bytes left no match of four is possible, so a changed run goes
            // on to the block's end and equal bytes there are written as zeros. Splitting a run
            // over a short match would cost two more lengths.
            ++i;
        }
        putVarint(out, changedFrom - equalFrom);
        putVarint(out, i - changedFrom);
        for (size_t k = changedFrom; k < i; ++k) {
            out.push_back(cur[k] ^ prev[k]);
        }
    }
}

// Works in place: xor turns the previous frame's bytes into this frame's, and equal bytes are
// skipped because they are already right. `bytes` must not exceed the size of the block; what lies
// beyond it is left untouched.
bool decodeRecord(const uint8_t* at, const uint8_t* end, size_t bytes, FrameBlock& block)
{
    auto*  rec = reinterpret_cast<uint8_t*>(&block);
    size_t i   = 0;
    while (i < bytes) {
        size_t equal = 0, changed = 0;
        // The order matters: `equal` is held to what is left of the block before it is subtracted,
        // so the next test cannot wrap. A pair of zeros is refused because encodeRecord always
        // advances.
        if (!getVarint(at, end, equal) || !getVarint(at, end, changed) || equal + changed == 0 ||
            equal > bytes - i || changed > bytes - i - equal ||
            changed > static_cast<size_t>(end - at)) {
            return false;
        }
        i += equal;
        for (size_t k = 0; k < changed; ++k) {
            rec[i++] ^= *at++;
        }
    }
    // A full block with input left over is refused too.
    return at == end;
}

// The views last only as long as the text they point into stays unchanged. Empty text gives no
// lines, and a last piece without a newline still counts as one.
void splitKept(std::string_view text, std::vector<std::string_view>& out)
{
    out.clear();
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t to = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(at, to - at));
        at = to;
    }
}

// After "frame 12 ok\n", the line "frame 13 ok\n" is stored as 7, 4, 1 and the one byte "3": seven
// bytes shared in front, four at the back, one between.
void encodeLines(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& previous,
                 std::vector<uint8_t>& out)
{
    putVarint(out, lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view cur   = lines[i];
        // A line with no counterpart is compared with an empty one, so it is stored whole as
        // middle bytes.
        const std::string_view prev  = i < previous.size() ? previous[i] : std::string_view();
        const size_t           most  = std::min(cur.size(), prev.size());
        size_t                 front = 0;
        // Eight bytes at a time while both lines have them; memcpy is used because a view may
        // start at any address.
        for (uint64_t x, y; front + 8 <= most && (std::memcpy(&x, cur.data() + front, 8),
                                                 std::memcpy(&y, prev.data() + front, 8), x == y);) {
            front += 8;
        }
        while (front < most && cur[front] == prev[front]) {
            ++front;
        }
        size_t back = 0;
        // The back may not reach into the front of either line. For "aa\n" after "aaa\n" the front
        // is 2 and the back stops at 1; counting the next "a" again would make the middle length
        // wrap below zero.
        while (back < cur.size() - front && back < prev.size() - front &&
               cur[cur.size() - 1 - back] == prev[prev.size() - 1 - back]) {
            ++back;
        }
        putVarint(out, front);
        putVarint(out, back);
        putVarint(out, cur.size() - front - back);
        out.insert(out.end(), cur.begin() + static_cast<std::ptrdiff_t>(front),
                   cur.end() - static_cast<std::ptrdiff_t>(back));
    }
}

bool decodeLines(const uint8_t* at, const uint8_t* end, const std::vector<std::string_view>& previous,
                 std::string& text, size_t& count)
{
    // Each line holds at least its newline, so more lines than KeptBytes cannot fit in the text.
    if (!getVarint(at, end, count) || count > Lines::KeptBytes) {
        return false;
    }
    text.clear();
    for (size_t i = 0; i < count; ++i) {
        const std::string_view prev  = i < previous.size() ? previous[i] : std::string_view();
        size_t                 front = 0, back = 0, middle = 0;
        // Front and back must lie in the previous line without overlapping, as encodeLines makes
        // them, and the whole text must stay within the limit the observer keeps to.
        if (!getVarint(at, end, front) || !getVarint(at, end, back) || !getVarint(at, end, middle) ||
            front > prev.size() || back > prev.size() - front || middle > static_cast<size_t>(end - at) ||
            text.size() + front + back + middle > Lines::KeptBytes) {
            return false;
        }
        const size_t from = text.size();
        text.append(prev.substr(0, front));
        text.append(reinterpret_cast<const char*>(at), middle);
        text.append(prev.substr(prev.size() - back));
        at += middle;
        // The search starts at this line, and its first newline must be its last byte. That
        // refuses an empty line, one without a newline and one that holds two.
        const size_t nl = text.find('\n', from);
        if (text.size() == from || nl != text.size() - 1) {
            return false;
        }
    }
    return at == end;
}

} /* namespace chicompare */
