/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Remakes what the scenario schema and the scenario fuzzer's dictionary say
 * about the built-in inputs (and the declared tags' types and reserved
 * names) from the tables the parser reads, so that neither is kept by hand
 * beside them:
 *
 *   scenario_catalogue schema FILE [--write|--check]
 *
 * prints the schema with its input part remade; --write replaces FILE,
 * --check exits 1 when FILE is not what the table makes. Every member not
 * named after an input is hand-written and kept.
 *
 *   scenario_catalogue dict WRITTEN MADE
 *
 * writes MADE: the hand-written words of WRITTEN, down to its marker line,
 * then the input table's. The build makes the fuzzer's dictionary so; the
 * repository keeps only the written part.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/scenario/declared.h"
#include "host/scenario/inputs.h"
#include "host/scenario/tag_parser.h"

namespace {

using chisim::InputRow;
using json = nlohmann::ordered_json;

// Counted in bytes by pretty, with indent, key and trailing comma included. The --check comparison
// covers layout too, so a new width can make an unchanged schema fail until it is rewritten.
constexpr size_t LineWidth = 120;
/* The dictionary's generated words follow this line. */
const char* const DictMarker =
    "# Below, in the build's copy: the built-in inputs' words and the declared tags' types, made from the input table.";

// Starts with a space because inputSchema appends it straight to the input's own description. The
// forms it lists have to agree with the anyOf built there.
const char* const ValueForms = " A value, null (absent), or an object of value, from and to, jitter, after or absent.";

/* Integral numbers as integers, as the hand-written schema writes them. */
json number(double d)
{
    // The bound sits just under 2^63, so the cast to int64_t cannot overflow; infinities fail it,
    // and NaN fails the floor comparison. 255.0 is written as 255, while 0.5 stays a double.
    if (d == std::floor(d) && std::fabs(d) < 9.2e18) {
        return static_cast<int64_t>(d);
    }
    return d;
}

json numberSchema(bool integer, double min, double max)
{
    return { { "type", integer ? "integer" : "number" }, { "minimum", number(min) }, { "maximum", number(max) } };
}

// Equal minItems and maxItems fix the length: a count of 4 accepts exactly four elements.
json arrayOf(unsigned count, json items)
{
    return { { "type", "array" }, { "minItems", count }, { "maxItems", count }, { "items", std::move(items) } };
}

/* An object of a value's named parts, each an array of numbers. */
json partsObject(const InputRow& f, bool integer, double min, double max, const char* description)
{
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // members in the written schema. A null description is for jitterSchema, whose enclosing
    // object already carries one.
    json o = json::object();
    if (description != nullptr) {
        o["description"] = description;
    }
    o["type"]                 = "object";
    o["additionalProperties"] = false;
    json required = json::array(), properties = json::object();
    for (uint32_t k = 0; k < f.partCount; ++k) {
        const chisim::PayloadPart& part = f.parts[k];
        required.push_back(part.key);
        json p = { { "description", part.about } };
        // Merges the array's members in after the description. Even a part with a count of 1 is an
        // array here, unlike a whole input with a count of 1, which valueSchema makes a bare
        // number.
        p.update(arrayOf(part.count, numberSchema(integer, min, max)));
        properties[part.key] = std::move(p);
    }
    o["required"]   = std::move(required);
    o["properties"] = std::move(properties);
    return o;
}

// The shape follows the row: an object of arrays for named parts, a bare number for a count of 1,
// else an array of exactly count numbers. The same min and max hold for every element.
json valueSchema(const InputRow& f)
{
    const std::string description = std::string("A value of ") + f.key + ".";
    if (f.namedParts()) {
        return partsObject(f, f.integer(), f.min, f.max, description.c_str());
    }
    const json one = numberSchema(f.integer(), f.min, f.max);
    json       v   = { { "description", description } };
    v.update(f.count == 1 ? one : arrayOf(f.count, one));
    return v;
}

// The amplitude may reach the whole width of the input's range: limits of 100 and 1000 give a
// jitter from 0 to 900. It is a number even for integer inputs, so fractional amplitudes pass the
// schema.
json jitterSchema(const InputRow& f)
{
    const json one = numberSchema(false, 0, f.max - f.min);
    json       j   = { { "description",
                         "Amplitude of the seeded uniform noise: one number for every element, or one per element." } };
    if (f.count == 1) {
        j.update(one);
    } else if (f.namedParts()) {
        j["anyOf"] = { one, partsObject(f, false, 0, f.max - f.min, nullptr) };
    } else {
        j["anyOf"] = { one, arrayOf(f.count, one) };
    }
    return j;
}

/* "(int64)", "(two doubles)"; empty for a payload, whose shape says it. */
std::string typeText(const InputRow& f)
{
    // Indexed by the element count; a count past the table is written in digits, so 5 gives "5".
    // Only doubles take a plural: two int64 elements read "(two int64)".
    static const char* const counts[] = { "", "one", "two", "three", "four" };
    const std::string many = f.count < std::size(counts) ? counts[f.count] : std::to_string(f.count);
    const std::string type = chisim::tagTypeName(f.type);
    if (f.portPayload()) {
        return "";
    }
    return f.count == 1 ? "(" + type + ")" : "(" + many + " " + (f.type == chisim::TagType::Double ? "doubles" : type) + ")";
}

// The first name that applies wins: the Android name, then device capability, port payload, and
// vendor tag for the rest. The shape follows after a colon and the type text after a space, each
// only when there is one.
std::string title(chisim::Field field)
{
    const InputRow& f = chisim::fieldInfo(field);
    /* The node passes its output port, 0, to the port-specific queries. */
    std::string t = f.androidName != nullptr      ? f.androidName
                    : f.device()                   ? std::string("device capability ") + f.name
                    : chisim::isPortPayload(field) ? std::string("port 0 payload ") + f.name
                                                   : std::string("vendor tag ") + f.name;
    if (f.shape != nullptr) {
        t += std::string(": ") + f.shape;
    }
    const std::string type = typeText(f);
    return type.empty() ? t : t + " " + type;
}

// Accepts null, a bare value, or an object of the listed members. The references rely on
// remakeSchema storing definitions under the key itself and the key with Value and Jitter
// appended; a suffix changed in one place must change in the other.
json inputSchema(chisim::Field field)
{
    const InputRow&  f     = chisim::fieldInfo(field);
    const std::string key   = f.key;
    const json        value = { { "$ref", "#/definitions/" + key + "Value" } };
    // The reference is wrapped in allOf because JSON Schema drafts that use "definitions" ignore
    // the siblings of a $ref, which would lose the description. The extra braces make the allOf
    // value an array of one object; with one pair fewer it would become an object.
    auto              of    = [&](const char* description, const std::string& def) {
        return json{ { "description", description }, { "allOf", { { { "$ref", "#/definitions/" + def } } } } };
    };
    json members = json::object();
    const std::string valueDef = key + "Value";
    members["value"]  = of("Hold this value.", valueDef);
    members["from"]   = of("A ramp's value at the first frame of its segment (of the session in defaults).", valueDef);
    members["to"]     = of("A ramp's value at the last frame of its segment (of the session in defaults).", valueDef);
    members["jitter"] = of("Seeded uniform noise in [-J, +J] added to the value beneath or beside it; 0 turns it off.",
                           key + "Jitter");
    members["after"]  = { { "allOf", { { { "$ref", "#/definitions/after" } } } } };
    members["absent"] = { { "description", "The platform has no such value; stands alone." }, { "const", true } };
    // Unknown members are refused here, while which members may stand together is left to the
    // valueRules definition, which is referred to and not built by this function.
    const json object = { { "type", "object" },
                          { "additionalProperties", false },
                          { "properties", std::move(members) },
                          { "allOf", { { { "$ref", "#/definitions/valueRules" } } } } };
    return { { "title", title(field) },
             { "description", std::string(f.about) + ValueForms },
             { "anyOf", { { { "type", "null" } }, value, object } } };
}

// Keys come in table order, and the generated members and enums follow it, so reordering the table
// changes the schema even when no row changes.
std::vector<std::string> inputKeys()
{
    std::vector<std::string> keys;
    for (const InputRow& f : chisim::g_inputs) {
        keys.emplace_back(f.key);
    }
    return keys;
}

std::vector<std::string> typeNames()
{
    std::vector<std::string> names;
    for (size_t t = 0; t < chisim::TagTypeCount; ++t) {
        names.emplace_back(chisim::tagTypeName(static_cast<chisim::TagType>(t)));
    }
    return names;
}

bool isInputKey(const std::string& name)
{
    chisim::Field unused;
    return chisim::fieldOfKey(name, unused);
}

/* Every input's member goes, then each comes back by its $ref, in table order after the hand-written ones. */
void remakeInputMembers(json& properties)
{
    // Erasing first matters: assigning to an existing key would leave it at its old position. A
    // key that is absent is simply skipped, so a new input needs no preparation, but a member
    // whose key has left the table counts as hand-written and stays.
    for (const std::string& key : inputKeys()) {
        properties.erase(key);
    }
    for (const std::string& key : inputKeys()) {
        properties[key] = { { "$ref", "#/definitions/" + key } };
    }
}

// Words that are not input keys keep their order, and the table's keys follow. If gain and roi are
// the inputs, [name, gain, x] becomes [name, x, gain, roi]; a second run gives the same list, as
// --check needs.
void remakeWordList(json& list)
{
    json kept = json::array();
    for (const json& word : list) {
        if (!word.is_string() || !isInputKey(word.get<std::string>())) {
            kept.push_back(word);
        }
    }
    for (const std::string& key : inputKeys()) {
        kept.push_back(key);
    }
    list = std::move(kept);
}

// Edits the parsed schema in place. The properties objects of defaults and segments must already
// exist: operator[] would create a missing one as null, and erasing a key from null throws.
void remakeSchema(json& schema)
{
    json& top                          = schema["properties"];
    top["unknownTags"]["maxItems"]      = chisim::MaxUnknownTags;
    top["unknownTags"]["items"]["enum"] = chisim::vendorTagNames();
    remakeInputMembers(top["defaults"]["properties"]);
    remakeInputMembers(top["segments"]["items"]["properties"]);
    top["series"]["items"]["properties"]["input"]["enum"] = inputKeys();
    // Taken after the last use of top: ordered_json stores members in a vector, so adding a
    // missing one could move the others and leave the earlier reference dangling.
    json& defs = schema["definitions"];
    defs["builtInKey"]["$comment"] =
        "Made from host/scenario/inputs.def, with every input's KEYValue, KEYJitter and KEY definitions, the input "
        "keys and tag names of unknownTags, defaults, segments, series and declaredName, and tagDeclaration's types: "
        "after a change to the table run `scenario_catalogue schema docs/scenario.schema.json --write` (the build's "
        "bin/). The rest is written by hand and kept.";
    remakeWordList(defs["builtInKey"]["enum"]);
    // Rebuilt from nothing, unlike the builtInKey list, so a word added by hand to this enum is
    // lost at the next run. Standing under "not", it keeps a declared name from matching an
    // expectation key or an input key.
    json reserved = json::array();
    for (const char* key : chisim::expectationKeys()) {
        reserved.push_back(key);
    }
    for (const std::string& key : inputKeys()) {
        reserved.push_back(key);
    }
    defs["declaredName"]["not"]["enum"]                  = std::move(reserved);
    defs["tagDeclaration"]["properties"]["type"]["enum"] = typeNames();
    // All three definitions of every input go before any comes back, so the made ones end up
    // together after the hand-written ones, as Value, Jitter and the key itself for each field.
    for (const std::string& key : inputKeys()) {
        defs.erase(key + "Value");
        defs.erase(key + "Jitter");
        defs.erase(key);
    }
    for (size_t i = 0; i < chisim::FieldCount; ++i) {
        const auto       field = static_cast<chisim::Field>(i);
        const InputRow& f     = chisim::fieldInfo(field);
        defs[std::string(f.key) + "Value"]  = valueSchema(f);
        defs[std::string(f.key) + "Jitter"] = jitterSchema(f);
        defs[f.key]                         = inputSchema(field);
    }
}

// One-line form with a space after each colon and comma, which dump() without an indent does not
// give: {"a": 1, "b": [1, 2]}. pretty uses it both to measure a value and to print it.
std::string compact(const json& v)
{
    if (!v.is_structured()) {
        return v.dump();
    }
    std::string out = v.is_object() ? "{" : "[";
    bool        first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        out += first ? "" : ", ";
        first = false;
        if (v.is_object()) {
            out += json(it.key()).dump() + ": ";
        }
        out += compact(*it);
    }
    return out + (v.is_object() ? "}" : "]");
}

