/* SPDX-License-Identifier: Apache-2.0 */
/* The interface operations a node calls on its host, as hosts count and name them. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace chihost {

enum class CallKind : uint32_t {
    QueryVendorTagBase,
    GetMetadata,
    GetPSMetadata,
    SetPSMetadata,
    PublishPortMetadata,
};

constexpr size_t CallKindCount = 5;

/* The interface member's name. */
inline const char* callKindName(CallKind kind)
{
    switch (kind) {
    case CallKind::QueryVendorTagBase:  return "pQueryVendorTagBase";
    case CallKind::GetMetadata:         return "pGetMetadata";
    case CallKind::GetPSMetadata:       return "pGetPSMetadata";
    case CallKind::SetPSMetadata:       return "pSetPSMetadata";
    case CallKind::PublishPortMetadata: return "pPublishPortMetadata";
    }
    return "?";
}

} /* namespace chihost */
