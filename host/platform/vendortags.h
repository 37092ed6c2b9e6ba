/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The host's vendor-tag registry: (section, tag name) to tag identifier.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace chihost {

class VendorTagRegistry {
public:
    /* Identifiers handed out by add(section, tag) start here, clear of every selector bit. */
    static constexpr uint32_t FirstVendorTag = 0x80000000u;

    /* Registers the tag under a fresh identifier, or returns the one it has. */
    uint32_t add(const std::string& section, const std::string& tag);
    /* Registers the tag under `id`, replacing an earlier identifier. */
    void add(const std::string& section, const std::string& tag, uint32_t id);
    void remove(const std::string& section, const std::string& tag);

    std::optional<uint32_t> find(const std::string& section, const std::string& tag) const;

private:
    std::map<std::pair<std::string, std::string>, uint32_t> m_tags;
    uint32_t                                                m_next = FirstVendorTag;
};

} /* namespace chihost */
