// Operating-system randomness. A failure is reported, never turned into an abort,
// so that callers can surface their own random-generation error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace corvane::common {

struct RandomError {
    int os_error = 0;  // errno of the failing call
};

// Fills `out` from getrandom(2), retrying on EINTR and short reads.
std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) noexcept;

// Tests replace the source, e.g. to make it fail; pass an empty function to restore.
using RandomSource = std::function<std::expected<void, RandomError>(std::span<std::uint8_t>)>;
void set_random_source_for_testing(RandomSource source);

}  // namespace corvane::common