/* One line where it fits the width, else a member a line: the hand-written schema's layout. `column` is where
   the value starts, `tail` what follows it on its line. */
void pretty(const json& v, size_t indent, size_t column, size_t tail, std::string& out)
{
    const std::string line = compact(v);
    // Scalars and empty containers stay on one line however long, having nothing to split.
    // Otherwise the text, its start column and the tail must fit: 4 + 115 + 1 is 120 and stays
    // whole, one byte more breaks it.
    if (!v.is_structured() || v.empty() || column + line.size() + tail <= LineWidth) {
        out += line;
        return;
    }
    out += v.is_object() ? "{\n" : "[\n";
    const std::string pad(indent + 2, ' ');
    size_t            left = v.size();
    for (auto it = v.begin(); it != v.end(); ++it) {
        out += pad;
        size_t at = pad.size();
        if (v.is_object()) {
            const std::string key = json(it.key()).dump() + ": ";
            out += key;
            at += key.size();
        }
        // Counted down before the recursive call, so left is the number of members still to come.
        // Each but the last reserves one column for its comma.
        --left;
        pretty(*it, indent + 2, at, left > 0 ? 1 : 0, out);
        out += left > 0 ? ",\n" : "\n";
    }
    out += std::string(indent, ' ') + (v.is_object() ? "}" : "]");
}

