/* SPDX-License-Identifier: Apache-2.0 */
/* The imported scenario as text: one line per key, per input of the defaults and per entry of the arrays. */
#pragma once

#include <cstdint>
#include <string>

#include "host/scenario/scenario.h"

namespace chimport {

/*
 * Writes what an import fills in: the session's head, buffer negotiations,
 * unknown tags, layers of held, absent, late and ramped values, series and
 * the device's outcomes. `instance` is the node instance as the capture
 * printed it, in place of the model's unsigned one: a negative one is
 * written as such, for the parser to refuse.
 */
std::string importedScenarioText(const chisim::Scenario& s, int32_t instance);

} /* namespace chimport */
