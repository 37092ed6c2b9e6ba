/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Metadata records of the CHI platform: vendor-tag lookup, metadata queries,
 * port-specific write-back and publication, and the two port-specific
 * payloads the depend node works on.
 */
#pragma once

#include "chidefs.h"

/* Published Android tag identifiers. */
constexpr uint32_t ANDROID_SENSOR_TIMESTAMP   = 0x000E0010;
constexpr uint32_t ANDROID_CONTROL_ZOOM_RATIO = 0x0001002F;

/*
 * Selector bits a reader may OR into a tag identifier. What they select is
 * the platform's business; the node passes them as each read requires.
 */
constexpr uint32_t ChiTagSelector08 = 0x08000000;
constexpr uint32_t ChiTagSelector20 = 0x20000000;
constexpr uint32_t ChiTagSelector70 = 0x70000000;

enum ChiMetadataType : uint32_t {
    ChiMetadataDeviceCapabilities = 1,
    ChiMetadataPerRequest         = 2,
};

/* Argument of pQueryVendorTagBase: (section, tag name) to identifier. */
struct VendorTagBaseQuery {
    uint32_t    size;           /* 24 */
    uint32_t    vendorTagBase;  /* written by the platform on success */
    const char* pSectionName;
    const char* pTagName;
};
CHI_ASSERT_OFFSET(VendorTagBaseQuery, size, 0);
CHI_ASSERT_OFFSET(VendorTagBaseQuery, vendorTagBase, 4);
CHI_ASSERT_OFFSET(VendorTagBaseQuery, pSectionName, 8);
CHI_ASSERT_OFFSET(VendorTagBaseQuery, pTagName, 16);
CHI_ASSERT_SIZE(VendorTagBaseQuery, 24);

/* Argument of pGetMetadata. */
struct MetadataQuery {
    uint32_t  size;          /* 40 */
    uint32_t  metadataType;  /* ChiMetadataType */
    uint64_t  frameNumber;
    uint32_t  tagId;         /* as the caller passed it, selector bits included */
    uint32_t  frameDelay;
    CHIHANDLE hChiSession;
    void*     pValue;        /* written by the host; null when absent */
};
CHI_ASSERT_OFFSET(MetadataQuery, size, 0);
CHI_ASSERT_OFFSET(MetadataQuery, metadataType, 4);
CHI_ASSERT_OFFSET(MetadataQuery, frameNumber, 8);
CHI_ASSERT_OFFSET(MetadataQuery, tagId, 16);
CHI_ASSERT_OFFSET(MetadataQuery, frameDelay, 20);
CHI_ASSERT_OFFSET(MetadataQuery, hChiSession, 24);
CHI_ASSERT_OFFSET(MetadataQuery, pValue, 32);
CHI_ASSERT_SIZE(MetadataQuery, 40);

/* Argument of pGetPSMetadata. */
struct PortMetadataQuery {
    uint32_t  size;          /* 40 */
    uint32_t  portId;
    uint64_t  frameNumber;
    uint32_t  tagId;
    uint32_t  reserved;
    CHIHANDLE hChiSession;
    void*     pPayload;      /* written by the host; null when absent */
};
CHI_ASSERT_OFFSET(PortMetadataQuery, size, 0);
CHI_ASSERT_OFFSET(PortMetadataQuery, portId, 4);
CHI_ASSERT_OFFSET(PortMetadataQuery, frameNumber, 8);
CHI_ASSERT_OFFSET(PortMetadataQuery, tagId, 16);
CHI_ASSERT_OFFSET(PortMetadataQuery, reserved, 20);
CHI_ASSERT_OFFSET(PortMetadataQuery, hChiSession, 24);
CHI_ASSERT_OFFSET(PortMetadataQuery, pPayload, 32);
CHI_ASSERT_SIZE(PortMetadataQuery, 40);

/* One payload handed back through pSetPSMetadata. */
struct PortMetadataEntry {
    uint32_t size;           /* 48 */
    uint32_t reserved0;
    uint64_t frameNumber;
    void*    pPayload;       /* the platform's own buffer, never a copy */
    uint64_t payloadSize;
    uint8_t  reserved1[16];
};
CHI_ASSERT_OFFSET(PortMetadataEntry, size, 0);
CHI_ASSERT_OFFSET(PortMetadataEntry, reserved0, 4);
CHI_ASSERT_OFFSET(PortMetadataEntry, frameNumber, 8);
CHI_ASSERT_OFFSET(PortMetadataEntry, pPayload, 16);
CHI_ASSERT_OFFSET(PortMetadataEntry, payloadSize, 24);
CHI_ASSERT_OFFSET(PortMetadataEntry, reserved1, 32);
CHI_ASSERT_SIZE(PortMetadataEntry, 48);

