/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The scenario parser. It reads the text with a pull reader and keeps only
 * the model, so time and memory follow the file size. The text is checked
 * as JSON first (syntax, nesting) so that broken JSON is named before
 * anything it might mean; then the model is read in one walk that keeps the
 * JSON path as it goes. Looking ahead reads some of the text once more:
 * an array is counted before its entries are read, and the top level and
 * each segment are looked over for unknown keys and their frames first.
 */
#include "host/scenario/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/scenario/tag_parser.h"

namespace chisim {

namespace {

using reading::clipped;
using reading::describe;
using reading::Keys;
using reading::Token;

// The enumerators are positions in g_rootKeys, since scenario() casts the index that members()
// hands it straight to a RootKey. The two lists must keep the same order: RootFrames is 4, and
// g_rootKeys[4] is "frames". A new key needs an entry at the same place in both and a case in
// rootMember().
enum RootKey : size_t {
    RootSchema, RootName, RootDescription, RootComment, RootFrames, RootFirstFrameNumber, RootInstanceId,
    RootNodeFlags, RootMaxCalls, RootSeed, RootPorts, RootRenegotiate, RootUnknownTags, RootDefaults,
    RootSegments, RootDevice, RootSeries, RootTags, RootExpect, RootModelCheck, RootPlot,
};
const Keys g_rootKeys = { "$schema", "name", "description", "comment", "frames", "firstFrameNumber",
                          "instanceId", "nodeFlags", "maxCallsPerFrame", "seed", "ports", "renegotiate",
                          "unknownTags", "defaults", "segments", "device", "series", "tags", "expect",
                          "modelCheck", "plot" };

/* Keys of a defaults or segment object: the extras, then every field. */
Keys withFields(Keys extra)
{
    // The extras keep the first indices, so field f stands at the number of extras plus f. With
    // one extra, as in defaults, field 0 is key 1; with two, as in a segment, it is key 2.
    // rootMember() and segment() subtract just these amounts to get the field back.
    for (size_t f = 0; f < FieldCount; ++f) {
        extra.push_back(fieldInfo(static_cast<Field>(f)).key);
    }
    return extra;
}

/* The names of a value written by its parts; every built-in row has its own list, most of them empty. */
std::array<Keys, FieldCount> partKeys()
{
    // A row without named parts keeps an empty list, so the result can be indexed by any field.
    // The order of a list is that of the row's parts, which lets valueNumbers() use a key's index
    // as the part's index.
    std::array<Keys, FieldCount> keys;
    for (size_t f = 0; f < FieldCount; ++f) {
        for (uint32_t p = 0; g_inputs[f].namedParts() && p < g_inputs[f].partCount; ++p) {
            keys[f].push_back(g_inputs[f].parts[p].key);
        }
    }
    return keys;
}

/* "fov, residualCrop and frameDim". */
std::string partList(const InputRow& row)
{
    std::string list;
    // The separator goes before each name but the first, and is " and " before the last. With
    // three parts p = 0 adds none, p = 1 adds ", " and p = 2 adds " and "; with two parts p = 1 is
    // already the last.
    for (uint32_t p = 0; p < row.partCount; ++p) {
        list += std::string(p == 0 ? "" : p + 1 == row.partCount ? " and " : ", ") + row.parts[p].key;
    }
    return list;
}
// The two lists end with the built-in fields. scenario() makes the lists really used for reading
// from them, once the scenario's own declared names are known.
const Keys g_defaultsKeys = withFields({ "comment" });
const Keys g_segmentKeys  = withFields({ "frames", "comment" });
// The order sets the bits that fieldValue() tests: "value" is bit 0 and so 1, "absent" is bit 5
// and so 32.
const Keys g_ruleKeys     = { "value", "from", "to", "jitter", "after", "absent" };
const Keys g_portKeys     = { "port", "width", "height" };
const Keys g_renegotiateKeys = { "frame", "port", "width", "height" };
// The order must match the bit enum in device() and the order of its `what` texts.
const Keys g_deviceKeys   = { "frames", "lost", "satisfied", "calls", "after", "afterEach" };
const Keys g_seriesKeys   = { "input", "frames", "values" };
const std::array<Keys, FieldCount> g_partKeys = partKeys();

// Turns the checked text into a Scenario. scenario() is the entry and drives the rest; each reader
// below takes the value at m_reader, and on false the message is in error() and the model is half
// filled. The order of reading matters: the frame count bounds every later frame index, and the
// declared names decide which keys defaults and segments may have.
class Parser : public TagParser {
public:
    using TagParser::TagParser;

