/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The tool's version line, "chi-node-host 1.0.0 (REV)": the project's version
 * and the source revision it was built from. Every report, recording and
 * --version reads it here.
 */
#pragma once

namespace chihost {

const char* toolVersion();

} /* namespace chihost */
