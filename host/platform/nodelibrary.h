/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Loads a node library the way the camera stack does: dlopen with every
 * symbol bound at once, then its one entry point fills a callback table.
 */
#pragma once

#include <memory>
#include <string>

#include "chinode.h"

namespace chihost {

class NodeLibrary {
public:
    /*
     * Opens the library at `path` and fills its callback table. Null, with
     * the reason in `error`, when it cannot be opened, has no ChiNodeEntry,
     * or leaves a callback of the table empty.
     */
    static std::unique_ptr<NodeLibrary> open(const std::string& path, std::string* error);

    ~NodeLibrary();
    NodeLibrary(const NodeLibrary&)            = delete;
    NodeLibrary& operator=(const NodeLibrary&) = delete;

    const NodeCallbackTable& callbacks() const { return m_table; }
    PFNCHINODEENTRY          entry() const { return m_entry; }
    const std::string&       path() const { return m_path; }

private:
    NodeLibrary() = default;

    void*             m_handle = nullptr;
    PFNCHINODEENTRY   m_entry  = nullptr;
    NodeCallbackTable m_table  = {};
    std::string       m_path;
};

} /* namespace chihost */
