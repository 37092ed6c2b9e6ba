/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A replay scenario: the session a host plays against a node, frame by frame.
 *
 * Every input the node reads is a field. A field's value for a frame comes
 * from the scenario's defaults, overlaid by each segment that covers the
 * frame, in file order. A value may hold, ramp over its segment, carry seeded
 * jitter, be absent, or arrive only after some process-request calls.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/scenario/declared.h"
#include "host/scenario/inputs.h"

namespace chisim {

/* Limits of what a scenario may ask for, so hostile input cannot allocate without bound. */
constexpr uint64_t MaxFrames           = 10000000;
constexpr uint64_t MaxFirstFrameNumber = uint64_t(1) << 62;
constexpr size_t   MaxSegments         = 10000;
constexpr size_t   MaxPorts            = 16;
constexpr size_t   MaxRenegotiations   = 10000;
constexpr uint32_t MaxCallsLimit       = 64; /* maxCallsPerFrame, and an input's "after" */
constexpr size_t   MaxScenarioBytes    = 16u << 20;
constexpr unsigned MaxNesting          = 16;

/*
 * One layer's word on a field. Members left unset fall through to the layer
 * below. Its numbers (as many as the field has) stand in the scenario's pool,
 * so that a layer costs what it says rather than the widest field's room.
 */
struct FieldRule {
    enum class Kind : uint8_t { Unset, Absent, Hold, Ramp };
    Kind     kind      = Kind::Unset;
    bool     hasJitter = false;
    bool     hasAfter  = false;
    uint32_t after     = 0; /* calls made before the value arrives */
    uint32_t from      = 0; /* pool offset. Hold: the value; Ramp: the value at the first frame */
    uint32_t to        = 0; /* pool offset. Ramp: the value at the last frame */
    uint32_t jitter    = 0; /* pool offset: the amplitude of each number */
    uint64_t rampFirst = 0; /* Ramp: the frame range it spans */
    uint64_t rampLast  = 0;
};

/* What a segment says about one field. */
struct SegmentField {
    Field     field = Field::Timestamp;
    FieldRule rule;
};

struct Segment {
    uint64_t first       = 0; /* session frame index, inclusive */
    uint64_t last        = 0;
    uint32_t fieldsBegin = 0; /* its fields: Scenario::segmentFields from here, in field order */
    uint32_t fieldCount  = 0;
    uint32_t declaredBegin = 0; /* its declared inputs: Scenario::declaredRules from here, in declaration order */
    uint32_t declaredCount = 0;
};

/* What a segment says about one declared input; its numbers stand in DeclaredSet::numbers. */
struct DeclaredRule {
    uint32_t  tag = 0; /* index into DeclaredSet::tags */
    FieldRule rule;
};

struct OutputPort {
    uint32_t port   = 0;
    uint32_t width  = 0;
    uint32_t height = 0;
};

/* A buffer-properties call the host makes again before a frame, as after a stream reconfiguration. */
struct Renegotiation {
    uint64_t frame  = 0;
    uint32_t port   = 0;
    uint32_t width  = 0;
    uint32_t height = 0;
};

/*
 * What the device's node logged for a run of frames, when the scenario was
 * imported from a capture: the outcome a replay is compared with.
 */
struct DeviceOutcome {
    uint64_t                first     = 0; /* session frame indices, inclusive */
    uint64_t                last      = 0;
    bool                    lost      = false; /* the capture lost these frames: not checked */
    bool                    satisfied = false; /* the last call's satisfied line said 1 */
    uint32_t                calls     = 0;     /* process-request calls the device made; 0 unknown */
    bool                    hasAfter  = false; /* the crop written back was logged */
    std::array<int32_t, 4>  after     = {};    /* left, top, width, height */
};

/* One input's value frame by frame over a range, as an imported capture logged it. */
struct Series {
    Field               field = Field::Timestamp;
    uint64_t            first = 0; /* session frame indices, inclusive */
    uint64_t            last  = 0;
    std::vector<Values> values;    /* one per frame */
    std::vector<bool>   present;   /* false: absent in that frame */
};

struct Scenario {
    std::string                       name;
    std::string                       description;
    uint64_t                          frames           = 0;
    uint64_t                          firstFrameNumber = 0;
    uint32_t                          instanceId       = 0;
    uint64_t                          nodeFlags        = 0;
    uint32_t                          maxCallsPerFrame = 8;
    uint64_t                          seed             = 1;
    std::vector<OutputPort>           ports;
    std::vector<Renegotiation>        renegotiations;  /* sorted by frame */
    std::vector<std::string>          unknownTags;     /* vendor tag names that do not resolve */
    std::array<FieldRule, FieldCount> defaults;
    std::vector<Segment>              segments;
    std::vector<SegmentField>         segmentFields;
    std::vector<double>               numbers; /* the pool of the layers' numbers */
    std::vector<int64_t>              exactNumbers; /* beside each: the integer as written, past 2^53 too */
    std::vector<DeviceOutcome>        device;  /* in frame order, disjoint; empty unless imported */
    std::vector<Series>               series;  /* by field, then frame; laid over the segments */
    DeclaredSet                       declared;         /* the scenario's own tags and expectations */
    std::vector<FieldRule>            declaredDefaults; /* one per declared tag */
    std::vector<DeclaredRule>         declaredRules;    /* the segments', segment after segment */

