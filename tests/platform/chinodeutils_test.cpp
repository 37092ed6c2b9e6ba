/* SPDX-License-Identifier: Apache-2.0 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "chi/chinodeutils.h"
#include "host/platform/hostplatform.h"

namespace {

using chihost::CallKind;
using chihost::HostPlatform;

// Checks the ChiNodeUtils helpers: storing the host's interface table, the three host queries, and
// the default buffer negotiation. The query tests prime a recording HostPlatform, run one helper,
// then compare its answer and the recorded call. HostOperation wraps each query in function
// pointers so the same failure tests run over all three; their trial call must be cleared before
// calls are counted. Negotiation needs no host: NegotiationQuery turns a table row into a query,
// and the outcome is compared byte for byte with a predicted copy.
template <typename T>
std::vector<uint8_t> bytesOf(const T& value)
{
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// Overload resolution prefers this one for vectors. The general template would copy the vector
// object itself, its pointers included, instead of the elements.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values)
{
    std::vector<uint8_t> out(values.size() * sizeof(T));
    // An empty vector may return a null data(), and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!values.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

CHIHANDLE handleOf(uintptr_t value)
{
    return reinterpret_cast<CHIHANDLE>(value);
}

/* ------------------------------------------------------------------------- */
/* SetNodeInterface                                                          */
/* ------------------------------------------------------------------------- */

/* A host table whose every byte differs from its neighbours, so a partial copy shows. */
ChiNodeInterface patternedTable(uint32_t size)
{
    ChiNodeInterface table;
    auto* bytes = reinterpret_cast<uint8_t*>(&table);
    for (size_t i = 0; i < sizeof(table); ++i) {
        // The bytes run 3, 10, 17 and so on. Because 7 is odd, no value repeats within 256 bytes,
        // so in the 248-byte table a byte copied from a wrong offset shows as well as a missing
        // one.
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // Set after the pattern, which would otherwise leave an arbitrary number in the size field
    // that SetNodeInterface checks.
    table.size = size;
    return table;
}

ChiNodeInterface filledWith(uint8_t byte)
{
    ChiNodeInterface table;
    std::memset(&table, byte, sizeof(table));
    return table;
}

// Differs from the 1 that a successful call stores, and from 0, so either write is noticed.
constexpr uint32_t UnsetWord = 0xFFFFFFFFu;

// Each flag swaps one argument for null. The name becomes part of the test's name, so it must be
// unique within the table and use only letters, digits and underscores.
struct NullArgumentCase {
    const char* name;
    bool        nullHost;
    bool        nullName;
    bool        nullStored;
    bool        nullWord;
};

// Google Test finds this function through the argument's namespace and prints the case name on a
// failure, instead of a dump of the struct's bytes.
void PrintTo(const NullArgumentCase& c, std::ostream* os)
{
    *os << c.name;
}

class SetNodeInterfaceNullArgumentTest : public ::testing::TestWithParam<NullArgumentCase> {};

/* Any null argument is refused with ResultInvalidPointer and leaves the outputs as they were. */
TEST_P(SetNodeInterfaceNullArgumentTest, RefusesAndChangesNothing)
{
    const NullArgumentCase& c    = GetParam();
    // The size is a valid one, so the null argument is the only reason left for a refusal.
    const ChiNodeInterface  host = patternedTable(sizeof(ChiNodeInterface));
    ChiNodeInterface        stored = filledWith(0xA5);
    uint32_t                word   = UnsetWord;
    const auto              before = bytesOf(stored);

    // The name, the table and the word are passed or nulled independently. With several nulls at
    // once, as in the "All" case, the result must still be ResultInvalidPointer.
    const CDKResult result = ChiNodeUtils::SetNodeInterface(c.nullHost ? nullptr : &host,
                                                            c.nullName ? nullptr : "zel.depend",
                                                            c.nullStored ? nullptr : &stored,
                                                            c.nullWord ? nullptr : &word);

    EXPECT_EQ(result, ResultInvalidPointer);
    EXPECT_EQ(bytesOf(stored), before);
    EXPECT_EQ(word, UnsetWord);
}

INSTANTIATE_TEST_SUITE_P(
    NullArguments, SetNodeInterfaceNullArgumentTest,
    ::testing::Values(NullArgumentCase{ "Host", true, false, false, false },
                      NullArgumentCase{ "NodeName", false, true, false, false },
                      NullArgumentCase{ "Stored", false, false, true, false },
                      NullArgumentCase{ "Word", false, false, false, true },
                      NullArgumentCase{ "All", true, true, true, true }),
    [](const ::testing::TestParamInfo<NullArgumentCase>& caseInfo) { return caseInfo.param.name; });

struct TableSizeCase {
    const char* name;
    uint32_t    size;
    CDKResult   expected;
};

void PrintTo(const TableSizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SetNodeInterfaceSizeTest : public ::testing::TestWithParam<TableSizeCase> {};

/* Below 248 bytes the table is refused untouched; from 248 on all 248 bytes are copied and the word set to 1. */
TEST_P(SetNodeInterfaceSizeTest, CopiesOnlyACompleteTable)
{
    const TableSizeCase&   c      = GetParam();
    // The size field is only a claim: the object keeps its 248 bytes even when the claim is 4096.
    // The helper must therefore copy its own table size, as copying the claimed size would run
    // past both objects.
    const ChiNodeInterface host   = patternedTable(c.size);
    const auto             hostBefore = bytesOf(host);
    ChiNodeInterface       stored = filledWith(0xA5);
    uint32_t               word   = UnsetWord;
    const auto             storedBefore = bytesOf(stored);

    const CDKResult result = ChiNodeUtils::SetNodeInterface(&host, "zel.depend", &stored, &word);

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(bytesOf(host), hostBefore);
    if (c.expected == ResultSuccess) {
        // The comparison includes the size field, so the stored table must keep the host's own
        // claim, 4096 in the "Larger" case, and not a value cut down to 248.
        EXPECT_EQ(bytesOf(stored), hostBefore);
        EXPECT_EQ(word, 1u);
    } else {
        EXPECT_EQ(bytesOf(stored), storedBefore);
        EXPECT_EQ(word, UnsetWord);
    }
}

// 247 and 248 sit on either side of the limit, so a check that is off by one fails one of them.
// 4096 shows that the test is "at least", not "equal", which lets a host with a longer table be
// accepted.
INSTANTIATE_TEST_SUITE_P(
    TableSizes, SetNodeInterfaceSizeTest,
    ::testing::Values(TableSizeCase{ "Zero", 0, ResultFailed },
                      TableSizeCase{ "OneShort", 247, ResultFailed },
                      TableSizeCase{ "Exact", 248, ResultSuccess },
                      TableSizeCase{ "Larger", 4096, ResultSuccess }),
    [](const ::testing::TestParamInfo<TableSizeCase>& caseInfo) { return caseInfo.param.name; });

/* ------------------------------------------------------------------------- */
/* Host queries                                                              */
/* ------------------------------------------------------------------------- */

class HostQueryTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for each test, so the call record starts empty and changes
    // to the host do not carry over.
    HostPlatform host;
};

/* The vendor-tag query is one call with {24, 0, section, tag}, and its base is what comes back. */
TEST_F(HostQueryTest, VendorTagBaseBuildsTheQueryAndReturnsTheBase)
{
    const uint32_t id = host.vendorTags().add("org.zel.depend", "ResidualCrop");
    const char*    section = "org.zel.depend";
    const char*    tag     = "ResidualCrop";

    EXPECT_EQ(ChiNodeUtils::GetVendorTagBase(section, tag, host.nodeInterface()), id);

    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].kind, CallKind::QueryVendorTagBase);
    const VendorTagBaseQuery& q = calls[0].vendorTagQuery;
    EXPECT_EQ(q.size, 24u);
    // The record holds the query as it arrived at the host. That is why the base is still 0 here
    // although the helper returned the identifier.
    EXPECT_EQ(q.vendorTagBase, 0u);
    // These compare addresses, not text: the helper has to hand on the caller's pointers rather
    // than copies of the strings.
    EXPECT_EQ(q.pSectionName, section);
    EXPECT_EQ(q.pTagName, tag);
}

