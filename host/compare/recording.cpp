/* SPDX-License-Identifier: Apache-2.0 */
#include "host/compare/recording.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/platform/digest.h"
#include "host/platform/toolversion.h"

namespace chicompare {

namespace {

/* How a run ended, with numbers that stay the same whatever the enum becomes. */
constexpr chisim::RunEndKind EndKinds[] = {
    chisim::RunEndKind::Complete,  chisim::RunEndKind::LibraryError, chisim::RunEndKind::CreateRefused,
    chisim::RunEndKind::Signalled, chisim::RunEndKind::Exited,       chisim::RunEndKind::Timeout,
    chisim::RunEndKind::Corrupt,   chisim::RunEndKind::Interrupted,  chisim::RunEndKind::OutputError,
    chisim::RunEndKind::SystemError,
};
constexpr uint32_t EndKindCount = sizeof(EndKinds) / sizeof(EndKinds[0]);

struct EndBlock {
    uint32_t kind;
    int32_t  signal;
    int32_t  exitStatus;
    uint32_t callback;
    uint64_t frameNumber;
    uint32_t call;
    uint32_t destroyed;
    uint32_t destroyResult;
    uint32_t crashAddressKnown;
    uint64_t crashAddress;
    double   timeout;
    uint32_t messageBytes;
    uint32_t startHeld; /* 1: a StartBlock of the node not created follows the message */
};
static_assert(sizeof(EndBlock) == 64 && offsetof(EndBlock, frameNumber) == 16 &&
                  offsetof(EndBlock, crashAddress) == 40 && offsetof(EndBlock, messageBytes) == 56,
              "end block layout");

struct EntryHeader {
    uint32_t kind; /* Step::Kind */
    uint32_t bytes;
    uint64_t check; /* entryCheck of the entry: a damaged file is refused, never read as another run */
};
static_assert(sizeof(EntryHeader) == 16, "entry header layout");

struct LinesHeader {
    uint64_t count;
    uint64_t digest;
    uint32_t textBytes;    /* the lines kept, decoded */
    uint32_t encodedBytes; /* as stored: see encodeLines */
};
static_assert(sizeof(LinesHeader) == 24, "lines layout");

constexpr uint32_t MaxEntryBytes   = 1u << 20;
constexpr uint32_t MaxMessageBytes = 4096;
constexpr size_t   RecordBytes     = sizeof(FrameBlock);

using chihost::mix;

/* FNV-1a over the entry's kind and bytes: any flipped bit shows. */
uint64_t entryCheck(uint32_t kind, const uint8_t* bytes, size_t size, uint64_t h = 0xCBF29CE484222325ull)
{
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
    h.check = 0;
    return entryCheck(0, reinterpret_cast<const uint8_t*>(tool.data()), tool.size(),
                      entryCheck(0, reinterpret_cast<const uint8_t*>(library.data()), library.size(),
                                 entryCheck(0, reinterpret_cast<const uint8_t*>(&h), sizeof(h))));
}

constexpr uint32_t MaxPathBytes = 4096;
constexpr uint32_t MaxToolBytes = 256;

/* Every layout a reader takes: its version word, whether the tool's line follows the library path, the size of
   its frame blocks and the records a block of that size lacks. A newer layout is one more row. */
struct Layout {
    uint32_t version;
    bool     toolLine;
    uint32_t blockBytes;
    unsigned lacks;
};
constexpr unsigned BaseBlockLacks = RequestFlagRecords | DependencyRecords;
constexpr Layout   Layouts[]      = {
    { RecordingVersionWithoutTool, false, FrameBlockBaseBytes, BaseBlockLacks },
    { RecordingVersionWithoutTool, false, RecordBytes, 0 },
    { RecordingVersion, true, FrameBlockBaseBytes, BaseBlockLacks },
    { RecordingVersion, true, RecordBytes, 0 },
};

/* The layout of `h`; null when none has its version and block size. */
const Layout* layoutOf(const RecordingHeader& h)
{
    for (const Layout& l : Layouts) {
        if (l.version == h.version && l.blockBytes == h.frameRecordBytes && (l.toolLine || h.toolBytes == 0)) {
            return &l;
        }
    }
    return nullptr;
}

bool knownVersion(uint32_t version)
{
    return std::any_of(std::begin(Layouts), std::end(Layouts), [version](const Layout& l) { return l.version == version; });
}

void putVarint(std::vector<uint8_t>& out, size_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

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

RequirementBlock requirementBlock(const chisim::ObservedRequirement& r)
{
    return { r.port, r.minWidth, r.minHeight, r.maxWidth, r.maxHeight, r.optimalWidth, r.optimalHeight };
}

chisim::ObservedRequirement observedRequirement(const RequirementBlock& b)
{
    return { b.port, b.minWidth, b.minHeight, b.maxWidth, b.maxHeight, b.optimalWidth, b.optimalHeight };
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
    for (uint32_t i = 0; i < BlockPorts; ++i) {
        b.outputs[i]           = requirementBlock(s.outputs[i]);
        b.propertiesResults[i] = s.propertiesResults[i];
    }
    b.input = requirementBlock(s.input);
    return b;
}

chisim::ObservedStart observedStart(const StartBlock& b)
{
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
    b       = FrameBlock{};
    b.index = f.index;
    b.calls = f.calls;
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
    b.flags |= f.recordsObserved ? BlockRecordsObserved : 0u;
    std::memcpy(b.requestFlags, f.requestFlags, sizeof(b.requestFlags));
    std::memcpy(b.dependencyFlags, f.dependencyFlags, sizeof(b.dependencyFlags));
    std::memcpy(b.dependencyRecordDigests, f.dependencyRecordDigests, sizeof(b.dependencyRecordDigests));
    std::memcpy(b.dependencyHandles, f.dependencyHandles, sizeof(b.dependencyHandles));
    b.dependencySampleCall = f.dependencySampleCall;
    std::memcpy(b.dependencySample, &f.dependencySample, sizeof(b.dependencySample));
}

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

/* The block as its difference from the one before: (equal bytes, changed bytes, changed bytes xor'ed)... */
void encodeRecord(const FrameBlock& record, const FrameBlock& previous, std::vector<uint8_t>& out)
{
    const auto* cur  = reinterpret_cast<const uint8_t*>(&record);
    const auto* prev = reinterpret_cast<const uint8_t*>(&previous);
    size_t      i    = 0;
    while (i < RecordBytes) {
        const size_t equalFrom = i;
        while (i + 8 <= RecordBytes && std::memcmp(cur + i, prev + i, 8) == 0) {
            i += 8;
        }
        while (i < RecordBytes && cur[i] == prev[i]) {
            ++i;
        }
        const size_t changedFrom = i;
        /* A changed run goes on over fewer than four equal bytes. */
        while (i < RecordBytes && !(i + 4 <= RecordBytes && std::memcmp(cur + i, prev + i, 4) == 0)) {
            ++i;
        }
        putVarint(out, changedFrom - equalFrom);
        putVarint(out, i - changedFrom);
        for (size_t k = changedFrom; k < i; ++k) {
            out.push_back(cur[k] ^ prev[k]);
        }
    }
}

/* The first `bytes` of the block; a block of the base layout leaves the rest zero. */
bool decodeRecord(const uint8_t* at, const uint8_t* end, const FrameBlock& previous, size_t bytes, FrameBlock& out)
{
    out        = previous;
    auto*  rec = reinterpret_cast<uint8_t*>(&out);
    size_t i   = 0;
    while (i < bytes) {
        size_t equal = 0, changed = 0;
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
    return at == end;
}

std::vector<std::string> splitKept(const std::string& text)
{
    std::vector<std::string> out;
    size_t                   at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t to = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(at, to - at));
        at = to;
    }
    return out;
}

/*
 * A step's lines as their differences from the step before's lines at the same place: a frame logs the
 * lines the frame before did with other numbers. Per line: the bytes shared at the front, at the back,
 * and the bytes between.
 */
void encodeLines(const std::vector<std::string>& lines, const std::vector<std::string>& previous,
                 std::vector<uint8_t>& out)
{
    putVarint(out, lines.size());
    static const std::string none;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& cur  = lines[i];
        const std::string& prev = i < previous.size() ? previous[i] : none;
        size_t             front = 0;
        while (front < cur.size() && front < prev.size() && cur[front] == prev[front]) {
            ++front;
        }
        size_t back = 0;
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

bool decodeLines(const uint8_t* at, const uint8_t* end, const std::vector<std::string>& previous,
                 std::vector<std::string>& lines, std::string& text)
{
    size_t count = 0;
    if (!getVarint(at, end, count) || count > Lines::KeptBytes) {
        return false;
    }
    lines.clear();
    text.clear();
    static const std::string none;
    for (size_t i = 0; i < count; ++i) {
        const std::string& prev = i < previous.size() ? previous[i] : none;
        size_t             front = 0, back = 0, middle = 0;
        if (!getVarint(at, end, front) || !getVarint(at, end, back) || !getVarint(at, end, middle) ||
            front > prev.size() || back > prev.size() - front || middle > static_cast<size_t>(end - at) ||
            text.size() + front + back + middle > Lines::KeptBytes) {
            return false;
        }
        std::string line = prev.substr(0, front);
        line.append(reinterpret_cast<const char*>(at), middle);
        line.append(prev, prev.size() - back, back);
        at += middle;
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
            return false;
        }
        text += line;
        lines.push_back(std::move(line));
    }
    return at == end;
}

} /* namespace */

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
            const chisim::FieldInfo&   info   = chisim::fieldInfo(field);
            const chisim::ServedNumber kind   = chisim::servedNumber(field);
            h = mix(h, v.present ? 1 + v.after : 0);
            for (unsigned k = 0; v.present && k < info.count && k < chisim::MaxFieldValues; ++k) {
                if (kind == chisim::ServedNumber::Double) {
                    uint64_t bits;
                    std::memcpy(&bits, &v.values[k], sizeof(bits));
                    h = mix(h, bits);
                } else if (kind == chisim::ServedNumber::Integer) {
                    h = mix(h, static_cast<uint64_t>(static_cast<int64_t>(v.values[k])));
                } else {
                    const float served = static_cast<float>(v.values[k]);
                    uint32_t    bits;
                    std::memcpy(&bits, &served, sizeof(bits));
                    h = mix(h, bits);
                }
            }
        }
    }
    return h;
}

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
    return m_buffer.size() < (256u << 10) || flush();
}

