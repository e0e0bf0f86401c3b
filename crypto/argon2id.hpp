// Argon2id version 1.3 over the reference implementation, with its lanes run in
// parallel on up to as many threads as the machine has cores.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::crypto {

struct Argon2idInput {
    std::span<const std::uint8_t> password;
    std::span<const std::uint8_t> salt;
    std::span<const std::uint8_t> secret;           // usually empty
    std::span<const std::uint8_t> associated_data;  // usually empty
    std::uint32_t memory_kb = 0;
    std::uint32_t iterations = 0;
    std::uint32_t lanes = 0;
    // 0 picks min(lanes, cores); the output never depends on it.
    std::uint32_t threads = 0;
};

// Fills `out`; false when the library refuses the input or cannot get its memory.
[[nodiscard]] bool argon2id(const Argon2idInput& input, std::span<std::uint8_t> out) noexcept;

}  // namespace corvane::crypto