    // Goes over the root object more than once. readFirst() puts the reader back at the start of
    // the object, so the main walk still meets each key, and the ones read early are skipped there
    // by rootMember().
    bool scenario(Scenario& s)
    {
        /* Unknown keys and the frame count come first: segments and renegotiations are checked against it. */
        if (!readFirst(g_rootKeys, "frames",
                       "the number of frames to replay, from 1 to " + std::to_string(MaxFrames),
                       [&] { return unsignedIn(1, MaxFrames, s.frames); })) {
            return false;
        }
        // Both are needed before any other member is read: frame ranges are checked against
        // m_frames, and value() stores its numbers through m_scenario.
        m_frames   = s.frames;
        m_scenario = &s;
        /* Declared names are keys of defaults, segments and expectations: known before any is read. */
        if (!declarations(g_rootKeys, s)) {
            return false;
        }
        // Declared names follow the fields in these lists, so a key index past the last field
        // gives the declaration's index by subtraction alone.
        m_defaultsKeys = withDeclared(g_defaultsKeys);
        m_segmentKeys  = withDeclared(g_segmentKeys);
        if (!members(g_rootKeys, [&](size_t key) { return rootMember(static_cast<RootKey>(key), s); })) {
            return false;
        }
        // Ramps in defaults span the whole replay. The range is set after the walk because
        // fieldValue() starts by resetting its rule, and would wipe a range set earlier. The frame
        // count is at least 1, so the subtraction cannot wrap.
        for (FieldRule& rule : s.defaults) {
            rule.rampFirst = 0;
            rule.rampLast  = s.frames - 1;
        }
        for (FieldRule& rule : s.declaredDefaults) {
            rule.rampFirst = 0;
            rule.rampLast  = s.frames - 1;
        }
        // Applied after the walk, so an explicit "modelCheck" wins over what s.declared held,
        // wherever the key stands in the text. When the key is not given, that value is left
        // alone.
        if (m_modelCheck >= 0) {
            s.declared.modelCheck = m_modelCheck == 1;
        }
        // The file may list renegotiations in any order. The stable sort keeps those before the
        // same frame in the order they were written.
        std::stable_sort(s.renegotiations.begin(), s.renegotiations.end(),
                         [](const Renegotiation& a, const Renegotiation& b) { return a.frame < b.frame; });
        return true;
    }

private:
    /* A whole value of a field, or a jitter amplitude of the same shape, put in the pool at `offset`. */
    bool value(Field field, bool amplitude, uint32_t& offset)
    {
        // Int64 values go to the pool of exact integers, the rest to the pool of doubles, so what
        // `offset` points into depends on the field's type. A double would lose digits past 2^53:
        // 9007199254740993 would turn into 9007199254740992. An amplitude goes to the doubles even
        // for an Int64 field.
        Values parsed = {};
        if (fieldInfo(field).type == TagType::Int64 && !amplitude) {
            int64_t exact = 0;
            if (!exactInteger(fieldInfo(field).min, fieldInfo(field).max, exact)) {
                return false;
            }
            offset = m_scenario->addExact(exact);
            return true;
        }
        if (!valueNumbers(field, amplitude, parsed)) {
            return false;
        }
        // Only the field's own count of numbers is pooled; the rest of the fixed-size array is
        // left behind.
        offset = m_scenario->addNumbers(parsed.data(), fieldInfo(field).count);
        return true;
    }

    // Reads the numbers of one value into `out` in payload order, from a bare number, an array or
    // an object of named parts. seriesEntry() calls it too, since a series keeps its numbers
    // itself and not in the pool.
    bool valueNumbers(Field field, bool amplitude, Values& out)
    {
        const InputRow& info    = fieldInfo(field);
        const double     min     = amplitude ? 0.0 : info.min;
        // An amplitude is a distance, so it runs from 0 to the width of the field's range: for
        // values from -10 to 30 it may be 0 to 40. It may have a fraction even when the field is
        // an integer.
        const double     max     = amplitude ? info.max - info.min : info.max;
        const bool       integer = info.integer() && !amplitude;
        // One bare number stands for the same amplitude in each component, so 0.5 on a field of
        // three numbers gives 0.5 three times. fill() also sets the unused places, which value()
        // does not copy.
        if (amplitude && m_reader.peek() == json::Kind::Number) {
            double a = 0;
            if (!numberIn(false, 0.0, max, a)) {
                return false;
            }
            out.fill(a);
            return true;
        }
        if (!info.namedParts()) {
            return numbers(integer, info.count, min, max, out.data());
        }
        const size_t at = m_reader.offset();
        if (m_reader.peek() != json::Kind::Object) {
            return wrongType("expected an object with " + partList(info), at);
        }
        // Bit k is set once part k has been met. The parts may come in any order, as each one is
        // written at its own place, part.first, in the payload.
        unsigned given = 0;
        const bool ok  = members(g_partKeys[static_cast<size_t>(field)], [&](size_t k) {
            const PayloadPart& part = info.parts[k];
            given |= 1u << k;
            return numbers(integer, part.count, min, max, out.data() + part.first);
        });
        if (!ok) {
            return false;
        }
        // A value by parts must be complete. The first part missing in the row's order is named,
        // at the offset of the object, as there is no key to point at.
        for (size_t k = 0; k < info.partCount; ++k) {
            if (((given >> k) & 1u) == 0) {
                return fail(std::string("missing key \"") + info.parts[k].key + "\"; " + info.key + " has " +
                                partList(info),
                            at);
            }
        }
        return true;
    }

