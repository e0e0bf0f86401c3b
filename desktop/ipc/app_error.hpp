// AppError: the error of every command the web interface invokes. It sorts the failures
// of the lower layers into the few codes the interface reacts to, and is what the
// interface receives as {"code", "message"}.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/json/error.hpp"
#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "crypto/crypto_error.hpp"

namespace corvane::common {
struct Uuid;
}

namespace corvane::desktop {

// The order is the one the interface's error handling was written against.
enum class AppErrorCode : std::uint8_t {
    WrongPassword,
    SessionLocked,
    RateLimited,
    DatabaseError,
    NetworkError,
    AuthExpired,
    TwoFactorRequired,
    AuthRequest,
    ReauthRequired,
    RestartRequired,
    SyncConflict,
    KeyMaterialInvalid,
    InvalidInput,
    SecretKeyNotFound,
    NotFound,
    Cancelled,  // the user called the operation off (the breach check)
    Internal,
};

// "wrong_password", "session_locked", ...: the member "code" of the JSON form.
std::string_view app_error_code_name(AppErrorCode code) noexcept;

class AppError {
public:
    // Every code but AuthRequest, with its message passed on unchanged.
    AppError(AppErrorCode code, std::string message);

    static AppError wrong_password(std::string m) {
        return {AppErrorCode::WrongPassword, std::move(m)};
    }
    static AppError session_locked(std::string m) {
        return {AppErrorCode::SessionLocked, std::move(m)};
    }
    static AppError rate_limited(std::string m) {
        return {AppErrorCode::RateLimited, std::move(m)};
    }
    static AppError database_error(std::string m) {
        return {AppErrorCode::DatabaseError, std::move(m)};
    }
    static AppError network_error(std::string m) {
        return {AppErrorCode::NetworkError, std::move(m)};
    }
    static AppError auth_expired(std::string m) {
        return {AppErrorCode::AuthExpired, std::move(m)};
    }
    static AppError two_factor_required(std::string m) {
        return {AppErrorCode::TwoFactorRequired, std::move(m)};
    }
    // A cloud refusal with its own code ("auth/...") and the wait the service asked for
    // (0 when it gave none); also every failed platform passkey ceremony.
    static AppError auth_request(std::string auth_code, std::uint64_t retry_after_seconds);
    static AppError reauth_required(std::string m) {
        return {AppErrorCode::ReauthRequired, std::move(m)};
    }
    static AppError restart_required(std::string m) {
        return {AppErrorCode::RestartRequired, std::move(m)};
    }
    static AppError sync_conflict(std::string m) {
        return {AppErrorCode::SyncConflict, std::move(m)};
    }
    static AppError key_material_invalid(std::string m) {
        return {AppErrorCode::KeyMaterialInvalid, std::move(m)};
    }
    static AppError invalid_input(std::string m) {
        return {AppErrorCode::InvalidInput, std::move(m)};
    }
    static AppError secret_key_not_found(std::string m) {
        return {AppErrorCode::SecretKeyNotFound, std::move(m)};
    }
    static AppError not_found(std::string m) { return {AppErrorCode::NotFound, std::move(m)}; }
    static AppError internal(std::string m) { return {AppErrorCode::Internal, std::move(m)}; }

    // The one place each lower-layer error is sorted into a code.
    static AppError from(core::CoreError error);
    static AppError from(crypto::CryptoError error);
    static AppError from(common::json::Error error);        // "JSON error: ..."
    static AppError from_io(const std::error_code& error);  // "IO error: ..."
    static AppError from_io(std::string_view error_text);
    static AppError from_uuid(std::string_view parser_error);  // "Invalid UUID: ..."

    AppErrorCode code() const noexcept { return code_; }
    std::string_view code_name() const noexcept { return app_error_code_name(code_); }
    // The message of every code but AuthRequest; for AuthRequest the cloud's code.
    const std::string& message() const noexcept { return text_; }
    const std::string& auth_code() const noexcept { return text_; }
    std::uint64_t retry_after_seconds() const noexcept { return retry_after_seconds_; }

    // The message; for AuthRequest "Authentication request failed (<code>)".
    std::string display() const;
    // {"code": ..., "message": ...}; for AuthRequest the message is the object
    // {"code": ..., "retry_after_seconds": ...}. Messages may name what the user typed,
    // so the text is kept in wiping memory.
    common::SecretString to_json() const;

    bool operator==(const AppError&) const = default;

private:
    AppErrorCode code_;
    std::string text_;
    std::uint64_t retry_after_seconds_ = 0;
};

template <class T>
using AppResult = std::expected<T, AppError>;

// An identifier the interface sent, in any accepted textual form; "Invalid UUID: ..."
// (the interface's input error) otherwise.
AppResult<common::Uuid> parse_uuid(std::string_view text);

// A core protocol's answer as the interface receives it: the value, or its error
// sorted by AppError::from.
template <class T>
AppResult<T> from_core(core::CoreResult<T> result) {
    if (!result) return std::unexpected(AppError::from(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A core failure shown as an internal error whatever its kind, for the commands whose
// failures the interface does not tell apart.
inline AppError internal_error(const core::CoreError& error) {
    return AppError::internal(error.message());
}

}  // namespace corvane::desktop
