/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What reading a scenario and stepping through its frames cost, on the
 * largest inputs the format lets a file hold. The inputs are generated here;
 * each one's verdict is checked before it is timed.
 *
 *   scenario_bench [benchmark flags]      parse time and cost per frame
 *   scenario_bench --write-inputs=DIR     writes the inputs as files, to run chi-node-host on them
 *
 * "heap_x" is the peak of the heap while a file is parsed, as a multiple of the file's size.
 */
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/scenario/scenario.h"

/* ------------------------------------------------------------------------- */
/* The heap in use and its peak, over every operator new of the program      */
/* ------------------------------------------------------------------------- */

namespace {
size_t g_heapNow  = 0;
size_t g_heapPeak = 0;

void* counted(size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    g_heapNow += malloc_usable_size(p);
    if (g_heapNow > g_heapPeak) {
        g_heapPeak = g_heapNow;
    }
    return p;
}

void uncounted(void* p)
{
    if (p != nullptr) {
        g_heapNow -= malloc_usable_size(p);
        std::free(p);
    }
}
} /* namespace */

void* operator new(size_t size)
{
    return counted(size);
}
void* operator new[](size_t size)
{
    return counted(size);
}
void operator delete(void* p) noexcept
{
    uncounted(p);
}
void operator delete[](void* p) noexcept
{
    uncounted(p);
}
void operator delete(void* p, size_t) noexcept
{
    uncounted(p);
}
void operator delete[](void* p, size_t) noexcept
{
    uncounted(p);
}

namespace {

/* ------------------------------------------------------------------------- */
/* The inputs                                                                */
/* ------------------------------------------------------------------------- */

constexpr size_t   Limit          = chisim::MaxScenarioBytes;
constexpr uint64_t CursorFrames   = 100000;
constexpr size_t   CursorSegments = 10000;

/* The file of the report: 640,000 empty objects, about 2 MB, refused for their number. */
std::string objects640k()
{
    std::string text = R"({"frames": 1, "segments": [)";
    for (size_t i = 0; i < 640000; ++i) {
        text += i == 0 ? "{}" : ",{}";
    }
    return text + "]}";
}

/* The most the format takes: 10,000 segments that set every input, ramps and jitter, padded to 16 MiB. */
std::string segments16MiB()
{
    const std::string inputs =
        R"("timestamp": {"from": 1000, "to": 2000, "after": 1}, "zoomRatio": {"from": 1.5, "to": 9.25, "jitter": 0.5},
      "SATBypassIPECrop": 1, "previewEisOffset": {"value": [1.5, -2.5], "jitter": [3, 4]}, "sceneMode": 68,
      "moonMode": {"value": 1, "after": 2}, "smoothResidualCrop": [40, 30, 1840, 1020], "pipSupported": null,
      "pipMaxRatio": 30.0, "transform": [2.0, 0, 3.5, 0, 2.0, -2.5, 0, 0, 1],
      "streamCrop": {"fov": [0, 0, 4000, 3000], "residualCrop": [96, 54, 1728, 972], "frameDim": [1920, 1080]})";
    std::string text = R"({"frames": 100000, "name": "the largest scenario", "segments": [)";
    const size_t perSegment = (Limit - 200) / CursorSegments;
    for (size_t i = 0; i < CursorSegments; ++i) {
        std::string seg = std::string(i == 0 ? "" : ",") + "\n    {\"frames\": [" + std::to_string(i * 9) +
                          ", " + std::to_string(i * 9 + 50) + "], " + inputs + ", \"comment\": \"";
        seg.append(perSegment - seg.size() - 3, 'c');
        text += seg + "\"}";
    }
    return text + "]}";
}

/* One description of 16 MiB: plain text, escapes and multi-byte UTF-8. */
std::string string16MiB()
{
    std::string text = R"({"frames": 1, "description": ")";
    const std::string piece = "zoom \\\"sweep\\\" caf\xC3\xA9 \\u00e9 \xF0\x9F\x98\x80 \\n ";
    while (text.size() + piece.size() + 4 < Limit) {
        text += piece;
    }
    return text + "\"}";
}

/* 16 MiB of arrays nested 16 deep, the most allowed, where a string belongs: refused once read as JSON. */
std::string nested16Levels()
{
    /* The object and the comment's array are two levels. */
    std::string deep;
    for (unsigned i = 2; i < chisim::MaxNesting; ++i) {
        deep += '[';
    }
    deep += '0';
    for (unsigned i = 2; i < chisim::MaxNesting; ++i) {
        deep += ']';
    }
    std::string text = R"({"frames": 1, "comment": [)";
    while (text.size() + deep.size() + 4 < Limit) {
        text += deep + ",";
    }
    return text + "0]}";
}