    /* A value written out by its parts, rather than an object of value, from, to and the rest. */
    bool partsLiteral(Field field)
    {
        if (!fieldInfo(field).namedParts() || m_reader.peek() != json::Kind::Object) {
            return false;
        }
        // The search runs on a copy, so m_reader still stands at the object and either way of
        // reading it can start from there.
        json::Reader look = m_reader;
        look.beginObject();
        bool        first = true;
        std::string key;
        size_t      keyOffset = 0;
        while (look.nextMember(first, key, keyOffset) > 0) {
            for (const char* part : g_partKeys[static_cast<size_t>(field)]) {
                // One part name settles it, even beside keys that do not belong: those are then
                // refused by members() in valueNumbers(). An object with no part name, an empty
                // one too, is read as a rule.
                if (key == part) {
                    return true;
                }
            }
            if (!look.skipValue()) {
                break;
            }
        }
        return false;
    }

    // Reads one field's rule in any of its forms: null for absent, a plain value to hold, or an
    // object of rule keys. The ramp's frames are not set here; the caller fills rampFirst and
    // rampLast afterwards, since only it knows the span.
    bool fieldValue(Field field, FieldRule& out)
    {
        out = FieldRule();
        const json::Kind kind = m_reader.peek();
        if (kind == json::Kind::Null) {
            out.kind = FieldRule::Kind::Absent;
            return m_reader.readNull() || syntax();
        }
        if (kind != json::Kind::Object || partsLiteral(field)) {
            out.kind = FieldRule::Kind::Hold;
            // A held value lives in `from`, the same place a ramp starts, and `to` stays unused.
            return value(field, false, out.from);
        }
        // Each bit is 1 shifted by the key's index in g_ruleKeys, so the two must change together.
        enum : unsigned { Value = 1, From = 2, To = 4, Jitter = 8, After = 16, Absent = 32 };
        const size_t at       = m_reader.offset();
        unsigned     given    = 0;
        // The callback only notes the conflict and returns false without calling fail(). By the
        // time members() has returned, the path is back at the object, and the complaint made then
        // is the first one, which is the one fail() keeps.
        const char*  conflict = nullptr; /* named at the object, not at the key that shows it */
        const bool   ok       = members(g_ruleKeys, [&](size_t k) {
            const unsigned bit = 1u << k;
            // Both orders are caught: a key that follows "absent" by the first test, "absent"
            // after another key by the second.
            if ((given & Absent) != 0 || (bit == Absent && given != 0)) {
                conflict = "\"absent\" stands alone; expected no other key beside it";
                return false;
            }
            // "value" and "from" both write out.from, so letting them stand together would make
            // the later one win.
            if (((bit == Value) && (given & (From | To))) || ((bit & (From | To)) && (given & Value))) {
                conflict = "expected either \"value\" or \"from\" and \"to\", not both";
                return false;
            }
            given |= bit;
            switch (bit) {
            case Value: return value(field, false, out.from);
            case From: return value(field, false, out.from);
            case To: return value(field, false, out.to);
            case Jitter: out.hasJitter = true; return value(field, true, out.jitter);
            case After: out.hasAfter = true; return u32(0, MaxCallsLimit, out.after);
            // Only "absent" gets past the switch, and its value is checked below.
            default: break;
            }
            Token t;
            if (!token(t)) {
                return false;
            }
            // "absent": false is refused rather than taken as if the key were not there.
            if (t.kind != json::Kind::Boolean || !t.boolean) {
                return fail("expected true, got " + describe(t), t.offset);
            }
            return true;
        });
        if (conflict != nullptr) {
            return fail(conflict, at);
        }
        if (!ok) {
            return false;
        }
        // Starts again from an empty rule, so that the result equals the one that null gives.
        if (given & Absent) {
            out = FieldRule();
            out.kind = FieldRule::Kind::Absent;
            return true;
        }
        // The step names the key that is missing, not the one given: with "from" alone the path
        // ends in ".to".
        if (((given & From) != 0) != ((given & To) != 0)) {
            const Step in(m_path, (given & From) ? "to" : "from");
            return fail("missing: a ramp needs both \"from\" and \"to\"", at);
        }
        // Reached by an empty object, since members() accepts one. "to" need not be tested, as it
        // cannot stand here without "from".
        if ((given & (Value | From | Jitter | After)) == 0) {
            return fail("expected a value, null, or an object with value, from and to, jitter, after or absent",
                        at);
        }
        // With only "jitter" or "after" given, the kind stays as FieldRule() set it.
        if (given & Value) {
            out.kind = FieldRule::Kind::Hold;
        } else if (given & From) {
            out.kind = FieldRule::Kind::Ramp;
        }
        return true;
    }

