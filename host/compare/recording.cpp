/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/recording.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/compare/declaredsteps.h"
#include "host/compare/recordcodec.h"
#include "host/core/signals.h"
#include "host/platform/digest.h"
#include "host/platform/toolversion.h"

namespace chicompare {

// Writes a run's steps to a file and reads them back, refusing what does not fit. A file is a
// header and then one entry per step, each with a check word: the step's own block first, its log
// lines last. Frame blocks and lines are stored as differences, so writer and reader each keep the
// previous ones, and entries must be read in order from the first. The header comes before any
// step on both sides, because it settles whether frames carry declared outputs and, for the
// reader, how large their blocks are.
struct LinesHeader {
    uint64_t count;
    uint64_t digest;
    uint32_t textBytes;    /* the lines kept, decoded */
    uint32_t encodedBytes; /* as stored: see encodeLines */
};
// The struct goes to the file as raw bytes, so a change of size would change the format.
static_assert(sizeof(LinesHeader) == 24, "lines layout");

namespace {

/* How a run ended, with numbers that stay the same whatever the enum becomes. */
constexpr chisim::RunEndKind EndKinds[] = {
    chisim::RunEndKind::Complete,  chisim::RunEndKind::LibraryError, chisim::RunEndKind::CreateRefused,
    chisim::RunEndKind::Signalled, chisim::RunEndKind::Exited,       chisim::RunEndKind::Timeout,
    chisim::RunEndKind::Corrupt,   chisim::RunEndKind::Interrupted,  chisim::RunEndKind::OutputError,
    chisim::RunEndKind::SystemError,
};
// The number stored is the place in the table: Complete is 0, Timeout is 5. Reordering the rows
// would give old recordings another ending, so a new kind belongs at the end.
constexpr uint32_t EndKindCount = sizeof(EndKinds) / sizeof(EndKinds[0]);

// The fixed part of an end entry. The message follows it, then the start if one is held, then the
// log lines as in every entry.
struct EndBlock {
    uint32_t kind;
    int32_t  signal;
    int32_t  exitStatus;
    uint32_t callback;
    uint64_t frameNumber;
    uint32_t call;
    uint32_t destroyed;
    uint32_t destroyResult;
    // Kept apart from the address, so that a crash at address zero differs from an address not
    // known.
    uint32_t crashAddressKnown;
    uint64_t crashAddress;
    double   timeout;
    uint32_t messageBytes;
    uint32_t startHeld; /* 1: a StartBlock of the node not created follows the message */
};
// The offsets are pinned as well as the size, since two members could change places without
// altering the total.
static_assert(sizeof(EndBlock) == 64 && offsetof(EndBlock, frameNumber) == 16 &&
                  offsetof(EndBlock, crashAddress) == 40 && offsetof(EndBlock, messageBytes) == 56,
              "end block layout");

struct EntryHeader {
    uint32_t kind; /* Step::Kind */
    // The bytes that follow this header, log lines included.
    uint32_t bytes;
    uint64_t check; /* entryCheck of the entry: a damaged file is refused, never read as another run */
};
static_assert(sizeof(EntryHeader) == 16, "entry header layout");


// The reader sizes its buffer from a length it has not checked yet, so the length is held to this
// limit first.
constexpr uint32_t MaxEntryBytes   = 1u << 20;
// The writer cuts a longer message to this; the reader refuses one.
constexpr uint32_t MaxMessageBytes = 4096;
constexpr size_t   RecordBytes     = sizeof(FrameBlock);

using chihost::mix;
using chihost::mixBytes;

/* FNV-1a over the entry's kind and bytes: any flipped bit shows. */
uint64_t entryCheck(uint32_t kind, const uint8_t* bytes, size_t size, uint64_t h = 0xCBF29CE484222325ull)
{
    // A value passed as `h` is carried on instead of the usual start, which lets headerCheck chain
    // several pieces into one check.
    h ^= kind;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ bytes[i]) * 0x100000001B3ull;
    }
    return h;
}

/* The header's check: the header with its check word zero, the library path, the tool's line. Without a tool
   line it is version 3's check. */
