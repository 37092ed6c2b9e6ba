/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The Android formats compiled into a node library, as (level tag, message
 * format): "[LEVEL]%s %s:%d %s() " + format + "\n" in its read-only data.
 * Tables of the node's lines are held against them.
 */
#pragma once

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

namespace nodetest {

inline const char* const g_levelTags[] = { "[ERROR]", "[ WARN]", "[ INFO]", "[VERBOSE]" };

/* Empty when the library cannot be read. */
inline std::set<std::pair<std::string, std::string>> compiledFormats(const std::string& library)
{
    std::ifstream     in(library, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string prefix = "%s %s:%d %s() ";
    std::set<std::pair<std::string, std::string>> found;
    for (const char* level : g_levelTags) {
        const std::string head = level + prefix;
        for (size_t at = image.find(head); at != std::string::npos; at = image.find(head, at + 1)) {
            const size_t end = image.find('\0', at);
            if (end == std::string::npos || end == at || image[end - 1] != '\n') {
                continue;
            }
            found.emplace(level, image.substr(at + head.size(), end - 1 - at - head.size()));
        }
    }
    return found;
}

} /* namespace nodetest */