    // Reads the value of one root key into the model. Each case must consume exactly one value,
    // because members() looks for the next key right after it.
    bool rootMember(RootKey key, Scenario& s)
    {
        switch (key) {
        case RootSchema: return text(nullptr);
        case RootName: return text(&s.name);
        case RootDescription: return text(&s.description);
        case RootComment: return text(nullptr);
        case RootFrames: return m_reader.skipValue() || syntax(); /* read before the rest */
        case RootFirstFrameNumber: return unsignedIn(0, MaxFirstFrameNumber, s.firstFrameNumber);
        case RootInstanceId: return u32(0, UINT32_MAX, s.instanceId);
        case RootNodeFlags: return word64(s.nodeFlags);
        case RootMaxCalls: return u32(1, MaxCallsLimit, s.maxCallsPerFrame);
        case RootSeed: return word64(s.seed);
        case RootPorts: return array(MaxPorts, [&](size_t) { return port(s); });
        case RootRenegotiate: return array(MaxRenegotiations, [&](size_t) { return renegotiation(s); });
        case RootUnknownTags: return array(MaxUnknownTags, [&](size_t) { return unknownTag(s); });
        case RootDefaults:
            // Key 0 is the comment, keys 1 to FieldCount are the fields, and later ones are
            // declared names. Key FieldCount + 1 is thus declaration 0. declaredDefaults is
            // indexed without a check, so it must already have an entry for each declared name.
            return members(m_defaultsKeys, [&](size_t k) {
                if (k > FieldCount) {
                    return declaredRule(s, static_cast<uint32_t>(k - 1 - FieldCount), s.declaredDefaults[k - 1 - FieldCount]);
                }
                return k == 0 ? text(nullptr)
                              : replacedKey(s, static_cast<Field>(k - 1)) &&
                                    fieldValue(static_cast<Field>(k - 1), s.defaults[k - 1]);
            });
        case RootSegments:
            return array(MaxSegments, [&](size_t i) {
                // m_entries holds the count of the array read last, and an array inside a segment
                // may overwrite it, so it is used at the first entry, before segment() runs.
                if (i == 0) {
                    s.segments.reserve(m_entries);
                }
                return segment(s);
            });
        case RootDevice: return array(MaxFrames, [&](size_t) { return device(s); });
        case RootSeries: return array(MaxSegments, [&](size_t) { return seriesEntry(s); });
        case RootTags: return m_reader.skipValue() || syntax(); /* read before the rest */
        case RootExpect: return expectations(s);
        case RootModelCheck: {
            Token t;
            if (!token(t)) {
                return false;
            }
            if (t.kind != json::Kind::Boolean) {
                return fail("expected true or false, got " + describe(t), t.offset);
            }
            m_modelCheck = t.boolean ? 1 : 0;
            return true;
        }
        case RootPlot: return plotNames(s);
        }
        // Reached only by a key without a case above; no message is set here.
        return false;
    }


    bool port(Scenario& s)
    {
        static const char* const what[] = { "the output port identifier", "the buffer width", "the buffer height" };
        const size_t at     = m_reader.offset();
        OutputPort   p;
        unsigned     given  = 0;
        // Remembers where the port's number stands, since the check for a repeat runs after the
        // whole object is read and the reader has moved on.
        size_t       portAt = 0;
        const bool   ok     = members(g_portKeys, [&](size_t k) {
            given |= 1u << k;
            switch (k) {
            case 0: portAt = m_reader.offset(); return u32(0, UINT32_MAX, p.port);
            case 1: return u32(1, 65535, p.width);
            default: return u32(1, 65535, p.height);
            }
        });
        // Mask 0x7 makes all three keys required; `what` is indexed like g_portKeys.
        if (!ok || !required(at, given, g_portKeys, 0x7, what)) {
            return false;
        }
        // A port identifier may appear once in the list. The step puts ".port" back on the path,
        // which members() had already taken off.
        for (const OutputPort& other : s.ports) {
            if (other.port == p.port) {
                const Step in(m_path, "port");
                return fail("expected a port not listed before, got " + std::to_string(p.port) + " again",
                            portAt);
            }
        }
        s.ports.push_back(p);
        return true;
    }

