/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Where chi-node-host finds itself and the node library it loads when none
 * is named: beside the executable in the build tree, in the private library
 * folder once installed.
 */
#pragma once

#include <string>

namespace chicli {

/* The file name of the node library the tool loads when none is named. */
inline constexpr const char* NodeLibraryName = "com.qti.node.zel_depend.so";

/* The running executable's path, or empty when /proc cannot say. */
std::string executablePath();

/* The default node library's path; beside the executable when neither exists. */
std::string defaultNodeLibrary();

} /* namespace chicli */