std::string dictWords()
{
    std::vector<std::string> words = inputKeys();
    for (const InputRow& f : chisim::g_inputs) {
        // The namedParts test in the loop condition makes a row without named parts add nothing,
        // whatever its partCount.
        for (uint32_t k = 0; f.namedParts() && k < f.partCount; ++k) {
            words.emplace_back(f.parts[k].key);
        }
    }
    for (const InputRow& f : chisim::g_inputs) {
        if (f.section != nullptr) {
            words.emplace_back(f.section);
        }
    }
    for (const std::string& tag : chisim::vendorTagNames()) {
        words.push_back(tag);
    }
    for (const std::string& type : typeNames()) {
        words.push_back(type);
    }
    // Repeats are dropped at their later occurrences, so the output keeps the order in which the
    // words were gathered. The word gain becomes "\"gain\""; words are not escaped, so they must
    // hold no quote or backslash.
    std::string out;
    std::vector<std::string> seen;
    for (const std::string& w : words) {
        if (std::find(seen.begin(), seen.end(), w) == seen.end()) {
            seen.push_back(w);
            /* A dictionary word is the JSON string's text, quoted for the dictionary. */
            out += "\"\\\"" + w + "\\\"\"\n";
        }
    }
    return out;
}

/* The written words up to the marker, then the made ones; words written below the marker would be a second
   copy of the table, so they are refused. */
