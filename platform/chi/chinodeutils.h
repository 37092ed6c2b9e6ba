/* SPDX-License-Identifier: Apache-2.0 */
/*
 * ChiNodeUtils: the small utility layer a node uses to reach its host.
 *
 * Compiled into the node library. Every operation tolerates a null interface
 * or a null member: it then calls nothing and reports failure (0 or null).
 */
#pragma once

#include "chinode.h"

class ChiNodeUtils {
public:
    /*
     * Copies the host's table into `stored` and sets `*word` to 1.
     * ResultInvalidPointer for any null argument, ResultFailed for a host
     * table whose size is below sizeof(ChiNodeInterface); nothing changes then.
     */
    static CDKResult SetNodeInterface(const ChiNodeInterface* host, const char* nodeName,
                                      ChiNodeInterface* stored, uint32_t* word);

    /* The tag identifier of (section, tag), or 0 when the host knows no such tag. */
    static uint32_t GetVendorTagBase(const char* section, const char* tag,
                                     const ChiNodeInterface* iface);

    /* The host's value of `tagId` for the frame, or null when absent. */
    static const void* GetMetaData(uint64_t frameNumber, uint32_t tagId, ChiMetadataType type,
                                   const ChiNodeInterface* iface, CHIHANDLE hChiSession,
                                   uint32_t frameDelay);

    /* The frame's port-specific payload of `tagId` on `portId`, or null when absent. */
    static void* GetPSMetaData(uint64_t frameNumber, uint32_t tagId, uint32_t portId,
                               const ChiNodeInterface* iface, CHIHANDLE hChiSession);

    /*
     * The default negotiation: each connected output takes the merge of its
     * downstream inputs, then every input option takes the merge of all
     * outputs. Calls nothing of the host.
     */
    static CDKResult DefaultBufferNegotiation(ChiNodeQueryBufferInfo* query);
};

/*
 * The per-request accessors are defined here so that they inline into the
 * node: a request makes a dozen of them, and a call apiece is most of what
 * the node itself would cost.
 */

inline uint32_t ChiNodeUtils::GetVendorTagBase(const char* section, const char* tag,
                                               const ChiNodeInterface* iface)
{
    if (iface == nullptr || iface->pQueryVendorTagBase == nullptr) {
        return 0;
    }
    VendorTagBaseQuery query = { sizeof(VendorTagBaseQuery), 0, section, tag };
    if (iface->pQueryVendorTagBase(&query) != ResultSuccess) {
        return 0;
    }
    return query.vendorTagBase;
}

inline const void* ChiNodeUtils::GetMetaData(uint64_t frameNumber, uint32_t tagId, ChiMetadataType type,
                                             const ChiNodeInterface* iface, CHIHANDLE hChiSession,
                                             uint32_t frameDelay)
{
    if (iface == nullptr || iface->pGetMetadata == nullptr) {
        return nullptr;
    }
    MetadataQuery query = {};
    query.size         = sizeof(MetadataQuery);
    query.metadataType = type;
    query.frameNumber  = frameNumber;
    query.tagId        = tagId;
    query.frameDelay   = frameDelay;
    query.hChiSession  = hChiSession;
    if (iface->pGetMetadata(&query) != ResultSuccess) {
        return nullptr;
    }
    return query.pValue;
}

inline void* ChiNodeUtils::GetPSMetaData(uint64_t frameNumber, uint32_t tagId, uint32_t portId,
                                         const ChiNodeInterface* iface, CHIHANDLE hChiSession)
{
    if (iface == nullptr || iface->pGetPSMetadata == nullptr) {
        return nullptr;
    }
    PortMetadataQuery query = {};
    query.size        = sizeof(PortMetadataQuery);
    query.portId      = portId;
    query.frameNumber = frameNumber;
    query.tagId       = tagId;
    query.hChiSession = hChiSession;
    if (iface->pGetPSMetadata(&query) != ResultSuccess) {
        return nullptr;
    }
    return query.pPayload;
}