    // The entries are appended as written; scenario() sorts them by frame at the end.
    bool renegotiation(Scenario& s)
    {
        static const char* const what[] = { "the session frame index before which it happens", "",
                                            "the new buffer width", "the new buffer height" };
        const size_t  at    = m_reader.offset();
        Renegotiation r;
        unsigned      given = 0;
        const bool    ok    = members(g_renegotiateKeys, [&](size_t k) {
            given |= 1u << k;
            switch (k) {
            // The frame must lie inside the replay: with 100 frames it may be 0 to 99.
            case 0: return unsignedIn(0, m_frames - 1, r.frame);
            case 1: return u32(0, UINT32_MAX, r.port);
            case 2: return u32(1, 65535, r.width);
            default: return u32(1, 65535, r.height);
            }
        });
        // Mask 0xD is bits 0, 2 and 3: frame, width and height. The port may be left out and then
        // keeps the value Renegotiation starts with, so its text in `what` is empty.
        if (!ok || !required(at, given, g_renegotiateKeys, 0xD, what)) {
            return false;
        }
        s.renegotiations.push_back(r);
        return true;
    }

    // Takes a name only if it equals one of vendorTagNames() exactly. A name listed twice is kept
    // twice. The complaint lists every accepted name and quotes the given text escaped and
    // clipped, so that it stays on one line.
    bool unknownTag(Scenario& s)
    {
        Token t;
        if (!token(t)) {
            return false;
        }
        if (t.kind != json::Kind::String) {
            return fail("expected a string, got " + describe(t), t.offset);
        }
        for (const std::string& name : vendorTagNames()) {
            if (t.text == name) {
                s.unknownTags.push_back(t.text);
                return true;
            }
        }
        std::string what = "expected a vendor tag name, one of:";
        for (const std::string& name : vendorTagNames()) {
            what += ' ';
            what += name;
        }
        return fail(what + "; got \"" + clipped(json::escaped(t.text), 64) + "\"", t.offset);
    }

    bool segment(Scenario& s)
    {
        /* Its frames first: a ramp spans them. */
        Segment seg;
        if (!readFirst(m_segmentKeys, "frames", "[first, last], the session frame indices it covers",
                       [&] { return segmentFrames(seg); })) {
            return false;
        }
        // Rules are collected by field first and copied to the model after the walk, so they end
        // up in field order whatever the order of the keys.
        std::array<FieldRule, FieldCount> rules;
        // Bit f tells that field f was given, so FieldCount may not exceed the bits of an
        // unsigned.
        unsigned                          named = 0;
        // All segments share one vector of declared rules, and each keeps the start and length of
        // its own stretch. This segment's rules are appended during the walk, so the start must be
        // noted before it.
        seg.declaredBegin = static_cast<uint32_t>(s.declaredRules.size());
        const bool ok = members(m_segmentKeys, [&](size_t k) {
            // Keys 0 and 1 are "frames" and "comment", then come the fields, then the declared
            // names; the subtraction gives the declaration's index.
            if (k >= 2 + FieldCount) {
                DeclaredRule d;
                d.tag = static_cast<uint32_t>(k - 2 - FieldCount);
                if (!declaredRule(s, d.tag, d.rule)) {
                    return false;
                }
                d.rule.rampFirst = seg.first;
                d.rule.rampLast  = seg.last;
                s.declaredRules.push_back(d);
                return true;
            }
            switch (k) {
            // The frames were read above through readFirst(), so here the value is just stepped
            // over.
            case 0: return m_reader.skipValue() || syntax();
            case 1: return text(nullptr);
            default:
                named |= 1u << (k - 2);
                return replacedKey(s, static_cast<Field>(k - 2)) && fieldValue(static_cast<Field>(k - 2), rules[k - 2]);
            }
        });
        if (!ok) {
            return false;
        }
        seg.declaredCount = static_cast<uint32_t>(s.declaredRules.size()) - seg.declaredBegin;
        // Sorts only this segment's stretch; those of earlier segments stay in place. Tags within
        // it are distinct, as members() refuses a key given twice, so an unstable sort still gives
        // one fixed order.
        std::sort(s.declaredRules.begin() + seg.declaredBegin, s.declaredRules.end(),
                  [](const DeclaredRule& a, const DeclaredRule& b) { return a.tag < b.tag; });
        // The same start and length scheme as for the declared rules, here over the vector of
        // built-in fields. Only fields the segment names are added, each with the segment's frames
        // as its ramp span.
        seg.fieldsBegin = static_cast<uint32_t>(s.segmentFields.size());
        for (size_t f = 0; f < FieldCount; ++f) {
            if ((named >> f) & 1u) {
                SegmentField field;
                field.field          = static_cast<Field>(f);
                field.rule           = rules[f];
                field.rule.rampFirst = seg.first;
                field.rule.rampLast  = seg.last;
                s.segmentFields.push_back(field);
                ++seg.fieldCount;
            }
        }
        s.segments.push_back(seg);
        return true;
    }

