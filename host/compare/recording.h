/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A recording: a run's steps in a file, so that a run made elsewhere (an
 * AArch64 build under qemu-user, another machine) can be compared with a
 * live one. Fixed-width little-endian fields behind a versioned header;
 * each frame block, and each step's log lines, are stored as their
 * differences from the step before, which keeps a long session small.
 * A reader trusts nothing in the file.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/compare/observation.h"
#include "host/scenario/scenario.h"

namespace chicompare {

constexpr char     RecordingMagic[8] = { 'C', 'H', 'I', 'N', 'O', 'D', 'E', 'R' };
constexpr uint32_t RecordingVersion  = 4;
/* Version 3 is version 4 without the tool's version line: still read. */
constexpr uint32_t RecordingVersionWithoutTool = 3;
/* Version 5 is version 4 with each frame's declared facts after its block: a scenario that declares tags. */
constexpr uint32_t RecordingVersionDeclared = 5;

struct RecordingHeader {
    char     magic[8];
    uint32_t version;
    uint32_t headerBytes;      /* this header, the library path and the tool's version line after it */
    uint32_t frameRecordBytes; /* sizeof(FrameBlock) of the writer */
    uint32_t maxCalls;
    uint64_t frames;
    uint64_t firstFrameNumber;
    uint64_t scenarioDigest;
    char     machine[16];      /* the writer's architecture, for the reader's messages */
    uint32_t libraryBytes;
    uint32_t toolBytes;        /* the writer's version line, after the library path; 0 in version 3 */
    uint64_t check;            /* over this header (check zero), the library path and the tool's line */
};
static_assert(sizeof(RecordingHeader) == 80 && offsetof(RecordingHeader, frames) == 24 &&
                  offsetof(RecordingHeader, machine) == 48 && offsetof(RecordingHeader, libraryBytes) == 64 &&
                  offsetof(RecordingHeader, check) == 72,
              "recording header layout");

/* A recording made on one machine is read on another: the layout is the same on every host. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "recordings are little-endian");

/* A step's start and frame as the file holds them, whatever the observations become. */
constexpr uint32_t BlockPorts       = 16;
constexpr uint32_t BlockPublishTags = 64;

struct RequirementBlock {
    uint32_t port;
    uint32_t minWidth, minHeight, maxWidth, maxHeight, optimalWidth, optimalHeight;
};
static_assert(sizeof(RequirementBlock) == 28, "requirement block layout");

struct StartBlock {
    uint32_t failures;
    uint32_t port0Served;
    uint32_t port0Width;
    uint32_t port0Height;
    uint32_t setInterfaceResult;
    uint32_t createResult;
    uint32_t publishListResult;
    uint32_t publishCount;
    uint32_t publishAux;
    uint32_t queried;
    uint32_t queryResult;
    uint32_t ports;
    uint32_t publishTags[BlockPublishTags];
    RequirementBlock outputs[BlockPorts];
    RequirementBlock input;
    uint32_t propertiesResults[BlockPorts];
};
static_assert(offsetof(StartBlock, publishTags) == 48 && offsetof(StartBlock, outputs) == 304 &&
                  offsetof(StartBlock, input) == 752 && offsetof(StartBlock, propertiesResults) == 780 &&
                  sizeof(StartBlock) == 844,
              "start block layout");
static_assert(BlockPorts == chisim::MaxPorts && BlockPublishTags == MaxPublishTags &&
                  sizeof(RequirementBlock) == sizeof(chisim::ObservedRequirement),
              "a start block holds every observed fact");

enum FrameBlockFlag : uint32_t {
    BlockSatisfied      = 1u << 0,
    BlockStuck          = 1u << 1,
    BlockFailed         = 1u << 2,
    BlockFailedClear    = 1u << 3,
    BlockCropWritten    = 1u << 4,
    BlockHasAfter       = 1u << 5,
    BlockTransformHeld  = 1u << 6,
    BlockStreamCropHeld = 1u << 7,
    BlockRecordsObserved = 1u << 8, /* the request-flag and dependency records after the base block */
};

constexpr uint32_t BlockCalls = 64;
constexpr uint32_t BlockTags  = 16;

struct FrameBlock {
    uint64_t index;
    uint32_t calls;
    uint32_t flags; /* FrameBlockFlag */
    uint32_t dependencies;
    uint32_t dependsOn;
    uint32_t writeBacks;
    uint32_t publishes;
    uint32_t otherFailures;
    uint32_t transformBytes;
    uint32_t streamCropBytes;
    int32_t  after[4]; /* left, top, width, height */
    uint32_t results[BlockCalls];
    uint32_t dependencyCounts[BlockCalls];
    uint32_t dependencyTags[BlockTags];
    uint32_t publishedTags[BlockTags];
    uint32_t reserved0;
    uint64_t dependencyDigest;
    uint64_t publishDigest;
    uint64_t payloadDigests[BlockCalls];
    uint8_t  transformPayload[360];
    uint8_t  streamCropPayload[76];
    uint32_t reserved1;
    /* A recording made before these were kept ends its blocks here: FrameBlockBaseBytes. */
    uint32_t requestFlags[BlockCalls][4];
    uint32_t dependencyFlags[BlockCalls][2];
    uint64_t dependencyRecordDigests[BlockCalls];
    uint64_t dependencyHandles[BlockCalls];
    uint32_t dependencySampleCall;
    uint32_t reserved2;
    uint8_t  dependencySample[1328];
};
static_assert(offsetof(FrameBlock, after) == 44 && offsetof(FrameBlock, results) == 60 &&
                  offsetof(FrameBlock, dependencyCounts) == 316 && offsetof(FrameBlock, dependencyTags) == 572 &&
                  offsetof(FrameBlock, publishedTags) == 636 && offsetof(FrameBlock, dependencyDigest) == 704 &&
                  offsetof(FrameBlock, payloadDigests) == 720 && offsetof(FrameBlock, transformPayload) == 1232 &&
                  offsetof(FrameBlock, streamCropPayload) == 1592 && offsetof(FrameBlock, requestFlags) == 1672 &&
                  offsetof(FrameBlock, dependencyFlags) == 2696 && offsetof(FrameBlock, dependencyRecordDigests) == 3208 &&
                  offsetof(FrameBlock, dependencyHandles) == 3720 && offsetof(FrameBlock, dependencySample) == 4240 &&
                  sizeof(FrameBlock) == 5568,
              "frame block layout");
constexpr uint32_t FrameBlockBaseBytes = offsetof(FrameBlock, requestFlags);

/* Records a frame block may lack: a recording made before they were kept holds none of them, and a comparison
   says so instead of counting them equal. */
enum HeldRecord : unsigned {
    RequestFlagRecords = 1u << 0, /* the request-flag record after every call */
    DependencyRecords  = 1u << 1, /* the whole dependency record after every call, beyond its count and tags */
};
static_assert(BlockCalls == chisim::MaxCallsLimit && BlockTags == chisim::ObservedTags &&
                  sizeof(FrameBlock::transformPayload) == chisim::TransformPayloadBytes &&
                  sizeof(FrameBlock::streamCropPayload) == chisim::StreamCropPayloadBytes &&
                  sizeof(FrameBlock::requestFlags[0]) == sizeof(chisim::ObservedFrame::requestFlags[0]) &&
                  sizeof(FrameBlock::dependencySample) == sizeof(DependencyRecord),
              "a frame block holds every observed fact");

/* What a platform serves over the whole session, whatever the file looked like. */
uint64_t scenarioDigest(const chisim::Scenario& scenario);

/* "aarch64", "x86_64". */
const char* machineName();

/* True when the file at `path` starts like a recording (it exists and is readable). */
bool looksLikeRecording(const std::string& path);

class RecordingWriter : public StepSink {
public:
    /* Writes to `fd`, which stays the caller's, in batches of about `batchBytes`. */
    RecordingWriter(int fd, std::string name, size_t batchBytes = 256u << 10)
        : m_fd(fd), m_name(std::move(name)), m_batchBytes(batchBytes)
    {
    }

