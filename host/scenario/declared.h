/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Tags a scenario declares for a node of its own: what the host serves
 * beside the built-in inputs, what the node writes back, and what each
 * frame must show. A declared value keeps its numbers exact over its type's
 * range (an int64 past 2^53 included); ramps and jitter work in doubles.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/scenario/inputs.h"

namespace chisim {

constexpr size_t   MaxDeclaredTags        = 256;
constexpr uint32_t MaxDeclaredNumbers     = 4096;   /* numbers in one declared value */
constexpr size_t   MaxDeclaredOutputBytes = 65536;  /* of every declared output together, a frame */
constexpr size_t   MaxExpectSegments      = 10000;
constexpr size_t   MaxExpectedDependencies = 65;    /* the platform's dependency record */
constexpr size_t   MaxExpectedPublished    = 64;    /* the platform's publish list */
constexpr size_t   MaxPlotPanels           = 6;
constexpr uint32_t MaxPlotNumbers          = 4;     /* numbers drawn of one value */

/* A declared vendor tag's identifier: clear of the built-in rows' and of every selector bit. */
constexpr uint32_t FirstDeclaredVendorTag = 0x80001000u;

/* "int32". */
const char* tagTypeName(TagType t);

/* One number of a value: integer types keep `i` (exact), float types `d`. */
struct TagNumber {
    int64_t i = 0;
    double  d = 0;
};

/* What one frame must show, over a range of frames. */
struct FrameExpectation {
    uint64_t first = 0; /* session frame indices, inclusive */
    uint64_t last  = 0;
    bool     hasDependencies = false;
    std::vector<uint32_t> dependencies; /* tag identifiers, sorted, selector bits clear */
    int8_t   satisfied = -1;             /* -1 not judged, else 0 or 1 */
    bool     hasPublished = false;
    std::vector<uint32_t> published;     /* sorted, selector bits clear */
    double   tolerance = 0.0;
    struct Output {
        uint32_t tag     = 0;    /* index into DeclaredSet::tags */
        bool     nothing = false; /* null: the node writes nothing under it */
        uint32_t from    = 0;     /* offset into DeclaredSet::numbers */
    };
    std::vector<Output> outputs;
};

/* A name the scenario may give in an expectation's list: a declared tag or a built-in input, by identifier. */
struct TagName {
    std::string name;
    uint32_t    id = 0;
};

struct DeclaredSet {
    /* Rows of the input table, as the built-in inputs are; their texts are kept in `texts`. */
    std::vector<InputRow>    tags;
    std::vector<uint32_t>    outputs;         /* indices of the output tags, in declaration order */
    std::vector<TagNumber>   numbers;         /* the pool of the declared rules' and expectations' numbers */
    std::vector<FrameExpectation> expect;          /* in file order: a later one's key overrides an earlier's */
    std::vector<std::string> plot;            /* names picked to draw; empty: the first declared */
    bool                     modelCheck = true; /* false once tags are declared, unless the scenario says so */

    /* Where the rows' texts live: shared by copies of the set, so a copy's rows point at live text. */
    std::shared_ptr<std::deque<std::string>> texts = std::make_shared<std::deque<std::string>>();

    /* A text a row points at for as long as the set or a copy lives. */
    const char* keep(std::string s)
    {
        texts->push_back(std::move(s));
        return texts->back().c_str();
    }
    bool empty() const { return tags.empty() && expect.empty(); }
    /* The tag a scenario name declares; -1 when none does. */
    int find(const std::string& key) const;
    /* The name of a served identifier (selector bits clear) among declared tags and built-in inputs; empty when
       neither holds it. */
    std::string nameOf(uint32_t id) const;
    /* nameOf, or "0x%08X" when neither holds it: what the outputs print for a waited-on tag. */
    std::string label(uint32_t id) const;
    /* The same identifier by section and name ("com.example.out/ScaledCrop", "android 0x000E0010"); empty when
       neither holds it. */
    std::string whereOf(uint32_t id) const;
};

/* Number k of a value laid out as the platform holds it. */
TagNumber decodeTagNumber(TagType t, const uint8_t* bytes, unsigned k);
/* A number as the outputs print it: an integer exactly, a float to the digits that tell it apart. */
std::string tagNumberText(TagType t, const TagNumber& n);


} /* namespace chisim */
