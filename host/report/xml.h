/* SPDX-License-Identifier: Apache-2.0 */
/* Text made safe to stand in XML, as character data or in a quoted attribute. */
#pragma once

#include <string>

namespace chisim {

/*
 * For a reader, as in the SVG plot: markup characters as entities, control
 * characters as \xNN, bytes that are not UTF-8 as U+FFFD. The result is
 * always valid XML character data.
 */
std::string xmlText(const std::string& s);

/*
 * For a report a program reads, as JUnit: markup characters as entities,
 * newline and tab as character references, any other control character and
 * any byte past ASCII as '?'.
 */
std::string xmlEscape(const std::string& text);

} /* namespace chisim */
