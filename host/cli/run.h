/* SPDX-License-Identifier: Apache-2.0 */
/* chi-node-host run: replays a scenario against a node library. */
#pragma once

#include "command.h"

namespace chicli {

Command addRunCommand(CLI::App& app);

} /* namespace chicli */