bool makeDict(const std::string& path, const std::string& text, std::string& out)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out += line + "\n";
        // The whole line must match; a trailing space or carriage return makes it an ordinary word
        // line. Nothing may follow it, not even an empty line, though its own newline is optional.
        if (line == DictMarker) {
            if (in.peek() != std::char_traits<char>::eof()) {
                std::cerr << "scenario_catalogue: " << path << " holds lines below \"" << DictMarker
                          << "\"; the build makes them\n";
                return false;
            }
            out += dictWords();
            return true;
        }
    }
    std::cerr << "scenario_catalogue: " << path << " has no line \"" << DictMarker << "\"\n";
    return false;
}

// Binary mode keeps line endings as they are, which the byte comparison of --check needs. A path
// that cannot be opened gives false; an empty file gives true with empty text, which main then
// reports as not JSON or as lacking the marker.
bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return in.good() || in.eof();
}

} /* namespace */

int main(int argc, char** argv)
{
    // With fewer than two arguments mode stays empty and the usage text is printed, so argv[2]
    // exists wherever it is read below. Status 1 is kept for an outdated schema under --check;
    // usage and file errors give 2.
    const std::string mode   = argc >= 3 ? argv[1] : "";
    const std::string action = argc == 4 ? argv[3] : "";
    const bool schema = mode == "schema" && argc <= 4 && (argc < 4 || action == "--write" || action == "--check");
    const bool dict   = mode == "dict" && argc == 4;
    if (!schema && !dict) {
        std::cerr << "usage: scenario_catalogue schema FILE [--write|--check]\n"
                     "       scenario_catalogue dict WRITTEN MADE\n";
        return 2;
    }
    const std::string path = argv[2];
    std::string       text;
    if (!readFile(path, text)) {
        std::cerr << "scenario_catalogue: cannot read " << path << "\n";
        return 2;
    }
    std::string made;
    if (dict) {
        if (!makeDict(path, text, made)) {
            // Leaves before MADE is opened, so a refused word list does not truncate the
            // dictionary from an earlier run.
            return 2;
        }
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        out << made;
        if (!out.good()) {
            std::cerr << "scenario_catalogue: cannot write " << argv[3] << "\n";
            return 2;
        }
        return 0;
    }
    // The false argument turns exceptions off: a syntax error comes back as a discarded value,
    // which the next test catches.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        std::cerr << "scenario_catalogue: " << path << " is not JSON\n";
        return 2;
    }
    remakeSchema(parsed);
    pretty(parsed, 0, 0, 0, made);
    made += "\n";
    if (action == "--check") {
        // Compares bytes, not JSON values, so a difference in spacing, member order or the final
        // newline also counts as outdated.
        if (made == text) {
            return 0;
        }
        std::cerr << path << " is not what the input table makes; refresh it with\n  " << argv[0] << " " << mode
                  << " " << path << " --write\n";
        return 1;
    }
    if (action == "--write") {
        // The file is truncated only here, after its text has been read and the replacement fully
        // built in memory.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << made;
        return out.good() ? 0 : 2;
    }
    std::cout << made;
    return 0;
}
