// What the extension's connection status reads of the local API.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane::desktop::bridge {

// Unix seconds at which a bearer token was last accepted; 0 until then. Written with
// relaxed stores by every accepted request, in any order.
inline std::atomic<std::uint64_t> LAST_SEEN{0};  // NOLINT: the one process-wide record

}  // namespace corvane::desktop::bridge
