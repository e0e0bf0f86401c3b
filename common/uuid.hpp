// UUIDs: 16 bytes, written as 36 lower-case characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/random.hpp"

namespace corvane::common {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Version 4 from the OS random source.
    static std::expected<Uuid, RandomError> generate_v4();
    // Like generate_v4, for callers that cannot fail: aborts only if the OS has no
    // randomness at all, which the process could not survive anyway.
    static Uuid new_v4();
    // Reads 32 hex digits; the 8-4-4-4-12 form; that form in braces; or behind
    // "urn:uuid:". Hex digits of either case. The error describes the fault
    // without quoting the input.
    static std::expected<Uuid, std::string> parse(std::string_view text);

    std::string to_string() const;  // 8-4-4-4-12, lower case
    bool is_nil() const noexcept;
    auto operator<=>(const Uuid&) const = default;
};

}  // namespace corvane::common

template <>
struct std::hash<corvane::common::Uuid> {
    std::size_t operator()(const corvane::common::Uuid& id) const noexcept;
};