/* 10,000 segments that all cover 100,000 frames, each setting one member of one input. */
std::string overlapping10k()
{
    std::string text = "{\"frames\": " + std::to_string(CursorFrames) +
                       ", \"name\": \"10,000 overlapping segments\", \"ports\": [{\"port\": 0, \"width\": 1920, "
                       "\"height\": 1080}], \"defaults\": {\"zoomRatio\": 1, \"timestamp\": {\"from\": 0, \"to\": "
                       "3333300000000}, \"streamCrop\": {\"fov\": [0, 0, 4000, 3000], \"residualCrop\": [96, 54, "
                       "1728, 972], \"frameDim\": [1920, 1080]}}, \"segments\": [";
    const char* const sets[] = {
        R"("zoomRatio": {"from": 1, "to": 8})", R"("previewEisOffset": {"value": [1, 2], "jitter": 3})",
        R"("sceneMode": 0)",                    R"("moonMode": {"after": 1})",
        R"("zoomRatio": {"jitter": 0.25})",     R"("smoothResidualCrop": [40, 30, 1840, 1020])",
        R"("SATBypassIPECrop": 1)",             R"("transform": [1, 0, 0, 0, 1, 0, 0, 0, 1])",
    };
    for (size_t i = 0; i < CursorSegments; ++i) {
        text += std::string(i == 0 ? "" : ",") + "\n{\"frames\": [0, " + std::to_string(CursorFrames - 1) + "], " +
                sets[i % std::size(sets)] + "}";
    }
    return text + "]}";
}

struct Input {
    const char*                  name;
    std::function<std::string()> make;
    const char*                  refusal; /* a part of the error it must get; null: valid */
};

const std::vector<Input>& inputs()
{
    static const std::vector<Input> all = {
        { "objects_640k", objects640k, "$.segments: expected at most 10000 entries, got 640000" },
        { "segments_16MiB", segments16MiB, nullptr },
        { "string_16MiB", string16MiB, nullptr },
        { "nested_16_levels_16MiB", nested16Levels, "$.comment: expected a string, got an array" },
        { "overlapping_10k", overlapping10k, nullptr },
    };
    return all;
}

/* ------------------------------------------------------------------------- */
/* The benchmarks                                                            */
/* ------------------------------------------------------------------------- */

void parse(benchmark::State& state, const Input* input)
{
    const std::string text = input->make();
    chisim::Scenario  s;
    std::string       error;
    const size_t      before = g_heapNow;
    g_heapPeak               = g_heapNow;
    const bool valid         = chisim::parseScenarioText(text, input->name, s, error);
    const size_t peak        = g_heapPeak - before;
    if (valid != (input->refusal == nullptr) || (!valid && error.find(input->refusal) == std::string::npos)) {
        state.SkipWithError((std::string("unexpected verdict: ") + (valid ? "valid" : error)).c_str());
        return;
    }
    for (auto _ : state) {
        chisim::Scenario each;
        benchmark::DoNotOptimize(chisim::parseScenarioText(text, input->name, each, error));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["MiB"]    = static_cast<double>(text.size()) / (1 << 20);
    state.counters["heap_x"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

chisim::Scenario overlappingScenario()
{
    chisim::Scenario s;
    std::string      error;
    if (!chisim::parseScenarioText(overlapping10k(), "overlapping_10k", s, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    return s;
}

/* Every input's value for one frame, frames in order, from the segment index. */
void cursor(benchmark::State& state, bool segments)
{
    chisim::Scenario s = overlappingScenario();
    if (!segments) {
        s.segments.clear();
    }
    chisim::FrameCursor cursor(s);
    chisim::FrameValue  values[chisim::FieldCount];
    uint64_t            frame = 0;
    for (auto _ : state) {
        cursor.values(frame, values);
        benchmark::DoNotOptimize(values);
        frame = frame + 1 == s.frames ? 0 : frame + 1;
    }
    state.counters["segments"] = static_cast<double>(s.segments.size());
}

/* The same values by laying every covering segment over the defaults: the cost the index takes away. */
void overlay(benchmark::State& state)
{
    const chisim::Scenario s     = overlappingScenario();
    uint64_t               frame = 0;
    for (auto _ : state) {
        for (size_t f = 0; f < chisim::FieldCount; ++f) {
            benchmark::DoNotOptimize(chisim::valueAt(s, static_cast<chisim::Field>(f), frame));
        }
        frame = frame + 1 == s.frames ? 0 : frame + 1;
    }
    state.counters["segments"] = static_cast<double>(s.segments.size());
}

void buildIndex(benchmark::State& state)
{
    const chisim::Scenario s = overlappingScenario();
    for (auto _ : state) {
        chisim::FrameCursor cursor(s);
        benchmark::DoNotOptimize(&cursor);
    }
}

int writeInputs(const std::string& dir)
{
    for (const Input& input : inputs()) {
        const std::string path = dir + "/" + input.name + ".json";
        std::ofstream     out(path, std::ios::binary);
        out << input.make();
        if (!out.flush()) {
            std::fprintf(stderr, "scenario_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s %s\n", path.c_str(), input.refusal == nullptr ? "valid" : "invalid");
    }
    return 0;
}

} /* namespace */

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--write-inputs=", 15) == 0) {
            return writeInputs(argv[i] + 15);
        }
    }
    for (const Input& input : inputs()) {
        benchmark::RegisterBenchmark((std::string("parse/") + input.name).c_str(), parse, &input)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("frame/cursor_10k_overlapping", cursor, true);
    benchmark::RegisterBenchmark("frame/cursor_no_segments", cursor, false);
    benchmark::RegisterBenchmark("frame/overlay_10k_overlapping", overlay)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("index/build_10k_overlapping", buildIndex)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
