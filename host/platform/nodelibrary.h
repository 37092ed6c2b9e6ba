/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Loads a node library the way the camera stack does: dlopen with every
 * symbol bound at once, then its one entry point fills a callback table.
 */
#pragma once

#include <memory>
#include <string>

#include "chi/chinode.h"

namespace chihost {

class NodeLibrary {
public:
    /*
     * Opens the library at `path` and fills its callback table. Null, with
     * the reason in `error`, when it cannot be opened, has no ChiNodeEntry,
     * or leaves a callback of the table empty.
     */
    static std::unique_ptr<NodeLibrary> open(const std::string& path, std::string* error);

    /* Why `path` cannot be a node library ("is a directory", "not a shared library: ..."), or empty. */
    static std::string unusable(const std::string& path);
    /* The path dlopen gets: a bare file name means the file in the current folder. */
    static std::string loadPath(const std::string& path);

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