uint64_t headerCheck(RecordingHeader h, const std::string& library, const std::string& tool)
{
    // `h` is a copy, so the caller's check word stays as it was. For an empty tool line the
    // outermost call xors in zero and runs over no bytes, so the inner result comes back
    // unchanged.
    h.check = 0;
    return entryCheck(0, reinterpret_cast<const uint8_t*>(tool.data()), tool.size(),
                      entryCheck(0, reinterpret_cast<const uint8_t*>(library.data()), library.size(),
                                 entryCheck(0, reinterpret_cast<const uint8_t*>(&h), sizeof(h))));
}

// Limits for the two strings behind the header: the writer cuts to them, the reader refuses
// anything longer.
constexpr uint32_t MaxPathBytes = 4096;
constexpr uint32_t MaxToolBytes = 256;

/* Every layout a reader takes: its version word, whether the tool's line follows the library path, the size of
   its frame blocks and the records a block of that size lacks. A newer layout is one more row. */
struct Layout {
    uint32_t version;
    bool     toolLine;
    uint32_t blockBytes;
    // Bits for the records that a block of this size does not hold; open() passes them on in
    // m_lacks.
    unsigned lacks;
};
constexpr unsigned BaseBlockLacks = RequestFlagRecords | DependencyRecords;
constexpr Layout   Layouts[]      = {
    { RecordingVersionWithoutTool, false, FrameBlockBaseBytes, BaseBlockLacks },
    { RecordingVersionWithoutTool, false, RecordBytes, 0 },
    { RecordingVersion, true, FrameBlockBaseBytes, BaseBlockLacks },
    { RecordingVersion, true, RecordBytes, 0 },
    { RecordingVersionDeclared, true, FrameBlockBaseBytes, BaseBlockLacks },
    { RecordingVersionDeclared, true, RecordBytes, 0 },
};

/* The layout of `h`; null when none has its version and block size. */
const Layout* layoutOf(const RecordingHeader& h)
{
    for (const Layout& l : Layouts) {
        // One version can have two rows, told apart by the block size. A row without a tool line
        // matches only when the header claims no bytes for one.
        if (l.version == h.version && l.blockBytes == h.frameRecordBytes && (l.toolLine || h.toolBytes == 0)) {
            return &l;
        }
    }
    return nullptr;
}

// Asked before layoutOf, so that an unknown version gets its own message and is not reported as a
// damaged header.
bool knownVersion(uint32_t version)
{
    return std::any_of(std::begin(Layouts), std::end(Layouts), [version](const Layout& l) { return l.version == version; });
}

} /* namespace */

namespace {

/* The declarations and what they serve frame by frame, as the platform holds the bytes. */
uint64_t declaredDigest(const chisim::Scenario& scenario, uint64_t h)
{
    const std::vector<chisim::InputRow>& tags = scenario.declared.tags;
    for (const chisim::InputRow& t : tags) {
        // Everything that shapes a declared tag goes in, in order, so the same tags in another
        // order give another digest.
        h = mix(mix(mix(mix(mix(h, t.id), static_cast<uint64_t>(t.type)), t.count), static_cast<uint64_t>(t.kind)),
                mix(t.port, t.output ? 1 : 0));
    }
    chisim::DeclaredCursor cursor(scenario);
    for (uint64_t i = 0; i < scenario.frames; ++i) {
        cursor.values(i);
        for (size_t t = 0; t < tags.size(); ++t) {
            const chisim::DeclaredValue& v = cursor.value(t);
            // Zero stands for a value not present; adding 1 keeps a present value with `after` 0
            // apart from it.
            h = mix(h, v.present ? 1 + v.after : 0);
            h = v.present ? mixBytes(h, cursor.bytes(t), tags[t].bytes()) : h;
        }
    }
    return h;
}

} /* namespace */

