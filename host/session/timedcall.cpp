/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/timedcall.h"

namespace chisim {

// Turns the raw event of a timed call into the form a trace shows. A host fills a TraceEvent, the
// describeRecord overloads add what the call's record says, and timedCall sorts the event into a
// kind and copies its numbers. The name table here is indexed by TraceId, so its entries must stay
// in the enum's order; id 0 and ids from TraceIdCount up give null.
const char* timed::traceName(uint32_t what)
{
    static const char* const names[TraceIdCount] = {
        nullptr,
        "dlopen",
        "ChiNodeEntry",
        "pGetCapabilities",
        "pQueryVendorTag",
        "pCreate",
        "pDestroy",
        "pQueryBufferInfo",
        "pSetBufferInfo",
        "pProcessRequest",
        "pSetNodeInterface",
        "pQueryMetadataPublishList",
        "pFlushRequest",
        "pGetFlushResponseTime",
        "pGetMetadata",
        "pGetPSMetadata",
        "pQueryVendorTagBase",
        "pSetPSMetadata",
        "pPublishPortMetadata",
    };
    return what < TraceIdCount ? names[what] : nullptr;
}

namespace {

/* A get-metadata or get-port-metadata query: the tag and frame it asks for. */
template <typename Query>
void describeQuery(const Query* q, timed::TraceEvent& e)
{
    // A null record, or one whose size member is below the full struct, leaves arg and frameNumber
    // as the caller set them.
    if (q != nullptr && q->size >= sizeof(*q)) {
        e.arg         = q->tagId;
        e.frameNumber = q->frameNumber;
    }
}

} /* namespace */

void timed::describeRecord(const MetadataQuery* q, TraceEvent& e)
{
    describeQuery(q, e);
}

void timed::describeRecord(const PortMetadataQuery* q, TraceEvent& e)
{
    describeQuery(q, e);
}

void timed::describeRecord(const PortMetadataWrite* w, TraceEvent& e)
{
    if (w != nullptr && w->size >= sizeof(*w)) {
        e.arg = w->count;
    }
}

TimedCall timedCall(const timed::TraceEvent& e)
{
    TimedCall c;
    switch (e.what) {
    case timed::TraceProcessRequest: c.kind = TimedCall::ProcessRequest; break;
    case timed::TraceQueryVendorTagBase: c.kind = TimedCall::VendorTagBase; break;
    case timed::TraceSetPSMetadata: c.kind = TimedCall::MetadataWrite; break;
    case timed::TraceGetMetadata:
    case timed::TraceGetPSMetadata:
    case timed::TracePublishPortMetadata: c.kind = TimedCall::MetadataCall; break;
    // Other ids, TraceUnknown and out-of-range ones included, count as a plain callback.
    default: c.kind = TimedCall::Callback;
    }
    const char* name = timed::traceName(e.what);
    // An empty string replaces the null name, so users of c.name need no null check.
    c.name           = name != nullptr ? name : "";
    c.startNs        = e.startNs;
    c.durationNs     = e.durationNs;
    c.frameNumber    = e.frameNumber;
    c.call           = e.call;
    c.arg            = e.arg;
    c.result         = e.result;
    return c;
}

} /* namespace chisim */
