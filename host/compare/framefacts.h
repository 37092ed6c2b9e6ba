/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A step's facts in a user's words: the rows compare shows side by side,
 * the dependency record named member by member, and a step's JSON.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/compare/observation.h"

namespace chicompare {

std::string hex32(uint32_t v);
std::string listOf(const uint32_t* values, uint32_t count, bool hex);
/* The tags of each call, as far as the record kept them: "call 1: 0xe0010 0x80000003; call 2: -". */
std::string dependencyText(const chisim::ObservedFrame& r);

/* The members of a dependency record a difference is named by; the count is shown with the tags. */
struct RecordMember {
    const char* name;
    size_t      offset, bytes, count;
};
inline constexpr RecordMember DependencyMembers[] = {
    { "size", offsetof(DependencyRecord, size), 4, 1 },
    { "reserved0", offsetof(DependencyRecord, reserved0), 4, 1 },
    { "hNodeSession", offsetof(DependencyRecord, hNodeSession), 8, 1 },
    { "tags", offsetof(DependencyRecord, tags), 4, MaxDependencyTags },
    { "entries", offsetof(DependencyRecord, entries), 8, MaxDependencyEntries },
    { "dependencyFlag0", offsetof(DependencyRecord, dependencyFlag0), 4, 1 },
    { "reserved1", offsetof(DependencyRecord, reserved1), 1, sizeof(DependencyRecord::reserved1) },
    { "dependencyFlag1", offsetof(DependencyRecord, dependencyFlag1), 4, 1 },
    { "reserved2", offsetof(DependencyRecord, reserved2), 4, 1 },
};

inline uint64_t memberValue(const DependencyRecord& r, const RecordMember& m, size_t i)
{
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + m.offset + i * m.bytes, m.bytes);
    return v;
}

inline bool observedPerCall(const RecordMember& m)
{
    return std::strcmp(m.name, "hNodeSession") == 0 || std::strncmp(m.name, "dependencyFlag", 14) == 0;
}

std::string memberName(const RecordMember& m, size_t i);
/* Tags and handles in hexadecimal, as the tags are shown elsewhere; numbers in decimal. */
std::string memberText(const RecordMember& m, uint64_t v);

/* A record holding only what is observed after every call: the size, the handle and the flags. */
DependencyRecord perCallRecord(const void* handle, uint32_t flag0, uint32_t flag1);
/* The record a call left, the count and tags aside; false when an earlier call's record was the one kept, and
   only the handle and the flags are known. */
bool dependencyRecordAt(const chisim::ObservedFrame& r, uint32_t call, DependencyRecord& out);

/* Each member of `x` and `y` that differs, tags below `read` aside, in record order; with `perCallOnly` only
   those observed after every call. */
template <typename F>
void recordDifferences(const DependencyRecord& x, const DependencyRecord& y, uint32_t read, bool perCallOnly,
                       F&& each)
{
    for (const RecordMember& m : DependencyMembers) {
        if (perCallOnly && !observedPerCall(m)) {
            continue;
        }
        const size_t from = std::strcmp(m.name, "tags") == 0 ? read : 0;
        for (size_t i = from; i < m.count; ++i) {
            const uint64_t u = memberValue(x, m, i), v = memberValue(y, m, i);
            if (u != v) {
                each(m, i, u, v);
            }
        }
    }
}

/* "flagLow 1, flagHigh 0", and a reserved word when either side wrote one. */
std::string requestFlagsText(const uint32_t (&words)[chisim::RequestFlagWords],
                             const uint32_t (&other)[chisim::RequestFlagWords]);

/* A port payload as the host held it after the last call: 0 the transform, 1 the stream crop. */
struct Payload {
    const char*    name;
    bool           held;
    uint32_t       bytes;
    const uint8_t* data;
    uint32_t       kept;
};
Payload     payload(const chisim::ObservedFrame& r, unsigned which);
bool        samePayload(const Payload& x, const Payload& y);
std::string hexBytes(const uint8_t* data, size_t from, size_t to);
/* "20,0 1900x1066"; "-" when the stream crop is not held. */
std::string residualCrop(const chisim::ObservedFrame& r);

/* "V\tUpdate\tpSetPSMetadata res = 0" as "V Update() pSetPSMetadata res = 0". */
std::string              readableLine(std::string line);
std::vector<std::string> splitLines(const Lines& lines);

nlohmann::json stepJson(const Step& s);

} /* namespace chicompare */
