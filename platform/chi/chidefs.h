/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Basic types shared by the CHI platform records.
 *
 * Every record of the platform layer is LP64 and little-endian: handles and
 * pointers are 8 bytes, and each record's layout is pinned by static_assert
 * next to its definition.
 */
#pragma once

#include <cstddef>
#include <cstdint>

using CDKResult = uint32_t;

constexpr CDKResult ResultSuccess        = 0;
constexpr CDKResult ResultFailed         = 1;
constexpr CDKResult ResultInvalidPointer = 5;

/* Opaque pointer-sized handle: a platform session or a node object. */
using CHIHANDLE = void*;

static_assert(sizeof(CHIHANDLE) == 8, "the platform ABI is LP64");
static_assert(sizeof(void (*)()) == 8, "callback members are 8 bytes");

/* The node library builds with hidden visibility; this marks what it exports. */
#define CHI_EXPORT __attribute__((visibility("default")))

/* Pins a member's byte offset; used beside every record definition. */
#define CHI_ASSERT_OFFSET(type, member, offset) \
    static_assert(offsetof(type, member) == (offset), #type "::" #member " must sit at byte " #offset)

#define CHI_ASSERT_SIZE(type, size) \
    static_assert(sizeof(type) == (size), #type " must be " #size " bytes")