bool RecordingWriter::flush()
{
    size_t done = 0;
    while (m_error.empty() && done < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_error = "cannot write " + m_name + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<size_t>(n);
    }
    m_buffer.clear();
    return m_error.empty();
}

bool RecordingWriter::header(const chisim::Scenario& scenario, uint64_t digest, const std::string& library)
{
    RecordingHeader h{};
    std::memcpy(h.magic, RecordingMagic, sizeof(h.magic));
    h.version          = RecordingVersion;
    const std::string tool(chihost::toolVersion());
    h.libraryBytes     = static_cast<uint32_t>(std::min<size_t>(library.size(), MaxPathBytes));
    h.toolBytes        = static_cast<uint32_t>(std::min<size_t>(tool.size(), MaxToolBytes));
    h.headerBytes      = static_cast<uint32_t>(sizeof(h)) + h.libraryBytes + h.toolBytes;
    h.frameRecordBytes = static_cast<uint32_t>(RecordBytes);
    h.maxCalls         = chisim::MaxCallsLimit;
    h.frames           = scenario.frames;
    h.firstFrameNumber = scenario.firstFrameNumber;
    h.scenarioDigest   = digest;
    std::strncpy(h.machine, machineName(), sizeof(h.machine) - 1);
    const std::string path = library.substr(0, h.libraryBytes);
    const std::string line = tool.substr(0, h.toolBytes);
    h.check                = headerCheck(h, path, line);
    return put(&h, sizeof(h)) && put(path.data(), path.size()) && put(line.data(), line.size());
}

