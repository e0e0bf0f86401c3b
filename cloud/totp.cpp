/*
 * Draws authenticator secrets and backup codes, and checks typed codes against the time steps
 * around now. Matching returns step numbers rather than yes or no, so a caller can tell which step
 * a code belongs to. Nothing is stored here.
 */
#include "cloud/totp.hpp"

#include <array>

#include "cloud/tokens.hpp"
#include "common/encoding.hpp"
#include "crypto/totp.hpp"

namespace corvane::cloud {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool six_digits(std::string_view code) {
    if (code.size() != kTotpDigits) return false;
    for (const char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::int64_t totp_step(std::int64_t unix_seconds) noexcept {
    // Second 59 is in step 1 and second 60 in step 2; times before 1970 count as step 0.
    return unix_seconds < 0 ? 0 : unix_seconds / kTotpPeriodSeconds;
}

std::expected<common::SecretBytes, common::RandomError> new_totp_secret() {
    common::SecretBytes secret(kTotpSecretBytes);
    if (auto filled = common::fill_random(secret.span()); !filled)
        return std::unexpected(filled.error());
    return secret;
}

std::expected<std::vector<std::string>, common::RandomError> new_backup_codes() {
    std::vector<std::string> codes;
    codes.reserve(kBackupCodeCount);
    while (codes.size() < kBackupCodeCount) {
        std::array<std::uint8_t, kBackupCodeLength> bytes{};
        if (auto filled = common::fill_random(bytes); !filled)
            return std::unexpected(filled.error());
        // Each byte picks one character: 0xE3 keeps 3 and gives 'D'.
        std::string code;
        // 32 divides 256: the low five bits of a byte are uniform.
        for (const std::uint8_t b : bytes) code.push_back(kBase32[b & 0x1F]);
        codes.push_back(std::move(code));
    }
    return codes;
}

std::vector<std::int64_t> matching_totp_steps(std::span<const std::uint8_t> secret,
                                              std::string_view code, std::int64_t unix_seconds) {
    std::vector<std::int64_t> steps;
    if (secret.empty() || !six_digits(code)) return steps;
    const std::int64_t now = totp_step(unix_seconds);
    for (std::int64_t step = now - kTotpDriftSteps; step <= now + kTotpDriftSteps; ++step) {
        // Early in step 0 the window reaches back to -1, which the unsigned cast below would turn
        // into a huge counter.
        if (step < 0) continue;
        const std::string expected = crypto::generate_hotp(
            secret, static_cast<std::uint64_t>(step), kTotpDigits, crypto::TotpAlgorithm::Sha1);
        // The loop goes on after a match, since two steps can share a code.
        if (constant_time_equal(expected, code)) steps.push_back(step);
    }
    return steps;
}

std::string backup_code_hash(std::int64_t account_id, std::string_view code) {
    // The colon keeps the parts apart: account 1 with "23" and account 12 with "3" would otherwise
    // hash the same text.
    return sha256_hex(std::to_string(account_id) + ":" + std::string(code));
}

common::SecretString otpauth_uri(std::string_view email, std::string_view secret_base32) {
    common::SecretString uri("otpauth://totp/Corvane:");
    uri.append(common::percent_encode(email));
    uri.append("?secret=");
    uri.append(secret_base32);
    // Written out by hand, so these values must change together with kTotpDigits,
    // kTotpPeriodSeconds and the algorithm used in matching_totp_steps.
    uri.append("&issuer=Corvane&algorithm=SHA1&digits=6&period=30");
    return uri;
}

}  // namespace corvane::cloud
