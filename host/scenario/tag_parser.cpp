/* SPDX-License-Identifier: Apache-2.0 */
#include "host/scenario/tag_parser.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace chisim {

namespace {

using reading::clipped;
using reading::describe;
using reading::Keys;
using reading::Token;

// The place of a key in this list is its bit in `declaration`: key k sets 1u << k, so "androidTag"
// at index 2 must match the enumerator 4. Moving or inserting a key needs the enum there changed
// with it.
const Keys g_declarationKeys = { "section", "name", "androidTag", "type", "count", "device", "port", "output",
                                 "comment" };
/* Keys of an expectation segment beside the outputs' names; none may name a declared tag. */
const Keys g_expectKeys = { "frames", "comment", "dependencies", "satisfied", "published", "tolerance" };

// The ranges are spelled out in ASCII, so the locale has no say. The empty string is refused
// before s[0] is looked at; "a1" and "_" pass, "1a" fails.
bool identifier(const std::string& s)
{
    auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (s.empty() || !head(s[0])) {
        return false;
    }
    return std::all_of(s.begin() + 1, s.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

/* The whole range of an integer type, exact. */
void integerRange(TagType t, int64_t& min, int64_t& max)
{
    // Only integer types arrive here, as `tagNumber` handles the others before it asks for a
    // range; what is left for the default is the 64-bit type.
    switch (t) {
    case TagType::UInt8: min = 0; max = 255; return;
    case TagType::Int32: min = INT32_MIN; max = INT32_MAX; return;
    case TagType::UInt32: min = 0; max = UINT32_MAX; return;
    default: min = INT64_MIN; max = INT64_MAX; return;
    }
}

} /* namespace */

const reading::Keys& expectationKeys()
{
    return g_expectKeys;
}

// Adds one key for every declared tag, outputs included, in the order of s.declared.tags. A key at
// index k past the fixed ones is thus tag k - fixed.size(). The list is empty until `declarations`
// has run.
Keys TagParser::withDeclared(Keys fixed) const
{
    fixed.insert(fixed.end(), m_declaredKeys.begin(), m_declaredKeys.end());
    return fixed;
}

// Looks for a declared tag whose `replaces` names this built-in field, as set by `declaration`.
// Without this refusal two keys of one object could give values to the same tag.
bool TagParser::replacedKey(const Scenario& s, Field field)
{
    for (const InputRow& tag : s.declared.tags) {
        if (tag.replaces == static_cast<int32_t>(field)) {
            return fail("expected no value: the declared tag \"" + std::string(tag.key) + "\" serves this input's tag",
                        m_reader.offset());
        }
    }
    return true;
}

bool TagParser::declarations(const Keys& rootKeys, Scenario& s)
{
    json::Reader at(nullptr, 0);
    bool         found = false;
    if (!probe(rootKeys, "tags", at, found)) {
        return false;
    }
    // A scenario without the member leaves s.declared as it was, `modelCheck` included.
    if (!found) {
        return true;
    }
    // Reads at the place the probe found, not in document order, so that the names are known
    // wherever "tags" stands among the root keys.
    return readAt(at, "tags", [&] {
        const size_t objectAt = m_reader.offset();
        if (m_reader.peek() != json::Kind::Object) {
            return wrongType("expected an object of declared tags by name", objectAt);
        }
        m_reader.beginObject();
        bool        first = true;
        std::string key;
        size_t      keyAt = 0;
        // A negative step is a syntax error and 0 ends the object; any other value means that key
        // and keyAt hold the next member.
        for (int step; (step = m_reader.nextMember(first, key, keyAt)) != 0;) {
            if (step < 0) {
                return syntax();
            }
            const Step in(m_path, key);
            // Tested before the declaration is read, so a full table is refused at the name of the
            // first tag too many.
            if (s.declared.tags.size() == MaxDeclaredTags) {
                return fail("expected at most " + std::to_string(MaxDeclaredTags) + " declared tags", keyAt);
            }
            if (!declaration(s, key, keyAt)) {
                return false;
            }
        }
        // Stays on only if the object declared nothing; a single declared tag turns it off.
        s.declared.modelCheck = s.declared.tags.empty();
        size_t outputBytes    = 0;
        // A second pass, once all rows are in place. `outputs` holds indices into the tags, not
        // tag ids, in declaration order; `expectations` and `expectation` both count on that
        // order.
        for (size_t i = 0; i < s.declared.tags.size(); ++i) {
            const InputRow& t = s.declared.tags[i];
            m_declaredKeys.push_back(t.key);
            if (t.output) {
                s.declared.outputs.push_back(static_cast<uint32_t>(i));
                outputBytes += t.bytes();
            }
        }
        // Checked after the loop so that the complaint can give the full sum and not just the
        // point where the limit was passed.
        if (outputBytes > MaxDeclaredOutputBytes) {
            return fail("expected at most " + std::to_string(MaxDeclaredOutputBytes) +
                            " bytes of declared outputs a frame, got " + std::to_string(outputBytes),
                        objectAt);
        }
        // One default rule for each tag, at the tag's own index.
        s.declaredDefaults.assign(s.declared.tags.size(), FieldRule());
        return true;
    });
}

// Reads one member of "tags" into a row. Checks on the name come first, then the members, then the
// rules that need the whole object, since keys may come in any order. The row is appended as the
// last step, so a refused declaration leaves none behind.
bool TagParser::declaration(Scenario& s, const std::string& key, size_t keyAt)
{
    Field builtin;
    if (!identifier(key)) {
        return fail("expected a name of letters, digits and '_' that does not start with a digit", keyAt);
    }
    // Declared names stand beside the built-in and expectation keys in the same objects, so a
    // shared name would make one key mean two things.
    if (fieldOfKey(key, builtin) || std::find(g_expectKeys.begin(), g_expectKeys.end(), key) != g_expectKeys.end()) {
        return fail("expected a name of its own; \"" + key + "\" is a key of the scenario format", keyAt);
    }
    if (s.declared.find(key) >= 0) {
        return fail("given twice; expected each name once", keyAt);
    }
    enum : unsigned { Section = 1, Name = 2, Android = 4, Type = 8, Count = 16, Device = 32, Port = 64, Output = 128 };
    const size_t at    = m_reader.offset();
    InputRow     tag;
    std::string  section;
    std::string  name;
    // The bits tell a key that was given from one left at its initial value: "port": 0 is a valid
    // port, so the checks below ask for the bit and not for the number.
    unsigned     given = 0;
    uint64_t     android = 0;
    std::string  type;
    size_t       typeAt = 0;
    bool         device = false;
    const bool   ok     = members(g_declarationKeys, [&](size_t k) {
        given |= 1u << k;
        switch (1u << k) {
        case Section: return text(&section);
        case Name: return text(&name);
        case Android: return word64(android);
        // The offset is taken before the text is read, so that a complaint about an unknown type
        // points at the value.
        case Type: typeAt = m_reader.offset(); return text(&type);
        case Count: return u32(1, MaxDeclaredNumbers, tag.count);
        case Device: return boolean(device);
        case Port: tag.kind = TagKind::Port; return u32(0, UINT32_MAX, tag.port);
        case Output: return boolean(tag.output);
        default: return text(nullptr);
        }
    });
    if (!ok) {
        return false;
    }
    if ((given & Android) != 0 && (given & (Section | Name)) != 0) {
        return fail("expected either \"androidTag\" or \"section\" and \"name\", not both", at);
    }
    // With neither key given the complaint names "section"; with one given it names the other.
    if ((given & Android) == 0 && (given & (Section | Name)) != (Section | Name)) {
        return fail(std::string("missing key \"") + ((given & Section) ? "name" : "section") +
                        "\": a vendor tag has a section and a name (or give \"androidTag\")",
                    at);
    }
    // Zero is refused because androidTag == 0 marks a row as a vendor tag from here on. The test
    // against UINT32_MAX is needed beside the one for the top bit: 0x100000001 has bit 31 clear
    // and would be cut to 1 by the cast below.
    if ((given & Android) != 0 && (android == 0 || android > UINT32_MAX || (android & 0x80000000u) != 0)) {
        const Step in(m_path, "androidTag");
        return fail("expected an Android tag id from 0x1 to 0x7FFFFFFF", at);
    }
    if ((given & Android) == 0 && (section.empty() || name.empty())) {
        return fail("expected a section and a name that are not empty", at);
    }
    if ((given & Type) == 0) {
        return fail("missing key \"type\": one of uint8, int32, uint32, int64, float, double", at);
    }
    // The type names are searched in enum order, so the index found is the enum value itself;
    // TagTypeCount means that none matched.
    size_t named = 0;
    while (named < TagTypeCount && type != tagTypeName(static_cast<TagType>(named))) {
        ++named;
    }
    if (named == TagTypeCount) {
        const Step in(m_path, "type");
        return fail("expected one of uint8, int32, uint32, int64, float, double, got \"" +
                        clipped(json::escaped(type), 64) + "\"",
                    typeAt);
    }
    tag.type       = static_cast<TagType>(named);
    tag.androidTag = static_cast<uint32_t>(android);
    // Tests the value of `device`, not its bit: "device": false beside a port is accepted.
    if (device && (given & Port) != 0) {
        return fail("expected either \"device\" or \"port\", not both", at);
    }
    if (device) {
        tag.kind = TagKind::Device;
    }
    if (tag.output && (given & Port) == 0) {
        return fail("missing key \"port\": an output is a port payload the node writes back", at);
    }
    /* The same tag as another row: by id for an Android tag, else by section and name. */
    auto same = [&](const InputRow& other) {
        return tag.androidTag != 0 ? other.androidTag == tag.androidTag
                                   : other.section != nullptr && section == other.section && name == other.name;
    };
    for (const InputRow& other : s.declared.tags) {
        if (same(other)) {
            return fail("expected a tag not declared before; \"" + std::string(other.key) + "\" declares " +
                            whereOf(other),
                        at);
        }
    }
    // `replaces` becomes the index of the built-in input that describes the same tag, which
    // `replacedKey` later looks for. It keeps its initial value if there is none.
    for (size_t f = 0; f < FieldCount; ++f) {
        if (same(g_inputs[f])) {
            tag.replaces = static_cast<int32_t>(f);
        }
    }
    // The row refers to strings held by s.declared, because the local ones end with this call. An
    // Android tag keeps no section, which is why the comparison above tests other.section for
    // null.
    tag.key = s.declared.keep(key);
    if (tag.androidTag == 0) {
        tag.section = s.declared.keep(std::move(section));
        tag.name    = s.declared.keep(std::move(name));
    }

    // Taken before the row is appended and counted over all rows: a vendor tag declared third gets
    // FirstDeclaredVendorTag + 2, even if the first two are Android tags.
    const uint32_t index = static_cast<uint32_t>(s.declared.tags.size());
    // A tag that replaces a built-in input takes over its id, so both ways to name the tag lead to
    // one id.
    tag.id = tag.replaces >= 0 ? g_inputs[tag.replaces].id
             : tag.androidTag != 0 ? tag.androidTag
                                   : FirstDeclaredVendorTag + index;
    s.declared.tags.push_back(std::move(tag));
    return true;
}

// Only the JSON literals count; 1 or "true" is refused, and `out` is then left unchanged.
bool TagParser::boolean(bool& out)
{
    Token t;
    if (!token(t)) {
        return false;
    }
    if (t.kind != json::Kind::Boolean) {
        return fail("expected true or false, got " + describe(t), t.offset);
    }
    out = t.boolean;
    return true;
}

// Fills both forms of a number. For an integer type `i` is exact and `d` may be rounded, as a
// double can't hold every integer above 2^53. On the floating path `i` is 0.
bool TagParser::tagNumber(const InputRow& tag, bool amplitude, TagNumber& out)
{
    Token t;
    if (!token(t)) {
        return false;
    }
    const json::Number& n = t.number;
    // An amplitude takes the floating path whatever the tag's type, so a jitter of 0.5 is accepted
    // on an int32 tag.
    if (amplitude || !tagTypeInteger(tag.type)) {
        const double most = tag.type == TagType::Float ? double(FLT_MAX) : DBL_MAX;
        // A float tag is held to FLT_MAX although the number is read as a double: 1e39 is refused
        // for float and accepted for double.
        const bool   ok   = t.kind == json::Kind::Number && std::isfinite(n.d) && n.d >= (amplitude ? 0.0 : -most) &&
                        n.d <= most;
        if (!ok) {
            return fail(std::string(amplitude ? "expected a jitter amplitude of 0 or more"
                                              : "expected a number within the range of " +
                                                    std::string(tagTypeName(tag.type))) +
                            ", got " + (t.kind == json::Kind::Number ? clipped(t.text) : describe(t)),
                        t.offset);
        }
        out.d = n.d;
        out.i = 0;
        return true;
    }
    int64_t min = 0;
    int64_t max = 0;
    integerRange(tag.type, min, max);
    const bool integer = t.kind == json::Kind::Number && n.integer;
    bool       inRange = false;
    // An integer that the reader could not hold exactly leaves inRange false and is refused like
    // one out of range.
    if (integer && n.exact) {
        if (n.negative) {
            inRange = n.i >= min && n.i <= max;
            out.i   = n.i;
        } else {
            // The upper bound is compared unsigned before the cast, so 2^63 fails against
            // INT64_MAX and can't wrap to a negative number.
            inRange = n.u <= static_cast<uint64_t>(max) && static_cast<int64_t>(n.u) >= min;
            out.i   = static_cast<int64_t>(n.u);
        }
    }
    if (!inRange) {
        return fail("expected an integer from " + std::to_string(min) + " to " + std::to_string(max) + " (" +
                        tagTypeName(tag.type) + "), got " + (integer ? clipped(t.text) : describe(t)),
                    t.offset);
    }
    out.d = static_cast<double>(out.i);
    return true;
}

// Appends exactly tag.count numbers to the shared pool on success and hands back where they begin.
// Callers keep the offset and not a pointer, since the pool may move as it grows.
bool TagParser::tagNumbers(Scenario& s, const InputRow& tag, bool amplitude, uint32_t& offset)
{
    std::vector<TagNumber>& pool = s.declared.numbers;
    offset                       = static_cast<uint32_t>(pool.size());
    // A tag of one number takes it bare, not in an array. A bare amplitude is spread over all the
    // numbers: with a count of 3, a jitter of 0.5 puts 0.5 in the pool three times.
    if (tag.count == 1 || (amplitude && m_reader.peek() == json::Kind::Number)) {
        TagNumber n;
        if (!tagNumber(tag, amplitude, n)) {
            return false;
        }
        pool.insert(pool.end(), tag.count, n);
        return true;
    }
    const size_t at = m_reader.offset();
    // The entries are counted ahead, so an array of the wrong length is refused before any of it
    // reaches the pool. Nothing stores the length beside the offset, so it must agree with
    // tag.count.
    if (m_reader.peek() != json::Kind::Array || entriesAhead() != tag.count) {
        return wrongType("expected an array of " + std::to_string(tag.count) + " numbers (" +
                             tagTypeName(tag.type) + ")",
                         at);
    }
    return array(tag.count, [&](size_t) {
        TagNumber n;
        if (!tagNumber(tag, amplitude, n)) {
            return false;
        }
        pool.push_back(n);
        return true;
    });
}

// The kind of the next JSON value picks the form: null is absent, an object is read by its keys,
// and anything else has to be the plain value. `out` is reset first, so nothing of an earlier rule
// stays in it.
bool TagParser::declaredRule(Scenario& s, uint32_t index, FieldRule& out)
{
    static const Keys ruleKeys = { "value", "from", "to", "jitter", "after", "absent" };
    const InputRow& tag     = s.declared.tags[index];
    out                        = FieldRule();
    const json::Kind kind      = m_reader.peek();
    if (tag.output) {
        /* What the host hands out for the node to fill: a value, or zeros. */
        if (kind == json::Kind::Null) {
            out.kind = FieldRule::Kind::Absent;
            return m_reader.readNull() || syntax();
        }
        // An object isn't opened for an output, so a ramp, jitter or lateness is refused there as
        // a value of the wrong type.
        out.kind = FieldRule::Kind::Hold;
        return tagNumbers(s, tag, false, out.from);
    }
    if (kind == json::Kind::Null) {
        out.kind = FieldRule::Kind::Absent;
        return m_reader.readNull() || syntax();
    }
    if (kind != json::Kind::Object) {
        out.kind = FieldRule::Kind::Hold;
        return tagNumbers(s, tag, false, out.from);
    }
    enum : unsigned { Value = 1, From = 2, To = 4, Jitter = 8, After = 16, Absent = 32 };
    const size_t at    = m_reader.offset();
    unsigned     given = 0;
    const bool   ok    = members(ruleKeys, [&](size_t k) {
        const unsigned bit = 1u << k;
        given |= bit;
        switch (bit) {
        // "value" and "from" fill the same offset. The check after the loop refuses an object that
        // has both, so the later one can't silently win.
        case Value:
        case From: return tagNumbers(s, tag, false, out.from);
        case To: return tagNumbers(s, tag, false, out.to);
        case Jitter: out.hasJitter = true; return tagNumbers(s, tag, true, out.jitter);
        case After: out.hasAfter = true; return u32(0, MaxCallsLimit, out.after);
        default: {
            bool absent = false;
            if (!boolean(absent)) {
                return false;
            }
            // "absent": false is refused, so the key's bit alone is enough to decide the kind
            // below.
            return absent || fail("expected true", at);
        }
        }
    });
    if (!ok) {
        return false;
    }
    if ((given & Absent) != 0 && given != Absent) {
        return fail("\"absent\" stands alone; expected no other key beside it", at);
    }
    if ((given & Value) != 0 && (given & (From | To)) != 0) {
        return fail("expected either \"value\" or \"from\" and \"to\", not both", at);
    }
    if (((given & From) != 0) != ((given & To) != 0)) {
        return fail("missing: a ramp needs both \"from\" and \"to\"", at);
    }
    // An empty object would be a rule that says nothing.
    if (given == 0) {
        return fail("expected a value, null, or an object with value, from and to, jitter, after or absent", at);
    }
    // An object with only "jitter" or "after" ends as Unset, with the flags set: { "after": 2 }
    // gives a lateness but no value of its own.
    out.kind = (given & Absent) ? FieldRule::Kind::Absent
               : (given & Value) ? FieldRule::Kind::Hold
               : (given & From)  ? FieldRule::Kind::Ramp
                                 : FieldRule::Kind::Unset;
    if (given & Absent) {
        out.hasJitter = out.hasAfter = false;
    }
    return true;
}

// Turns names into a sorted list of ids without repeats, so the order in the file doesn't matter:
// ids 7, 3, 7 become 3, 7. `most` limits the names as written, before repeats are dropped.
bool TagParser::nameSet(const Scenario& s, size_t most, std::vector<uint32_t>& out)
{
    out.clear();
    const bool ok = array(most, [&](size_t) {
        Token t;
        if (!token(t)) {
            return false;
        }
        Field      field;
        // Declared names are tried first; anything but a string skips the lookup and ends in the
        // complaint below.
        const int  declared = t.kind == json::Kind::String ? s.declared.find(t.text) : -1;
        if (declared >= 0) {
            out.push_back(s.declared.tags[static_cast<size_t>(declared)].id);
        } else if (t.kind == json::Kind::String && fieldOfKey(t.text, field)) {
            out.push_back(servedTagId(field));
        } else {
            return fail("expected the name of a declared tag or a built-in input, got " + describe(t), t.offset);
        }
        return true;
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return ok;
}

// The keys are built once for all segments: the fixed ones, then each output's name in the order
// of s.declared.outputs. `expectation` turns a key's index back into an output by that order.
bool TagParser::expectations(Scenario& s)
{
    Keys keys = g_expectKeys;
    for (const uint32_t o : s.declared.outputs) {
        keys.push_back(s.declared.tags[o].key);
    }
    return array(MaxExpectSegments, [&](size_t) { return expectation(s, keys); });
}

bool TagParser::expectation(Scenario& s, const Keys& keys)
{
    FrameExpectation e;
    // "frames" is read ahead of the other keys wherever it stands in the object; the pass over the
    // members below then steps over it.
    if (!readFirst(keys, "frames", "[first, last], the session frame indices it covers", [&] {
            const size_t at = m_reader.offset();
            double       range[2] = {};
            // Both ends are inclusive, so a session of 30 frames allows 0 to 29. m_frames must
            // hold the session's length by now; at its initial 1 only [0, 0] passes.
            if (!numbers(true, 2, 0, static_cast<double>(m_frames - 1), range)) {
                return false;
            }
            e.first = static_cast<uint64_t>(range[0]);
            e.last  = static_cast<uint64_t>(range[1]);
            return e.first <= e.last || fail("expected [first, last] with first <= last", at);
        })) {
        return false;
    }
    const bool ok = members(keys, [&](size_t k) {
        switch (k) {
        case 0: return m_reader.skipValue() || syntax();
        case 1: return text(nullptr);
        case 2: e.hasDependencies = true; return nameSet(s, MaxExpectedDependencies, e.dependencies);
        case 3: {
            bool satisfied = false;
            if (!boolean(satisfied)) {
                return false;
            }
            e.satisfied = satisfied ? 1 : 0;
            return true;
        }
        case 4: e.hasPublished = true; return nameSet(s, MaxExpectedPublished, e.published);
        case 5: return numberIn(false, 0.0, DBL_MAX, e.tolerance);
        default: {
            FrameExpectation::Output out;
            // There are six fixed keys, so key 7 is outputs[1]. What is stored is the tag's index
            // in s.declared.tags, not its id.
            out.tag = s.declared.outputs[k - g_expectKeys.size()];
            if (m_reader.peek() == json::Kind::Null) {
                out.nothing = true;
                e.outputs.push_back(out);
                return m_reader.readNull() || syntax();
            }
            // Appended before its numbers are read, so the offset is written straight into the
            // stored element; `tagNumbers` grows only the pool and leaves this list alone.
            e.outputs.push_back(out);
            return tagNumbers(s, s.declared.tags[out.tag], false, e.outputs.back().from);
        }
        }
    });
    if (!ok) {
        return false;
    }
    s.declared.expect.push_back(std::move(e));
    return true;
}

// Takes declared tags only, unlike `nameSet`, which also accepts built-in inputs. Names are kept
// in the order given, repeats included.
bool TagParser::plotNames(Scenario& s)
{
    return array(MaxPlotPanels, [&](size_t) {
        Token t;
        if (!token(t)) {
            return false;
        }
        const int tag = t.kind == json::Kind::String ? s.declared.find(t.text) : -1;
        if (tag < 0) {
            return fail("expected the name of a declared tag, got " + describe(t), t.offset);
        }
        s.declared.plot.push_back(t.text);
        return true;
    });
}

} /* namespace chisim */