struct MetadataCase {
    const char*     name;
    ChiMetadataType type;
    uint64_t        frameNumber;
    uint32_t        tagId;
    uint32_t        frameDelay;
    uintptr_t       session;
};

void PrintTo(const MetadataCase& c, std::ostream* os)
{
    *os << c.name;
}

class GetMetaDataTest : public ::testing::TestWithParam<MetadataCase> {
protected:
    HostPlatform host;
};

/* One pGetMetadata call carries every field as passed, selector bits and all, and its value comes back. */
TEST_P(GetMetaDataTest, BuildsTheQueryAndReturnsTheValue)
{
    const MetadataCase& c = GetParam();
    const uint64_t      value = 0x0123456789ABCDEFull;
    // Device capabilities belong to no frame, so they are stored by tag alone. Storing this case
    // under a frame would leave the device lookup below empty.
    if (c.type == ChiMetadataDeviceCapabilities) {
        host.metadata().setDevice(c.tagId, chihost::bytesOf(value));
    } else {
        host.metadata().setFrame(c.frameNumber, c.tagId, chihost::bytesOf(value));
    }
    const void* stored = c.type == ChiMetadataDeviceCapabilities
                             ? host.metadata().device(c.tagId)
                             : host.metadata().frame(c.frameNumber, c.tagId);
    // Without this, a host that stored nothing would give null on both sides, and the comparison
    // of got with stored would pass for the wrong reason.
    ASSERT_NE(stored, nullptr);

    const void* got = ChiNodeUtils::GetMetaData(c.frameNumber, c.tagId, c.type,
                                                host.nodeInterface(), handleOf(c.session),
                                                c.frameDelay);

    // The address must match, so the helper returns the host's own storage and not a copy. The
    // number stored there does not matter to the test.
    EXPECT_EQ(got, stored);
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].kind, CallKind::GetMetadata);
    const MetadataQuery& q = calls[0].metadataQuery;
    EXPECT_EQ(q.size, 40u);
    EXPECT_EQ(q.metadataType, static_cast<uint32_t>(c.type));
    EXPECT_EQ(q.frameNumber, c.frameNumber);
    // The tag is expected with its selector bits still set. Clearing them is not the helper's job,
    // and a helper that did so would fail the three selector cases.
    EXPECT_EQ(q.tagId, c.tagId);
    EXPECT_EQ(q.frameDelay, c.frameDelay);
    EXPECT_EQ(q.hChiSession, handleOf(c.session));
    /* A host answering success without writing must not hand back stack garbage. */
    EXPECT_EQ(q.pValue, nullptr);
}