    // The lower bound is 0 for every segment, so segments may overlap or come in any order, unlike
    // the runs of device and series.
    bool segmentFrames(Segment& seg) { return frameRange(0, seg.first, seg.last); }

    /* [first, last] with minFirst <= first <= last < frames. */
    bool frameRange(uint64_t minFirst, uint64_t& firstOut, uint64_t& lastOut)
    {
        const size_t at = m_reader.offset();
        if (m_reader.peek() != json::Kind::Array) {
            return wrongType("expected [first, last]", at);
        }
        // Counted on a copy, so an array of the wrong length is refused as a whole before either
        // number is read.
        const size_t entries = entriesAhead();
        bool         first   = true;
        if (entries != 2) {
            return fail("expected [first, last], got an array of " + std::to_string(entries), at);
        }
        // Happens when the run before ended on the last frame: with 100 frames and a run ending at
        // 99, minFirst is 100. Without this test the number would be checked against the empty
        // range 100 to 99 and get a puzzling message.
        if (minFirst >= m_frames) {
            return fail("expected nothing after the entry that covers the last frame", at);
        }
        m_reader.beginArray();
        first = true;
        if (m_reader.nextElement(first) <= 0) {
            return syntax();
        }
        {
            const Step in(m_path, size_t(0));
            if (!unsignedIn(minFirst, m_frames - 1, firstOut)) {
                return false;
            }
        }
        if (m_reader.nextElement(first) <= 0) {
            return syntax();
        }
        {
            const Step in(m_path, size_t(1));
            // The first frame is the lower bound of the last one, so a range covers at least one
            // frame, and callers may compute last - first + 1 without wrapping.
            if (!unsignedIn(firstOut, m_frames - 1, lastOut)) {
                return false;
            }
        }
        // Steps past the closing bracket, so the reader stands behind the whole value as members()
        // expects.
        return m_reader.nextElement(first) == 0 || syntax();
    }

    /*
     * An imported capture's record of the device's outcome, run by run, in
     * frame order; "afterEach" gives a run one crop per frame, the compact
     * form of a crop that moves at every frame.
     */
    bool device(Scenario& s)
    {
        // Each bit is 1 shifted by the key's index in g_deviceKeys.
        enum : unsigned { Frames = 1, Lost = 2, Satisfied = 4, Calls = 8, After = 16, AfterEach = 32 };
        const size_t  at    = m_reader.offset();
        DeviceOutcome out;
        unsigned      given = 0;
        size_t        afterAt = 0;
        std::vector<std::array<int32_t, 4>> each;
        // Reads one crop of four integers. They pass through doubles, which hold every 32-bit
        // integer exactly, and the limits keep the cast in range.
        auto crop = [&](std::array<int32_t, 4>& c) {
            double v[4] = {};
            if (!numbers(true, 4, Int32Min, Int32Max, v)) {
                return false;
            }
            for (unsigned i = 0; i < 4; ++i) {
                c[i] = static_cast<int32_t>(v[i]);
            }
            return true;
        };
        // A run must start after the end of the one before, which keeps the list ascending and
        // without overlap. Gaps are allowed.
        const uint64_t from = s.device.empty() ? 0 : s.device.back().last + 1;
        const bool ok = members(g_deviceKeys, [&](size_t k) {
            given |= 1u << k;
            Token t;
            switch (1u << k) {
            case Frames: return frameRange(from, out.first, out.last);
            case Calls: return u32(1, MaxCallsLimit, out.calls);
            case After:
                afterAt      = m_reader.offset();
                out.hasAfter = true;
                return crop(out.after);
            case AfterEach:
                afterAt      = m_reader.offset();
                out.hasAfter = true;
                return array(MaxFrames, [&](size_t) {
                    each.emplace_back();
                    return crop(each.back());
                });
            default:
                if (!token(t)) {
                    return false;
                }
                // "lost" may only be true, while "satisfied" takes either value.
                if (t.kind != json::Kind::Boolean || ((1u << k) == Lost && !t.boolean)) {
                    return fail((1u << k) == Lost ? "expected true, got " + describe(t)
                                                  : "expected true or false, got " + describe(t),
                                t.offset);
                }
                ((1u << k) == Lost ? out.lost : out.satisfied) = t.boolean;
                return true;
            }
        });
        if (!ok) {
            return false;
        }
        static const char* const what[] = { "[first, last], the session frame indices it covers", "",
                                            "true or false, the device's last satisfied line", "", "", "" };
        // A lost run carries nothing but its frames, so `given` must be exactly 3; any other key
        // beside it is refused.
        if (given & Lost) {
            if (given != (Frames | Lost)) {
                return fail("\"lost\" stands alone beside \"frames\"", at);
            }
        } else if (!required(at, given, g_deviceKeys, Frames | Satisfied, what)) {
            return false;
        }
        if (!(given & Frames)) {
            return required(at, given, g_deviceKeys, Frames, what);
        }
        if ((given & After) && (given & AfterEach)) {
            return fail("\"after\" and \"afterEach\" exclude each other", afterAt);
        }
        // Checked after the walk because "satisfied" may come later in the object than the crop.
        if (out.hasAfter && !out.satisfied) {
            const Step in(m_path, given & After ? "after" : "afterEach");
            return fail("expected no crop for a frame the device left unsatisfied", afterAt);
        }
        // Without one crop per frame, the whole range stays a single run.
        if (!(given & AfterEach)) {
            s.device.push_back(out);
            return true;
        }
        const uint64_t frames = out.last - out.first + 1;
        if (each.size() != frames) {
            const Step in(m_path, "afterEach");
            return fail("expected an array of " + std::to_string(frames) + " crops, one per frame, got " +
                            std::to_string(each.size()),
                        afterAt);
        }
        /* The model keeps a run per frame: the judge reads each frame's crop as any other. */
        const uint64_t first = out.first;
        // A run over frames 10 to 12 with three crops becomes the runs 10-10, 11-11 and 12-12,
        // alike but for their crop. The last one pushed ends at 12, so the next entry must start
        // at 13 or later, just as after an unexpanded run.
        for (uint64_t i = 0; i < frames; ++i) {
            out.first = out.last = first + i;
            out.after            = each[i];
            s.device.push_back(out);
        }
        return true;
    }