/* Argument of pSetPSMetadata. */
struct PortMetadataWrite {
    uint32_t           size;      /* 40 */
    uint32_t           reserved0;
    CHIHANDLE          hChiSession;
    uint32_t           reserved1;
    uint32_t           count;     /* tags, and entries */
    const uint32_t*    pTags;
    PortMetadataEntry* pEntries;
};
CHI_ASSERT_OFFSET(PortMetadataWrite, size, 0);
CHI_ASSERT_OFFSET(PortMetadataWrite, reserved0, 4);
CHI_ASSERT_OFFSET(PortMetadataWrite, hChiSession, 8);
CHI_ASSERT_OFFSET(PortMetadataWrite, reserved1, 16);
CHI_ASSERT_OFFSET(PortMetadataWrite, count, 20);
CHI_ASSERT_OFFSET(PortMetadataWrite, pTags, 24);
CHI_ASSERT_OFFSET(PortMetadataWrite, pEntries, 32);
CHI_ASSERT_SIZE(PortMetadataWrite, 40);

/* Second argument of pPublishPortMetadata. The tag published is one a lookup returned or the publish list named. */
struct PortMetadataPublish {
    uint32_t  size;          /* 40 */
    uint32_t  reserved0;
    CHIHANDLE hChiSession;
    uint8_t   reserved1[24];
};
CHI_ASSERT_OFFSET(PortMetadataPublish, size, 0);
CHI_ASSERT_OFFSET(PortMetadataPublish, reserved0, 4);
CHI_ASSERT_OFFSET(PortMetadataPublish, hChiSession, 8);
CHI_ASSERT_OFFSET(PortMetadataPublish, reserved1, 16);
CHI_ASSERT_SIZE(PortMetadataPublish, 40);

struct ChiRect {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};
CHI_ASSERT_OFFSET(ChiRect, left, 0);
CHI_ASSERT_OFFSET(ChiRect, top, 4);
CHI_ASSERT_OFFSET(ChiRect, width, 8);
CHI_ASSERT_OFFSET(ChiRect, height, 12);
CHI_ASSERT_SIZE(ChiRect, 16);

struct ChiDimension {
    int32_t width;
    int32_t height;
};
CHI_ASSERT_OFFSET(ChiDimension, width, 0);
CHI_ASSERT_OFFSET(ChiDimension, height, 4);
CHI_ASSERT_SIZE(ChiDimension, 8);

/* Port-specific payload of "ICAInPerspectiveTransform"; read only. */
struct PerspectiveTransformPayload {
    uint8_t platformData0[16];
    float   perspectiveTransformArray[9];  /* 3 x 3, row by row */
    uint8_t platformData1[308];
};
CHI_ASSERT_OFFSET(PerspectiveTransformPayload, platformData0, 0);
CHI_ASSERT_OFFSET(PerspectiveTransformPayload, perspectiveTransformArray, 16);
CHI_ASSERT_OFFSET(PerspectiveTransformPayload, platformData1, 52);
CHI_ASSERT_SIZE(PerspectiveTransformPayload, 360);

/* Port-specific payload of "StreamCropInfo"; the residual crop is changed in place. */
struct StreamCropInfoPayload {
    ChiRect      fov;
    uint8_t      platformData0[32];
    ChiRect      residualCrop;
    ChiDimension frameDim;
    uint8_t      platformData1[4];
};
CHI_ASSERT_OFFSET(StreamCropInfoPayload, fov, 0);
CHI_ASSERT_OFFSET(StreamCropInfoPayload, platformData0, 16);
CHI_ASSERT_OFFSET(StreamCropInfoPayload, residualCrop, 48);
CHI_ASSERT_OFFSET(StreamCropInfoPayload, frameDim, 64);
CHI_ASSERT_OFFSET(StreamCropInfoPayload, platformData1, 72);
CHI_ASSERT_SIZE(StreamCropInfoPayload, 76);
