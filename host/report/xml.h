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
 * For a report a program reads, as JUnit: every character XML 1.0 allows
 * kept (UTF-8), markup characters as entities, tab, newline and carriage
 * return as character references; a byte that is no UTF-8 and a character
 * XML forbids as \xNN, with a backslash doubled, so the original bytes can
 * be recovered.
 */
std::string xmlEscape(const std::string& text);

} /* namespace chisim */
