/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/loader.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chicore {

std::string NodeLibrary::unusable(const std::string& path)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) {
        return path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return path + ": is a directory";
    }
    if (!S_ISREG(st.st_mode)) {
        return path + ": not a shared library: not a regular file";
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path + ": " + std::strerror(errno);
    }
    unsigned char magic[4] = {};
    const ssize_t n        = ::read(fd, magic, sizeof(magic));
    ::close(fd);
    if (n != 4 || magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') {
        return path + ": not a shared library: no ELF header";
    }
    return "";
}

std::string NodeLibrary::loadPath(const std::string& path)
{
    /* A name without a slash would send dlopen through the loader's search path. */
    return path.find('/') == std::string::npos ? "./" + path : path;
}

std::unique_ptr<NodeLibrary> NodeLibrary::open(const std::string& path, std::string* error, const LoadOptions& options)
{
    auto fail = [error](const std::string& why) -> std::unique_ptr<NodeLibrary> {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    };

    std::unique_ptr<NodeLibrary> lib(new NodeLibrary());
    lib->m_path   = path;
    lib->m_unload = options.unload;
    if (options.enter != nullptr) {
        options.enter("dlopen");
    }
    lib->m_handle = dlopen(loadPath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (options.leave != nullptr) {
        options.leave();
    }
    if (lib->m_handle == nullptr) {
        const char* why = dlerror();
        return fail(why != nullptr ? why : "dlopen failed");
    }
    lib->m_entry = reinterpret_cast<PFNCHINODEENTRY>(dlsym(lib->m_handle, "ChiNodeEntry"));
    if (lib->m_entry == nullptr) {
        return fail(path + ": no ChiNodeEntry");
    }

    lib->m_table.size = sizeof(NodeCallbackTable);
    if (options.enter != nullptr) {
        options.enter("ChiNodeEntry");
    }
    lib->m_entry(&lib->m_table);
    if (options.leave != nullptr) {
        options.leave();
    }
    if (!options.requireCallbacks) {
        return lib;
    }

    const NodeCallbackTable& t = lib->m_table;
    const struct {
        bool        empty;
        const char* name;
    } slots[] = {
        { t.pGetCapabilities == nullptr, "pGetCapabilities" },
        { t.pQueryVendorTag == nullptr, "pQueryVendorTag" },
        { t.pCreate == nullptr, "pCreate" },
        { t.pDestroy == nullptr, "pDestroy" },
        { t.pQueryBufferInfo == nullptr, "pQueryBufferInfo" },
        { t.pSetBufferInfo == nullptr, "pSetBufferInfo" },
        { t.pProcessRequest == nullptr, "pProcessRequest" },
        { t.pSetNodeInterface == nullptr, "pSetNodeInterface" },
        { t.pQueryMetadataPublishList == nullptr, "pQueryMetadataPublishList" },
        { t.pFlushRequest == nullptr, "pFlushRequest" },
        { t.pGetFlushResponseTime == nullptr, "pGetFlushResponseTime" },
    };
    std::string empty;
    for (const auto& s : slots) {
        if (s.empty) {
            empty += (empty.empty() ? "" : ", ") + std::string(s.name);
        }
    }
    if (!empty.empty()) {
        return fail(path + ": ChiNodeEntry left " + (empty.find(',') == std::string::npos ? "a callback" : "callbacks") +
                    " empty: " + empty);
    }
    return lib;
}

NodeLibrary::~NodeLibrary()
{
    if (m_handle != nullptr && m_unload) {
        dlclose(m_handle);
    }
}

} /* namespace chicore */
