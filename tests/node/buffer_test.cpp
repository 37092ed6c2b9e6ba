/* SPDX-License-Identifier: Apache-2.0 */
#include "nodefixture.h"

namespace nodetest {
namespace {

// Builds buffer queries for the tests. `m_query` holds pointers into `m_outputs` and `m_input`, so
// a test must not resize the vector after makeQuery. To try a null array it overwrites the pointer
// in the query, and the arrays stay available for comparison.
class BufferTest : public NodeTest {
protected:
    // Just the optimal size differs between ports; the other four values are the same for every
    // requirement.
    static BufferRequirement requirement(uint32_t optimalW, uint32_t optimalH)
    {
        return { 0, 0, 8192, 8192, optimalW, optimalH };
    }

    /* Three outputs with the given port ids, none connected, and one input option. */
    void makeQuery(std::initializer_list<uint32_t> outputIds)
    {
        // The vector gets its final length before its address goes into the query below. An empty
        // list gives a count of 0.
        m_outputs.assign(outputIds.size(), ChiOutputPortQueryBufferInfo{});
        uint32_t i = 0;
        for (uint32_t id : outputIds) {
            m_outputs[i].outputPortId       = id;
            // Every output gets its own size, so a test can tell where a value came from: index 0
            // has 100 x 50, index 1 has 101 x 51, index 2 has 102 x 52.
            m_outputs[i].outputBufferOption = requirement(100 + i, 50 + i);
            ++i;
        }
        m_input                   = {};
        // An arbitrary id that differs from the output ids in use, so a test can see that
        // negotiation leaves it alone.
        m_input.inputPortId       = 3;
        m_query                   = {};
        m_query.size              = sizeof(m_query);
        m_query.hNodeSession      = createNode();
        m_query.numOutputPorts    = static_cast<uint32_t>(m_outputs.size());
        m_query.pOutputPortQueryInfo = m_outputs.data();
        m_query.numInputPorts     = 1;
        m_query.pInputOptions     = &m_input;
    }

