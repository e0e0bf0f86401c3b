// One-time codes: "otpauth://totp/" URIs, RFC 6238 time-based codes computed through
// RFC 4226 counter-based codes, and the time left on the current code. Nothing here
// fails with an error: an unusable URI gives no parameters, unusable parameters an
// empty code. The caller gives the time, read from its clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "common/time.hpp"

namespace corvane::crypto {

enum class TotpAlgorithm { Sha1, Sha256, Sha512 };

struct TotpParams {
    common::SecretBytes secret;
    std::uint64_t period = 30;
    std::uint32_t digits = 6;
    TotpAlgorithm algorithm = TotpAlgorithm::Sha1;

    // A non-empty secret, 6 to 8 digits, a period of 1 s to one day.
    [[nodiscard]] bool valid() const noexcept;
};

inline constexpr std::string_view kTotpUriPrefix = "otpauth://totp/";

[[nodiscard]] std::optional<TotpParams> parse_totp_uri(std::string_view uri);

// The code of the time step `now` is in; empty text for invalid parameters.
[[nodiscard]] std::string generate_totp(const TotpParams& params, common::Timestamp now);

// `digits` decimal digits, zero-padded on the left.
[[nodiscard]] std::string generate_hotp(std::span<const std::uint8_t> secret, std::uint64_t counter,
                                        std::uint32_t digits, TotpAlgorithm algorithm);

// 1 to period seconds from `now` until its time step ends; 0 for period 0.
[[nodiscard]] std::uint64_t remaining_seconds(std::uint64_t period, common::Timestamp now);

}  // namespace corvane::crypto