    bool header(const chisim::Scenario& scenario, uint64_t digest, const std::string& library);
    bool step(const Step& s) override;
    /* Writes what is buffered; false, with error(), once anything failed. */
    bool flush();
    std::string error() const { return m_error; }

private:
    bool put(const void* data, size_t bytes);
    void putLines(const Lines& lines);

    int                  m_fd;
    std::string          m_name;
    size_t               m_batchBytes;
    std::string          m_error;
    std::vector<uint8_t> m_buffer;
    std::vector<uint8_t> m_entry;
    std::vector<uint8_t> m_encoded;
    FrameBlock           m_blocks[2]{}; /* this step's and the one before, in turn */
    unsigned             m_current = 0;
    std::vector<std::string_view> m_lines, m_previousLines; /* the latter into m_previousText */
    std::string                   m_previousText;
    bool                          m_declared = false;
};

/* How a step's lines are stored: recording.cpp. */
struct LinesHeader;

class RecordingReader {
public:
    /* Reads from `fd`, which stays the caller's; `name` is for messages. */
    RecordingReader(int fd, std::string name) : m_fd(fd), m_name(std::move(name)) {}

    /* Reads and checks the header against the scenario; false with error(). */
    bool open(const chisim::Scenario& scenario, uint64_t digest);
    /* The next step; false at the end of the steps (after End) or on a fault, with error(). */
    bool next(Step& s);

    const std::string& error() const { return m_error; }
    const std::string& library() const { return m_library; }
    const std::string& machine() const { return m_machine; }
    /* The writer's version line; empty for a version 3 recording. */
    const std::string& tool() const { return m_tool; }
    /* The header's version word, and the HeldRecord bits its frame blocks lack. */
    uint32_t version() const { return m_version; }
    unsigned lacks() const { return m_lacks; }

private:
    bool read(void* out, size_t bytes);
    bool fault(const std::string& what);
    /* A step's lines, the last part of its entry, from `at` to `end`. */
    bool readLines(const LinesHeader& lines, const uint8_t* at, const uint8_t* end, Lines& out);

    int                  m_fd;
    std::string          m_name;
    std::string          m_error;
    std::string          m_library;
    std::string          m_machine;
    std::string          m_tool;
    std::vector<uint8_t> m_buffer;
    size_t               m_at   = 0;
    uint64_t             m_frames = 0;
    size_t               m_blockBytes = 0; /* as the header says: the whole block, or the base of one */
    uint32_t             m_version    = 0;
    unsigned             m_lacks      = 0;
    uint64_t             m_next   = 0;
    bool                 m_started = false;
    bool                 m_ended   = false;
    FrameBlock           m_previous{};
    std::vector<uint8_t> m_entry;
    std::vector<std::string_view> m_previousLines; /* into m_previousText */
    std::string                   m_previousText;
    const chisim::DeclaredSet*    m_declared = nullptr; /* version 5: the scenario's declarations */
};

} /* namespace chicompare */
