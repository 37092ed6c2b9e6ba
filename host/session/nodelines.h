/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node's log lines in its process: which of them the user asked for,
 * and the observed form a comparison or a recording takes of every line.
 */
#pragma once

#include <string>

#include "chi/hostlog.h"
#include "host/session/supervisor.h"

namespace chisim {

/* Whether the user's levels show the line. */
bool wantedLine(const LogOptions& options, const chihost::LogRecord& r);

/* The level, function name and text of a line, never its time or process: what two runs can share. Into
   `line`, whose room is kept from line to line. */
void observedLine(const chihost::LogRecord& r, std::string& line);

} /* namespace chisim */
