// Small conversions shared by the sync bookkeeping and the conflict handling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/core_error.hpp"
#include "storage/error.hpp"

namespace corvane::core::sync {

// A failure of one of the sync engine's own statements: the engine's text alone,
// as the free-text error; other storage failures convert as everywhere else.
inline CoreError engine_error(const storage::StorageError& error) {
    if (error.kind() == storage::StorageError::Kind::Database)
        return CoreError::other(error.text());
    return CoreError(error);
}

// A stored optional item key as the session's decrypt and encrypt take it.
inline std::optional<std::span<const std::uint8_t>> key_span(
    const std::optional<std::vector<std::uint8_t>>& key) {
    if (!key) return std::nullopt;
    return std::span<const std::uint8_t>(*key);
}

}  // namespace corvane::core::sync