void RecordingWriter::putLines(const Lines& lines)
{
    std::vector<std::string> kept = splitKept(lines.text);
    std::vector<uint8_t>     encoded;
    encodeLines(kept, m_previousLines, encoded);
    m_previousLines.swap(kept);
    const LinesHeader h = { lines.count, lines.digest, static_cast<uint32_t>(lines.text.size()),
                            static_cast<uint32_t>(encoded.size()) };
    const auto*       p = reinterpret_cast<const uint8_t*>(&h);
    m_entry.insert(m_entry.end(), p, p + sizeof(h));
    m_entry.insert(m_entry.end(), encoded.begin(), encoded.end());
}

bool RecordingWriter::step(const Step& s)
{
    m_entry.clear();
    auto append = [this](const void* data, size_t bytes) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_entry.insert(m_entry.end(), p, p + bytes);
    };
    std::vector<uint8_t> encoded;
    switch (s.kind) {
    case Step::Start: {
        const StartBlock start = startBlock(s.start);
        append(&start, sizeof(start));
        break;
    }
    case Step::Frame: {
        FrameBlock block;
        frameBlock(s.frame, block);
        encodeRecord(block, m_previous, encoded);
        m_previous           = block;
        const uint32_t bytes = static_cast<uint32_t>(encoded.size());
        append(&bytes, sizeof(bytes));
        append(encoded.data(), encoded.size());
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
        if (s.startHeld) {
            const StartBlock start = startBlock(s.start);
            append(&start, sizeof(start));
        }
        break;
    }
    }
    putLines(s.lines);
    const EntryHeader h = { s.kind, static_cast<uint32_t>(m_entry.size()),
                            entryCheck(s.kind, m_entry.data(), m_entry.size()) };
    const bool        ok = put(&h, sizeof(h)) && put(m_entry.data(), m_entry.size());
    return ok && (s.kind != Step::End || flush());
}

/* Reader */

bool RecordingReader::fault(const std::string& what)
{
    if (m_error.empty()) {
        m_error = m_name + ": " + what;
    }
    return false;
}

