/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Node-facing records of the CHI platform: the host's interface table, the
 * callback table a node fills, and the per-callback records.
 *
 * Every byte a record does not name is reserved: hosts write zero there and
 * the node leaves it alone.
 */
#pragma once

#include "chidefs.h"
#include "chimetadata.h"

/* ------------------------------------------------------------------------- */
/* The host's function table                                                 */
/* ------------------------------------------------------------------------- */

using PFNCHIGETMETADATA          = CDKResult (*)(MetadataQuery*);
using PFNCHIGETPSMETADATA        = CDKResult (*)(PortMetadataQuery*);
using PFNCHIQUERYVENDORTAGBASE   = CDKResult (*)(VendorTagBaseQuery*);
using PFNCHISETPSMETADATA        = CDKResult (*)(PortMetadataWrite*);
using PFNCHIPUBLISHPORTMETADATA  = CDKResult (*)(uint32_t tagId, PortMetadataPublish*);

/*
 * A null member means the host does not offer that operation; callers treat
 * it as a failed call and never jump through it. The record is the host's
 * only for the set-node-interface call: a node keeps a copy, never the
 * pointer, and writes nothing into it.
 */
struct ChiNodeInterface {
    /* Lets the reader tell how much of the table exists: a member is present only if its offset
       plus 8 lies within size. */
    uint32_t                  size;          /* bytes the host filled: 248 */
    uint32_t                  majorVersion;
    uint32_t                  minorVersion;
    uint32_t                  reserved0;
    /* A tag can be absent, so the caller has two things to look at: the returned result and
       whether pValue in the query came back null. */
    PFNCHIGETMETADATA         pGetMetadata;
    /* Like pGetMetadata, but for one port: the query names a portId, and an absent payload comes
       back as a null pPayload. */
    PFNCHIGETPSMETADATA       pGetPSMetadata;
    void*                     reserved1;
    /* The identifier comes back in the query's vendorTagBase, which is written on success, so the
       result must be tested before using it. */
    PFNCHIQUERYVENDORTAGBASE  pQueryVendorTagBase;
    /* 23 pointers of 8 bytes fill bytes 48 to 231. The count places the two members after it, so
       naming one of these slots means splitting the array without changing the total. */
    void*                     reserved2[23];  /* the host's own operations */
    /* Takes parallel arrays of tags and entries, both count long, in one PortMetadataWrite. */
    PFNCHISETPSMETADATA       pSetPSMetadata;
    PFNCHIPUBLISHPORTMETADATA pPublishPortMetadata;
};
/* Host and node are built separately and share these records by byte position alone. A moved
   member would be read from the wrong place with no diagnostic, so the asserts turn it into a
   build error. */
CHI_ASSERT_OFFSET(ChiNodeInterface, size, 0);
CHI_ASSERT_OFFSET(ChiNodeInterface, majorVersion, 4);
CHI_ASSERT_OFFSET(ChiNodeInterface, minorVersion, 8);
CHI_ASSERT_OFFSET(ChiNodeInterface, reserved0, 12);
CHI_ASSERT_OFFSET(ChiNodeInterface, pGetMetadata, 16);
CHI_ASSERT_OFFSET(ChiNodeInterface, pGetPSMetadata, 24);
CHI_ASSERT_OFFSET(ChiNodeInterface, reserved1, 32);
CHI_ASSERT_OFFSET(ChiNodeInterface, pQueryVendorTagBase, 40);
CHI_ASSERT_OFFSET(ChiNodeInterface, reserved2, 48);
CHI_ASSERT_OFFSET(ChiNodeInterface, pSetPSMetadata, 232);
CHI_ASSERT_OFFSET(ChiNodeInterface, pPublishPortMetadata, 240);
/* 16 bytes of header and 29 pointer slots: 16 + 29 * 8 = 248. */
CHI_ASSERT_SIZE(ChiNodeInterface, 248);

/* ------------------------------------------------------------------------- */
/* Per-callback records                                                      */
/* ------------------------------------------------------------------------- */

/* Records the node answers without reading them; hosts may pass null. */
struct ChiNodeCapsInfo;
/* These types are declared but not defined here, so code can pass their pointers on but cannot
   read a member or take their size. */
