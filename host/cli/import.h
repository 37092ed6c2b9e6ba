/* SPDX-License-Identifier: Apache-2.0 */
/* The import subcommand of chi-node-host. */
#pragma once

#include "command.h"

namespace chicli {

Command addImportCommand(CLI::App& app);

} /* namespace chicli */
