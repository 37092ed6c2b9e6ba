/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A node library that misbehaves on purpose, for chi-node-host's tests.
 * FAULTY_NODE chooses how, as KIND[:CALLBACK[:FRAME]]:
 *   crash, stackoverflow, exit0, hang, abort   at CALLBACK (process, create, destroy, buffer), process at FRAME
 *                 (a hang first makes the file FAULTY_NODE_HANGING names, if set)
 *   ownsegv, fork  at CALLBACK: installs its own SIGSEGV handler; starts a process that outlives the node
 *   slow          every process request takes 200 us
 *   shift         writes the crop back one pixel to the right of the one it read
 *   wrongtag      waits for a missing timestamp under another tag
 *   nohandle      create succeeds without a handle
 *   emptyslots    ChiNodeEntry leaves pDestroy and pFlushRequest empty
 *   noop (or unset) succeeds and writes nothing
 */
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "chi/chinode.h"
#include "host/scenario/inputs.h"

namespace {

struct Fault {
    std::string kind = "noop";
    std::string callback;
    uint64_t    frame = 0;
};

Fault readFault()
{
    Fault       f;
    const char* env = std::getenv("FAULTY_NODE");
    if (env == nullptr) {
        return f;
    }
    const std::string text = env;
    const size_t      a    = text.find(':');
    f.kind                 = text.substr(0, a);
    if (a != std::string::npos) {
        const size_t b = text.find(':', a + 1);
        f.callback     = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b != std::string::npos) {
            f.frame = std::strtoull(text.c_str() + b + 1, nullptr, 10);
        }
    }
    return f;
}

const Fault& fault()
{
    static const Fault f = readFault();
    return f;
}

volatile int g_sink = 0;

/* Deep enough to pass any stack limit; the test on g_sink keeps the compiler from seeing it never ends. */
int overflow(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (g_sink == -1) {
        return frame[0];
    }
    return overflow(depth + 1) + frame[0];
}

/* A real fault, not the sanitizer's report of one. */
__attribute__((no_sanitize("undefined", "address"))) void writeThroughNull()
{
    volatile int* null = nullptr;
    *null = 1;
}

void misbehave(const char* callback, uint64_t frame = 0)
{
    const Fault& f = fault();
    if (f.callback != callback || (f.callback == "process" && f.frame != frame)) {
        return;
    }
    if (f.kind == "crash") {
        writeThroughNull();
    } else if (f.kind == "stackoverflow") {
        g_sink = overflow(0);
    } else if (f.kind == "exit0") {
        std::exit(0);
    } else if (f.kind == "hang") {
        if (const char* mark = std::getenv("FAULTY_NODE_HANGING")) {
            close(open(mark, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
        for (;;) {
            pause();
        }
    } else if (f.kind == "abort") {
        std::abort();
    } else if (f.kind == "ownsegv") {
        std::signal(SIGSEGV, [](int) { _exit(0); });
    } else if (f.kind == "fork" && fork() == 0) {
        for (;;) {
            pause();
        }
    }
}

ChiNodeInterface g_interface = {};

template <typename Record>
CDKResult answer(Record*)
{
    return ResultSuccess;
}

CDKResult setInterface(ChiNodeInterface* iface)
{
    if (iface != nullptr) {
        g_interface = *iface;
    }
    return ResultSuccess;
}

CDKResult create(ChiNodeCreateInfo* info)
{
    static int node;
    misbehave("create");
    info->phNodeSession = fault().kind == "nohandle" ? nullptr : &node;
    return ResultSuccess;
}

CDKResult destroy(ChiNodedestroyInfo*)
{
    misbehave("destroy");
    return ResultSuccess;
}

CDKResult bufferInfo(ChiNodeSetBufferPropertiesInfo*)
{
    misbehave("buffer");
    return ResultSuccess;
}

/* Moves the attached crop one pixel right and hands it back. */
void shift(uint64_t frame)
{
    VendorTagBaseQuery tag = { sizeof(VendorTagBaseQuery), 0, chisim::fieldInfo(chisim::Field::StreamCrop).section,
                               chisim::fieldInfo(chisim::Field::StreamCrop).name };
    if (g_interface.pQueryVendorTagBase == nullptr || g_interface.pQueryVendorTagBase(&tag) != ResultSuccess) {
        return;
    }
    PortMetadataQuery query = {};
    query.size        = sizeof(query);
    query.frameNumber = frame;
    query.tagId       = tag.vendorTagBase;
    if (g_interface.pGetPSMetadata(&query) != ResultSuccess || query.pPayload == nullptr) {
        return;
    }
    auto* crop = static_cast<StreamCropInfoPayload*>(query.pPayload);
    crop->residualCrop.left += 1;
    PortMetadataEntry entry = {};
    entry.size        = sizeof(entry);
    entry.frameNumber = frame;
    entry.pPayload    = crop;
    entry.payloadSize = sizeof(*crop);
    PortMetadataWrite write = {};
    write.size     = sizeof(write);
    write.count    = 1;
    write.pTags    = &tag.vendorTagBase;
    write.pEntries = &entry;
    g_interface.pSetPSMetadata(&write);
}

/* Reports a missing timestamp, but as a dependency on a tag nobody serves. */
void wrongTag(ChiNodeProcessRequestInfo* info)
{
    MetadataQuery query = {};
    query.size         = sizeof(query);
    query.metadataType = ChiMetadataPerRequest;
    query.frameNumber  = info->frameNum;
    query.tagId        = 0x000E0010u; /* ANDROID_SENSOR_TIMESTAMP */
    if (g_interface.pGetMetadata(&query) == ResultSuccess && query.pValue == nullptr && info->pDependency) {
        info->pDependency->count   = 1;
        info->pDependency->tags[0] = 0x12345u;
    }
}

CDKResult processRequest(ChiNodeProcessRequestInfo* info)
{
    misbehave("process", info->frameNum);
    if (fault().kind == "wrongtag") {
        wrongTag(info);
    } else if (fault().kind == "slow") {
        usleep(200);
    } else if (fault().kind == "shift") {
        shift(info->frameNum);
    }
    return ResultSuccess;
}

} /* namespace */

extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* table)
{
    table->pGetCapabilities          = answer<ChiNodeCapsInfo>;
    table->pQueryVendorTag           = answer<ChiQueryVendorTag>;
    table->pCreate                   = create;
    table->pDestroy                  = destroy;
    table->pQueryBufferInfo          = answer<ChiNodeQueryBufferInfo>;
    table->pSetBufferInfo            = bufferInfo;
    table->pProcessRequest           = processRequest;
    table->pSetNodeInterface         = setInterface;
    table->pQueryMetadataPublishList = answer<ChiNodeMetadataList>;
    table->pFlushRequest             = answer<ChiNodeFlushRequestInfo>;
    table->pGetFlushResponseTime     = answer<ChiNodeResponseInfo>;
    if (fault().kind == "emptyslots") {
        table->pDestroy      = nullptr;
        table->pFlushRequest = nullptr;
    }
}