// Frame 0x100000005 does not fit in 32 bits and would arrive as 5 if it were truncated; the
// session values are wider than 32 bits for the same reason. In the second case the value is
// stored under frame 42 and asked for with a delay of 3: the helper passes both numbers on and
// must not subtract one from the other.
INSTANTIATE_TEST_SUITE_P(
    Queries, GetMetaDataTest,
    ::testing::Values(
        MetadataCase{ "PerRequestSelector08", ChiMetadataPerRequest, 0x100000005ull,
                      ANDROID_SENSOR_TIMESTAMP | ChiTagSelector08, 0, 0x7F00DEAD0001 },
        MetadataCase{ "PerRequestSelector70WithDelay", ChiMetadataPerRequest, 42,
                      ANDROID_CONTROL_ZOOM_RATIO | ChiTagSelector70, 3, 0x7F00DEAD0002 },
        MetadataCase{ "PerRequestVendorTagSelector20", ChiMetadataPerRequest, 7,
                      0x80000001u | ChiTagSelector20, 1, 0x7F00DEAD0003 },
        MetadataCase{ "DeviceCapabilitiesPlainTag", ChiMetadataDeviceCapabilities, 0,
                      ANDROID_CONTROL_ZOOM_RATIO, 0, 0x7F00DEAD0004 }),
    [](const ::testing::TestParamInfo<MetadataCase>& caseInfo) { return caseInfo.param.name; });

struct PortMetadataCase {
    const char* name;
    uint64_t    frameNumber;
    uint32_t    tagId;
    uint32_t    portId;
    uintptr_t   session;
};

void PrintTo(const PortMetadataCase& c, std::ostream* os)
{
    *os << c.name;
}

class GetPSMetaDataTest : public ::testing::TestWithParam<PortMetadataCase> {
protected:
    HostPlatform host;
};

/* One pGetPSMetadata call carries every field as passed with reserved 0, and its payload comes back. */
TEST_P(GetPSMetaDataTest, BuildsTheQueryAndReturnsThePayload)
{
    const PortMetadataCase& c = GetParam();
    // The length and the fill are arbitrary here, since only the payload's address is compared.
    // The port is part of the key, so the lookup below must name the same one.
    host.metadata().setPort(c.frameNumber, c.portId, c.tagId, chihost::Bytes(76, 0x3C));
    void* stored = host.metadata().port(c.frameNumber, c.portId, c.tagId);
    ASSERT_NE(stored, nullptr);

    void* got = ChiNodeUtils::GetPSMetaData(c.frameNumber, c.tagId, c.portId,
                                            host.nodeInterface(), handleOf(c.session));

    // The payload comes back as a non-const pointer to the host's own storage, so a caller that
    // writes through it changes what the host holds.
    EXPECT_EQ(got, stored);
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].kind, CallKind::GetPSMetadata);
    const PortMetadataQuery& q = calls[0].portQuery;
    EXPECT_EQ(q.size, 40u);
    EXPECT_EQ(q.portId, c.portId);
    EXPECT_EQ(q.frameNumber, c.frameNumber);
    EXPECT_EQ(q.tagId, c.tagId);
    EXPECT_EQ(q.reserved, 0u);
    EXPECT_EQ(q.hChiSession, handleOf(c.session));
    EXPECT_EQ(q.pPayload, nullptr);
}