    /* One input's values frame by frame over a range: what a capture logged frame by frame. */
    bool seriesEntry(Scenario& s)
    {
        static const char* const what[] = { "the input's key, as in defaults",
                                            "[first, last], the session frame indices it covers",
                                            "one value, or null, per frame of the range" };
        const size_t at = m_reader.offset();
        /* The input and its frames first: the values are read as that input's, one per frame. */
        Series      out;
        std::string key;
        size_t      keyAt = 0;
        // Reads the object in three passes: the input, the frames, then the values. The values
        // cannot be checked until the input gives their shape and limits and the range gives their
        // number, and the keys may stand in any order.
        if (!readFirst(g_seriesKeys, "input", what[0], [&] {
                keyAt = m_reader.offset();
                return text(&key);
            })) {
            return false;
        }
        if (!fieldOfKey(key, out.field)) {
            const Step in(m_path, "input");
            return fail(std::string("expected an input key such as ") + fieldInfo(Field::EisOffset).key + ", got \"" +
                            clipped(json::escaped(key), 64) + "\"",
                        keyAt);
        }
        // Entries must be ordered by field, then by frame. A further entry for the same field
        // starts after the last one ends; a later field starts again from frame 0; an earlier
        // field is refused.
        uint64_t from = 0;
        if (!s.series.empty() && s.series.back().field == out.field) {
            from = s.series.back().last + 1;
        } else if (!s.series.empty() && s.series.back().field > out.field) {
            const Step in(m_path, "input");
            return fail("expected the series ordered by input as in defaults", keyAt);
        }
        if (!readFirst(g_seriesKeys, "frames", what[1], [&] { return frameRange(from, out.first, out.last); })) {
            return false;
        }
        const size_t expected = static_cast<size_t>(out.last - out.first + 1);
        bool         hasValues = false;
        // Input and frames are already read, so this pass steps over them and takes only "values",
        // the key with index 2.
        const bool   ok = members(g_seriesKeys, [&](size_t k) {
            if (k != 2) {
                return m_reader.skipValue() || syntax();
            }
            hasValues = true;
            const size_t valuesAt = m_reader.offset();
            out.values.reserve(expected);
            out.present.reserve(expected);
            // array() refuses more entries than the range has frames before reading any; too few
            // are caught by the size check afterwards.
            const bool read = array(expected, [&](size_t) {
                Values v = {};
                // A null frame still adds an entry, with zeros and `present` false. Both vectors
                // thus stay in step, and entry i belongs to frame first + i.
                const bool present = m_reader.peek() != json::Kind::Null;
                if (!present && !m_reader.readNull()) {
                    return syntax();
                }
                if (present && !valueNumbers(out.field, false, v)) {
                    return false;
                }
                out.values.push_back(v);
                out.present.push_back(present);
                return true;
            });
            if (read && out.values.size() != expected) {
                return fail("expected an array of " + std::to_string(expected) + " values, one per frame, got " +
                                std::to_string(out.values.size()),
                            valuesAt);
            }
            return read;
        });
        // Input and frames are known to be given, as readFirst() would have failed otherwise, so
        // bits 0 and 1 are set outright. Only a missing "values", bit 2, can be reported here.
        if (!ok || !required(at, hasValues ? 0x7u : 0x3u, g_seriesKeys, 0x7, what)) {
            return false;
        }
        s.series.push_back(std::move(out));
        return true;
    }

