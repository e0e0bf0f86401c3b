// The service's side of the authenticator: the secrets it draws, the codes it
// accepts (RFC 6238 with SHA-1, six digits, 30 s steps, one step of clock drift
// either way) and the backup codes it issues, which it keeps only as hashes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "common/secret.hpp"

namespace corvane::cloud {

inline constexpr std::int64_t kTotpPeriodSeconds = 30;
inline constexpr std::uint32_t kTotpDigits = 6;
// Steps before and after the current one whose codes are still taken, for an
// authenticator whose clock is a little off and a code typed at a step's end.
inline constexpr std::int64_t kTotpDriftSteps = 1;
inline constexpr std::size_t kTotpSecretBytes = 20;
// Ten codes of ten base32 characters (50 random bits each): the set the client
// exports as it is.
inline constexpr std::size_t kBackupCodeCount = 10;
inline constexpr std::size_t kBackupCodeLength = 10;
// How long a drawn secret waits for the code that confirms it.
inline constexpr std::int64_t kTotpDraftSeconds = 600;

std::int64_t totp_step(std::int64_t unix_seconds) noexcept;

std::expected<common::SecretBytes, common::RandomError> new_totp_secret();
std::expected<std::vector<std::string>, common::RandomError> new_backup_codes();

// The steps within the drift window around `unix_seconds` whose code is `code`,
// oldest first; empty for anything but six digits.
std::vector<std::int64_t> matching_totp_steps(std::span<const std::uint8_t> secret,
                                              std::string_view code, std::int64_t unix_seconds);

// The form a backup code is kept in: hex SHA-256 over the account's id and the
// code, so that equal codes of two accounts are stored differently.
std::string backup_code_hash(std::int64_t account_id, std::string_view code);

// "otpauth://totp/Corvane:<e-mail>?secret=...&issuer=Corvane&algorithm=SHA1&digits=6&period=30"
common::SecretString otpauth_uri(std::string_view email, std::string_view secret_base32);

}  // namespace corvane::cloud
