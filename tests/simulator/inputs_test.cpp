/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The input catalogue: the bytes its encoder gives the platform, the index
 * rule stored scenarios rely on, and the schema and fuzz dictionary that
 * must say what it says.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chi/chimetadata.h"
#include "host/scenario/scenario.h"

namespace {

using chisim::Field;
using chisim::fieldInfo;
using nlohmann::json;

// Checks the input catalogue against the things that must agree with it: the encoder's bytes, the
// jitter of stored scenarios, the JSON schema, the fuzz dictionary and the node contract. The
// tests walk the fields by index through everyField and take each row from fieldInfo, so a row
// added to the catalogue is checked without a list to extend here. The encoder test reads values
// back through the platform's own structs, while the document tests read files from the source
// tree or the build and compare keys, ranges and sizes. No state passes from one test to another.
template <typename T>
T at(const uint8_t* bytes, size_t offset)
{
    T v;
    // An element inside a byte buffer need not be aligned for T, so it is copied out rather than
    // read through a cast pointer.
    std::memcpy(&v, bytes + offset, sizeof(T));
    return v;
}

std::vector<Field> everyField()
{
    std::vector<Field> out;
    // Index order is row order, and the schema's enum checks and the jitter hash both depend on
    // it.
    for (size_t f = 0; f < chisim::FieldCount; ++f) {
        out.push_back(static_cast<Field>(f));
    }
    return out;
}

/* Every value as the platform holds it, read back through the platform's own layouts; nothing past its size. */
TEST(InputCatalogue, EncodesEachValueAsThePlatformHoldsIt)
{
    chisim::Values v = {};
    for (size_t k = 0; k < chisim::MaxFieldValues; ++k) {
        // Neighbours differ in size and sign, so swapped or repeated elements show: 1.25, -2.25,
        // 3.25 and so on.
        v[k] = (k % 2 ? -1.0 : 1.0) * (static_cast<double>(k) + 1.25);
    }
    for (const Field f : everyField()) {
        const chisim::InputRow& info = fieldInfo(f);
        chisim::Values           value = v;
        if (info.integer()) {
            for (double& x : value) {
                // Integer fields get whole numbers, so the comparison does not depend on rounding:
                // 1.25 becomes 1000 and -2.25 becomes -2000.
                x = static_cast<double>(static_cast<int64_t>(x)) * 1000;
            }
        }
        uint8_t      bytes[sizeof(PerspectiveTransformPayload) + 16];
        // The fill is a known non-zero pattern, so a reserved byte the encoder leaves unwritten
        // fails the zero checks below, and a byte written past the value fails the tail check.
        std::memset(bytes, 0xA5, sizeof(bytes));
        const size_t size = chisim::encodeInput(f, value, bytes);
        ASSERT_EQ(size, chisim::encodedSize(f)) << info.key;
        // At least 16 filled bytes must remain behind the value, or the tail check below would
        // have little or nothing to look at. A payload larger than the transform needs a larger
        // buffer here.
        ASSERT_LE(size + 16, sizeof(bytes)) << info.key;
        for (size_t k = size; k < sizeof(bytes); ++k) {
            ASSERT_EQ(bytes[k], 0xA5) << info.key << ": byte " << k << " past the value";
        }
        // The two ways of carrying a value are split by size: what does not fit in
        // MaxTagValueBytes has to be a port payload, and what fits must not be one.
        EXPECT_EQ(chisim::isPortPayload(f), size > chisim::MaxTagValueBytes) << info.key;
        if (f == Field::Transform) {
            PerspectiveTransformPayload p;
            ASSERT_EQ(size, sizeof(p));
            std::memcpy(&p, bytes, sizeof(p));
            for (unsigned k = 0; k < 9; ++k) {
                EXPECT_EQ(p.perspectiveTransformArray[k], static_cast<float>(value[k])) << k;
            }
            // The reserved bytes must be written as zero, not left with the 0xA5 fill.
            for (uint8_t b : p.platformData0) {
                EXPECT_EQ(b, 0);
            }
            for (uint8_t b : p.platformData1) {
                EXPECT_EQ(b, 0);
            }
        } else if (f == Field::StreamCrop) {
            StreamCropInfoPayload p;
            ASSERT_EQ(size, sizeof(p));
            std::memcpy(&p, bytes, sizeof(p));
            // The indices name the places of the parts in the flat value list, so this also ties
            // the catalogue's part order to the members of the platform's struct.
            const ChiRect fov  = { static_cast<int32_t>(value[chisim::FovLeft]), static_cast<int32_t>(value[chisim::FovTop]),
                                   static_cast<int32_t>(value[chisim::FovWidth]),
                                   static_cast<int32_t>(value[chisim::FovHeight]) };
            const ChiRect crop = { static_cast<int32_t>(value[chisim::CropLeft]),
                                   static_cast<int32_t>(value[chisim::CropTop]),
                                   static_cast<int32_t>(value[chisim::CropWidth]),
                                   static_cast<int32_t>(value[chisim::CropHeight]) };
            EXPECT_EQ(std::memcmp(&p.fov, &fov, sizeof(fov)), 0);
            EXPECT_EQ(std::memcmp(&p.residualCrop, &crop, sizeof(crop)), 0);
            EXPECT_EQ(p.frameDim.width, static_cast<int32_t>(value[chisim::DimWidth]));
            EXPECT_EQ(p.frameDim.height, static_cast<int32_t>(value[chisim::DimHeight]));
            for (uint8_t b : p.platformData0) {
                EXPECT_EQ(b, 0);
            }
        } else {
            // A new port payload lands here until it has a branch of its own, and fails rather
            // than passing unchecked.
            ASSERT_FALSE(chisim::isPortPayload(f)) << info.key << ": a payload without a check of its layout";
            EXPECT_EQ(size, chisim::tagTypeBytes(info.type) * info.count) << info.key;
            for (unsigned k = 0; k < info.count; ++k) {
                // Elements are packed without gaps: with four-byte elements, the third starts at
                // byte 8.
                const uint8_t* n = bytes + chisim::tagTypeBytes(info.type) * k;
                switch (info.type) {
                case chisim::TagType::UInt8: EXPECT_EQ(at<uint8_t>(n, 0), static_cast<uint8_t>(value[k])); break;
                case chisim::TagType::Int32: EXPECT_EQ(at<int32_t>(n, 0), static_cast<int32_t>(value[k])); break;
                case chisim::TagType::UInt32: EXPECT_EQ(at<uint32_t>(n, 0), static_cast<uint32_t>(value[k])); break;
                case chisim::TagType::Int64: EXPECT_EQ(at<int64_t>(n, 0), static_cast<int64_t>(value[k])); break;
                case chisim::TagType::Float: EXPECT_EQ(at<float>(n, 0), static_cast<float>(value[k])); break;
                case chisim::TagType::Double: EXPECT_EQ(at<double>(n, 0), value[k]); break;
                }
            }
        }
    }
}

/*
 * A row's index seeds its jitter: a stored scenario with jitter on every input must keep giving these
 * values, input by input in row order. A row moved, or put anywhere but at the end, changes them.
 */
TEST(InputCatalogue, StoredScenariosKeepTheirJitter)
{
    json defaults = json::object();
    for (const Field f : everyField()) {
        const chisim::InputRow& info = fieldInfo(f);
        // Each bound is halved before adding, so the sum of two very large bounds cannot overflow.
        const double             mid  = info.min / 2 + info.max / 2;
        json                     value;
        if (info.namedParts()) {
            value = json::object();
            for (uint32_t p = 0; p < info.partCount; ++p) {
                // A payload with named parts takes an object of arrays, one per part, where other
                // fields take a number or a plain array.
                value[info.parts[p].key] = std::vector<int>(info.parts[p].count, 100);
            }
        } else if (info.count == 1) {
            value = info.integer() ? json(static_cast<int64_t>(mid)) : json(mid);
        } else {
            value = std::vector<int>(info.count, 100);
        }
        // The jitter width follows the key's length, so it varies between rows: a key of five
        // letters gets 15. Renaming a key therefore changes the hash twice, through the width and
        // through the key's own letters.
        defaults[info.key] = { { "value", value }, { "jitter", 10 + std::strlen(info.key) } };
    }
    const json       text = { { "frames", 8 }, { "seed", 77 }, { "defaults", defaults } };
    chisim::Scenario s;
    std::string      error;
    // The scenario goes through the parser as text, as a stored file would, so a change in parsing
    // that alters the values also shows in the hash.
    ASSERT_TRUE(chisim::parseScenarioText(text.dump(), "jitter.json", s, error)) << error;
    /* The rows when these values were taken: rows appended since change nothing of them. */
    constexpr size_t StoredRows = 11;
    // The loop below casts row numbers to Field, which is valid only while the catalogue has at
    // least that many rows.
    ASSERT_GE(chisim::FieldCount, StoredRows);
    // Each step mixes in one item and multiplies, so the result depends on order as well as
    // content. With 8 frames and 11 rows, 88 keys and their values go in.
    uint64_t h = 0;
    for (uint64_t frame = 0; frame < s.frames; ++frame) {
        for (size_t row = 0; row < StoredRows; ++row) {
            const Field f = static_cast<Field>(row);
            // The key goes in before its values, so two rows that trade places change the hash
            // even where their values agree.
            for (const char* c = fieldInfo(f).key; *c != 0; ++c) {
                h = (h ^ static_cast<uint8_t>(*c)) * 0x100000001B3ull;
            }
            const chisim::FrameValue v = chisim::valueAt(s, f, frame);
            for (unsigned k = 0; k < fieldInfo(f).count; ++k) {
                uint64_t bits;
                // The bit pattern is hashed, not a rounded or printed number, so a difference in
                // the last bit of a double counts.
                std::memcpy(&bits, &v.values[k], sizeof(bits));
                h = (h ^ bits) * 0x100000001B3ull;
            }
        }
    }
    // On a mismatch the computed hash is printed in hex. Taking it as the new constant means
    // accepting that stored scenarios replay with other values.
    EXPECT_EQ(h, 0x82a217b47bd86d9full) << std::hex << "0x" << h;
}

json readJson(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    // With exceptions off, malformed text gives a discarded value, which the caller must test
    // before looking inside.
    return json::parse(in, nullptr, false);
}

std::vector<std::string> keysOf(const json& object)
{
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        out.push_back(it.key());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Takes a copy, so the caller's list stays in catalogue order for the comparisons where order
// counts.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

/* A schema array of `count` numbers in the range, or a bare number for one. */
void expectNumbers(const json& schema, bool integer, unsigned count, double min, double max, const std::string& what)
{
    // Points at the schema of one number: the whole schema for a single value, its "items" for an
    // array.
    const json* numbers = &schema;
    if (count != 1) {
        EXPECT_EQ(schema.value("type", ""), "array") << what;
        EXPECT_EQ(schema.value("minItems", 0u), count) << what;
        EXPECT_EQ(schema.value("maxItems", 0u), count) << what;
        numbers = &schema["items"];
    }
    EXPECT_EQ(numbers->value("type", ""), integer ? "integer" : "number") << what;
    EXPECT_EQ(numbers->value("minimum", 1.0), min) << what;
    EXPECT_EQ(numbers->value("maximum", -1.0), max) << what;
}

/* The schema gives an editor the catalogue's keys, tags, shapes and ranges. */
TEST(InputCatalogue, TheSchemaSaysWhatTheCatalogueSays)
{
    const json schema = readJson(std::string(SOURCE_DIR) + "/docs/scenario.schema.json");
    ASSERT_FALSE(schema.is_discarded());
    std::vector<std::string> keys;
    for (const Field f : everyField()) {
        keys.push_back(fieldInfo(f).key);
    }
    const json& top = schema["properties"];
    std::vector<std::string> defaultsKeys = keys, segmentKeys = keys;
    defaultsKeys.push_back("comment");
    segmentKeys.push_back("comment");
    segmentKeys.push_back("frames");
    EXPECT_EQ(keysOf(top["defaults"]["properties"]), sorted(defaultsKeys));
    EXPECT_EQ(keysOf(top["segments"]["items"]["properties"]), sorted(segmentKeys));
    // JSON arrays compare element by element, so the same keys in another order fail. The property
    // checks above sort both sides because object keys carry no order.
    EXPECT_EQ(top["series"]["items"]["properties"]["input"]["enum"], json(keys)) << "in catalogue order";
    EXPECT_EQ(top["unknownTags"]["items"]["enum"], json(chisim::vendorTagNames()));
    EXPECT_EQ(top["unknownTags"]["maxItems"], chisim::MaxUnknownTags);
    /* Without tags only these keys stand in defaults and segments; a declared name is none of them. */
    std::vector<std::string> builtIn = keys;
    builtIn.insert(builtIn.begin(), "comment");
    EXPECT_EQ(schema["definitions"]["builtInKey"]["enum"], json(builtIn));
    for (const std::string& key : keys) {
        // The schema has to refuse a declared tag named like a catalogue key, since both would
        // stand under the same name in defaults and segments.
        const json& reserved = schema["definitions"]["declaredName"]["not"]["enum"];
        EXPECT_NE(std::find(reserved.begin(), reserved.end(), key), reserved.end()) << key;
    }
    EXPECT_EQ(top["tags"]["maxProperties"], chisim::MaxDeclaredTags);
    EXPECT_EQ(top["expect"]["maxItems"], chisim::MaxExpectSegments);

    const json& defs = schema["definitions"];
    for (const Field f : everyField()) {
        const chisim::InputRow& info = fieldInfo(f);
        const std::string        key  = info.key;
        EXPECT_EQ(top["defaults"]["properties"][key]["$ref"], "#/definitions/" + key);
        EXPECT_EQ(top["segments"]["items"]["properties"][key]["$ref"], "#/definitions/" + key);
        const std::string title = defs[key].value("title", "");
        if (info.name != nullptr) {
            EXPECT_NE(title.find(info.name), std::string::npos) << key << ": " << title;
        }
        // rfind from position 0 tests for a prefix. Comparing the two truths checks both
        // directions: a device row must have this title, and no other row may.
        EXPECT_EQ(title.rfind("device capability", 0) == 0, info.device()) << key << ": " << title;
        EXPECT_EQ(title.rfind("port 0 payload", 0) == 0, chisim::isPortPayload(f)) << key << ": " << title;

        const json& value  = defs[key + "Value"];
        const json& jitter = defs[key + "Jitter"];
        // Jitter may reach across the whole range but not further: bounds of -10 and 10 allow 0 to
        // 20.
        const double span  = info.max - info.min;
        if (!info.namedParts()) {
            expectNumbers(value, info.integer(), info.count, info.min, info.max, key);
            // An array field's jitter has alternatives, and the second is the one with a number
            // per element. A single value has just the plain number.
            const json& perElement = info.count == 1 ? jitter : jitter["anyOf"][1];
            // Jitter is a "number" even for integer fields, hence the false.
            expectNumbers(perElement, false, info.count, 0, span, key + " jitter");
            continue;
        }
        std::vector<std::string> parts;
        for (uint32_t p = 0; p < info.partCount; ++p) {
            const chisim::PayloadPart& part = info.parts[p];
            parts.push_back(part.key);
            expectNumbers(value["properties"][part.key], info.integer(), part.count, info.min, info.max,
                          key + "." + part.key);
            expectNumbers(jitter["anyOf"][1]["properties"][part.key], false, part.count, 0, span,
                          key + " jitter ." + part.key);
        }
        // "required" must list the parts in catalogue order, and the next check allows no part
        // beyond them.
        EXPECT_EQ(value["required"], json(parts));
        EXPECT_EQ(keysOf(value["properties"]), sorted(parts));
    }
}

/* The scenario fuzzer's dictionary, as the build makes it, holds every key, part and vendor tag name. */
TEST(InputCatalogue, TheFuzzDictionaryHoldsEveryInputWord)
{
    std::ifstream in(SCENARIO_DICT);
    ASSERT_TRUE(in.good());
    std::set<std::string> words;
    for (std::string line; std::getline(in, line);) {
        words.insert(line);
    }
    // The words stand in the dictionary as quoted JSON strings inside a quoted entry, so for the
    // key abc the line sought is "\"abc\"". The whole line must match, with no name or blank
    // before it.
    auto quoted = [](const std::string& w) { return "\"\\\"" + w + "\\\"\""; };
    for (const Field f : everyField()) {
        EXPECT_EQ(words.count(quoted(fieldInfo(f).key)), 1u) << fieldInfo(f).key;
    }
    for (const std::string& tag : chisim::vendorTagNames()) {
        EXPECT_EQ(words.count(quoted(tag)), 1u) << tag;
    }
    for (const chisim::PayloadPart& part : chisim::StreamCropParts) {
        EXPECT_EQ(words.count(quoted(part.key)), 1u) << part.key;
    }
}

/* The node contract gives another node's developer each payload the host serves built in: its table row names
   the section, the name and the size in bytes the platform holds. */
TEST(InputCatalogue, TheNodeContractListsEveryBuiltInPayload)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/docs/node-contract.md");
    ASSERT_TRUE(in.good());
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) {
        rows.push_back(line);
    }
    for (const Field f : everyField()) {
        if (!chisim::isPortPayload(f)) {
            continue;
        }
        const chisim::InputRow& info = fieldInfo(f);
        // Builds the start of a Markdown table row, so spacing and backticks in the document must
        // match exactly. The size comes from encodedSize, so a payload that grows fails until the
        // table is updated.
        const std::string        cells =
            "| `" + std::string(info.section) + "` | `" + info.name + "` | " + std::to_string(chisim::encodedSize(f)) + " bytes |";
        // Only the start of the row is compared, so further columns may hold free text.
        const bool listed = std::any_of(rows.begin(), rows.end(),
                                        [&](const std::string& row) { return row.rfind(cells, 0) == 0; });
        EXPECT_TRUE(listed) << "no row starting " << cells;
    }
}

} /* namespace */
