/* SPDX-License-Identifier: Apache-2.0 */
/* A node library whose process-request callback crashes on frame 3, for the host's crash report. */
#include <csignal>

#include "chinode.h"

namespace {

// The record type is given explicitly at each use, such as answer<ChiNodeCapsInfo>, so the
// instantiated function has the signature its table slot expects.
template <typename Record>
CDKResult answer(Record*)
{
    return ResultSuccess;
}

CDKResult create(ChiNodeCreateInfo* info)
{
    // A static outlives the call, so the handle stays valid after create returns; repeated creates
    // all hand out this same address.
    static int node;
    info->phNodeSession = &node;
    return ResultSuccess;
}

CDKResult processRequest(ChiNodeProcessRequestInfo* info)
{
    // The test is on the frame number passed in, not on a count of calls, so a run that never
    // sends number 3 always succeeds.
    if (info->frameNum == 3) {
        std::raise(SIGSEGV);
    }
    return ResultSuccess;
}

} /* namespace */

extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* table)
{
    table->pGetCapabilities          = answer<ChiNodeCapsInfo>;
    table->pQueryVendorTag           = answer<ChiQueryVendorTag>;
    table->pCreate                   = create;
    table->pDestroy                  = answer<ChiNodedestroyInfo>;
    table->pQueryBufferInfo          = answer<ChiNodeQueryBufferInfo>;
    table->pSetBufferInfo            = answer<ChiNodeSetBufferPropertiesInfo>;
    table->pProcessRequest           = processRequest;
    table->pSetNodeInterface         = answer<ChiNodeInterface>;
    table->pQueryMetadataPublishList = answer<ChiNodeMetadataList>;
    table->pFlushRequest             = answer<ChiNodeFlushRequestInfo>;
    table->pGetFlushResponseTime     = answer<ChiNodeResponseInfo>;
}