// Frame 0x200000009 would arrive as 9 if truncated to 32 bits. Port 0xFFFFFFFE would turn negative
// in a signed field and lose its upper bits in a narrower one, so it shows that the port number is
// carried whole.
INSTANTIATE_TEST_SUITE_P(
    Queries, GetPSMetaDataTest,
    ::testing::Values(
        PortMetadataCase{ "Port0Selector08", 0x200000009ull, 0x80000002u | ChiTagSelector08, 0,
                          0x7F00BEEF0001 },
        PortMetadataCase{ "Port3PlainTag", 11, 0x80000003u, 3, 0x7F00BEEF0002 },
        PortMetadataCase{ "HighPortSelector70", 12, 0x80000004u | ChiTagSelector70, 0xFFFFFFFEu,
                          0x7F00BEEF0003 }),
    [](const ::testing::TestParamInfo<PortMetadataCase>& caseInfo) { return caseInfo.param.name; });

/*
 * The three queries share how they fail; each is described once here so the
 * failure cases run over all of them.
 */
struct HostOperation {
    const char* name;
    // The kind of record that the operation leaves in the host. It serves both to pick the
    // operation's calls out of the record and to tell forceResult which callback must fail.
    CallKind    kind;
    /* Gives the host something to answer with. */
    void (*prime)(HostPlatform&);
    /* Runs the operation; 0 stands for a 0 or null answer. */
    uintptr_t (*invoke)(const ChiNodeInterface*);
    /* Clears the member the operation goes through. */
    void (*clearOwnMember)(ChiNodeInterface&);
    /* Clears every member the operation does not go through. */
    void (*clearOtherMembers)(ChiNodeInterface&);
};

void PrintTo(const HostOperation& c, std::ostream* os)
{
    *os << c.name;
}

// The prime and invoke functions of an entry share these constants. If the two used different keys
// the host would find nothing, and the trial call that precedes the failure tests would stop the
// test.
constexpr uint64_t FrameNumber = 21;
constexpr uint32_t PortId      = 1;
constexpr uint32_t VendorTag   = 0x80000010u;

// The lambdas capture nothing, so they convert to the plain function pointers of HostOperation.
// They work only on the host or table they are given, which lets each test use its own.
const HostOperation HostOperations[] = {
    {
        "GetVendorTagBase",
        CallKind::QueryVendorTagBase,
        [](HostPlatform& h) { h.vendorTags().add("org.zel.depend", "Crop", VendorTag); },
        [](const ChiNodeInterface* i) -> uintptr_t {
            return ChiNodeUtils::GetVendorTagBase("org.zel.depend", "Crop", i);
        },
        [](ChiNodeInterface& i) { i.pQueryVendorTagBase = nullptr; },
        [](ChiNodeInterface& i) {
            // These four and the operation's own member are the callbacks the entries deal with. A
            // callback added to the interface table belongs in all three of these lists, or
            // OtherNullMembersDoNotMatter would no longer cover it.
            i.pGetMetadata         = nullptr;
            i.pGetPSMetadata       = nullptr;
            i.pSetPSMetadata       = nullptr;
            i.pPublishPortMetadata = nullptr;
        },
    },
    {
        "GetMetaData",
        CallKind::GetMetadata,
        [](HostPlatform& h) {
            // Stored under the plain tag, while invoke asks with a selector bit added. An answer
            // is still required, so this entry relies on the host ignoring selector bits when it
            // looks a value up.
            h.metadata().setFrame(FrameNumber, ANDROID_SENSOR_TIMESTAMP, chihost::bytesOf(uint64_t{ 5 }));
        },
        [](const ChiNodeInterface* i) -> uintptr_t {
            return reinterpret_cast<uintptr_t>(ChiNodeUtils::GetMetaData(
                FrameNumber, ANDROID_SENSOR_TIMESTAMP | ChiTagSelector08, ChiMetadataPerRequest, i,
                handleOf(0x7F0000000001), 0));
        },
        [](ChiNodeInterface& i) { i.pGetMetadata = nullptr; },
        [](ChiNodeInterface& i) {
            i.pGetPSMetadata       = nullptr;
            i.pQueryVendorTagBase  = nullptr;
            i.pSetPSMetadata       = nullptr;
            i.pPublishPortMetadata = nullptr;
        },
    },
    {
        "GetPSMetaData",
        CallKind::GetPSMetadata,
        [](HostPlatform& h) {
            h.metadata().setPort(FrameNumber, PortId, VendorTag, chihost::Bytes(360, 0x44));
        },
        [](const ChiNodeInterface* i) -> uintptr_t {
            // The pointer is turned into an integer so that one check against 0 serves both the
            // queries that return an address and the one that returns an identifier.
            return reinterpret_cast<uintptr_t>(ChiNodeUtils::GetPSMetaData(
                FrameNumber, VendorTag, PortId, i, handleOf(0x7F0000000002)));
        },
        [](ChiNodeInterface& i) { i.pGetPSMetadata = nullptr; },
        [](ChiNodeInterface& i) {
            i.pGetMetadata         = nullptr;
            i.pQueryVendorTagBase  = nullptr;
            i.pSetPSMetadata       = nullptr;
            i.pPublishPortMetadata = nullptr;
        },
    },
};

