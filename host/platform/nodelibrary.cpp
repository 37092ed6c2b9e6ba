/* SPDX-License-Identifier: Apache-2.0 */
#include "nodelibrary.h"

#include <dlfcn.h>

namespace chihost {

// Loads a node library and hands it out only once its entry point has filled the callback table
// completely. The object exists before dlopen, so each failing return destroys it and closes
// whatever handle it had.
std::unique_ptr<NodeLibrary> NodeLibrary::open(const std::string& path, std::string* error)
{
    auto fail = [error](const std::string& why) -> std::unique_ptr<NodeLibrary> {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    };

    std::unique_ptr<NodeLibrary> lib(new NodeLibrary());
    lib->m_path   = path;
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    lib->m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->m_handle == nullptr) {
        const char* why = dlerror();
        return fail(why != nullptr ? why : "dlopen failed");
    }
    lib->m_entry = reinterpret_cast<PFNCHINODEENTRY>(dlsym(lib->m_handle, "ChiNodeEntry"));
    if (lib->m_entry == nullptr) {
        return fail(path + ": no ChiNodeEntry");
    }

    // Set before the call, so the entry point can see how large a table it was given.
    lib->m_table.size = sizeof(NodeCallbackTable);
    lib->m_entry(&lib->m_table);

    const NodeCallbackTable& t = lib->m_table;
    if (t.pGetCapabilities == nullptr || t.pQueryVendorTag == nullptr || t.pCreate == nullptr ||
        t.pDestroy == nullptr || t.pQueryBufferInfo == nullptr || t.pSetBufferInfo == nullptr ||
        t.pProcessRequest == nullptr || t.pSetNodeInterface == nullptr ||
        t.pQueryMetadataPublishList == nullptr || t.pFlushRequest == nullptr ||
        t.pGetFlushResponseTime == nullptr) {
        return fail(path + ": ChiNodeEntry left a callback empty");
    }
    return lib;
}

NodeLibrary::~NodeLibrary()
{
    // Null when dlopen failed. Callbacks copied from the table must not be used after this.
    if (m_handle != nullptr) {
        dlclose(m_handle);
    }
}

} /* namespace chihost */