    // Not owned: it points to the model passed to scenario(), which sets it before value() can use
    // it.
    Scenario*     m_scenario   = nullptr;
    // Both lists are filled by scenario() from the declared names, and their order carries
    // meaning: the callbacks in rootMember() and segment() turn a key's index into a field or a
    // declaration.
    reading::Keys m_defaultsKeys;
    reading::Keys m_segmentKeys;
    int           m_modelCheck = -1; /* as the scenario says; -1 when it says nothing */
};

} /* namespace */

// Parses into a local model and moves it to `out` at the very end, so on failure `out` is
// unchanged and `error` has the message. Exceptions raised while parsing, such as running out of
// memory, are turned into a message of the same form.
bool parseScenarioText(const std::string& text, const std::string& sourceName, Scenario& out,
                       std::string& error)
{
    try {
        // Checked before the parser is made, so an oversized text costs no parsing. readAll() has
        // a limit of its own, but a caller may pass a text directly.
        if (text.size() > MaxScenarioBytes) {
            error = sourceName + ": $: expected a scenario of at most " + std::to_string(MaxScenarioBytes) +
                    " bytes, got " + std::to_string(text.size());
            return false;
        }
        // The parser keeps a pointer into `text` and copies none of it, so the text must outlive
        // it.
        Parser parser(text, sourceName);
        if (!parser.wellFormed()) {
            error = parser.error();
            return false;
        }
        Scenario parsed;
        if (!parser.scenario(parsed)) {
            error = parser.error();
            return false;
        }
        out = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        error = sourceName + ": $: could not be read: " + e.what();
    } catch (...) {
        error = sourceName + ": $: could not be read";
    }
    return false;
}

namespace {

/* Reads all of a file descriptor, refusing more than the format allows. */
bool readAll(int fd, const std::string& name, std::string& text, std::string& error)
{
    char buf[65536];
    // Reads to the end of the input instead of trusting a size, so pipes and standard input work
    // too. The limit is tested after each chunk, so the text can pass it by at most one buffer
    // before it is refused.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            // A signal may interrupt a read before any data has come; that is no error, and the
            // read is tried again.
            if (errno == EINTR) {
                continue;
            }
            error = name + ": cannot be read (" + std::strerror(errno) + "): expected a readable scenario file";
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > MaxScenarioBytes) {
            error = name + ": $: expected a scenario of at most " + std::to_string(MaxScenarioBytes) +
                    " bytes, got more";
            return false;
        }
    }
}

} /* namespace */

// Loads the text from a file, or from standard input for "-", and hands it to parseScenarioText().
// The name given along is the one that starts the messages.
bool parseScenarioFile(const std::string& path, Scenario& out, std::string& error)
{
    try {
        if (path.empty()) {
            error = "empty scenario path: expected a scenario file, or \"-\" for standard input";
            return false;
        }
        std::string text;
        if (path == "-") {
            return readAll(STDIN_FILENO, "stdin", text, error) && parseScenarioText(text, "stdin", out, error);
        }
        // O_CLOEXEC keeps the descriptor from passing to a program started meanwhile by another
        // thread.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": cannot be opened (" + std::strerror(errno) + "): expected a readable scenario file";
            return false;
        }
        // Zeroed so that, if fstat() fails, the mode matches no file type and the steps below fall
        // through to plain reading.
        struct stat st = {};
        // On Linux, opening a directory for reading succeeds and only read() fails, so it is named
        // here with a clearer message.
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            error = path + ": cannot be read (a directory): expected a readable scenario file";
            return false;
        }
        // The size only serves to allocate once. It is used for regular files within the limit; a
        // larger file is left for readAll() to refuse, without reserving its size first.
        if (S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= MaxScenarioBytes) {
            text.reserve(static_cast<size_t>(st.st_size) + 1);
        }
        // The message for a failed read is built inside readAll(), before close() could change
        // errno.
        const bool read = readAll(fd, path, text, error);
        ::close(fd);
        return read && parseScenarioText(text, path, out, error);
    } catch (const std::exception& e) {
        // Catches what is thrown while opening and reading, such as a failed allocation;
        // parseScenarioText() handles its own exceptions.
        error = path + ": cannot be read: " + e.what();
    } catch (...) {
        error = path + ": cannot be read";
    }
    return false;
}

} /* namespace chisim */
