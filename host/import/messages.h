/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node's messages as import reads them: one table of every message that
 * tells about a frame, with its level, its format and where it stands in a
 * call, and the reading of a message against it.
 */
#pragma once

#include <cstdint>
#include <string>

namespace chimport {

enum class Msg {
    Satisfied, EisRead, SmoothRead, ZoomFailed, SceneAbsent, MoonAbsent, MoonValue,
    PipTagMissing, PipSupportAbsent, PipMaxAbsent, PipRatio, PipResult,
    IcaTag, Transform, CropTag, CropBefore, RatioStep, EisStep, Redefine, SetPs, Memset,
    NoTransform, NoCrop, BufferSet, BufferQuery, Refusal,
};

/* Where in a call the node prints a message. */
enum class Phase {
    Check,  /* outside the update only: the dependency check, or another call than process-request */
    Update, /* in a satisfied request's update only */
    Both,   /* read again by the update */
};

struct NodeMessage {
    Msg         msg;
    char        level;     /* the node's level: 'E', 'W', 'I' or 'V', as capture.h reads the level tag */
    const char* format;    /* the node's own format, leading and trailing blanks dropped; a prefix for refusals */
    int         order;     /* where the line stands in the update's order; -1 outside the update */
    bool        frame;     /* its first number, a %lu, is the frame number */
    Phase       phase;     /* Check: it only checks */
};

/*
 * Every message: the ones read, then the refusals, true node lines whose
 * text starts with the format and that tell nothing about a frame's inputs.
 */
struct MessageTable {
    const NodeMessage* first;
    const NodeMessage* last; /* one past */
    const NodeMessage* begin() const { return first; }
    const NodeMessage* end() const { return last; }
};
MessageTable nodeMessages();

/* The table's row for a message; for Refusal, the first refusal. */
const NodeMessage& messageInfo(Msg msg);

struct Event {
    Msg      msg     = Msg::Refusal;
    uint64_t frame   = 0;  /* the first %lu */
    double   num[16] = {}; /* every other number, in order */
    unsigned count   = 0;
};

enum class Parsed { Known, Refusal, Unknown, BadNumbers };

/* Reads a node message (the text after "function() "); every number is taken as the node printed it. */
Parsed parseMessage(const std::string& message, Event& e);

/* Whether import reads a node message, or would call it malformed. */
bool knownNodeMessage(const std::string& message);

} /* namespace chimport */
