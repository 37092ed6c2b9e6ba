/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node's descriptors by what they are and where they were opened: noted
 * in the child as the C library opens them, listed by the parent from
 * /proc/<pid>/fd, which no limit or closed descriptor of the node's hides.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/core/marks.h"
#include "host/core/processrules.h"

namespace chicore {

namespace {

/* A fixed table, filled lock-free from whatever thread opened the descriptor. */
struct Noted {
    // -1 marks a slot that is empty or being rewritten; both readers of the table pass over it.
    std::atomic<int>         fd{ -1 };
    std::atomic<const char*> during{ nullptr };
    dev_t                    dev = 0;
    ino_t                    ino = 0;
};
constexpr int    NotedCount = 256;
// Used as a ring: the 257th note overwrites the first, so only the latest 256 are remembered.
Noted            g_noted[NotedCount];
std::atomic<int> g_nextNoted{ 0 };

void copyText(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

/* What /proc/<pid>/fd/<name> is: its identity and where the link points. */
bool describe(int dir, const char* name, DescriptorId& id, std::string& target)
{
    struct stat st = {};
    // With no flags fstatat follows the link, so this is the identity of the open file itself, not
    // of the entry in /proc.
    if (fstatat(dir, name, &st, 0) != 0) {
        return false;
    }
    char          link[256];
    // readlinkat adds no terminator, so the text is taken by its length, at most 255 bytes; a
    // failed read leaves it empty and descriptorText() says "it" instead.
    const ssize_t n = readlinkat(dir, name, link, sizeof(link) - 1);
    // `id.fd` is left to the caller, which has parsed the number from the name.
    id.dev          = st.st_dev;
    id.ino          = st.st_ino;
    target.assign(link, n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

} /* namespace */

bool operator==(const DescriptorId& a, const DescriptorId& b)
{
    // The number alone is not enough: 7 closed and opened again on another file is a different
    // descriptor.
    return a.fd == b.fd && a.dev == b.dev && a.ino == b.ino;
}

void noteDescriptorOrigin(int fd, const char* during)
{
    struct stat st = {};
    if (fd < 0 || during == nullptr || fstat(fd, &st) != 0) {
        return;
    }
    // The counter gives each caller its own slot without a lock.
    Noted& n = g_noted[g_nextNoted.fetch_add(1, std::memory_order_relaxed) % NotedCount];
    n.fd.store(-1, std::memory_order_relaxed);
    n.dev = st.st_dev;
    n.ino = st.st_ino;
    // Only the pointer is kept, so `during` must point to text that outlives the table's use of
    // it, such as a literal.
    n.during.store(during, std::memory_order_relaxed);
    // Stored last, with release: a reader that acquires this number also sees the identity and the
    // text written before it.
    n.fd.store(fd, std::memory_order_release);
}

const char* descriptorOrigin(const DescriptorId& id)
{
    /* The latest note of the number first: a number closed and opened again is the newer descriptor. */
    const int next = g_nextNoted.load(std::memory_order_relaxed);
    for (int k = 1; k <= NotedCount; ++k) {
        // The second modulo keeps the index in range below zero: with `next` at 3 and `k` at 5, -2
        // becomes slot 254.
        const Noted& n = g_noted[((next - k) % NotedCount + NotedCount) % NotedCount];
        if (n.fd.load(std::memory_order_acquire) == id.fd && n.dev == id.dev && n.ino == id.ino) {
            return n.during.load(std::memory_order_relaxed);
        }
    }
    return nullptr;
}

void takeDescriptorOrigins(DescriptorNotes& notes)
{
    notes.originCount = 0;
    for (const Noted& n : g_noted) {
        const int fd = n.fd.load(std::memory_order_acquire);
        // Notes beyond the fixed array are dropped, in slot order and not by age.
        if (fd < 0 || notes.originCount == DescriptorNotes::Most) {
            continue;
        }
        DescriptorNotes::Origin& o = notes.origins[notes.originCount++];
        o.id                       = { fd, n.dev, n.ino };
        // Looked up again instead of copying this slot's own text, so that several notes of one
        // identity all carry the newest. A lookup that finds nothing leaves an empty string.
        copyText(o.during, sizeof(o.during), descriptorOrigin(o.id));
    }
    copyText(notes.last, sizeof(notes.last), reinterpret_cast<const char*>(marks().callback.load()));
}

std::string descriptorText(const std::string& target, const char* during, const char* lastCallback)
{
    // The exact origin wins; the last callback is only a hint of when the descriptor was first
    // seen.
    const std::string what = target.empty() ? "it" : target;
    if (during != nullptr && *during != '\0') {
        return what + ", opened during " + during;
    }
    if (lastCallback != nullptr && *lastCallback != '\0') {
        return what + ", seen first after " + lastCallback + ", its last callback";
    }
    return what;
}

bool leftDescriptorsOf(pid_t pid, const DescriptorNotes& notes, uint32_t& count, std::string& first)
{
    // `hostCount` bounds the walk over `notes.host` below, so a count larger than the array makes
    // the notes unusable. On every false return `count` and `first` keep their old values.
    if (notes.hostCount > DescriptorNotes::Most) {
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/fd", static_cast<int>(pid));
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const list = dir >= 0 ? fdopendir(dir) : nullptr;
    if (list == nullptr) {
        // fdopendir takes over the descriptor only on success; after that closedir closes both,
        // and until then `dir` still serves describe().
        if (dir >= 0) {
            close(dir);
        }
        return false;
    }
    count = 0;
    first.clear();
    int firstFd = -1;
    while (const dirent* e = readdir(list)) {
        char*      end = nullptr;
        const long fd  = std::strtol(e->d_name, &end, 10);
        DescriptorId id;
        std::string  target;
        // Skips "." and "..", and a descriptor that was closed between the listing and the look at
        // it.
        if (e->d_name[0] == '.' || *end != '\0' || !describe(dir, e->d_name, id, target)) {
            continue;
        }
        id.fd     = static_cast<int>(fd);
        bool host = false;
        for (uint32_t k = 0; k < notes.hostCount && !host; ++k) {
            host = notes.host[k] == id;
        }
        // Null means no note matched; an empty string means a note without a known origin. Both
        // count as unknown below.
        const char* during = nullptr;
        for (uint32_t k = 0; k < notes.originCount && during == nullptr; ++k) {
            during = notes.origins[k].id == id ? notes.origins[k].during : nullptr;
        }
        /* Above the host's limit, only one the node opened is the node's. */
        if (host || (static_cast<uint64_t>(fd) >= notes.limit && (during == nullptr || *during == '\0'))) {
            // With a limit of 100, descriptor 120 counts only if a note says what opened it, while
            // 40 counts unless it is in the host's list.
            continue;
        }
        ++count;
        // The directory's order is not relied on: the lowest number is the one described, whatever
        // its place.
        if (firstFd < 0 || id.fd < firstFd) {
            firstFd = id.fd;
            first   = descriptorText(target, during, notes.last);
        }
    }
    closedir(list);
    return true;
}

} /* namespace chicore */
