/* SPDX-License-Identifier: Apache-2.0 */
#include "host/platform/vendortags.h"

namespace chihost {

// Keeps one map from (section, tag) to identifier: the two-argument add() hands out consecutive
// numbers and leaves a known pair's number alone, while the three-argument one overwrites it.
uint32_t VendorTagRegistry::add(const std::string& section, const std::string& tag)
{
    auto it = m_tags.find({ section, tag });
    if (it != m_tags.end()) {
        return it->second;
    }
    const uint32_t id = m_next++;
    m_tags.emplace(std::make_pair(section, tag), id);
    return id;
}

void VendorTagRegistry::add(const std::string& section, const std::string& tag, uint32_t id)
{
    m_tags[{ section, tag }] = id;
}

void VendorTagRegistry::remove(const std::string& section, const std::string& tag)
{
    // Erasing an unknown pair does nothing, and m_next does not step back for a removed one.
    m_tags.erase({ section, tag });
}

std::optional<uint32_t> VendorTagRegistry::find(const std::string& section,
                                                const std::string& tag) const
{
    auto it = m_tags.find({ section, tag });
    if (it == m_tags.end()) {
        return std::nullopt;
    }
    return it->second;
}

} /* namespace chihost */
