/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The one loader of node libraries, for every command: dlopen with every
 * symbol bound at once, then the library's one entry point fills a callback
 * table. A bare file name means the file in the current folder, never one
 * found through the loader's search path.
 */
#pragma once

#include <memory>
#include <string>

#include "chi/chinode.h"

namespace chicore {

/* How a command loads the node. */
struct LoadOptions {
    bool requireCallbacks = true; /* refuse a table ChiNodeEntry left with an empty callback */
    bool unload           = true; /* dlclose when the object goes */
    /* Called around dlopen (its constructors run there) and around ChiNodeEntry, so a command can mark
       and time them as callbacks; null for none. */
    void (*enter)(const char* what) = nullptr;
    void (*leave)()                 = nullptr;
};

class NodeLibrary {
public:
    /*
     * Opens the library at `path` and fills its callback table. Null, with
     * the reason in `error`, when it cannot be opened, has no ChiNodeEntry,
     * or (with requireCallbacks) leaves a callback of the table empty.
     */
    static std::unique_ptr<NodeLibrary> open(const std::string& path, std::string* error,
                                             const LoadOptions& options = LoadOptions());

    /* Why `path` cannot be a node library for this host, from the file and its ELF header ("is a directory",
       "not a shared library: an executable", "built for AArch64; this host is x86-64"), or empty;
       `otherMachine`, if given, says whether it was built for another machine. */
    static std::string unusable(const std::string& path, bool* otherMachine = nullptr);
    /* The path dlopen gets: a bare file name means the file in the current folder. */
    static std::string loadPath(const std::string& path);

    ~NodeLibrary();
    NodeLibrary(const NodeLibrary&)            = delete;
    NodeLibrary& operator=(const NodeLibrary&) = delete;

    enum class Unload { Gone, StaysLoaded, Refused };
    /* dlclose; then whether the library left the process. Refused: dlclose failed, with dlerror's text in
       `error`. Nothing of the library is callable after, and the object closes it no more. */
    Unload close(std::string* error);

    const NodeCallbackTable& callbacks() const { return m_table; }
    PFNCHINODEENTRY          entry() const { return m_entry; }
    const std::string&       path() const { return m_path; }
    void*                    handle() const { return m_handle; }

private:
    NodeLibrary() = default;

    void*             m_handle = nullptr;
    PFNCHINODEENTRY   m_entry  = nullptr;
    NodeCallbackTable m_table  = {};
    std::string       m_path;
    bool              m_unload = true;
};

} /* namespace chicore */
