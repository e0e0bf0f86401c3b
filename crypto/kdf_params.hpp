// The Argon2id costs that travel with an account (account file, cloud registration).
// Values are checked only when a master key is derived, never when read.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/json/record.hpp"

namespace corvane::crypto {

struct KdfParams {
    std::string algorithm = "argon2id";  // carried and stored, never consulted
    std::uint32_t memory_kb = 65536;
    std::uint32_t iterations = 3;
    std::uint32_t parallelism = 4;

    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// JSON: the four keys in this order, all required; the positional array is read too.
constexpr auto json_record(std::type_identity<KdfParams>) {
    namespace j = common::json;
    return j::record<KdfParams>("KdfParams", j::required("algorithm", &KdfParams::algorithm),
                                j::required("memory_kb", &KdfParams::memory_kb),
                                j::required("iterations", &KdfParams::iterations),
                                j::required("parallelism", &KdfParams::parallelism));
}

}  // namespace corvane::crypto
