/* SPDX-License-Identifier: Apache-2.0 */
/* The node's side of a supervised replay: runs in the child process only. */
#pragma once

#include "host/session/protocol.h"
#include "host/session/supervisor.h"

namespace chisim {

/* Loads the library, plays the platform for every frame and reports through `channel`; returns at the end. */
void runNodeProcess(const Scenario& scenario, const RunOptions& options, chicore::ChannelWriter& channel);

} /* namespace chisim */
