/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A frame's declared facts in a recording and in a comparison: what the
 * node wrote back under a scenario's declared outputs, decoded by their
 * declarations, and the tags it reported and published.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/model/observed.h"
#include "host/scenario/declared.h"

namespace chicompare {

/* Appends `d` to `out`, little-endian. */
void encodeDeclared(const chisim::ObservedDeclared& d, std::vector<uint8_t>& out);
/* Reads what encodeDeclared wrote, held to the scenario's outputs; false for anything else. */
bool decodeDeclared(const uint8_t*& at, const uint8_t* end, const chisim::DeclaredSet& declared,
                    chisim::ObservedDeclared& out);

bool sameDeclared(const chisim::ObservedDeclared& a, const chisim::ObservedDeclared& b);

/* One differing declared fact, decoded: "scaledCrop", "150,20,640,480", "150,20,640,481". */
struct DeclaredRow {
    std::string label, a, b;
};
std::vector<DeclaredRow> declaredRows(const chisim::DeclaredSet& declared, const chisim::ObservedDeclared& a,
                                      const chisim::ObservedDeclared& b);

} /* namespace chicompare */