struct ChiQueryVendorTag;
struct ChiNodeFlushRequestInfo;
struct ChiNodeResponseInfo;

/* A create that is refused holds nothing afterwards: no heap block, no mapping, no resident growth. */
struct ChiNodeCreateInfo {
    /* The limit is lower than this struct's 112 bytes: a host record of 104 bytes qualifies, and
       then the last 8 bytes, inside reserved2, are not there to touch. */
    uint32_t  size;          /* the node needs more than 103 */
    uint32_t  reserved0;
    CHIHANDLE hChiSession;   /* the platform's handle for this node */
    /* Declared as a handle, not as a pointer to one: the node stores its handle in this member
       itself, and the host reads it back from the same record. */
    CHIHANDLE phNodeSession; /* written by the node: its node handle */
    uint32_t  nodeId;
    /* Fills bytes 28 to 31, so that the 8-byte nodeFlags falls on its aligned offset 32 without
       hidden padding. */
    uint32_t  reserved1;
    uint64_t  nodeFlags;
    uint32_t  nodeInstanceId;
    /* Runs from byte 44 to the end: 44 + 68 = 112, a multiple of 8, so the compiler adds no tail
       padding. */
    uint8_t   reserved2[68];
};
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, size, 0);
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, hChiSession, 8);
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, phNodeSession, 16);
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, nodeId, 24);
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, reserved1, 28);
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, nodeFlags, 32);
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, nodeInstanceId, 40);
CHI_ASSERT_OFFSET(ChiNodeCreateInfo, reserved2, 44);
CHI_ASSERT_SIZE(ChiNodeCreateInfo, 112);

/*
 * After the last destroy the node has ended what it started, however it started it: no thread (known by identity,
 * not by count), no process (a double fork, CLONE_PARENT, setsid or a group of its own included) and no descriptor
 * (0 to 2 and those above the soft limit included); over many creates and destroys its heap and mappings stop
 * growing. What the library's constructors start and its destructors end is the library's own. Across every
 * callback the node leaves the process's signal dispositions and mask, its resource limits and its dumpable flag
 * as the host set them.
 */
struct ChiNodedestroyInfo {
    uint32_t  size;          /* not read by the node */
    uint32_t  reserved0;
    /* An input that is also written: after the call this copy of the handle is null, while other
       copies the host keeps are not changed. */
    CHIHANDLE hNodeSession;  /* cleared by the node after the delete */
};
CHI_ASSERT_OFFSET(ChiNodedestroyInfo, size, 0);
CHI_ASSERT_OFFSET(ChiNodedestroyInfo, hNodeSession, 8);
CHI_ASSERT_SIZE(ChiNodedestroyInfo, 16);

/* Holds 4-byte members only, so it needs just 4-byte alignment. That is what lets it start at byte
   4 of the input-port record and at byte 16 of the output-port record. */
struct BufferRequirement {
    uint32_t minWidth;
    uint32_t minHeight;
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t optimalWidth;
    uint32_t optimalHeight;
};
CHI_ASSERT_OFFSET(BufferRequirement, minWidth, 0);
CHI_ASSERT_OFFSET(BufferRequirement, minHeight, 4);
CHI_ASSERT_OFFSET(BufferRequirement, maxWidth, 8);
CHI_ASSERT_OFFSET(BufferRequirement, maxHeight, 12);
CHI_ASSERT_OFFSET(BufferRequirement, optimalWidth, 16);
CHI_ASSERT_OFFSET(BufferRequirement, optimalHeight, 20);
CHI_ASSERT_SIZE(BufferRequirement, 24);

/* One element of the output-port array; 104 bytes apart. */
struct ChiOutputPortQueryBufferInfo {
    uint32_t           outputPortId;
    uint32_t           numConnectedInputPorts;
    BufferRequirement* pBufferRequirementsOfInputPorts;
    BufferRequirement  outputBufferOption;
    /* Pads the element to 40 + 64 = 104 bytes. The size is also the array stride, so port n starts
       at n * 104. */
    uint8_t            reserved[64];
};
CHI_ASSERT_OFFSET(ChiOutputPortQueryBufferInfo, outputPortId, 0);
CHI_ASSERT_OFFSET(ChiOutputPortQueryBufferInfo, numConnectedInputPorts, 4);
CHI_ASSERT_OFFSET(ChiOutputPortQueryBufferInfo, pBufferRequirementsOfInputPorts, 8);
CHI_ASSERT_OFFSET(ChiOutputPortQueryBufferInfo, outputBufferOption, 16);
/* Checks the nested member through its parent: 16 for outputBufferOption plus 16 within it gives
   32. */
