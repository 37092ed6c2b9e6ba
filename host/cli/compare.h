/* SPDX-License-Identifier: Apache-2.0 */
/* The compare subcommand of chi-node-host. */
#pragma once

#include "command.h"

namespace chicli {

Command addCompareCommand(CLI::App& app);

} /* namespace chicli */