class HostOperationTest : public ::testing::TestWithParam<HostOperation> {
protected:
    void SetUp() override
    {
        GetParam().prime(host);
        /* Without a real answer first, the failure cases below would prove nothing. */
        ASSERT_NE(GetParam().invoke(host.nodeInterface()), 0u);
        // Drops the record of the trial call, so that the tests below can expect an empty record
        // or exactly one call.
        host.clearCalls();
    }

    HostPlatform host;
};

/* A null interface gives 0 / null and calls nothing. */
TEST_P(HostOperationTest, NullInterfaceCallsNothing)
{
    EXPECT_EQ(GetParam().invoke(nullptr), 0u);
    EXPECT_TRUE(host.calls().empty());
}

/* A null member gives 0 / null and nothing else of the host is called in its place. */
TEST_P(HostOperationTest, NullMemberCallsNothing)
{
    // This edits the host's own table in place. That is harmless to other tests because the host
    // belongs to this fixture object alone.
    GetParam().clearOwnMember(*host.nodeInterface());

    EXPECT_EQ(GetParam().invoke(host.nodeInterface()), 0u);
    EXPECT_TRUE(host.calls().empty());
}

/* Only the operation's own member decides; the others being null does not stop it. */
TEST_P(HostOperationTest, OtherNullMembersDoNotMatter)
{
    GetParam().clearOtherMembers(*host.nodeInterface());

    // A helper that demanded a complete table would return 0 here. A host may thus leave out
    // callbacks that the query in hand does not use.
    EXPECT_NE(GetParam().invoke(host.nodeInterface()), 0u);
    EXPECT_EQ(host.calls(GetParam().kind).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, HostOperationTest, ::testing::ValuesIn(HostOperations),
    [](const ::testing::TestParamInfo<HostOperation>& caseInfo) { return caseInfo.param.name; });

class HostOperationFailureTest
    : public ::testing::TestWithParam<std::tuple<HostOperation, CDKResult>> {
protected:
    HostPlatform host;
};

/* A nonzero call result gives 0 / null even though the host wrote its answer; the call is made once. */
TEST_P(HostOperationFailureTest, NonzeroResultDiscardsTheAnswer)
{
    const HostOperation& op     = std::get<0>(GetParam());
    const CDKResult      forced = std::get<1>(GetParam());
    op.prime(host);
    // Proves that the host has an answer to give. The 0 expected further down can then only come
    // from the forced result, not from a missing value.
    ASSERT_NE(op.invoke(host.nodeInterface()), 0u);
    host.clearCalls();
    // Must come after the trial call above, which needs an ordinary success to get its nonzero
    // answer.
    host.forceResult(op.kind, forced);

    EXPECT_EQ(op.invoke(host.nodeInterface()), 0u);
    const auto calls = host.calls();
    // Exactly one call also rules out a retry after a failure.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, op.kind);
    EXPECT_EQ(calls[0].result, forced);
}

// Combine pairs each of the three operations with each of the three results, giving nine tests.
// 0x80000000 has only its top bit set, so a helper that compared with particular error codes, or
// looked only at the low bits, would mistake it for success.
INSTANTIATE_TEST_SUITE_P(
    Results, HostOperationFailureTest,
    ::testing::Combine(::testing::ValuesIn(HostOperations),
                       ::testing::Values(ResultFailed, ResultInvalidPointer, CDKResult{ 0x80000000u })),
    [](const ::testing::TestParamInfo<std::tuple<HostOperation, CDKResult>>& caseInfo) {
        // The result is written in decimal, for example GetMetaData_Result2147483648, which keeps
        // the name unique and within the characters Google Test accepts.
        return std::string(std::get<0>(caseInfo.param).name) + "_Result" +
               std::to_string(std::get<1>(caseInfo.param));
    });

/* ------------------------------------------------------------------------- */
/* DefaultBufferNegotiation                                                  */
/* ------------------------------------------------------------------------- */

BufferRequirement req(uint32_t minW, uint32_t minH, uint32_t maxW, uint32_t maxH, uint32_t optW,
                      uint32_t optH)
{
    return BufferRequirement{ minW, minH, maxW, maxH, optW, optH };
}

// One output port: the requirements of the inputs connected downstream, the option the port starts
// with, and the option it must end with. A refused query is expected to leave the initial value,
// so expected is then not used.
struct OutputPortSetup {
    uint32_t                       id;
    std::vector<BufferRequirement> connected;
    /* Overrides the element's count, e.g. a count with a null array. */
    uint32_t          countOverride;
    // Makes the array pointer null whatever connected holds. Together with countOverride it
    // describes a port that claims inputs without listing them.
    bool              nullRequirements;
    BufferRequirement initial;
    BufferRequirement expected;
};

struct InputPortSetup {
    uint32_t          id;
    BufferRequirement initial;
};

struct NegotiationCase {
    const char*                  name;
    std::vector<OutputPortSetup> outputs;
    std::vector<InputPortSetup>  inputs;
    /* Counts with a null array in the query. */
    uint32_t nullOutputArrayCount;
    // A nonzero value here makes the query claim that many inputs while its array pointer is null.
    // Zero means that the real array and its length are used.
    uint32_t nullInputArrayCount;
    CDKResult expectedResult;
    /* What every input option must hold after; ignored when inputsKeep. */
    BufferRequirement expectedInput;
    // Set when the negotiation must not write the inputs: with no outputs there is nothing to
    // merge, and a refused query changes nothing.
    bool              inputsKeep;
};

void PrintTo(const NegotiationCase& c, std::ostream* os)
{
    *os << c.name;
}

// Marks "use the real length". A case can therefore not ask for a count of 0xFFFFFFFF itself.
constexpr uint32_t UseConnectedCount = 0xFFFFFFFFu;

OutputPortSetup connectedOutput(uint32_t id, std::vector<BufferRequirement> connected,
                                BufferRequirement expected)
{
    // The starting option is all ones, which matches none of the expected results, so an output
    // that is never written fails the test.
    return OutputPortSetup{ id, std::move(connected), UseConnectedCount, false,
                            req(1, 1, 1, 1, 1, 1), expected };
}

OutputPortSetup keptOutput(uint32_t id, std::vector<BufferRequirement> connected, uint32_t count,
                           bool nullRequirements, BufferRequirement initial)
{
    // The initial option is also the expected one: an output with a count of 0, or with a null
    // array, must keep what it had.
    return OutputPortSetup{ id, std::move(connected), count, nullRequirements, initial, initial };
}

InputPortSetup inputPort(uint32_t id)
{
    /* Stale values the negotiation must overwrite. */
    return InputPortSetup{ id, req(9, 9, 9, 9, 9, 9) };
}

/* The query and every array it reaches, with marked reserved bytes. */
class NegotiationQuery {
public:
    // Builds the arrays first and the query last, because the query points into the vectors of
    // this same object. Each inner requirement list is in place before its address is taken, and
    // the vectors must not be resized afterwards. A copy of the object would still point into the
    // original's arrays, so the test keeps one object and copies only the parts it compares.
    explicit NegotiationQuery(const NegotiationCase& c)
    {
        m_requirements.reserve(c.outputs.size());
        for (const OutputPortSetup& o : c.outputs) {
            m_requirements.push_back(o.connected);
        }
        m_outputs.resize(c.outputs.size());
        for (size_t i = 0; i < c.outputs.size(); ++i) {
            const OutputPortSetup&        o   = c.outputs[i];
            ChiOutputPortQueryBufferInfo& out = m_outputs[i];
            // Each element gets its own fill byte, 0x60, 0x61 and so on, before its known fields
            // are set. A stray write to the remaining bytes, or one element copied over another,
            // then shows in the byte comparison.
            std::memset(&out, static_cast<int>(0x60 + i), sizeof(out));
            out.outputPortId = o.id;
            out.numConnectedInputPorts =
                o.countOverride == UseConnectedCount ? static_cast<uint32_t>(o.connected.size())
                                                     : o.countOverride;
            // An empty list is given as null explicitly, since data() of an empty vector may be
            // null or not.
            out.pBufferRequirementsOfInputPorts =
                o.nullRequirements || m_requirements[i].empty() ? nullptr : m_requirements[i].data();
            out.outputBufferOption = o.initial;
        }
        m_inputs.resize(c.inputs.size());
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            ChiInputPortQueryBufferInfo& in = m_inputs[i];
            std::memset(&in, static_cast<int>(0x90 + i), sizeof(in));
            in.inputPortId       = c.inputs[i].id;
            in.inputBufferOption = c.inputs[i].initial;
        }

        std::memset(&m_query, 0x5C, sizeof(m_query));
        m_query.size                 = sizeof(ChiNodeQueryBufferInfo);
        m_query.hNodeSession         = handleOf(0x7F00CAFE0000);
        // With nullOutputArrayCount at 2 the query claims two outputs and has a null array, which
        // must be refused. With no outputs and a count of 0 the array is null as well, but that
        // query is valid.
        m_query.numOutputPorts       = c.nullOutputArrayCount != 0
                                           ? c.nullOutputArrayCount
                                           : static_cast<uint32_t>(m_outputs.size());
        m_query.pOutputPortQueryInfo = c.nullOutputArrayCount != 0 || m_outputs.empty()
                                           ? nullptr
                                           : m_outputs.data();
        m_query.numInputPorts        = c.nullInputArrayCount != 0
                                           ? c.nullInputArrayCount
                                           : static_cast<uint32_t>(m_inputs.size());
        m_query.pInputOptions        = c.nullInputArrayCount != 0 || m_inputs.empty()
                                           ? nullptr
                                           : m_inputs.data();
    }

    ChiNodeQueryBufferInfo* query() { return &m_query; }

    std::vector<ChiOutputPortQueryBufferInfo>   m_outputs;
    std::vector<ChiInputPortQueryBufferInfo>    m_inputs;
    std::vector<std::vector<BufferRequirement>> m_requirements;
    ChiNodeQueryBufferInfo                      m_query;
};

class DefaultBufferNegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

/* Each element ends as expected, and no byte outside the two option fields changes. */
TEST_P(DefaultBufferNegotiationTest, NegotiatesAsTabled)
{
    const NegotiationCase& c = GetParam();
    NegotiationQuery       q(c);

    /* The expected end state: the starting bytes with only the option fields replaced. */
    const ChiNodeQueryBufferInfo              queryBefore = q.m_query;
    // The copies are taken before the call and then edited into the predicted end state. They
    // contain the same array addresses as the originals, so the pointer fields compare equal
    // unless the helper changes them.
    std::vector<ChiOutputPortQueryBufferInfo> outputsAfter = q.m_outputs;
    std::vector<ChiInputPortQueryBufferInfo>  inputsAfter  = q.m_inputs;
    const auto requirementsBefore = q.m_requirements;
    // For a refused query the copies stay as they were, which demands that nothing was written. A
    // null input array must therefore be detected before the first output is changed.
    if (c.expectedResult == ResultSuccess) {
        for (size_t i = 0; i < outputsAfter.size(); ++i) {
            outputsAfter[i].outputBufferOption = c.outputs[i].expected;
        }
        if (!c.inputsKeep) {
            for (ChiInputPortQueryBufferInfo& in : inputsAfter) {
                in.inputBufferOption = c.expectedInput;
            }
        }
    }

    EXPECT_EQ(ChiNodeUtils::DefaultBufferNegotiation(q.query()), c.expectedResult);

    // The query's own counts, pointers and reserved bytes are input only; results go into the
    // arrays it points to.
    EXPECT_EQ(bytesOf(q.m_query), bytesOf(queryBefore));
    for (size_t i = 0; i < outputsAfter.size(); ++i) {
        const BufferRequirement& got  = q.m_outputs[i].outputBufferOption;
        const BufferRequirement& want = outputsAfter[i].outputBufferOption;
        // The option is compared by itself first so that a failure prints readable numbers. The
        // whole element follows, to catch writes outside the option.
        EXPECT_EQ(bytesOf(got), bytesOf(want))
            << "output " << i << " got min " << got.minWidth << "x" << got.minHeight << " max "
            << got.maxWidth << "x" << got.maxHeight << " optimal " << got.optimalWidth << "x"
            << got.optimalHeight;
        EXPECT_EQ(bytesOf(q.m_outputs[i]), bytesOf(outputsAfter[i])) << "output " << i;
    }
    for (size_t i = 0; i < inputsAfter.size(); ++i) {
        const BufferRequirement& got = q.m_inputs[i].inputBufferOption;
        EXPECT_EQ(bytesOf(got), bytesOf(inputsAfter[i].inputBufferOption))
            << "input " << i << " got min " << got.minWidth << "x" << got.minHeight << " max "
            << got.maxWidth << "x" << got.maxHeight << " optimal " << got.optimalWidth << "x"
            << got.optimalHeight;
        EXPECT_EQ(q.m_inputs[i].inputPortId, inputsAfter[i].inputPortId) << "input " << i;
        EXPECT_EQ(bytesOf(q.m_inputs[i]), bytesOf(inputsAfter[i])) << "input " << i;
    }
    for (size_t i = 0; i < requirementsBefore.size(); ++i) {
        // The downstream requirements are read and never written, so a merge must not use the
        // first entry of the list as its accumulator.
        EXPECT_EQ(bytesOf(q.m_requirements[i]), bytesOf(requirementsBefore[i]))
            << "downstream requirements of output " << i;
    }
}

