/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A callback or platform call a node's process timed, in the words a trace
 * shows it in. A host that times its node fills one per call.
 */
#pragma once

#include <cstdint>

namespace chisim {

struct TimedCall {
    enum Kind : uint32_t {
        Callback,       /* a node callback other than process-request */
        ProcessRequest, /* frameNumber and call name the request */
        VendorTagBase,  /* pQueryVendorTagBase: arg is the tag base found */
        MetadataWrite,  /* pSetPSMetadata: arg is the entries written */
        MetadataCall,   /* pGetMetadata, pGetPSMetadata, pPublishPortMetadata: arg is the tag */
    };
    Kind        kind        = Callback;
    const char* name        = "";  /* the interface member: "pProcessRequest", "pGetMetadata" */
    uint64_t    startNs     = 0;   /* since the run's start */
    uint64_t    durationNs  = 0;
    uint64_t    frameNumber = 0;   /* the request's, or the one the platform call's record names */
    uint32_t    call        = 0;   /* process-request call of the frame, from 1 */
    uint32_t    arg         = 0;
    uint32_t    result      = 0;
};

} /* namespace chisim */
