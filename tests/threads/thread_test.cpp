/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Several node instances of one loaded library, each on its own thread,
 * create, negotiate and process requests at the same time while sharing the
 * interface that set-node-interface stored once. The platform never runs
 * set-node-interface concurrently with the other callbacks, so neither does
 * this test. Every thread checks its own results, so cross-talk between
 * instances shows in any build; under ThreadSanitizer a data race fails it.
 */
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "requestfixture.h"

namespace nodetest {
namespace {

constexpr uint32_t ThreadCount       = 8;
constexpr uint32_t RequestsPerThread = 120;
/* Every fifth request lacks its timestamp and must come back as a dependency. */
constexpr uint32_t DependencyEvery = 5;

constexpr ChiRect InputCrop   = { 100, 80, 1280, 1000 };
constexpr int32_t FrameWidth  = 1920;
constexpr int32_t FrameHeight = 1040; /* + thread: the bottom clamp differs per instance */

uint64_t frameOf(uint32_t thread, uint32_t request)
{
    return uint64_t{ thread } * 100000 + request;
}

bool isDependencyRequest(uint32_t request)
{
    return request % DependencyEvery == DependencyEvery - 1;
}

/* Odd requests run moon mode with picture-in-picture, which doubles the shift. */
bool isMoonRequest(uint32_t request)
{
    return request % 2 == 1;
}

double eisOffsetX(uint32_t thread, uint32_t request)
{
    return 1.0 + thread + (request % 7) * 0.5;
}

struct ThreadResult {
    std::string                  failure;
    CHIHANDLE                    node = nullptr;
    std::map<uint64_t, uint32_t> dependencyCount; /* frame: count the node reported */
    uint32_t                     publishTagCounts = 0;
};

class ThreadTest : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        enableLevel(chihost::LogEntryError);
        /* The stores are filled before the threads start; the host does not lock them for writers. */
        for (uint32_t t = 0; t < ThreadCount; ++t) {
            for (uint32_t r = 0; r < RequestsPerThread; ++r) {
                RequestInputs in;
                in.timestamp    = !isDependencyRequest(r);
                in.satBypass    = 1;
                in.eisOffsetX   = eisOffsetX(t, r);
                in.eisOffsetY   = 0.0;
                in.moonMode     = isMoonRequest(r) ? 1 : 0;
                in.zoomRatio    = isMoonRequest(r) ? 12.0f : 2.0f;
                in.pipSupported = 1;
                in.pipMaxRatio  = 20.0f;
                in.matrix[0]    = 2.0f;
                in.residualCrop = InputCrop;
                serve(frameOf(t, r), in);
            }
        }
    }

    /* One instance's whole life on the calling thread; the first fault ends it. */
    static void runInstance(uint32_t thread, std::atomic<uint32_t>* ready, ThreadResult* out)
    {
        ready->fetch_add(1);
        while (ready->load() < ThreadCount) {
            std::this_thread::yield();
        }

        ChiNodeCreateInfo create = {};
        create.size           = sizeof(create);
        create.hChiSession    = reinterpret_cast<CHIHANDLE>(ChiSessionValue + thread);
        create.nodeInstanceId = thread;
        if (node().pCreate(&create) != ResultSuccess || create.phNodeSession == nullptr) {
            out->failure = "create failed";
            return;
        }
        out->node = create.phNodeSession;

        ChiBufferFormat format = { FrameWidth, static_cast<uint32_t>(FrameHeight) + thread, 0 };
        ChiNodeSetBufferPropertiesInfo properties = {};
        properties.size         = sizeof(properties);
        properties.hNodeSession = out->node;
        properties.pFormat      = &format;
        if (node().pSetBufferInfo(&properties) != ResultSuccess) {
            out->failure = "set buffer info failed";
            return;
        }

        for (uint32_t r = 0; r < RequestsPerThread; ++r) {
            DependencyRecord          dependency = {};
            ChiNodeRequestFlagRecord  flags      = {};
            ChiNodeProcessRequestInfo request    = {};
            request.size          = sizeof(request);
            request.hNodeSession  = out->node;
            request.frameNum      = frameOf(thread, r);
            request.pDependency   = &dependency;
            request.pRequestFlags = &flags;
            if (node().pProcessRequest(&request) != ResultSuccess) {
                out->failure = "process request failed at request " + std::to_string(r);
                return;
            }
            if (dependency.count != 0) {
                out->dependencyCount[request.frameNum] = dependency.count;
                if (dependency.tags[0] != ANDROID_SENSOR_TIMESTAMP) {
                    out->failure = "wrong dependency tag at request " + std::to_string(r);
                    return;
                }
            }

            if (r % 16 == 0) {
                ChiNodeMetadataList list = {};
                list.size         = ChiNodeMetadataListSize;
                list.hNodeSession = out->node;
                if (node().pQueryMetadataPublishList(&list) == ResultSuccess) {
                    out->publishTagCounts += list.tagCount;
                }
            }
        }

        ChiNodedestroyInfo destroy = { sizeof(destroy), 0, out->node };
        if (node().pDestroy(&destroy) != ResultSuccess) {
            out->failure = "destroy failed";
        }
    }
};

TEST_F(ThreadTest, InstancesOnSeveralThreadsKeepTheirOwnState)
{
    std::atomic<uint32_t>     ready{ 0 };
    std::vector<ThreadResult> results(ThreadCount);
    std::vector<std::thread>  threads;
    for (uint32_t t = 0; t < ThreadCount; ++t) {
        threads.emplace_back(runInstance, t, &ready, &results[t]);
    }
    for (std::thread& th : threads) {
        th.join();
    }

    const uint32_t publishQueries = (RequestsPerThread + 15) / 16;
    for (uint32_t t = 0; t < ThreadCount; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const ThreadResult& res = results[t];
        ASSERT_EQ(res.failure, "");
        EXPECT_EQ(res.publishTagCounts, 2 * publishQueries);

        for (uint32_t r = 0; r < RequestsPerThread; ++r) {
            const uint64_t frame = frameOf(t, r);
            const ChiRect  crop  = residualCrop(frame);
            if (isDependencyRequest(r)) {
                EXPECT_EQ(res.dependencyCount.count(frame), 1u) << "request " << r;
                EXPECT_EQ(crop.left, InputCrop.left) << "a dependency leaves the crop alone, request " << r;
                continue;
            }
            EXPECT_EQ(res.dependencyCount.count(frame), 0u) << "request " << r;
            const double shift = eisOffsetX(t, r) * (isMoonRequest(r) ? 2.0 : 1.0);
            EXPECT_EQ(crop.left, static_cast<int32_t>(InputCrop.left - shift)) << "request " << r;
            EXPECT_EQ(crop.top, FrameHeight + static_cast<int32_t>(t) - InputCrop.height)
                << "clamped into this instance's frame, request " << r;
        }
    }

    /* One satisfied line per call, naming the instance that made it. */
    std::map<std::string, int> lines;
    for (const std::string& text : texts("Request: %lu m_nodeInstanceId %d satisfied %d")) {
        ++lines[text];
    }
    for (uint32_t t = 0; t < ThreadCount; ++t) {
        for (uint32_t r = 0; r < RequestsPerThread; ++r) {
            const std::string expected = "Request: " + std::to_string(frameOf(t, r)) + " m_nodeInstanceId " +
                                         std::to_string(t) + " satisfied " +
                                         (isDependencyRequest(r) ? "0" : "1");
            EXPECT_EQ(lines[expected], 1) << expected;
        }
    }
}

} /* namespace */
} /* namespace nodetest */
