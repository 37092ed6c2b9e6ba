/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Fuzzes the node library as the camera stack drives it. Each input is one
 * node's life: the host's vendor tags (each may fail to resolve), its
 * interface table (members may be missing), forced results of its calls,
 * the log switches, the request's metadata and port payloads, then a run of
 * callbacks with records of fuzzed sizes, null pointers inside them, frame
 * sizes and buffer-query arrays.
 *
 * Every record and value lives in its own heap block of exactly its size, so
 * AddressSanitizer sees any access past what the host handed over. Values are
 * as long as their tags define: a shorter one would be the host's fault.
 * Counts always match the arrays they describe, or come with a null array.
 * The host owes the node no alignment, so values may be handed over at any
 * byte offset. Beyond what the sanitizers see, a result code outside the
 * three, more dependencies or published tags than there are, or a crop
 * written back outside a frame it fits in aborts the run.
 */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chi/chinode.h"
#include "chi/hostlog.h"
#include "host/platform/hostplatform.h"
#include "host/core/loader.h"
#include "host/scenario/inputs.h"

namespace {

using chihost::Bytes;
using chihost::CallKind;

std::unique_ptr<chicore::NodeLibrary> g_library;

const NodeCallbackTable& node()
{
    return g_library->callbacks();
}

/* The built-in inputs as the catalogue declares them, under the identifiers a run serves them by. */
using chisim::Field;
using chisim::FieldCount;
using chisim::fieldInfo;

constexpr uint32_t idOf(Field f)
{
    return chisim::servedTagId(f);
}

/* Bytes of the value behind a tag, selector bits stripped; 0 for a tag the fuzzer never serves. */
size_t valueSize(uint32_t tagId)
{
    const uint32_t tag = chihost::stripSelector(tagId);
    for (size_t f = 0; f < FieldCount; ++f) {
        if (idOf(static_cast<Field>(f)) == tag) {
            return chisim::encodedSize(static_cast<Field>(f));
        }
    }
    return 0;
}

/*
 * Hands the host's values over from a copy at a fuzzed byte offset. The
 * copies live until the input ends, as the host's values live until the
 * request's last call; a payload changed in place goes back through the
 * host's write-back like any other.
 */
struct Misaligner {
    PFNCHIGETMETADATA                     getMetadata   = nullptr;
    PFNCHIGETPSMETADATA                   getPSMetadata = nullptr;
    size_t                                offset        = 0;
    std::vector<std::unique_ptr<uint8_t[]>> copies;

