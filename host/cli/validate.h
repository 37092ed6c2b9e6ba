/* SPDX-License-Identifier: Apache-2.0 */
/* The validate subcommand of chi-node-host. */
#pragma once

#include "command.h"

namespace chicli {

Command addValidateCommand(CLI::App& app);

} /* namespace chicli */
