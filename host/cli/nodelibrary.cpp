/* SPDX-License-Identifier: Apache-2.0 */
#include "host/cli/nodelibrary.h"

#include <climits>
#include <cstdlib>

#include <unistd.h>

namespace chicli {

std::string executablePath()
{
    // readlink() does not end the text with a null byte, so the string is built from the returned
    // length. A failure gives an empty string, which defaultNodeLibrary() checks for.
    char          buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string defaultNodeLibrary()
{
    const std::string self = executablePath();
    if (self.empty()) {
        // Without the tool's own path there is no folder to look in, so the bare name is returned.
        return NodeLibraryName;
    }
    const size_t      slash  = self.rfind('/');
    const std::string dir    = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
    const std::string beside = dir + "/" + NodeLibraryName;
    if (access(beside.c_str(), F_OK) == 0) {
        return beside;
    }
    /* Installed: the install rules put it where the RPATH finds the log sinks; named without the "..". */
    const std::string installed = dir + "/" CHI_NODE_HOST_LIBRARY_DIR "/" + NodeLibraryName;
    char              real[PATH_MAX];
    if (access(installed.c_str(), F_OK) != 0) {
        // Neither place has the library, so the path returned here names a file that was not
        // found.
        return beside;
    }
    return realpath(installed.c_str(), real) != nullptr ? std::string(real) : installed;
}

} /* namespace chicli */