CHI_ASSERT_OFFSET(ChiOutputPortQueryBufferInfo, outputBufferOption.optimalWidth, 32);
CHI_ASSERT_OFFSET(ChiOutputPortQueryBufferInfo, outputBufferOption.optimalHeight, 36);
CHI_ASSERT_OFFSET(ChiOutputPortQueryBufferInfo, reserved, 40);
CHI_ASSERT_SIZE(ChiOutputPortQueryBufferInfo, 104);

/* One element of the input-port option array; 32 bytes apart. */
struct ChiInputPortQueryBufferInfo {
    uint32_t          inputPortId;
    /* Starts right after the port id, unlike in the output record, so optimalWidth is at 4 + 16 =
       20 here and at 32 there. The two arrays cannot share access code based on offsets. */
    BufferRequirement inputBufferOption;
    /* Without this word the elements would be 28 bytes apart, and every input port after the first
       would be read from the wrong place. */
    uint32_t          reserved;
};
CHI_ASSERT_OFFSET(ChiInputPortQueryBufferInfo, inputPortId, 0);
CHI_ASSERT_OFFSET(ChiInputPortQueryBufferInfo, inputBufferOption, 4);
CHI_ASSERT_OFFSET(ChiInputPortQueryBufferInfo, inputBufferOption.optimalWidth, 20);
CHI_ASSERT_OFFSET(ChiInputPortQueryBufferInfo, inputBufferOption.optimalHeight, 24);
CHI_ASSERT_OFFSET(ChiInputPortQueryBufferInfo, reserved, 28);
CHI_ASSERT_SIZE(ChiInputPortQueryBufferInfo, 32);

struct ChiNodeQueryBufferInfo {
    uint32_t                      size;          /* at least 56 */
    uint32_t                      reserved0;
    CHIHANDLE                     hNodeSession;
    /* Length of the pOutputPortQueryInfo array, as numInputPorts is for pInputOptions; each count
       bounds its own array only. */
    uint32_t                      numOutputPorts;
    /* Explicit padding: the pointer that follows needs offset 24, and a named member keeps the gap
       visible. reserved2 does the same for pInputOptions at 40. */
    uint32_t                      reserved1;
    ChiOutputPortQueryBufferInfo* pOutputPortQueryInfo;
    uint32_t                      numInputPorts;
    uint32_t                      reserved2;
    ChiInputPortQueryBufferInfo*  pInputOptions;
    uint8_t                       reserved3[8];
};
CHI_ASSERT_OFFSET(ChiNodeQueryBufferInfo, size, 0);
CHI_ASSERT_OFFSET(ChiNodeQueryBufferInfo, hNodeSession, 8);
CHI_ASSERT_OFFSET(ChiNodeQueryBufferInfo, numOutputPorts, 16);
CHI_ASSERT_OFFSET(ChiNodeQueryBufferInfo, pOutputPortQueryInfo, 24);
CHI_ASSERT_OFFSET(ChiNodeQueryBufferInfo, numInputPorts, 32);
CHI_ASSERT_OFFSET(ChiNodeQueryBufferInfo, pInputOptions, 40);
CHI_ASSERT_OFFSET(ChiNodeQueryBufferInfo, reserved3, 48);
CHI_ASSERT_SIZE(ChiNodeQueryBufferInfo, 56);

/* The head of a buffer format; the host's record may be longer. */
struct ChiBufferFormat {
    /* As the host's record may be longer, reach it through its pointer only.
       sizeof(ChiBufferFormat) is not a valid step to a following record, and a copy of this struct
       loses the host's remaining bytes. */
    uint32_t width;
    uint32_t height;
    uint32_t format;   /* the host's format code */
};
CHI_ASSERT_OFFSET(ChiBufferFormat, width, 0);
CHI_ASSERT_OFFSET(ChiBufferFormat, height, 4);
CHI_ASSERT_OFFSET(ChiBufferFormat, format, 8);
CHI_ASSERT_SIZE(ChiBufferFormat, 12);

