/* SPDX-License-Identifier: Apache-2.0 */
/* The functions and objects a shared object exports, read from its dynamic symbol table. */
#pragma once

#include <set>
#include <string>

namespace chivalidate {

/* False, with the reason, when the file is no 64-bit ELF file with a dynamic symbol table. */
bool exportedSymbols(const std::string& path, std::set<std::string>* defined, std::string* error);

} /* namespace chivalidate */
