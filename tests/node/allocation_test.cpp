/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The request path allocates nothing. The node runs against a platform that
 * answers from fixed storage, and every operator new of the process counts.
 * Its own executable, so the counting operators affect no other test.
 */
#include <cstring>

#if !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include "chi/chinode.h"
#include "chi/hostlog.h"
#include "host/platform/countingnew.h"
#include "host/core/loader.h"
#include "host/platform/servedtable.h"
#include "host/scenario/inputs.h"

namespace {

using chisim::Field;

/* A platform with every answer in fixed storage: the node's inputs all present, moon mode on. Its answers come
   from the host's one table of served values, its rows the catalogue's. */
struct FixedPlatform {
    // Static, because the node calls the platform through plain function pointers: the callbacks
    // below get no object, so their answers must be reachable without one.
    static inline uint64_t                    timestamp    = 1;
    static inline float                       zoomRatio    = 3.0f;
    // Stands behind three rows of the table at once, so a change here changes all three inputs.
    static inline int32_t                     one          = 1;
    static inline int32_t                     sceneMode    = 0;
    static inline double                      eisOffset[2] = { 2.5, -1.5 };
    static inline float                       maxRatio     = 10.0f;
    static inline PerspectiveTransformPayload transform    = {};
    static inline StreamCropInfoPayload       streamCrop   = {};
    // Counts the write-backs. Without it a node that gave up early would pass the test, since a
    // request that does nothing allocates nothing either.
    static inline uint64_t                    writes       = 0;
    static inline chihost::ServedTable        table;

    /* Before anything is counted: the rows are the only allocation. */
    static void serve()
    {
        /* In catalogue order; the smooth residual crop stays absent. */
        void* const values[chisim::FieldCount] = { &timestamp, &zoomRatio, &one,      eisOffset,  &sceneMode, &one,
                                                   nullptr,    &one,       &maxRatio, &transform, &streamCrop };
        // The position in `values` is the numeric value of the Field, so both lists must stay in
        // the same order; a value out of place would be served under another input's tag.
        for (size_t f = 0; f < chisim::FieldCount; ++f) {
            const chisim::InputRow&  info = chisim::g_inputs[f];
            chihost::ServedTable::Row row;
            row.id      = chisim::servedTagId(static_cast<Field>(f));
            row.kind    = chihost::ServedTable::kindOf(chisim::isPortPayload(static_cast<Field>(f)), info.device());
            row.section = info.section;
            row.name    = info.name;
            row.bytes   = values[f];
            // A null pointer in the list above is how an input is declared absent.
            row.present = values[f] != nullptr;
            table.add(row);
        }
    }

    static CDKResult QueryVendorTagBase(VendorTagBaseQuery* q)
    {
        // An unknown tag is a failed query, unlike an absent value, which the two readers below
        // report with success.
        return table.vendorTag(q->pSectionName, q->pTagName, q->vendorTagBase) ? ResultSuccess : ResultFailed;
    }

    static CDKResult GetMetadata(MetadataQuery* q)
    {
        // An absent value is answered with success and a null pointer, so the node has to look at
        // the pointer and not at the result.
        if (!table.metadata(q->tagId, q->metadataType, q->frameNumber, q->pValue)) {
            q->pValue = nullptr;
        }
        return ResultSuccess;
    }

    static CDKResult GetPSMetadata(PortMetadataQuery* q)
    {
        if (!table.payload(q->tagId, q->portId, q->frameNumber, q->pPayload)) {
            q->pPayload = nullptr;
        }
        return ResultSuccess;
    }

    static CDKResult SetPSMetadata(PortMetadataWrite*)
    {
        // The payload is not looked at or kept, so the platform adds no allocation of its own to
        // the count.
        ++writes;
        return ResultSuccess;
    }