/* Called once for every output port the buffer query gave; the format record is the host's, only read. */
struct ChiNodeSetBufferPropertiesInfo {
    uint32_t         size;          /* at least 56 */
    uint32_t         reserved0;
    CHIHANDLE        hNodeSession;
    /* The format behind pFormat is for this one port, so a node with several ports needs one call
       for each. */
    uint32_t         portId;
    uint32_t         reserved1;
    ChiBufferFormat* pFormat;
    uint8_t          reserved2[24];
};
CHI_ASSERT_OFFSET(ChiNodeSetBufferPropertiesInfo, size, 0);
CHI_ASSERT_OFFSET(ChiNodeSetBufferPropertiesInfo, hNodeSession, 8);
CHI_ASSERT_OFFSET(ChiNodeSetBufferPropertiesInfo, portId, 16);
CHI_ASSERT_OFFSET(ChiNodeSetBufferPropertiesInfo, pFormat, 24);
CHI_ASSERT_OFFSET(ChiNodeSetBufferPropertiesInfo, reserved2, 32);
CHI_ASSERT_SIZE(ChiNodeSetBufferPropertiesInfo, 56);

/* One more than MaxDependencyEntries, so tags[64] has no partner in entries. Code that fills both
   arrays side by side must stop at 64, or it writes past entries into dependencyFlag0. */
constexpr uint32_t MaxDependencyTags    = 65;
constexpr uint32_t MaxDependencyEntries = 64;

/* The platform's record of what a request still waits for. */
struct DependencyRecord {
    uint32_t  size;
    uint32_t  reserved0;
    CHIHANDLE hNodeSession;
    uint32_t  count;
    /* 65 tags take 260 bytes, from 20 to 279, which brings the 8-byte entries to offset 280
       without padding. */
    uint32_t  tags[MaxDependencyTags];
    uint64_t  entries[MaxDependencyEntries];  /* parallel to tags; the node writes 0 */
    uint32_t  dependencyFlag0;                /* set to 1 when dependencies are reported */
    /* Separates the two flags: 796 + 524 = 1320. Both flags are set when dependencies are
       reported, so a change to one needs the same change to the other. */
    uint8_t   reserved1[524];
    uint32_t  dependencyFlag1;                /* set to 1 when dependencies are reported */
    /* Rounds the record up to 1328, a multiple of the 8-byte alignment its handle and entries
       require. */
    uint32_t  reserved2;
};
CHI_ASSERT_OFFSET(DependencyRecord, size, 0);
CHI_ASSERT_OFFSET(DependencyRecord, hNodeSession, 8);
CHI_ASSERT_OFFSET(DependencyRecord, count, 16);
CHI_ASSERT_OFFSET(DependencyRecord, tags, 20);
CHI_ASSERT_OFFSET(DependencyRecord, entries, 280);
CHI_ASSERT_OFFSET(DependencyRecord, dependencyFlag0, 792);
CHI_ASSERT_OFFSET(DependencyRecord, reserved1, 796);
CHI_ASSERT_OFFSET(DependencyRecord, dependencyFlag1, 1320);
CHI_ASSERT_OFFSET(DependencyRecord, reserved2, 1324);
CHI_ASSERT_SIZE(DependencyRecord, 1328);

/* The host's record behind byte 64 of a process request; the node's create-flag step writes bytes 4 to 11. */
struct ChiNodeRequestFlagRecord {
    uint32_t reserved0;
    /* Together with flagHigh this forms the little-endian 64-bit value 1 at byte 4. A uint64_t
       member could not express it, because alignment would move it to byte 8. */
    uint32_t flagLow;    /* 1 after the create-flag step */
    uint32_t flagHigh;   /* 0 after the create-flag step */
    uint32_t reserved1;
};
CHI_ASSERT_OFFSET(ChiNodeRequestFlagRecord, flagLow, 4);
CHI_ASSERT_OFFSET(ChiNodeRequestFlagRecord, flagHigh, 8);
CHI_ASSERT_SIZE(ChiNodeRequestFlagRecord, 16);