/* Downstream requirements used in several cases. */
const BufferRequirement Preview = req(640, 480, 3840, 2160, 1920, 1080);
// Merging takes the largest minimum, the smallest maximum and the largest optimal, each for width
// and height separately. With Preview, the minimum width is max(640, 320) = 640, the maximum width
// min(3840, 4096) = 3840 and the optimal width max(1920, 1280) = 1920.
const BufferRequirement Video   = req(320, 240, 4096, 3072, 1280, 720);
const BufferRequirement Still   = req(100, 100, 8000, 6000, 4000, 1500);
/* Merge of the three: optimal width 4000 clamps to 3840, height 1500 is in range. */
const BufferRequirement PreviewVideoStill = req(640, 480, 3840, 2160, 3840, 1500);

// The same merge runs twice: first over the requirements connected to each output, then over all
// the outputs' final options, and every input receives that second result. In
// InputsTakeMergeOfAllOutputs the optimal widths 1920, 4096 and 4000 give 4096, which is clamped
// to the smallest maximum, 3840. The optimal heights 1080, 2304 and 1500 give 2304, clamped to
// 2160. The kept output takes part in this second merge although its own option is not rewritten.
std::vector<NegotiationCase> negotiationCases()
{
    // The optimal value is clamped only where maximum is not below minimum, and each dimension
    // decides for itself. In ClampSkippedPerDimensionWhenMaxBelowMin the width range is
    // 3000..2000, so optimal 3500 stays, while the height range 200..800 brings 900 down to 800. A
    // range of one value still counts: with 1000..1000 an optimal width of 400 is raised to 1000,
    // whereas the empty height range 600..500 leaves 950 alone.
    return {
        { "SingleConnectedInputIsTakenAsIs",
          { connectedOutput(0, { Preview }, Preview) },
          { inputPort(10) },
          0, 0, ResultSuccess, Preview, false },
        { "SeveralConnectedInputsMergeAndClampOptimalToMax",
          { connectedOutput(0, { Preview, Video, Still }, PreviewVideoStill) },
          { inputPort(10) },
          0, 0, ResultSuccess, PreviewVideoStill, false },
        { "OptimalBelowMergedMinIsRaised",
          { connectedOutput(0,
                            { req(2000, 100, 5000, 5000, 100, 200), req(100, 1500, 6000, 6000, 500, 300) },
                            req(2000, 1500, 5000, 5000, 2000, 1500)) },
          { inputPort(10) },
          0, 0, ResultSuccess, req(2000, 1500, 5000, 5000, 2000, 1500), false },
        { "ClampSkippedPerDimensionWhenMaxBelowMin",
          { connectedOutput(0,
                            { req(3000, 100, 4000, 800, 3500, 900), req(100, 200, 2000, 1000, 1000, 300) },
                            req(3000, 200, 2000, 800, 3500, 800)) },
          { inputPort(10) },
          0, 0, ResultSuccess, req(3000, 200, 2000, 800, 3500, 800), false },
        { "RangeOfOneValueClampsEmptyRangeDoesNot",
          { connectedOutput(0,
                            { req(1000, 500, 1000, 900, 400, 950), req(800, 600, 1200, 500, 300, 100) },
                            req(1000, 600, 1000, 500, 1000, 950)) },
          { inputPort(10) },
          0, 0, ResultSuccess, req(1000, 600, 1000, 500, 1000, 950), false },
        { "OutputsWithoutConnectedInputsKeepTheirRequirement",
          { keptOutput(0, { Still }, 0, false, req(10, 20, 30, 40, 50, 60)),
            keptOutput(1, {}, 3, true, req(11, 21, 5, 41, 51, 61)) },
          { inputPort(10) },
          /* Merge of the kept ones: width range 11..5 is empty, height optimal 61 clamps to 40. */
          0, 0, ResultSuccess, req(11, 21, 5, 40, 51, 40), false },
        { "InputsTakeMergeOfAllOutputs",
          { connectedOutput(0, { Preview, Video }, req(640, 480, 3840, 2160, 1920, 1080)),
            keptOutput(1, {}, 0, false, req(1280, 720, 7680, 4320, 4096, 2304)),
            connectedOutput(2, { Still }, Still) },
          { inputPort(10), inputPort(0xFFFFFFFFu), inputPort(3) },
          0, 0, ResultSuccess, req(1280, 720, 3840, 2160, 3840, 2160), false },
        { "ZeroOutputsLeaveInputsAsTheyAre",
          {},
          { inputPort(10), inputPort(11) },
          0, 0, ResultSuccess, {}, true },
        { "ZeroInputsWithNullArray",
          { connectedOutput(0, { Preview, Video, Still }, PreviewVideoStill) },
          {},
          0, 0, ResultSuccess, {}, true },
        { "NullOutputArrayWithCountIsRefused",
          {},
          { inputPort(10), inputPort(11) },
          2, 0, ResultInvalidPointer, {}, true },
        { "NullInputArrayWithCountIsRefusedBeforeOutputsChange",
          { connectedOutput(0, { Preview, Video, Still }, PreviewVideoStill),
            keptOutput(1, {}, 0, false, req(1, 2, 3, 4, 5, 6)) },
          {},
          0, 3, ResultInvalidPointer, {}, true },
    };
}

// ValuesIn copies the elements, so the vector returned by negotiationCases need not outlive this
// expression.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultBufferNegotiationTest, ::testing::ValuesIn(negotiationCases()),
    [](const ::testing::TestParamInfo<NegotiationCase>& caseInfo) { return caseInfo.param.name; });

/* A null query is refused. */
TEST(DefaultBufferNegotiationNullTest, NullQueryIsRefused)
{
    // The pointer has to be tested before the port counts are read, or this call would dereference
    // null.
    EXPECT_EQ(ChiNodeUtils::DefaultBufferNegotiation(nullptr), ResultInvalidPointer);
}

} /* namespace */