    std::vector<ChiOutputPortQueryBufferInfo> m_outputs;
    ChiInputPortQueryBufferInfo               m_input = {};
    ChiNodeQueryBufferInfo                    m_query = {};
};

/* Output port 0 takes the first input's optimal size; later port-0 elements keep the default. */
TEST_F(BufferTest, FirstOutputPortZeroTakesInputOptimal)
{
    enableLevel(chihost::LogEntryInfo);
    makeQuery({ 2, 0, 0 });
    ASSERT_EQ(node().pQueryBufferInfo(&m_query), ResultSuccess);

    /* The default gives the input the largest optimal of the outputs: 102 x 52. */
    EXPECT_EQ(m_input.inputBufferOption.optimalWidth, 102u);
    EXPECT_EQ(m_input.inputBufferOption.optimalHeight, 52u);
    EXPECT_EQ(m_input.inputPortId, 3u);
    EXPECT_EQ(m_outputs[0].outputBufferOption.optimalWidth, 100u);
    // This element asked for 101 x 51, so 102 shows the copy from the input. The next one asked
    // for 102 x 52 itself, so its values cannot show a second copy; the single log line below
    // does.
    EXPECT_EQ(m_outputs[1].outputBufferOption.optimalWidth, 102u);
    EXPECT_EQ(m_outputs[1].outputBufferOption.optimalHeight, 52u);
    EXPECT_EQ(m_outputs[2].outputBufferOption.optimalWidth, 102u);
    EXPECT_EQ(m_outputs[2].outputBufferOption.optimalHeight, 52u);

    const auto lines = systemLines("Output PortId: %u, optimal = %u x %u,");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Output PortId: 0, optimal = 102 x 52,");
    EXPECT_EQ(lines[0].functionName, "QueryBufferInfo");
}

/* Without an output port 0 the default stands and nothing is logged. */
TEST_F(BufferTest, NoOutputPortZero)
{
    enableLevel(chihost::LogEntryInfo);
    makeQuery({ 1, 2 });
    ASSERT_EQ(node().pQueryBufferInfo(&m_query), ResultSuccess);
    EXPECT_EQ(m_outputs[0].outputBufferOption.optimalWidth, 100u);
    EXPECT_EQ(m_outputs[1].outputBufferOption.optimalWidth, 101u);
    // The whole log is checked here, not one format, so any line at an enabled level fails the
    // test.
    EXPECT_TRUE(m_log->records().empty());
}

/* A refused query (null, short, no node) gets the pointer result and is not touched. */
TEST_F(BufferTest, QueryRefusals)
{
    enableLevel(chihost::LogEntryError);
    makeQuery({ 0 });
    EXPECT_EQ(node().pQueryBufferInfo(nullptr), ResultInvalidPointer);

    // The bad queries are copies that each spoil one field. Their pointers still lead to the
    // fixture's arrays, so a write during a refused call would show up in `m_outputs[0]`.
    ChiNodeQueryBufferInfo shortRecord = m_query;
    shortRecord.size = 55;
    ChiNodeQueryBufferInfo noNode = m_query;
    noNode.hNodeSession = nullptr;
    const std::vector<uint8_t> outputsBefore = bytes(m_outputs[0]);
    EXPECT_EQ(node().pQueryBufferInfo(&shortRecord), ResultInvalidPointer);
    EXPECT_EQ(node().pQueryBufferInfo(&noNode), ResultInvalidPointer);
    EXPECT_EQ(bytes(m_outputs[0]), outputsBefore);
    EXPECT_EQ(systemLines("Invalid argument: pQueryBufferInfo %p").size(), 3u);
}

// One combination of missing arrays. Pointer and count are set separately, because an input array
// with a count of 0 must be refused just like a null one.
struct ArrayCase {
    const char* name;
    bool        outputsNull;
    uint32_t    outputPortId;
    bool        inputsNull;
    uint32_t    numInputPorts;
    CDKResult   expected;
};

std::ostream& operator<<(std::ostream& os, const ArrayCase& c)
{
    return os << c.name;
}

class BufferArrayTest : public BufferTest, public ::testing::WithParamInterface<ArrayCase> {};

/* Arrays the port-0 copy would need are checked first; a refusal writes nothing at all. */
TEST_P(BufferArrayTest, RefusesMissingArrays)
{
    const ArrayCase& c = GetParam();
    enableLevel(chihost::LogEntryError);
    // The second output is port 5 in every case, so `outputPortId` alone decides whether there is
    // a port 0 that needs an input.
    makeQuery({ c.outputPortId, 5 });
    if (c.outputsNull) {
        // The count stays at 2, which makes the null array an error. With a count of 0 a null
        // array is accepted, as NoOutputPortsAtAll shows.
        m_query.pOutputPortQueryInfo = nullptr;
    }
    if (c.inputsNull) {
        m_query.pInputOptions = nullptr;
    }
    m_query.numInputPorts = c.numInputPorts;
    const std::vector<uint8_t> outputsBefore = bytes(m_outputs[0]);
    // The input starts out zeroed, while the default negotiation would write 101 x 51 into it.
    // Unchanged bytes therefore show that the arrays were checked before the defaults ran.
    const std::vector<uint8_t> inputBefore   = bytes(m_input);

    EXPECT_EQ(node().pQueryBufferInfo(&m_query), c.expected);
    const size_t lines = systemLines("Invalid argument: pQueryBufferInfo %p").size();
    if (c.expected == ResultInvalidPointer) {
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(bytes(m_outputs[0]), outputsBefore);
        EXPECT_EQ(bytes(m_input), inputBefore) << "no default negotiation";
    } else {
        EXPECT_EQ(lines, 0u);
    }
}

// Input ports matter just when an output has port id 0: the same missing inputs are refused for
// port 0 and accepted for port 1.
INSTANTIATE_TEST_SUITE_P(
    Arrays, BufferArrayTest,
    ::testing::Values(ArrayCase{ "NullOutputsWithCount", true, 0, false, 1, ResultInvalidPointer },
                      ArrayCase{ "PortZeroWithoutInputArray", false, 0, true, 1, ResultInvalidPointer },
                      ArrayCase{ "PortZeroWithoutInputPorts", false, 0, false, 0, ResultInvalidPointer },
                      ArrayCase{ "NoPortZeroNeedsNoInputs", false, 1, true, 0, ResultSuccess },
                      ArrayCase{ "AllPresent", false, 0, false, 1, ResultSuccess }),
    [](const ::testing::TestParamInfo<ArrayCase>& p) { return std::string(p.param.name); });

/* No output ports and no array is a valid, empty query. */
TEST_F(BufferTest, NoOutputPortsAtAll)
{
    makeQuery({});
    m_query.pOutputPortQueryInfo = nullptr;
    EXPECT_EQ(node().pQueryBufferInfo(&m_query), ResultSuccess);
}

/* Only output port 0 sets the frame size; every call logs, and the last port-0 call wins. */
TEST_F(BufferTest, PropertiesRecordPortZeroFrameSize)
{
    enableLevel(chihost::LogEntryVerbose);
    CHIHANDLE       handle = createNode();
    ChiBufferFormat format = { 1920, 1080, 0 };
    ChiNodeSetBufferPropertiesInfo info = {};
    // The smallest size accepted here; PropertiesRefusals shows that 55 is turned down.
    info.size         = 56;
    info.hNodeSession = handle;
    info.pFormat      = &format;

    info.portId = 1;
    ASSERT_EQ(node().pSetBufferInfo(&info), ResultSuccess);
    // The call for port 1 succeeds and logs but leaves the width at its initial 0.
    EXPECT_EQ(imageOf(handle).m_frameWidth, 0);

    info.portId = 0;
    ASSERT_EQ(node().pSetBufferInfo(&info), ResultSuccess);
    // `info` points at `format`, so changing it in place is enough for the next call to see 640 x
    // 480.
    format = { 640, 480, 0 };
    ASSERT_EQ(node().pSetBufferInfo(&info), ResultSuccess);
    EXPECT_EQ(imageOf(handle).m_frameWidth, 640);
    EXPECT_EQ(imageOf(handle).m_frameHeight, 480);

    const auto lines = systemLines("W:%d H:%d port:%d");
    // Three calls give three lines in call order, port 1 included.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "W:1920 H:1080 port:1");
    EXPECT_EQ(lines[2].text, "W:640 H:480 port:0");
    EXPECT_EQ(lines[0].functionName, "SetBufferInfo");
}

/* A missing record, node or format beats the size test; a short record gets ResultFailed. */
TEST_F(BufferTest, PropertiesRefusals)
{
    enableLevel(chihost::LogEntryError);
    CHIHANDLE       handle = createNode();
    ChiBufferFormat format = { 640, 480, 0 };
    ChiNodeSetBufferPropertiesInfo info = {};
    info.pFormat = &format;

    EXPECT_EQ(node().pSetBufferInfo(nullptr), ResultInvalidPointer);
    // This record is wrong twice, with a null node and a size of 0. The pointer result shows which
    // check comes first.
    EXPECT_EQ(node().pSetBufferInfo(&info), ResultInvalidPointer) << "null node, size 0";
    info.hNodeSession = handle;
    info.size         = 55;
    EXPECT_EQ(node().pSetBufferInfo(&info), ResultFailed);
    info.size = 56;
    // A valid call in between stores 640 x 480, so that the refusal after it has a frame size it
    // could spoil.
    ASSERT_EQ(node().pSetBufferInfo(&info), ResultSuccess);
    info.pFormat = nullptr;
    EXPECT_EQ(node().pSetBufferInfo(&info), ResultInvalidPointer);

    // The three are the null record, the null node and the null format. The short record logs its
    // own line instead.
    EXPECT_EQ(systemLines("Invalid argument").size(), 3u);
    EXPECT_EQ(systemLines("CHINODESETBUFFERPROPERTIESINFO is smaller than expected").size(), 1u);
    EXPECT_EQ(imageOf(handle).m_frameWidth, 640) << "a refused format leaves the frame size";
    EXPECT_EQ(imageOf(handle).m_frameHeight, 480);
}

} /* namespace */
} /* namespace nodetest */