bool RecordingReader::read(void* out, size_t bytes)
{
    auto*  p    = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < bytes) {
        if (m_at == m_buffer.size()) {
            m_buffer.resize(256u << 10);
            ssize_t n;
            do {
                n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            } while (n < 0 && errno == EINTR);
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
    h.machine[sizeof(h.machine) - 1] = '\0';
    m_machine = h.machine;
    if (h.frames != scenario.frames || h.firstFrameNumber != scenario.firstFrameNumber || h.scenarioDigest != digest) {
        return fault("recorded on another scenario (" + std::to_string(h.frames) +
                     " frames), or one whose inputs were served otherwise; name the scenario it was recorded on");
    }
    m_frames     = h.frames;
    m_blockBytes = h.frameRecordBytes;
    m_version    = h.version;
    m_lacks      = layout->lacks;
    return true;
}

bool RecordingReader::next(Step& s)
{
    if (m_ended || !m_error.empty()) {
        return false;
    }
    EntryHeader h{};
    if (!read(&h, sizeof(h))) {
        return fault(m_error.empty() ? "the recording stops before the run's end (a cut file?)" : m_error);
    }
    if (h.bytes > MaxEntryBytes || h.bytes < sizeof(LinesHeader)) {
        return fault("an entry of " + std::to_string(h.bytes) + " bytes");
    }
    std::vector<uint8_t> entry(h.bytes);
    if (!read(entry.data(), entry.size())) {
        return fault("the recording stops inside an entry");
    }
    if (entryCheck(h.kind, entry.data(), entry.size()) != h.check) {
        return fault("an entry that does not match its check word (a damaged file?)");
    }
    const uint8_t* at  = entry.data();
    const uint8_t* end = entry.data() + entry.size();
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
        if (m_started || !take(&start, sizeof(start)) || start.ports > BlockPorts) {
            return fault("a start out of place");
        }
        s.start   = observedStart(start);
        m_started = true;
        break;
    }
    case Step::Frame: {
        uint32_t   bytes = 0;
        FrameBlock block;
        if (!take(&bytes, sizeof(bytes)) || bytes > static_cast<size_t>(end - at) ||
            !decodeRecord(at, at + bytes, m_previous, m_blockBytes, block)) {
            return fault("a frame record that does not decode");
        }
        at += bytes;
        m_previous = block;
        observedFrame(block, s.frame);
        if (!m_started || s.frame.index != m_next || s.frame.index >= m_frames || s.frame.calls == 0 ||
            s.frame.calls > chisim::MaxCallsLimit) {
            return fault("frame record " + std::to_string(s.frame.index) + " out of sequence or shape");
        }
        ++m_next;
        break;
    }
    case Step::End: {
        EndBlock e{};
        if (!take(&e, sizeof(e)) || e.kind >= EndKindCount || e.messageBytes > MaxMessageBytes ||
            e.startHeld > 1 || (e.startHeld == 1 && EndKinds[e.kind] != chisim::RunEndKind::CreateRefused) ||
            !chisim::RunEnd::knownCallback(e.callback)) {
            return fault("an end that does not decode");
        }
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
            if (m_started || !take(&start, sizeof(start)) || start.ports > BlockPorts) {
                return fault("an end that does not decode");
            }
            s.start         = observedStart(start);
            s.start.created = false;
        }
        if (s.end.kind == chisim::RunEndKind::Complete && m_next != m_frames) {
            return fault("a complete run that ends after " + std::to_string(m_next) + " frames");
        }
        break;
    }
    default:
        return fault("an entry of unknown kind " + std::to_string(h.kind));
    }
    LinesHeader lines{};
    std::vector<std::string> kept;
    if (!take(&lines, sizeof(lines)) || lines.encodedBytes != static_cast<size_t>(end - at) ||
        !decodeLines(at, end, m_previousLines, kept, s.lines.text) || s.lines.text.size() != lines.textBytes) {
        return fault("log lines that do not decode");
    }
    if (kept.size() == lines.count) {
        Lines again;
        for (const std::string& line : kept) {
            again.add(line.data(), line.size());
        }
        if (again.digest != lines.digest) {
            return fault("log lines that do not match their digest (a damaged file?)");
        }
    }
    m_previousLines.swap(kept);
    s.lines.count  = lines.count;
    s.lines.digest = lines.digest;
    if (s.kind == Step::End) {
        /* Nothing follows the end: bytes appended to a recording are damage too. */
        uint8_t more;
        if (read(&more, 1)) {
            return fault("bytes after the run's end (a damaged file?)");
        }
        if (!m_error.empty()) {
            return false;
        }
        m_ended = true;
    }
    return true;
}

} /* namespace chicompare */
