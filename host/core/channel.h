/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The batched channel from a supervised child to its parent. The child
 * stages whole messages in the page shared with the parent and sends them
 * down a pipe in batches; when the child dies, the parent takes what was
 * staged but never sent from the page, so nothing the child finished is
 * lost. Every message carries a sequence number, so one seen through the
 * pipe and again in the page counts once. Nothing the child writes is
 * trusted: the reader checks every header before use.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace chicore {

struct MessageHeader {
    uint32_t kind;     /* the command's own message kinds */
    uint32_t bytes;    /* payload bytes after the header */
    uint64_t sequence; /* counts messages from 0 */
};
static_assert(sizeof(MessageHeader) == 16, "record layout");

constexpr size_t StagingBytes    = 512u << 10;
constexpr size_t MaxMessageBytes = 64u << 10;

/* In the shared page. Written by the child only. */
struct ChannelPage {
    std::atomic<uint64_t> staged{ 0 }; /* bytes of whole messages in `staging` not yet sent */
    std::atomic<uint32_t> broken{ 0 }; /* the node closed or replaced the channel's descriptor */
    alignas(16) uint8_t staging[StagingBytes];
};

/* The child's end. Not thread-safe: a child with several writing threads holds a lock around it. */
class ChannelWriter {
public:
    ChannelWriter(ChannelPage* page, int fd);

    /* Stages one message of `aBytes` then `bBytes` (both at most MaxMessageBytes together). */
    void append(uint32_t kind, const void* a, size_t aBytes, const void* b = nullptr, size_t bBytes = 0);
    /*
     * Adds `bytes` to the message staged last when it is of `kind` and stays
     * within `mostBytes`, else stages a new one: the page holds whole messages
     * after every call.
     */
    void extend(uint32_t kind, const void* data, size_t bytes, size_t mostBytes);
    /*
     * Sends everything staged. A parent that is gone, or a descriptor the
     * node closed or replaced, ends the child (exit status 3); the latter is
     * marked in the page first.
     */
    void flush();
    /* Whether the descriptor is still the channel's pipe; marks the page when not. */
    bool intact();

    size_t staged() const { return m_staged; }

private:
    static constexpr size_t NoOpen = ~size_t(0);

    ChannelPage* m_page;
    int          m_fd;
    uint64_t     m_device = 0; /* of the pipe, as it was handed over */
    uint64_t     m_inode  = 0;
    size_t       m_staged   = 0;
    uint64_t     m_sequence = 0;
    size_t       m_openAt   = NoOpen; /* offset of the message `extend` may grow */
    uint32_t     m_openKind = 0;
    uint32_t     m_openBytes = 0;
};

/* What the parent does with each message, in sequence. */
class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    /* False stops the child: nothing more is delivered. */
    virtual bool message(uint32_t kind, const uint8_t* payload, uint32_t bytes) = 0;
    /* The child sent what no child sends ("a message of 70000 bytes"); nothing more is delivered. */
    virtual void corrupt(const std::string& what) = 0;
};

/* The parent's end: whole messages out of the pipe's bytes, and out of the page at the end. */
class ChannelReader {
public:
    explicit ChannelReader(ChannelHandler& handler) : m_handler(handler), m_buffer(2u << 20) {}

    /* Reads what `fd` holds now; false at its end, on an error, or once delivery stopped. */
    bool read(int fd);
    /* The messages staged in `page` and never sent; after the child ended. */
    void recover(const ChannelPage& page);

    bool stopped() const { return m_stopped; }
    bool atEnd() const { return m_eof; }

private:
    size_t take(const uint8_t* data, size_t bytes);

    ChannelHandler&      m_handler;
    std::vector<uint8_t> m_buffer;
    size_t               m_have     = 0;
    uint64_t             m_sequence = 0;
    bool                 m_stopped  = false;
    bool                 m_eof      = false;
};

} /* namespace chicore */
