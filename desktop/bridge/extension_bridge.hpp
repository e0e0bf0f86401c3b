// What the extension's connection status reads of the local API.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::desktop::bridge {

// How long after its last accepted request an extension counts as connected.
inline constexpr std::uint64_t kRecentlyConnectedSeconds = 120;

// Whether a request was accepted at most 120 s before `now` (Unix seconds; none when the
// clock reads before 1970, which counts as recent). Never before the first request.
constexpr bool recently_connected(std::uint64_t last_seen, std::optional<std::uint64_t> now) {
    if (last_seen == 0) return false;
    if (!now) return true;
    const std::uint64_t since = *now > last_seen ? *now - last_seen : 0;
    return since <= kRecentlyConnectedSeconds;
}

}  // namespace corvane::desktop::bridge
