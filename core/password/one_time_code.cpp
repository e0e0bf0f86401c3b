/*
 * Parses an otpauth URI into parameters, makes the code for the given time and hands it back as a
 * secret.
 */
#include "core/password/one_time_code.hpp"

#include <string>

#include "crypto/totp.hpp"

namespace corvane::core::password {

std::optional<common::SecretString> current_totp_code(std::string_view secret_uri,
                                                      common::Timestamp now) {
    auto params = crypto::parse_totp_uri(secret_uri);
    if (!params) return std::nullopt;
    std::string code = crypto::generate_totp(*params, now);
    common::SecretString answer(code);
    // Wiped only after the copy into `answer`, since freeing a std::string does not clear its
    // characters.
    common::secure_wipe(code.data(), code.size());
    return answer;
}

std::uint64_t totp_seconds_remaining(std::uint64_t period, common::Timestamp now) {
    return crypto::remaining_seconds(period, now);
}

}  // namespace corvane::core::password