// Reduces a scenario to one number, by which the reader tells whether a recording was made on the
// same inputs. The order of the mixing is part of the format: changing it would make every
// existing recording look like one of another scenario.
uint64_t scenarioDigest(const chisim::Scenario& scenario)
{
    uint64_t h = mix(0, scenario.frames);
    h          = mix(mix(mix(mix(h, scenario.firstFrameNumber), scenario.instanceId), scenario.nodeFlags),
                     scenario.maxCallsPerFrame);
    for (const chisim::OutputPort& p : scenario.ports) {
        h = mix(mix(mix(h, p.port), p.width), p.height);
    }
    for (const chisim::Renegotiation& r : scenario.renegotiations) {
        h = mix(mix(mix(mix(h, r.frame), r.port), r.width), r.height);
    }
    for (const std::string& name : scenario.unknownTags) {
        for (char c : name) {
            h = mix(h, static_cast<uint8_t>(c));
        }
        // No byte has the value 0x100, so it marks the end of a name: "ab", "c" and "a", "bc" give
        // different digests.
        h = mix(h, 0x100);
    }
    chisim::FrameCursor cursor(scenario);
    chisim::FrameValue  values[chisim::FieldCount];
    /* The values as served: a ramp's last bit may differ from machine to machine, the float served does not. */
    for (uint64_t i = 0; i < scenario.frames; ++i) {
        cursor.values(i, values);
        for (size_t f = 0; f < chisim::FieldCount; ++f) {
            const chisim::Field        field  = static_cast<chisim::Field>(f);
            const chisim::FrameValue&  v      = values[f];
            const chisim::InputRow&   info   = chisim::fieldInfo(field);
            const chisim::ServedNumber kind   = chisim::servedNumber(field);
            // As for declared tags, 0 means not present.
            h = mix(h, v.present ? 1 + v.after : 0);
            // The loop is bounded twice: by the values this field has and by the room in the
            // array.
            for (unsigned k = 0; v.present && k < info.count && k < chisim::MaxFieldValues; ++k) {
                if (kind == chisim::ServedNumber::Double) {
                    // The bit pattern is mixed, not the number, so 0.0 and -0.0 count as
                    // different.
                    uint64_t bits;
                    std::memcpy(&bits, &v.values[k], sizeof(bits));
                    h = mix(h, bits);
                } else if (kind == chisim::ServedNumber::Integer) {
                    // A double cannot hold every integer beyond 2^53, so a 64-bit field takes the
                    // exact value instead.
                    const bool exact = info.type == chisim::TagType::Int64;
                    h = mix(h, static_cast<uint64_t>(exact ? v.exact : static_cast<int64_t>(v.values[k])));
                } else {
                    const float served = static_cast<float>(v.values[k]);
                    uint32_t    bits;
                    std::memcpy(&bits, &served, sizeof(bits));
                    h = mix(h, bits);
                }
            }
        }
    }
    // Skipped without declarations, so such a scenario's digest does not depend on the declared
    // part at all.
    if (!scenario.declared.empty()) {
        h = declaredDigest(scenario, h);
    }
    return h;
}

// Chosen when the tool is built; the writer puts it in the header.
const char* machineName()
{
#if defined(__aarch64__)
    return "aarch64";
#elif defined(__x86_64__)
    return "x86_64";
#else
    return "unknown";
#endif
}

// Looks only at the magic, so true does not mean that the rest can be read. A file that cannot be
// opened, or is shorter than the magic, gives false.
bool looksLikeRecording(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char          magic[sizeof(RecordingMagic)];
    const ssize_t n = ::read(fd, magic, sizeof(magic));
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof(magic)) && std::memcmp(magic, RecordingMagic, sizeof(magic)) == 0;
}

/* Writer */

bool RecordingWriter::put(const void* data, size_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(data);
    m_buffer.insert(m_buffer.end(), p, p + bytes);
    // Bytes wait until a batch is full, so true may only mean that they were buffered. A failed
    // write shows when a batch is flushed.
    return m_buffer.size() < m_batchBytes || flush();
}