    /* What segment `index` says about a field; null when it does not name it. */
    const FieldRule* segmentRule(size_t index, Field field) const;
    /* What segment `index` says about declared tag `tag`; null when it does not name it. */
    const FieldRule* declaredRule(size_t index, size_t tag) const;
    /* Puts `count` numbers in the pool and returns their offset. */
    uint32_t addNumbers(const double* values, unsigned count);
    /* The same for one integer, kept exactly beside its nearest double. */
    uint32_t addExact(int64_t value);
};

/* The device's outcome for a frame, or null when the scenario records none for it. */
const DeviceOutcome* deviceOutcomeAt(const Scenario& scenario, uint64_t frameIndex);

/* A field's value for one frame. */
struct FrameValue {
    bool     present = false;
    uint32_t after   = 0;
    Values   values  = {};
    int64_t  exact   = 0; /* an int64 input's value as served, exact past 2^53 where `values` rounds */
};

/*
 * A field's value for one frame, by laying every covering segment over the
 * defaults: the plain definition, at a cost that follows all the segments.
 * FrameCursor gives the same values from an index.
 */
FrameValue valueAt(const Scenario& scenario, Field field, uint64_t frameIndex);

/*
 * Which layer decides each member of each field, frame by frame. The three
 * members of a FieldRule fall through apart: the value (kind, hold or ramp),
 * the jitter and the lateness. For each field and member the frames split
 * into runs over which one layer decides: the last segment in file order
 * that covers the frame and sets the member, or the defaults.
 */
class SegmentIndex {
public:
    enum Member : unsigned { ValueMember, JitterMember, AfterMember };
    static constexpr size_t Members = 3;
    static constexpr int32_t Defaults = -1;

    struct Run {
        uint64_t         first; /* the run lasts until the next run's first frame */
        int32_t          layer; /* a segment's index, or Defaults */
        const FieldRule* rule;  /* that layer's word on the field */
    };

    /* Points into the scenario, which must outlive it unchanged. */
    explicit SegmentIndex(const Scenario& scenario);

    /* Never empty; the first run starts at frame 0. */
    const std::vector<Run>& runs(Field field, Member member) const
    {
        return m_runs[static_cast<size_t>(field) * Members + member];
    }

private:
    std::array<std::vector<Run>, FieldCount * Members> m_runs;
};

/*
 * Every field's value frame after frame, from a segment index: a frame costs
 * the same however many segments cover it. Frames in increasing order cost
 * a step along each run list; any other order a binary search.
 */
class FrameCursor {
public:
    explicit FrameCursor(const Scenario& scenario);
    void values(uint64_t frameIndex, FrameValue (&out)[FieldCount]);

private:
    const Scenario&                                          m_scenario;
    SegmentIndex                                             m_index;
    std::array<size_t, FieldCount * SegmentIndex::Members>   m_run = {};
};

/* A declared input's presence and lateness for a frame; its bytes stand beside it in the cursor. */
struct DeclaredValue {
    bool     present = false;
    uint32_t after   = 0;
};

/*
 * Every declared tag's value frame after frame, from the same kind of run
 * lists as FrameCursor's: each value's bytes laid out as the platform holds
 * them, packed in the host's byte order (zeros when absent).
 */
class DeclaredCursor {
public:
    explicit DeclaredCursor(const Scenario& scenario);
    void values(uint64_t frameIndex);

    const DeclaredValue& value(size_t tag) const { return m_values[tag]; }
    const uint8_t*       bytes(size_t tag) const { return m_bytes.data() + m_offsets[tag]; }

private:
    const Scenario&                             m_scenario;
    std::vector<std::vector<SegmentIndex::Run>> m_runs; /* tag * Members + member */
    std::vector<size_t>                         m_run;
    std::vector<DeclaredValue>                  m_values;
    std::vector<size_t>                         m_offsets;
    std::vector<uint8_t>                        m_bytes;
};

/*
 * Parses a scenario. On failure returns false with one line in `error`
 * naming `sourceName`, the JSON path and what was expected. Never throws.
 */
bool parseScenarioText(const std::string& text, const std::string& sourceName, Scenario& out,
                       std::string& error);

/*
 * Reads and parses a file; an unreadable file is an error like any other.
 * "-" reads standard input, named "stdin" in messages; an empty path is an error.
 */
bool parseScenarioFile(const std::string& path, Scenario& out, std::string& error);

} /* namespace chisim */
