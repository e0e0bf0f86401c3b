// The Argon2id costs that travel with an account (account file, cloud registration).
// Values are checked only when a master key is derived, never when read.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/declare.hpp"

namespace corvane::crypto {

struct KdfParams {
    std::string algorithm = "argon2id";  // carried and stored, never consulted
    std::uint32_t memory_kb = 65536;
    std::uint32_t iterations = 3;
    std::uint32_t parallelism = 4;

    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

}  // namespace corvane::crypto

// JSON: the four keys in this order, all required; the positional array is read
// too. Compiled in kdf_params.cpp.
CORVANE_JSON_DECLARE_CODEC(corvane::crypto::KdfParams);