bool RecordingWriter::flush()
{
    size_t done = 0;
    while (m_error.empty() && done < m_buffer.size()) {
        // A write may take only part of the buffer; `done` carries on from there, and an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            m_error = "cannot write " + m_name + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Emptied after a failure as well. The error stays set, and later flushes then write nothing
    // and return false.
    m_buffer.clear();
    return m_error.empty();
}

// Must come before the first step: it sets m_declared, which decides whether frame entries carry
// declared outputs.
bool RecordingWriter::header(const chisim::Scenario& scenario, uint64_t digest, const std::string& library)
{
    RecordingHeader h{};
    std::memcpy(h.magic, RecordingMagic, sizeof(h.magic));
    m_declared         = !scenario.declared.empty();
    h.version          = m_declared ? RecordingVersionDeclared : RecordingVersion;
    const std::string tool(chihost::toolVersion());
    // Lengths are cut to the limits first, and the strings below are cut to the same lengths, so
    // header, check and bytes agree.
    h.libraryBytes     = static_cast<uint32_t>(std::min<size_t>(library.size(), MaxPathBytes));
    h.toolBytes        = static_cast<uint32_t>(std::min<size_t>(tool.size(), MaxToolBytes));
    h.headerBytes      = static_cast<uint32_t>(sizeof(h)) + h.libraryBytes + h.toolBytes;
    h.frameRecordBytes = static_cast<uint32_t>(RecordBytes);
    h.maxCalls         = chisim::MaxCallsLimit;
    h.frames           = scenario.frames;
    h.firstFrameNumber = scenario.firstFrameNumber;
    h.scenarioDigest   = digest;
    // The header began as zeros and the last byte is never written, so the name stays terminated.
    std::strncpy(h.machine, machineName(), sizeof(h.machine) - 1);
    const std::string path = library.substr(0, h.libraryBytes);
    const std::string line = tool.substr(0, h.toolBytes);
    // Computed last, because it covers every member set above.
    h.check                = headerCheck(h, path, line);
    return put(&h, sizeof(h)) && put(path.data(), path.size()) && put(line.data(), line.size());
}

// Appends the lines' header and their encoded form to the entry, then makes these lines the base
// for the next step.
void RecordingWriter::putLines(const Lines& lines)
{
    splitKept(lines.text, m_lines);
    m_encoded.clear();
    encodeLines(m_lines, m_previousLines, m_encoded);
    /* The same lines, as views of the copy kept for the next step. */
    m_previousText = lines.text;
    m_previousLines.clear();
    for (const std::string_view line : m_lines) {
        // Each view is moved to the same offset in the copy. Views of `lines.text` itself would
        // dangle once the caller clears its lines.
        m_previousLines.emplace_back(m_previousText.data() + (line.data() - lines.text.data()), line.size());
    }
    // `count` and `digest` cover every line of the step, while the sizes cover only the text that
    // was kept.
    const LinesHeader h = { lines.count, lines.digest, static_cast<uint32_t>(lines.text.size()),
                            static_cast<uint32_t>(m_encoded.size()) };
    const auto*       p = reinterpret_cast<const uint8_t*>(&h);
    m_entry.insert(m_entry.end(), p, p + sizeof(h));
    m_entry.insert(m_entry.end(), m_encoded.begin(), m_encoded.end());
}

// Builds the whole entry in m_entry first, because the header in front of it needs its size and
// check word.
bool RecordingWriter::step(const Step& s)
{
    m_entry.clear();
    auto append = [this](const void* data, size_t bytes) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_entry.insert(m_entry.end(), p, p + bytes);
    };
    switch (s.kind) {
    case Step::Start: {
        const StartBlock start = startBlock(s.start);
        append(&start, sizeof(start));
        break;
    }
    case Step::Frame: {
        // The two blocks take turns: this frame fills one while the other still holds the frame
        // before, and no block is copied.
        FrameBlock& block = m_blocks[m_current];
        frameBlock(s.frame, block);
        m_encoded.clear();
        encodeRecord(block, m_blocks[1 - m_current], m_encoded);
        m_current            = 1 - m_current;
        // The length goes first because decodeRecord accepts only input that ends exactly with the
        // block, so the reader must know where the record stops.
        const uint32_t bytes = static_cast<uint32_t>(m_encoded.size());
        append(&bytes, sizeof(bytes));
        append(m_encoded.data(), m_encoded.size());
        if (m_declared) {
            encodeDeclared(s.declared, m_entry);
        }
        break;
    }
    case Step::End: {
        EndBlock e{};
        for (uint32_t k = 0; k < EndKindCount; ++k) {
            if (EndKinds[k] == s.end.kind) {
                e.kind = k;
            }
        }
        e.signal            = s.end.signal;
        e.exitStatus        = s.end.exitStatus;
        e.callback          = s.end.callback;
        e.frameNumber       = s.end.frameNumber;
        e.call              = s.end.call;
        e.destroyed         = s.destroyed ? 1 : 0;
        e.destroyResult     = s.destroyResult;
        e.crashAddressKnown = s.end.crashAddressKnown ? 1 : 0;
        e.crashAddress      = s.end.crashAddress;
        e.timeout           = s.end.timeout;
        e.messageBytes      = static_cast<uint32_t>(std::min<size_t>(s.end.message.size(), MaxMessageBytes));
        e.startHeld         = s.startHeld ? 1 : 0;
        append(&e, sizeof(e));
        append(s.end.message.data(), e.messageBytes);
        // Only a start kept from a node not created goes here; a normal start has an entry of its
        // own.
        if (s.startHeld) {
            const StartBlock start = startBlock(s.start);
            append(&start, sizeof(start));
        }
        break;
    }
    }
    // Last in every kind of entry, so the reader can take whatever remains as the lines.
    putLines(s.lines);
    const EntryHeader h = { s.kind, static_cast<uint32_t>(m_entry.size()),
                            entryCheck(s.kind, m_entry.data(), m_entry.size()) };
    const bool        ok = put(&h, sizeof(h)) && put(m_entry.data(), m_entry.size());
    // The end is the last step, so what is still buffered must be written now.
    return ok && (s.kind != Step::End || flush());
}

