/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The scenario parser's part for declared tags: their declarations, their
 * values in defaults and segments, the expectations and the plot's pick.
 * The scenario parser reads through it, so paths and complaints are one.
 */
#pragma once

#include <string>

#include "host/scenario/path_reader.h"
#include "host/scenario/scenario.h"

namespace chisim {

class TagParser : public reading::PathReader {
public:
    using PathReader::PathReader;

protected:
    /* The "tags" member of the object at the reader, read before anything that names a tag; none is fine. */
    bool declarations(const reading::Keys& rootKeys, Scenario& s);

    /* The keys of a defaults or segment object: `fixed`, then the declared inputs'. */
    reading::Keys withDeclared(reading::Keys fixed) const;
    /* A built-in key that a declared tag took the place of: refused with the declaration's name. */
    bool replacedKey(const Scenario& s, Field field);

    /* A declared input's value: a value, a ramp, jitter, after, absent or null, as a built-in's. */
    bool declaredRule(Scenario& s, uint32_t tag, FieldRule& out);

    bool expectations(Scenario& s);
    bool plotNames(Scenario& s);

    uint64_t m_frames = 1;

private:
    bool declaration(Scenario& s, const std::string& key, size_t keyAt);
    bool tagNumbers(Scenario& s, const InputRow& tag, bool amplitude, uint32_t& offset);
    bool tagNumber(const InputRow& tag, bool amplitude, TagNumber& out);
    bool expectation(Scenario& s, const reading::Keys& keys);
    bool nameSet(const Scenario& s, size_t most, std::vector<uint32_t>& out);
    bool boolean(bool& out);

    reading::Keys m_declaredKeys;
};

/* Keys of an expectation segment beside the outputs' names: no declared tag may take one. */
const reading::Keys& expectationKeys();

} /* namespace chisim */