    void* copy(void* value, uint32_t tagId)
    {
        const size_t size = valueSize(tagId);
        if (value == nullptr || size == 0 || offset == 0) {
            return value;
        }
        copies.push_back(std::make_unique<uint8_t[]>(offset + size));
        std::memcpy(copies.back().get() + offset, value, size);
        return copies.back().get() + offset;
    }
};
Misaligner g_misaligner;

CDKResult misalignedGetMetadata(MetadataQuery* query)
{
    const CDKResult result = g_misaligner.getMetadata(query);
    if (query != nullptr) {
        query->pValue = g_misaligner.copy(query->pValue, query->tagId);
    }
    return result;
}

CDKResult misalignedGetPSMetadata(PortMetadataQuery* query)
{
    const CDKResult result = g_misaligner.getPSMetadata(query);
    if (query != nullptr) {
        query->pPayload = g_misaligner.copy(query->pPayload, query->tagId);
    }
    return result;
}

Bytes consumeValue(FuzzedDataProvider& fdp, size_t size)
{
    Bytes value = fdp.ConsumeBytes<uint8_t>(size);
    value.resize(size);
    return value;
}

/* A heap block of exactly one T, zeroed: AddressSanitizer then bounds every access. */
template <typename T>
std::unique_ptr<T> record()
{
    return std::make_unique<T>();
}

/* The size member the host writes: mostly the true one, sometimes anything. */
uint32_t consumeSize(FuzzedDataProvider& fdp, uint32_t trueSize)
{
    return fdp.ConsumeBool() ? fdp.ConsumeIntegral<uint32_t>() : trueSize;
}

CDKResult checked(CDKResult result)
{
    /* The callbacks know three results only. */
    if (result != ResultSuccess && result != ResultFailed && result != ResultInvalidPointer) {
        std::fprintf(stderr, "unexpected result %u\n", result);
        std::abort();
    }
    return result;
}

void serveFrameValue(FuzzedDataProvider& fdp, chihost::HostPlatform::Values& store, uint64_t frame, uint32_t tag,
                     size_t size)
{
    if (fdp.ConsumeBool()) {
        store.setFrame(frame, tag, consumeValue(fdp, size));
    } else {
        store.eraseFrame(frame, tag);
    }
}

/* The per-request inputs, in catalogue order. */
const std::vector<Field>& perRequest()
{
    static const std::vector<Field> fields = [] {
        std::vector<Field> out;
        for (size_t f = 0; f < FieldCount; ++f) {
            if (!fieldInfo(static_cast<Field>(f)).device() && !chisim::isPortPayload(static_cast<Field>(f))) {
                out.push_back(static_cast<Field>(f));
            }
        }
        return out;
    }();
    return fields;
}

void servePort(FuzzedDataProvider& fdp, chihost::HostPlatform::Values& store, uint64_t frame, uint32_t tag,
               size_t size)
{
    if (fdp.ConsumeBool()) {
        store.setPort(frame, 0, tag, consumeValue(fdp, size));
    } else {
        store.erasePort(frame, 0, tag);
    }
}

/* The output port 0 size the node was last given; it bounds every crop written back. */
struct FrameSize {
    int32_t width  = 0;
    int32_t height = 0;
};

void setBufferInfo(FuzzedDataProvider& fdp, CHIHANDLE handle, FrameSize& frameSize)
{
    auto info          = record<ChiNodeSetBufferPropertiesInfo>();
    info->size         = consumeSize(fdp, sizeof(ChiNodeSetBufferPropertiesInfo));
    info->hNodeSession = fdp.ConsumeBool() ? handle : nullptr;
    info->portId       = fdp.ConsumeIntegralInRange<uint32_t>(0, 3);
    auto format        = record<ChiBufferFormat>();
    format->width      = fdp.ConsumeIntegral<uint32_t>();
    format->height     = fdp.ConsumeIntegral<uint32_t>();
    format->format     = fdp.ConsumeIntegral<uint32_t>();
    info->pFormat      = fdp.ConsumeBool() ? format.get() : nullptr;
    if (checked(node().pSetBufferInfo(info.get())) == ResultSuccess && info->portId == 0) {
        frameSize = { static_cast<int32_t>(format->width), static_cast<int32_t>(format->height) };
    }
}

BufferRequirement consumeRequirement(FuzzedDataProvider& fdp)
{
    BufferRequirement r;
    r.minWidth      = fdp.ConsumeIntegral<uint32_t>();
    r.minHeight     = fdp.ConsumeIntegral<uint32_t>();
    r.maxWidth      = fdp.ConsumeIntegral<uint32_t>();
    r.maxHeight     = fdp.ConsumeIntegral<uint32_t>();
    r.optimalWidth  = fdp.ConsumeIntegral<uint32_t>();
    r.optimalHeight = fdp.ConsumeIntegral<uint32_t>();
    return r;
}

/* An array of exactly `count` elements; null for an empty one. */
template <typename T>
std::unique_ptr<T[]> array(uint32_t count)
{
    return count == 0 ? nullptr : std::make_unique<T[]>(count);
}

void queryBufferInfo(FuzzedDataProvider& fdp, CHIHANDLE handle)
{
    auto query          = record<ChiNodeQueryBufferInfo>();
    query->size         = consumeSize(fdp, sizeof(ChiNodeQueryBufferInfo));
    query->hNodeSession = fdp.ConsumeBool() ? handle : nullptr;

    const uint32_t outputCount = fdp.ConsumeIntegralInRange<uint32_t>(0, 4);
    auto           outputs     = array<ChiOutputPortQueryBufferInfo>(outputCount);
    std::vector<std::unique_ptr<BufferRequirement[]>> downstream;
    for (uint32_t i = 0; i < outputCount; ++i) {
        ChiOutputPortQueryBufferInfo& out = outputs[i];
        out.outputPortId           = fdp.ConsumeIntegralInRange<uint32_t>(0, 3);
        out.numConnectedInputPorts = fdp.ConsumeIntegralInRange<uint32_t>(0, 3);
        out.outputBufferOption     = consumeRequirement(fdp);
        if (out.numConnectedInputPorts != 0 && fdp.ConsumeBool()) {
            downstream.push_back(array<BufferRequirement>(out.numConnectedInputPorts));
            for (uint32_t j = 0; j < out.numConnectedInputPorts; ++j) {
                downstream.back()[j] = consumeRequirement(fdp);
            }
            out.pBufferRequirementsOfInputPorts = downstream.back().get();
        }
    }
    const uint32_t inputCount = fdp.ConsumeIntegralInRange<uint32_t>(0, 3);
    auto           inputs     = array<ChiInputPortQueryBufferInfo>(inputCount);
    for (uint32_t i = 0; i < inputCount; ++i) {
        inputs[i].inputPortId       = fdp.ConsumeIntegral<uint32_t>();
        inputs[i].inputBufferOption = consumeRequirement(fdp);
    }
    /* A count may come with its array missing; it never claims more than the array holds. */
    query->numOutputPorts       = outputCount;
    query->pOutputPortQueryInfo = fdp.ConsumeBool() ? outputs.get() : nullptr;
    query->numInputPorts        = inputCount;
    query->pInputOptions        = fdp.ConsumeBool() ? inputs.get() : nullptr;
    checked(node().pQueryBufferInfo(query.get()));
}

/* One edge of a crop written back: inside [0, extent] whenever its size fits there at all. */
void checkClamped(int32_t origin, int32_t size, int32_t extent, const char* edge)
{
    if (size < 0 || size > extent) {
        return;
    }
    if (origin < 0 || int64_t{ origin } + size > extent) {
        std::fprintf(stderr, "crop %s %d + %d written back outside 0..%d\n", edge, origin, size, extent);
        std::abort();
    }
}

void processRequest(FuzzedDataProvider& fdp, chihost::HostPlatform& host, CHIHANDLE handle, uint64_t frame,
                    const FrameSize& frameSize)
{
    const size_t writesBefore = host.calls(CallKind::SetPSMetadata).size();
    auto request          = record<ChiNodeProcessRequestInfo>();
    auto dependency       = record<DependencyRecord>();
    auto flags            = record<ChiNodeRequestFlagRecord>();
    request->size         = consumeSize(fdp, sizeof(ChiNodeProcessRequestInfo));
    request->hNodeSession = fdp.ConsumeBool() ? handle : nullptr;
    request->frameNum     = fdp.ConsumeBool() ? frame : fdp.ConsumeIntegral<uint64_t>();
    request->pDependency  = fdp.ConsumeBool() ? dependency.get() : nullptr;
    request->pRequestFlags = fdp.ConsumeBool() ? flags.get() : nullptr;
    checked(node().pProcessRequest(request.get()));
    /* Timestamp, EIS offset and residual crop are all a request can wait for. */
    if (dependency->count > 3) {
        std::fprintf(stderr, "%u dependencies reported\n", dependency->count);
        std::abort();
    }
    const std::vector<chihost::PlatformCall> writes = host.calls(CallKind::SetPSMetadata);
    for (size_t i = writesBefore; i < writes.size(); ++i) {
        if (writes[i].writeEntries.size() != 2 || writes[i].writeEntries[1].pPayload == nullptr) {
            continue;
        }
        StreamCropInfoPayload crop;
        std::memcpy(&crop, writes[i].writeEntries[1].pPayload, sizeof(crop));
        checkClamped(crop.residualCrop.left, crop.residualCrop.width, frameSize.width, "left");
        checkClamped(crop.residualCrop.top, crop.residualCrop.height, frameSize.height, "top");
    }
}

void queryPublishList(FuzzedDataProvider& fdp, CHIHANDLE handle)
{
    auto list          = record<ChiNodeMetadataList>();
    list->size         = consumeSize(fdp, ChiNodeMetadataListSize);
    list->hNodeSession = fdp.ConsumeBool() ? handle : nullptr;
    if (checked(node().pQueryMetadataPublishList(list.get())) == ResultSuccess && list->tagCount > 2) {
        std::fprintf(stderr, "%u tags published\n", list->tagCount);
        std::abort();
    }
}

/* The host's table, handing values over at the input's offset. */
ChiNodeInterface hostTable(chihost::HostPlatform& host)
{
    ChiNodeInterface table      = *host.nodeInterface();
    g_misaligner.getMetadata    = table.pGetMetadata;
    g_misaligner.getPSMetadata  = table.pGetPSMetadata;
    table.pGetMetadata          = misalignedGetMetadata;
    table.pGetPSMetadata        = misalignedGetPSMetadata;
    return table;
}

/* The table the node is given: the host's, with members missing and a size it may not accept. */
void setNodeInterface(FuzzedDataProvider& fdp, chihost::HostPlatform& host)
{
    /* A full table first, so that no input depends on what the one before left stored. */
    ChiNodeInterface full = hostTable(host);
    checked(node().pSetNodeInterface(&full));
    if (!fdp.ConsumeBool()) {
        return;
    }
    auto table = record<ChiNodeInterface>();
    *table     = full;
    const uint8_t missing = fdp.ConsumeIntegral<uint8_t>();
    if (missing & 0x01) table->pGetMetadata = nullptr;
    if (missing & 0x02) table->pGetPSMetadata = nullptr;
    if (missing & 0x04) table->pQueryVendorTagBase = nullptr;
    if (missing & 0x08) table->pSetPSMetadata = nullptr;
    if (missing & 0x10) table->pPublishPortMetadata = nullptr;
    table->size = consumeSize(fdp, sizeof(ChiNodeInterface));
    checked(node().pSetNodeInterface(fdp.ConsumeBool() ? table.get() : nullptr));
}

} /* namespace */

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const char* env  = std::getenv("ZEL_NODE_LIBRARY");
    const std::string path = (env != nullptr && env[0] != '\0') ? env : ZEL_NODE_LIBRARY;
    std::string error;
    g_library = chicore::NodeLibrary::open(path, &error);
    if (g_library == nullptr) {
        std::fprintf(stderr, "request_fuzzer: %s\n", error.c_str());
        std::abort();
    }
    /* Lines are formatted in full, then dropped. */
    chihost::setLogHandler([](const chihost::LogRecord&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider   fdp(data, size);
    chihost::HostPlatform host;
    g_misaligner.copies.clear();
    g_misaligner.offset = fdp.ConsumeIntegralInRange<size_t>(0, 7);

    for (unsigned entry : { chihost::LogEntryError, chihost::LogEntryWarning, chihost::LogEntryInfo,
                            chihost::LogEntryVerbose }) {
        chihost::setNodeLogLevel(static_cast<chihost::LogLevelEntry>(entry), fdp.ConsumeBool());
    }
    g_enableSystemLog = fdp.ConsumeIntegralInRange<int32_t>(0, 2);

    for (size_t f = 0; f < FieldCount; ++f) {
        const chisim::InputRow& info = fieldInfo(static_cast<Field>(f));
        if (info.section != nullptr && fdp.ConsumeBool()) {
            host.vendorTags().add(info.section, info.name, idOf(static_cast<Field>(f)));
        }
    }
    for (size_t kind = 0; kind < chihost::CallKindCount; ++kind) {
        if (fdp.ConsumeBool()) {
            constexpr CDKResult Results[] = { ResultSuccess, ResultFailed, ResultInvalidPointer };
            host.forceResult(static_cast<CallKind>(kind), fdp.PickValueInArray(Results));
        }
    }
    setNodeInterface(fdp, host);

    chihost::HostPlatform::Values& store = host.metadata();
    const uint64_t frame = fdp.ConsumeIntegral<uint64_t>();
    /* Per-request values, then device capabilities, then port payloads, each in catalogue order. */
    for (const Field field : perRequest()) {
        serveFrameValue(fdp, store, frame, idOf(field), chisim::encodedSize(field));
    }
    for (size_t f = 0; f < FieldCount; ++f) {
        const Field field = static_cast<Field>(f);
        if (fieldInfo(field).device() && fdp.ConsumeBool()) {
            store.setDevice(idOf(field), consumeValue(fdp, chisim::encodedSize(field)));
        }
    }
    for (size_t f = 0; f < FieldCount; ++f) {
        const Field field = static_cast<Field>(f);
        if (chisim::isPortPayload(field)) {
            servePort(fdp, store, frame, idOf(field), chisim::encodedSize(field));
        }
    }

    auto create            = record<ChiNodeCreateInfo>();
    create->size           = consumeSize(fdp, sizeof(ChiNodeCreateInfo));
    create->hChiSession    = reinterpret_cast<CHIHANDLE>(uintptr_t{ 0x5E55100 });
    create->nodeId         = fdp.ConsumeIntegral<uint32_t>();
    create->nodeFlags      = fdp.ConsumeIntegral<uint64_t>();
    create->nodeInstanceId = fdp.ConsumeIntegral<uint32_t>();
    checked(node().pCreate(fdp.ConsumeBool() ? create.get() : nullptr));
    const CHIHANDLE handle = create->phNodeSession;

    /* The four callbacks that read nothing take null like any host's record. */
    checked(node().pGetCapabilities(nullptr));
    checked(node().pQueryVendorTag(nullptr));
    checked(node().pFlushRequest(nullptr));
    checked(node().pGetFlushResponseTime(nullptr));

    FrameSize frameSize;
    for (int step = 0; step < 24 && fdp.remaining_bytes() > 0; ++step) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: setBufferInfo(fdp, handle, frameSize); break;
        case 1: queryBufferInfo(fdp, handle); break;
        case 2: processRequest(fdp, host, handle, frame, frameSize); break;
        case 3: queryPublishList(fdp, handle); break;
        case 4: {
            /* A value arrives, changes or goes between two calls for the request. */
            const Field field = perRequest()[fdp.ConsumeIntegralInRange<size_t>(0, perRequest().size() - 1)];
            serveFrameValue(fdp, store, frame, idOf(field), chisim::encodedSize(field));
            break;
        }
        case 5: setNodeInterface(fdp, host); break;
        }
    }

    if (handle != nullptr) {
        ChiNodedestroyInfo destroy = { sizeof(ChiNodedestroyInfo), 0, handle };
        checked(node().pDestroy(&destroy));
        /* The node cleared the handle: a second destroy with the record must not delete again. */
        checked(node().pDestroy(&destroy));
    }
    return 0;
}