/* Reader */

bool RecordingReader::fault(const std::string& what)
{
    // The first fault is kept, since later ones tend to follow from it. The result is always
    // false, so callers can return it directly.
    if (m_error.empty()) {
        m_error = m_name + ": " + what;
    }
    return false;
}

// Fills `out` completely or returns false. At the end of the input m_error stays empty, which is
// how callers tell a file that stops from a read that failed.
bool RecordingReader::read(void* out, size_t bytes)
{
    auto*  p    = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < bytes) {
        // The buffer is refilled only when it is used up, and one request may span several
        // refills.
        if (m_at == m_buffer.size()) {
            m_buffer.resize(256u << 10);
            ssize_t n;
            /* A stop signal ends a wait for the other side's run: the caller reports the interruption. */
            do {
                n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            } while (n < 0 && errno == EINTR && chicore::stopSignal() == 0);
            if (n <= 0) {
                m_buffer.clear();
                m_at = 0;
                return n < 0 ? fault(std::string("cannot read: ") + std::strerror(errno)) : false;
            }
            m_buffer.resize(static_cast<size_t>(n));
            m_at = 0;
        }
        const size_t take = std::min(bytes - done, m_buffer.size() - m_at);
        std::memcpy(p + done, m_buffer.data() + m_at, take);
        m_at += take;
        done += take;
    }
    return true;
}

// Goes from the general to the particular: magic, version, shape, check word, then the scenario. A
// failure therefore gets the message that fits it best.
bool RecordingReader::open(const chisim::Scenario& scenario, uint64_t digest)
{
    RecordingHeader h{};
    if (!read(&h, sizeof(h)) || std::memcmp(h.magic, RecordingMagic, sizeof(h.magic)) != 0) {
        return fault("not a recording of chi-node-host run --record");
    }
    if (!knownVersion(h.version)) {
        return fault("a recording of another version of chi-node-host (version " + std::to_string(h.version) +
                     "); record it again");
    }
    const Layout* layout = layoutOf(h);
    // The lengths are held to their limits before they size the strings below, as the check word
    // can only be tested once those are read.
    if (layout == nullptr || h.maxCalls != chisim::MaxCallsLimit || h.libraryBytes > MaxPathBytes ||
        h.toolBytes > MaxToolBytes || h.headerBytes != sizeof(h) + h.libraryBytes + h.toolBytes) {
        return fault("a header that does not match its check word (a damaged file?)");
    }
    m_library.resize(h.libraryBytes);
    m_tool.resize(h.toolBytes);
    if (!read(m_library.data(), m_library.size()) || !read(m_tool.data(), m_tool.size())) {
        return fault("the recording ends inside its header");
    }
    if (headerCheck(h, m_library, m_tool) != h.check) {
        return fault("a header that does not match its check word (a damaged file?)");
    }
    // Done after the check, which covers these bytes; it ends the name inside its field even if
    // all of it is filled.
    h.machine[sizeof(h.machine) - 1] = '\0';
    m_machine = h.machine;
    if (h.frames != scenario.frames || h.firstFrameNumber != scenario.firstFrameNumber || h.scenarioDigest != digest) {
        return fault("recorded on another scenario (" + std::to_string(h.frames) +
                     " frames), or one whose inputs were served otherwise; name the scenario it was recorded on");
    }
    // True when exactly one side has declarations: a declared recording on a scenario without any,
    // or the reverse.
    if ((h.version == RecordingVersionDeclared) == scenario.declared.empty()) {
        return fault(scenario.declared.empty() ? "recorded on a scenario that declares tags; name the scenario it was recorded on"
                                               : "recorded on a scenario without declared tags; name the scenario it was recorded on");
    }
    m_frames     = h.frames;
    m_blockBytes = h.frameRecordBytes;
    m_version    = h.version;
    m_lacks      = layout->lacks;
    // Points into the caller's scenario, which must therefore outlive the reader's use of it.
    m_declared   = h.version == RecordingVersionDeclared ? &scenario.declared : nullptr;
    return true;
}

