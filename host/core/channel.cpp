/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace chicore {

// Remembers which file the descriptor stands for, by device and inode, because the number alone
// proves nothing once other code in the process can close and reopen it. intact() compares against
// this pair.
ChannelWriter::ChannelWriter(ChannelPage* page, int fd) : m_page(page), m_fd(fd)
{
    struct stat st = {};
    if (fstat(fd, &st) == 0) {
        m_device = st.st_dev;
        m_inode  = st.st_ino;
    }
}

bool ChannelWriter::intact()
{
    struct stat st = {};
    if (fstat(m_fd, &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode) {
        return true;
    }
    // Marked in the shared page, which the parent can still read after this process has exited.
    m_page->broken.store(1, std::memory_order_release);
    return false;
}

void ChannelWriter::append(uint32_t kind, const void* a, size_t aBytes, const void* b, size_t bBytes)
{
    // Closes the last message to extend(), which reopens the new one itself after its own append.
    m_openAt          = NoOpen;
    const size_t need = sizeof(MessageHeader) + aBytes + bBytes;
    // The largest message, 65536 payload bytes and a 16-byte header, fits an empty page, so one
    // flush makes enough room.
    if (m_staged + need > StagingBytes) {
        flush();
    }
    const MessageHeader header = { kind, static_cast<uint32_t>(aBytes + bBytes), m_sequence++ };
    uint8_t*            at     = m_page->staging + m_staged;
    std::memcpy(at, &header, sizeof(header));
    std::memcpy(at + sizeof(header), a, aBytes);
    if (bBytes != 0) {
        std::memcpy(at + sizeof(header) + aBytes, b, bBytes);
    }
    m_staged += need;
    // Published only after header and payload are in place: a parent that reads this count with
    // acquire finds the bytes below it written.
    m_page->staged.store(m_staged, std::memory_order_release);
}

void ChannelWriter::extend(uint32_t kind, const void* data, size_t bytes, size_t mostBytes)
{
    // A message grows only while it is the last one staged. With 3000 bytes open, 1200 more and a
    // `mostBytes` of 4096, the sum of 4200 starts a new message.
    if (m_openAt == NoOpen || m_openKind != kind || m_openBytes + bytes > mostBytes || m_staged + bytes > StagingBytes) {
        append(kind, data, bytes);
        m_openAt    = m_staged - sizeof(MessageHeader) - bytes;
        m_openKind  = kind;
        m_openBytes = static_cast<uint32_t>(bytes);
        return;
    }
    std::memcpy(m_page->staging + m_staged, data, bytes);
    m_openBytes += static_cast<uint32_t>(bytes);
    // Patches the length inside the staged header; the sequence number stays, so the grown message
    // still counts as one.
    std::memcpy(m_page->staging + m_openAt + offsetof(MessageHeader, bytes), &m_openBytes, sizeof(m_openBytes));
    m_staged += bytes;
    m_page->staged.store(m_staged, std::memory_order_release);
}

void ChannelWriter::flush()
{
    /* A descriptor the node reopened under the same number must not take the host's bytes. */
    if (m_staged != 0 && !intact()) {
        _exit(3);
    }
    size_t done = 0;
    // A pipe may accept part of a batch. The page's count stays at the full batch until all of it
    // is written, so after a death midway the page still holds every message of it, and the reader
    // drops the ones it has already had.
    while (done < m_staged) {
        const ssize_t n = ::write(m_fd, m_page->staging + done, m_staged - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (errno == EBADF) {
                m_page->broken.store(1, std::memory_order_release);
            }
            _exit(3); /* the parent is gone */
        }
        done += static_cast<size_t>(n);
    }
    m_staged = 0;
    // What was sent can no longer grow, and the next message starts at offset 0 of the page again.
    m_openAt = NoOpen;
    m_page->staged.store(0, std::memory_order_release);
}

bool ChannelReader::read(int fd)
{
    if (m_stopped || m_eof) {
        return false;
    }
    // The buffer holds 2 MiB and take() leaves less than one message behind, so the size asked for
    // is not 0 and a result of 0 means the end of the pipe.
    const ssize_t got = ::read(fd, m_buffer.data() + m_have, m_buffer.size() - m_have);
    if (got == 0) {
        m_eof = true;
        return false;
    }
    if (got < 0) {
        // An interrupted or empty read also returns false but leaves atEnd() false, so the caller
        // can try again.
        if (errno != EINTR && errno != EAGAIN) {
            m_eof = true;
        }
        return false;
    }
    m_have += static_cast<size_t>(got);
    const size_t used = take(m_buffer.data(), m_have);
    std::memmove(m_buffer.data(), m_buffer.data() + used, m_have - used);
    m_have -= used;
    return !m_stopped;
}

void ChannelReader::recover(const ChannelPage& page)
{
    if (m_stopped) {
        return;
    }
    // The count comes from the child, so it is capped at the page's size before it bounds any
    // read.
    const uint64_t staged = std::min<uint64_t>(page.staged.load(std::memory_order_acquire), StagingBytes);
    // A message cut off in the pipe, still partial in `m_buffer`, needs no joining: the page has
    // it from its header on.
    take(page.staging, static_cast<size_t>(staged));
}

size_t ChannelReader::take(const uint8_t* data, size_t bytes)
{
    size_t used = 0;
    while (!m_stopped && bytes - used >= sizeof(MessageHeader)) {
        MessageHeader header;
        // Copied out because payloads of any length leave later headers unaligned.
        std::memcpy(&header, data + used, sizeof(header));
        // Judged before waiting for the payload; a length beyond the limit might never fit the
        // buffer.
        if (header.bytes > MaxMessageBytes) {
            m_stopped = true;
            m_handler.corrupt("a message of " + std::to_string(header.bytes) + " bytes");
            break;
        }
        if (bytes - used < sizeof(header) + header.bytes) {
            break;
        }
        const uint8_t* payload = data + used + sizeof(header);
        used += sizeof(header) + header.bytes;
        if (header.sequence < m_sequence) {
            continue; /* seen already, through the pipe */
        }
        // A gap means a message was lost or the header is damaged. With 5 due, 4 is skipped as a
        // repeat, 5 is delivered and 7 stops the reader.
        if (header.sequence != m_sequence) {
            m_stopped = true;
            m_handler.corrupt("message " + std::to_string(header.sequence) + " where " + std::to_string(m_sequence) +
                              " was due");
            break;
        }
        ++m_sequence;
        // The payload points into the caller's buffer, which read() shifts afterwards, so a
        // handler that needs it later must copy it.
        if (!m_handler.message(header.kind, payload, header.bytes)) {
            m_stopped = true;
        }
    }
    return used;
}

} /* namespace chicore */