    static CDKResult PublishPortMetadata(uint32_t, PortMetadataPublish*) { return ResultSuccess; }
};

TEST(RequestAllocationTest, SatisfiedRequestAllocatesNothing)
{
    std::string error;
    // Loading the library allocates, so it comes before the counting starts, as does all the
    // set-up that follows.
    auto library = chicore::NodeLibrary::open(ZEL_NODE_LIBRARY, &error);
    ASSERT_NE(library, nullptr) << error;
    const NodeCallbackTable& node = library->callbacks();
    // The rows must be in place before the node gets the interface, since from then on it may ask
    // for tags.
    FixedPlatform::serve();

    ChiNodeInterface iface = {};
    iface.size                 = sizeof(iface);
    iface.pGetMetadata         = FixedPlatform::GetMetadata;
    iface.pGetPSMetadata       = FixedPlatform::GetPSMetadata;
    iface.pQueryVendorTagBase  = FixedPlatform::QueryVendorTagBase;
    iface.pSetPSMetadata       = FixedPlatform::SetPSMetadata;
    iface.pPublishPortMetadata = FixedPlatform::PublishPortMetadata;
    ASSERT_EQ(node.pSetNodeInterface(&iface), ResultSuccess);

    ChiNodeCreateInfo create = {};
    create.size      = sizeof(create);
    create.nodeFlags = uint64_t{ 1 } << 35;
    ASSERT_EQ(node.pCreate(&create), ResultSuccess);
    ChiBufferFormat format = { 1920, 1080, 0 };
    ChiNodeSetBufferPropertiesInfo properties = {};
    properties.size         = sizeof(properties);
    // The session handle is filled in by pCreate, so the buffer size cannot be set before the node
    // exists.
    properties.hNodeSession = create.phNodeSession;
    properties.pFormat      = &format;
    ASSERT_EQ(node.pSetBufferInfo(&properties), ResultSuccess);

    FixedPlatform::transform.perspectiveTransformArray[0] = 2.0f;
    FixedPlatform::streamCrop.residualCrop = { 100, 100, 640, 480 };
    // Both records are cleared once and then serve all 100 requests; the checks after the loop
    // read what the last one left in them.
    DependencyRecord         dependency = {};
    ChiNodeRequestFlagRecord flags      = {};
    ChiNodeProcessRequestInfo request   = {};
    request.size          = sizeof(request);
    request.hNodeSession  = create.phNodeSession;
    request.pDependency   = &dependency;
    request.pRequestFlags = &flags;

    /* Logs gated off: the host's sinks would allocate on their own account. */
    for (chihost::LogLevelEntry e : { chihost::LogEntryError, chihost::LogEntryWarning, chihost::LogEntryInfo,
                                      chihost::LogEntryVerbose }) {
        chihost::setNodeLogLevel(e, false);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The operators do not see a direct malloc, so the bytes in use of the glibc heap are compared
    // as well. AddressSanitizer brings its own allocator, which mallinfo2() does not describe,
    // hence the guard.
    const size_t heapBefore = mallinfo2().uordblks;
#endif
    // Read last before the loop, so that nothing of the set-up falls into the difference.
    const uint64_t before = chihost::allocationCount();
    for (uint64_t frame = 1; frame <= 100; ++frame) {
        request.frameNum = frame;
        // The check may stand inside the counted stretch because a passing ASSERT_EQ builds no
        // message.
        ASSERT_EQ(node.pProcessRequest(&request), ResultSuccess);
    }
    EXPECT_EQ(chihost::allocationCount() - before, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(mallinfo2().uordblks, heapBefore) << "no malloc either";
#endif
    // One write per request: 100 requests went the whole way, so the zero above is that of the
    // full path.
    EXPECT_EQ(FixedPlatform::writes, 100u) << "every request reached the write-back";
    EXPECT_EQ(dependency.count, 0u);
    EXPECT_EQ(flags.flagLow, 1u);

    ChiNodedestroyInfo destroy = { sizeof(destroy), 0, create.phNodeSession };
    EXPECT_EQ(node.pDestroy(&destroy), ResultSuccess);
}

} /* namespace */
