/* SPDX-License-Identifier: Apache-2.0 */
/* What a shared object exports and what it needs, read from its dynamic symbol table. */
#pragma once

#include <set>
#include <string>

namespace chihost {

struct DynamicSymbols {
    std::set<std::string> defined;   /* every symbol the library defines for others, of any type */
    std::set<std::string> versions;  /* the version names its version script defines (not in `defined`) */
    std::set<std::string> undefined; /* what it needs from the process */
};

/* False, with the reason, when the file is no 64-bit ELF file with a dynamic symbol table. */
bool readDynamicSymbols(const std::string& path, DynamicSymbols* out, std::string* error);

} /* namespace chihost */
