#include "desktop/commands/totp.hpp"

#include "crypto/totp.hpp"

namespace corvane::desktop::commands {

AppResult<common::SecretString> generate_totp(common::SecretString secret_uri) {
    auto params = crypto::parse_totp_uri(secret_uri.view());
    if (!params) return std::unexpected(AppError::invalid_input("Invalid TOTP URI"));
    std::string code = crypto::generate_totp(*params);
    common::SecretString answer(code);
    common::secure_wipe(code.data(), code.size());
    return answer;
}

std::uint64_t get_totp_remaining(std::optional<std::uint64_t> period) {
    return crypto::remaining_seconds(period.value_or(kDefaultTotpPeriod));
}

}  // namespace corvane::desktop::commands
