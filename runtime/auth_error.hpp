// AuthError: the error type of the runtime's account and authentication functions.
// Each kind has a fixed English message, some with one value filled in.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace corvane::runtime {

class AuthError {
public:
    // The order is part of the contract with the command layer's mapping.
    enum class Kind {
        DataDirNotConfigured,
        RateLimited,
        InvalidSecretKey,
        UnlockFailed,
        AccountMetadata,
        VaultUnlock,
        InvalidAccountInput,
        AccountExists,
        OrphanVaultData,
        InvalidCredentials,
        TwoFactorRequired,
        Network,
        AuthRequest,
        BackgroundTaskFailed,
        BiometricNotConfigured,
        CloudAuthExpired,
        ResetLinkInvalid,
        MasterPasswordChanged,
    };

    static AuthError data_dir_not_configured() { return AuthError(Kind::DataDirNotConfigured); }
    static AuthError rate_limited(std::uint64_t wait_secs);
    static AuthError invalid_secret_key() { return AuthError(Kind::InvalidSecretKey); }
    static AuthError unlock_failed() { return AuthError(Kind::UnlockFailed); }
    static AuthError account_metadata(std::string text) {
        return AuthError(Kind::AccountMetadata, std::move(text));
    }
    static AuthError vault_unlock(std::string text) {
        return AuthError(Kind::VaultUnlock, std::move(text));
    }
    static AuthError invalid_account_input(std::string text) {
        return AuthError(Kind::InvalidAccountInput, std::move(text));
    }
    static AuthError account_exists() { return AuthError(Kind::AccountExists); }
    static AuthError orphan_vault_data() { return AuthError(Kind::OrphanVaultData); }
    static AuthError invalid_credentials() { return AuthError(Kind::InvalidCredentials); }
    static AuthError two_factor_required() { return AuthError(Kind::TwoFactorRequired); }
    static AuthError network(std::string text) { return AuthError(Kind::Network, std::move(text)); }
    // `retry_after_secs` travels with the code like CoreError's; it is not shown.
    static AuthError auth_request(std::string code, std::uint64_t retry_after_secs);
    static AuthError background_task_failed() { return AuthError(Kind::BackgroundTaskFailed); }
    static AuthError biometric_not_configured() { return AuthError(Kind::BiometricNotConfigured); }
    static AuthError cloud_auth_expired() { return AuthError(Kind::CloudAuthExpired); }
    static AuthError reset_link_invalid() { return AuthError(Kind::ResetLinkInvalid); }
    static AuthError master_password_changed() { return AuthError(Kind::MasterPasswordChanged); }

    Kind kind() const noexcept { return kind_; }
    // AccountMetadata, VaultUnlock, InvalidAccountInput, Network: the text;
    // AuthRequest: the code.
    const std::string& text() const noexcept { return text_; }
    // RateLimited: seconds to wait; AuthRequest: the retry-after count.
    std::uint64_t value() const noexcept { return value_; }

    std::string message() const;

    bool operator==(const AuthError&) const = default;

private:
    explicit AuthError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint64_t value_ = 0;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

}  // namespace corvane::runtime
