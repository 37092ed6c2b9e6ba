/* SPDX-License-Identifier: Apache-2.0 */
/*
 * One line of a logcat capture: which of logcat's formats it has, who wrote
 * it, and, for a node line, the pieces of the node's log statement.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace chimport {

enum class LineKind {
    Blank,
    Node,      /* a line of the node's log statement */
    Other,     /* another tag or process */
    Banner,    /* logcat's "--------- beginning of main" and the like */
    Chatty,    /* "identical N lines": the writer's previous line N times more */
    Lost,      /* logcat or logd saying lines were dropped */
    Unparsed,  /* no logcat format we know */
    BadNode,   /* looks like the node's, but its head is broken */
};

struct CaptureLine {
    LineKind    kind = LineKind::Blank;
    long        pid  = -1; /* -1 when the format does not carry it */
    long        tid  = -1;
    std::string tag;       /* logcat tag; empty in raw text */
    /* Node lines. */
    char        level = 0; /* 'E', 'W', 'I', 'V' from the level tag */
    std::string file;
    int         line  = 0;
    std::string function;
    std::string message;   /* after "() ", with a leading blank kept; another line's whole message */
    uint64_t    repeat = 0; /* Chatty: lines collapsed */
    /* The line without its message, where the message stood marked by '\x1f': logcat repeats it on every line of
       a message with a line break. */
    std::string head;
    uint32_t    lines = 1; /* the capture's lines it was read from */
};

/*
 * Reads one line (no line end; a trailing CR is dropped) in logcat's
 * threadtime, time, brief, thread, process or tag format, with any of the
 * modifiers that change a line's head (year, epoch, monotonic, usec, nsec,
 * zone, uid, color), or as raw node text.
 */
CaptureLine parseCaptureLine(std::string_view text);

/*
 * Reads a capture's lines in order. Besides what parseCaptureLine reads,
 * it knows -v long, whose header line names the writer of the message lines
 * under it up to a blank line; the header itself reads as a blank line.
 */
class CaptureReader {
public:
    CaptureLine read(std::string_view text);

private:
    CaptureLine m_entry; /* the writer of the long entry under way */
    bool        m_inEntry = false;
};

/*
 * Reads a capture's lines in order with a CaptureReader, and hands on its
 * messages with the number of their first line: a node message that logcat
 * wrote over several lines, each under the same head, comes back whole, its
 * line breaks kept. `lines` is the count of the capture's lines.
 */
bool readCaptureMessages(const std::string& path, const std::function<void(const CaptureLine&, uint64_t)>& each,
                         uint64_t& lines, std::string& error);

/* The level letter of a node line's level tag ("[ERROR]" 'E', "[ WARN]" 'W', ...); 0 for no level of the node's. */
char levelLetter(std::string_view tag);

/*
 * Calls `each` with every line of a file and its number from 1, without the
 * line end or a byte-order mark before the first; a line is cut at 64 KiB. False with one line in `error` when the
 * file cannot be read.
 */
bool readCaptureLines(const std::string& path, const std::function<void(std::string_view, uint64_t)>& each,
                      std::string& error);

} /* namespace chimport */