// False means either that the end was already returned or that something failed; m_error tells
// which. After a failure `s` may be partly filled, and every later call returns false as well.
bool RecordingReader::next(Step& s)
{
    if (m_ended || !m_error.empty()) {
        return false;
    }
    EntryHeader h{};
    if (!read(&h, sizeof(h))) {
        return fault(m_error.empty() ? "the recording stops before the run's end (a cut file?)" : m_error);
    }
    // Every entry ends with a LinesHeader, so a smaller one cannot be valid. Both limits are
    // tested before the buffer is sized.
    if (h.bytes > MaxEntryBytes || h.bytes < sizeof(LinesHeader)) {
        return fault("an entry of " + std::to_string(h.bytes) + " bytes");
    }
    std::vector<uint8_t>& entry = m_entry;
    entry.resize(h.bytes);
    if (!read(entry.data(), entry.size())) {
        return fault("the recording stops inside an entry");
    }
    // Checked before any decoding, so that damage is reported as such and not as some odd frame.
    if (entryCheck(h.kind, entry.data(), entry.size()) != h.check) {
        return fault("an entry that does not match its check word (a damaged file?)");
    }
    const uint8_t* at  = entry.data();
    const uint8_t* end = entry.data() + entry.size();
    // Copies out of the entry because a block may sit at any offset there, for example behind a
    // frame record of odd length. When too little is left nothing moves.
    auto take = [&](void* out, size_t bytes) {
        if (static_cast<size_t>(end - at) < bytes) {
            return false;
        }
        std::memcpy(out, at, bytes);
        at += bytes;
        return true;
    };
    s.kind = static_cast<Step::Kind>(h.kind);
    switch (h.kind) {
    case Step::Start: {
        StartBlock start{};
        // One start at most, and `ports` may not exceed the slots of the block.
        if (m_started || !take(&start, sizeof(start)) || start.ports > BlockPorts) {
            return fault("a start out of place");
        }
        s.start   = observedStart(start);
        m_started = true;
        break;
    }
    case Step::Frame: {
        uint32_t   bytes = 0;
        // The record is applied to m_previous in place, so this block becomes the base for the
        // next frame. Only the bytes of the file's own layout are decoded.
        if (!take(&bytes, sizeof(bytes)) || bytes > static_cast<size_t>(end - at) ||
            !decodeRecord(at, at + bytes, m_blockBytes, m_previous)) {
            return fault("a frame record that does not decode");
        }
        at += bytes;
        if (m_declared != nullptr && (!decodeDeclared(at, end, *m_declared, s.declared) ||
                                      s.declared.dependencies.size() > MaxDependencyEntries)) {
            return fault("declared outputs that do not decode");
        }
        observedFrame(m_previous, s.frame);
        // Frames must follow a start and be numbered 0, 1, 2 and so on without a gap, below the
        // header's count, each with at least one call.
        if (!m_started || s.frame.index != m_next || s.frame.index >= m_frames || s.frame.calls == 0 ||
            s.frame.calls > chisim::MaxCallsLimit) {
            return fault("frame record " + std::to_string(s.frame.index) + " out of sequence or shape");
        }
        ++m_next;
        break;
    }
    case Step::End: {
        EndBlock e{};
        // The kind is tested first because the same condition then uses it as an index into
        // EndKinds. A held start is accepted only for a run whose node was refused.
        if (!take(&e, sizeof(e)) || e.kind >= EndKindCount || e.messageBytes > MaxMessageBytes ||
            e.startHeld > 1 || (e.startHeld == 1 && EndKinds[e.kind] != chisim::RunEndKind::CreateRefused) ||
            !chisim::RunEnd::knownCallback(e.callback)) {
            return fault("an end that does not decode");
        }
        // Starts from a fresh value so that nothing from an earlier use of `s` remains.
        s.end                   = chisim::RunEnd();
        s.end.kind              = EndKinds[e.kind];
        s.end.signal            = e.signal;
        s.end.exitStatus        = e.exitStatus;
        s.end.callback          = e.callback;
        s.end.frameNumber       = e.frameNumber;
        s.end.call              = e.call;
        s.end.crashAddressKnown = e.crashAddressKnown != 0;
        s.end.crashAddress      = e.crashAddress;
        s.end.timeout           = e.timeout;
        s.destroyed             = e.destroyed != 0;
        s.destroyResult         = e.destroyResult;
        s.end.message.resize(e.messageBytes);
        if (!take(s.end.message.data(), e.messageBytes)) {
            return fault("an end that does not decode");
        }
        s.startHeld = e.startHeld != 0;
        if (s.startHeld) {
            StartBlock start{};
            // An end cannot hold a start when the recording already gave one in its own entry.
            if (m_started || !take(&start, sizeof(start)) || start.ports > BlockPorts) {
                return fault("an end that does not decode");
            }
            s.start         = observedStart(start);
            s.start.created = false;
        }
        // Other endings may come after any number of frames; a complete run must have them all.
        if (s.end.kind == chisim::RunEndKind::Complete && m_next != m_frames) {
            return fault("a complete run that ends after " + std::to_string(m_next) + " frames");
        }
        break;
    }
    default:
        return fault("an entry of unknown kind " + std::to_string(h.kind));
    }
    LinesHeader lines{};
    // `at` now stands behind the kind's own part, so all the rest must be the encoded lines.
    if (!take(&lines, sizeof(lines)) || !readLines(lines, at, end, s.lines)) {
        return false;
    }
    if (s.kind == Step::End) {
        /* Nothing follows the end: bytes appended to a recording are damage too. */
        uint8_t more;
        if (read(&more, 1)) {
            return fault("bytes after the run's end (a damaged file?)");
        }
        // The read above also returns false when it fails, and only a true end of the input may
        // finish the recording.
        if (!m_error.empty()) {
            return false;
        }
        m_ended = true;
    }
    return true;
}

// Decodes against the previous step's lines, then makes the result the base for the next entry.
bool RecordingReader::readLines(const LinesHeader& lines, const uint8_t* at, const uint8_t* end, Lines& out)
{
    size_t kept = 0;
    if (lines.encodedBytes != static_cast<size_t>(end - at) || !decodeLines(at, end, m_previousLines, out.text, kept) ||
        out.text.size() != lines.textBytes) {
        return fault("log lines that do not decode");
    }
    // A copy of its own, because `out` belongs to the caller and may change before the next entry.
    // The views are taken from the copy, so it has to be set first.
    m_previousText = out.text;
    splitKept(m_previousText, m_previousLines);
    // The digest can be worked out again only when every line was kept. If 500 lines were logged
    // and 400 kept, the stored count and digest are passed on as they are.
    if (kept == lines.count) {
        uint64_t again = 0;
        for (const std::string_view line : m_previousLines) {
            // Starts from zero and folds line by line, just as Lines::add built it.
            again = Lines::fold(again, line.data(), line.size());
        }
        if (again != lines.digest) {
            return fault("log lines that do not match their digest (a damaged file?)");
        }
    }
    out.count  = lines.count;
    out.digest = lines.digest;
    return true;
}

} /* namespace chicompare */