struct ChiNodeProcessRequestInfo {
    /* The minimum equals the whole struct, so once size has been tested every member here lies
       within the host's record. */
    uint32_t                  size;          /* at least 112 */
    uint32_t                  reserved0;
    CHIHANDLE                 hNodeSession;
    uint64_t                  frameNum;
    /* Points to a record of the platform that the node fills in place to report what this frame
       still waits for. */
    DependencyRecord*         pDependency;
    uint8_t                   reserved1[32];
    /* Its offset, 64, follows from the 32 reserved bytes after pDependency: 32 + 32 = 64. */
    ChiNodeRequestFlagRecord* pRequestFlags;
    uint8_t                   reserved2[40];
};
CHI_ASSERT_OFFSET(ChiNodeProcessRequestInfo, size, 0);
CHI_ASSERT_OFFSET(ChiNodeProcessRequestInfo, hNodeSession, 8);
CHI_ASSERT_OFFSET(ChiNodeProcessRequestInfo, frameNum, 16);
CHI_ASSERT_OFFSET(ChiNodeProcessRequestInfo, pDependency, 24);
CHI_ASSERT_OFFSET(ChiNodeProcessRequestInfo, reserved1, 32);
CHI_ASSERT_OFFSET(ChiNodeProcessRequestInfo, pRequestFlags, 64);
CHI_ASSERT_OFFSET(ChiNodeProcessRequestInfo, reserved2, 72);
CHI_ASSERT_SIZE(ChiNodeProcessRequestInfo, 112);

/* The 24-byte head plus 64 tags of 4 bytes: 24 + 256 = 280. */
constexpr uint32_t ChiNodeMetadataListSize = 280;
constexpr uint32_t MaxPublishTags          = 64;

/* Writes stay inside the 280 bytes on every call, not only the first; the tags it lists, with those a
   vendor-tag lookup returned, are the only ones the node may publish. */
struct ChiNodeMetadataList {
    /* An exact match, whereas the other records state a minimum: a longer list is refused as well
       as a shorter one. */
    uint32_t  size;           /* exactly 280 */
    uint32_t  reserved0;
    CHIHANDLE hNodeSession;
    /* Number of leading tagArray slots in use; it must not exceed MaxPublishTags, as the array is
       the last member and a further tag would land outside the record. */
    uint32_t  tagCount;
    uint32_t  auxCount;       /* set to 0 whenever tagCount is written */
    uint32_t  tagArray[MaxPublishTags];
};
CHI_ASSERT_OFFSET(ChiNodeMetadataList, size, 0);
CHI_ASSERT_OFFSET(ChiNodeMetadataList, hNodeSession, 8);
CHI_ASSERT_OFFSET(ChiNodeMetadataList, tagCount, 16);
CHI_ASSERT_OFFSET(ChiNodeMetadataList, auxCount, 20);
CHI_ASSERT_OFFSET(ChiNodeMetadataList, tagArray, 24);
/* Ties the hand-written constant to the struct. Raising MaxPublishTags alone fails here: 65 tags
   need 284 bytes, padded to 288. */
CHI_ASSERT_SIZE(ChiNodeMetadataList, ChiNodeMetadataListSize);

/* ------------------------------------------------------------------------- */
/* The callback table                                                        */
/* ------------------------------------------------------------------------- */

using PFNNODEGETCAPS            = CDKResult (*)(ChiNodeCapsInfo*);
using PFNNODEQUERYVENDORTAG     = CDKResult (*)(ChiQueryVendorTag*);
using PFNNODECREATE             = CDKResult (*)(ChiNodeCreateInfo*);
using PFNNODEDESTROY            = CDKResult (*)(ChiNodedestroyInfo*);
using PFNNODEQUERYBUFFERINFO    = CDKResult (*)(ChiNodeQueryBufferInfo*);
using PFNNODESETBUFFERINFO      = CDKResult (*)(ChiNodeSetBufferPropertiesInfo*);
using PFNNODEPROCREQUEST        = CDKResult (*)(ChiNodeProcessRequestInfo*);
using PFNNODESETNODEINTERFACE   = CDKResult (*)(ChiNodeInterface*);
using PFNNODEQUERYPUBLISHLIST   = CDKResult (*)(ChiNodeMetadataList*);
using PFNNODEFLUSHREQUEST       = CDKResult (*)(ChiNodeFlushRequestInfo*);
using PFNNODEFLUSHRESPONSETIME  = CDKResult (*)(ChiNodeResponseInfo*);

