/*
 * Builds the two errors that carry a number and renders any error as an English sentence. The
 * private constructor takes just a kind and a text, so both factories here set `value_`
 * afterwards; the header's inline ones leave it at 0. `message()` picks the sentence by kind and
 * adds `text_` or `value_` where that kind uses one.
 */
#include "runtime/auth_error.hpp"

namespace corvane::runtime {

// `text_` stays empty: `rate_limited(30)` reads "too many failed attempts; wait 30 seconds".
AuthError AuthError::rate_limited(std::uint64_t wait_secs) {
    AuthError error(Kind::RateLimited);
    error.value_ = wait_secs;
    return error;
}

// The count still takes part in the defaulted `operator==`, so two errors with the same code but
// different counts are unequal although their messages match.
AuthError AuthError::auth_request(std::string code, std::uint64_t retry_after_secs) {
    AuthError error(Kind::AuthRequest, std::move(code));
    error.value_ = retry_after_secs;
    return error;
}

std::string AuthError::message() const {
    // Without a `default`, compilers that check enum switches can warn when a new kind has no
    // sentence.
    switch (kind_) {
        case Kind::DataDirNotConfigured:
            return "runtime data directory is not configured";
        case Kind::RateLimited:
            return "too many failed attempts; wait " + std::to_string(value_) + " seconds";
        case Kind::InvalidSecretKey:
            return "invalid Secret Key";
        case Kind::UnlockFailed:
            return "wrong password, unavailable database, or damaged local data";
        case Kind::AccountMetadata:
            return "account metadata error: " + text_;
        case Kind::VaultUnlock:
            return "vault unlock error: " + text_;
        case Kind::InvalidAccountInput:
            return "invalid account input: " + text_;
        case Kind::AccountExists:
            return "an account already exists on this device";
        case Kind::OrphanVaultData:
            return "local vault data exists without matching account metadata";
        case Kind::InvalidCredentials:
            return "account credentials are invalid";
        case Kind::TwoFactorRequired:
            return "two-factor authentication is required";
        case Kind::Network:
            return "network request failed: " + text_;
        case Kind::AuthRequest:
            return "Authentication request failed (" + text_ + ")";
        case Kind::BackgroundTaskFailed:
            return "background authentication task failed";
        case Kind::BiometricNotConfigured:
            return "biometric unlock is not configured";
        case Kind::CloudAuthExpired:
            return "cloud authentication has expired";
        case Kind::ResetLinkInvalid:
            return "password reset link is invalid or expired";
        case Kind::MasterPasswordChanged:
            return "the server may have changed the master password; re-authenticate with the "
                   "new password before retrying";
    }
    // Every listed kind has returned by now; this serves a `kind_` outside the enumerators.
    return text_;
}

}  // namespace corvane::runtime