/* Filled by ChiNodeEntry; members the node does not fill keep the host's bytes. */
struct NodeCallbackTable {
    /* The table belongs to the host, which passes it to ChiNodeEntry; the node writes into it in
       place and does not replace it. */
    uint32_t                 size;           /* the host's; not read */
    uint32_t                 majorVersion;   /* the node writes 0 */
    uint32_t                 minorVersion;   /* the node writes 0 */
    uint32_t                 reserved0;
    PFNNODEGETCAPS           pGetCapabilities;
    PFNNODEQUERYVENDORTAG    pQueryVendorTag;
    PFNNODECREATE            pCreate;
    PFNNODEDESTROY           pDestroy;
    PFNNODEQUERYBUFFERINFO   pQueryBufferInfo;
    /* Two 8-byte slots at bytes 56 to 71 that keep pSetBufferInfo at 72. The node must not clear
       them, so filling the table with zeros as a whole is not an option. */
    void*                    reserved1[2];
    PFNNODESETBUFFERINFO     pSetBufferInfo;
    void*                    reserved2[2];
    PFNNODEPROCREQUEST       pProcessRequest;
    /* Hands the node the ChiNodeInterface through which it calls back into the host. */
    PFNNODESETNODEINTERFACE  pSetNodeInterface;
    /* Seven slots, 112 + 56 = 168, put pQueryMetadataPublishList in its place. */
    void*                    reserved3[7];
    PFNNODEQUERYPUBLISHLIST  pQueryMetadataPublishList;
    PFNNODEFLUSHREQUEST      pFlushRequest;
    PFNNODEFLUSHRESPONSETIME pGetFlushResponseTime;
};
/* Here a wrong offset would make the host jump through another callback's pointer, with a record
   of the wrong type as argument. */
CHI_ASSERT_OFFSET(NodeCallbackTable, size, 0);
CHI_ASSERT_OFFSET(NodeCallbackTable, majorVersion, 4);
CHI_ASSERT_OFFSET(NodeCallbackTable, minorVersion, 8);
CHI_ASSERT_OFFSET(NodeCallbackTable, reserved0, 12);
CHI_ASSERT_OFFSET(NodeCallbackTable, pGetCapabilities, 16);
CHI_ASSERT_OFFSET(NodeCallbackTable, pQueryVendorTag, 24);
CHI_ASSERT_OFFSET(NodeCallbackTable, pCreate, 32);
CHI_ASSERT_OFFSET(NodeCallbackTable, pDestroy, 40);
CHI_ASSERT_OFFSET(NodeCallbackTable, pQueryBufferInfo, 48);
CHI_ASSERT_OFFSET(NodeCallbackTable, reserved1, 56);
CHI_ASSERT_OFFSET(NodeCallbackTable, pSetBufferInfo, 72);
CHI_ASSERT_OFFSET(NodeCallbackTable, reserved2, 80);
CHI_ASSERT_OFFSET(NodeCallbackTable, pProcessRequest, 96);
CHI_ASSERT_OFFSET(NodeCallbackTable, pSetNodeInterface, 104);
CHI_ASSERT_OFFSET(NodeCallbackTable, reserved3, 112);
CHI_ASSERT_OFFSET(NodeCallbackTable, pQueryMetadataPublishList, 168);
CHI_ASSERT_OFFSET(NodeCallbackTable, pFlushRequest, 176);
CHI_ASSERT_OFFSET(NodeCallbackTable, pGetFlushResponseTime, 184);
/* 16 bytes of header and 22 pointer slots, reserved ones included: 16 + 22 * 8 = 192. */
CHI_ASSERT_SIZE(NodeCallbackTable, 192);

/*
 * The library's one exported function, and the only symbol it defines for others: the C++ runtime's weak and
 * unique symbols survive -fvisibility=hidden, so link with a version script, { global: ChiNodeEntry; local: *; };
 * (-Wl,--version-script=FILE).
 */
extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* pTable);
using PFNCHINODEENTRY = void (*)(NodeCallbackTable*);
