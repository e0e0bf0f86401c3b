// CoreError: the one error type of the core library. Each kind has a fixed English
// message, some with one value filled in; crypto and storage failures are converted
// into it by the two constructors below and nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "crypto/crypto_error.hpp"
#include "storage/error.hpp"

namespace corvane::core {

class CoreError {
public:
    // The order is part of the contract with the command layer's error mapping.
    enum class Kind {
        Decryption,
        KeyDerivation,
        InvalidMasterPassword,
        DatabaseCorrupted,
        MigrationFailed,
        Network,
        AuthRequest,
        SyncConflict,
        ServerUnreachable,
        AuthExpired,
        KeyGenerationMismatch,
        ItemNotFound,
        DuplicateItem,
        InvalidInput,
        WeakPassword,
        InvalidRecoveryCode,
        RecoveryCodeExpired,
        NotUnlocked,
        Other,
        // A protocol's refusal in its own sentence, shown as the text alone; each is
        // sorted into the interface's code of the same name.
        SessionLocked,
        WrongPassword,
        DatabaseError,
        NetworkFailure,
        SessionExpired,
        TwoFactorRequired,
        RateLimited,
        ReauthRequired,
        RestartRequired,
        KeyMaterialInvalid,
        SecretKeyNotFound,
        NotFound,
        // What the caller gave, refused in the protocol's own sentence and sorted into
        // "invalid_input" (InvalidInput keeps its "Invalid input: " prefix).
        InvalidArgument,
    };

    // Implicit on purpose: a crypto or storage failure propagates out of a core
    // operation as `std::unexpected(error)` and becomes a CoreError on the way.
    CoreError(crypto::CryptoError error);           // NOLINT(google-explicit-constructor)
    CoreError(const storage::StorageError& error);  // NOLINT(google-explicit-constructor)

    static CoreError decryption() { return CoreError(Kind::Decryption); }
    static CoreError key_derivation() { return CoreError(Kind::KeyDerivation); }
    static CoreError invalid_master_password() { return CoreError(Kind::InvalidMasterPassword); }
    static CoreError database_corrupted() { return CoreError(Kind::DatabaseCorrupted); }
    static CoreError migration_failed(std::uint32_t from, std::uint32_t to);
    static CoreError network(std::string text) { return CoreError(Kind::Network, std::move(text)); }
    static CoreError auth_request(std::string code, std::uint64_t retry_after_secs);
    static CoreError sync_conflict(std::string item) {
        return CoreError(Kind::SyncConflict, std::move(item));
    }
    static CoreError server_unreachable() { return CoreError(Kind::ServerUnreachable); }
    static CoreError auth_expired() { return CoreError(Kind::AuthExpired); }
    static CoreError key_generation_mismatch() { return CoreError(Kind::KeyGenerationMismatch); }
    static CoreError item_not_found() { return CoreError(Kind::ItemNotFound); }
    static CoreError duplicate_item() { return CoreError(Kind::DuplicateItem); }
    static CoreError invalid_input(std::string text) {
        return CoreError(Kind::InvalidInput, std::move(text));
    }
    static CoreError weak_password(std::uint8_t score);
    static CoreError invalid_recovery_code() { return CoreError(Kind::InvalidRecoveryCode); }
    static CoreError recovery_code_expired() { return CoreError(Kind::RecoveryCodeExpired); }
    static CoreError not_unlocked() { return CoreError(Kind::NotUnlocked); }
    // The catch-all: the display text is `text` alone.
    static CoreError other(std::string text) { return CoreError(Kind::Other, std::move(text)); }

    // The protocols' refusals: the display text is `text` alone.
    static CoreError session_locked(std::string text) {
        return CoreError(Kind::SessionLocked, std::move(text));
    }
    static CoreError wrong_password(std::string text) {
        return CoreError(Kind::WrongPassword, std::move(text));
    }
    static CoreError database_error(std::string text) {
        return CoreError(Kind::DatabaseError, std::move(text));
    }
    static CoreError network_failure(std::string text) {
        return CoreError(Kind::NetworkFailure, std::move(text));
    }
    static CoreError session_expired(std::string text) {
        return CoreError(Kind::SessionExpired, std::move(text));
    }
    static CoreError two_factor_required(std::string text) {
        return CoreError(Kind::TwoFactorRequired, std::move(text));
    }
    static CoreError rate_limited(std::string text) {
        return CoreError(Kind::RateLimited, std::move(text));
    }
    static CoreError reauth_required(std::string text) {
        return CoreError(Kind::ReauthRequired, std::move(text));
    }
    static CoreError restart_required(std::string text) {
        return CoreError(Kind::RestartRequired, std::move(text));
    }
    static CoreError key_material_invalid(std::string text) {
        return CoreError(Kind::KeyMaterialInvalid, std::move(text));
    }
    static CoreError secret_key_not_found(std::string text) {
        return CoreError(Kind::SecretKeyNotFound, std::move(text));
    }
    static CoreError not_found(std::string text) {
        return CoreError(Kind::NotFound, std::move(text));
    }
    static CoreError invalid_argument(std::string text) {
        return CoreError(Kind::InvalidArgument, std::move(text));
    }

    Kind kind() const noexcept { return kind_; }
    // Network, SyncConflict, InvalidInput, Other and the refusals: the carried text;
    // AuthRequest: the code.
    const std::string& text() const noexcept { return text_; }
    // MigrationFailed: from and to versions.
    std::uint32_t from_version() const noexcept { return from_version_; }
    std::uint32_t to_version() const noexcept { return to_version_; }
    // AuthRequest: seconds the server asked the client to wait, 0 when it gave none.
    std::uint64_t retry_after_secs() const noexcept { return retry_after_secs_; }
    // WeakPassword: the strength score.
    std::uint8_t score() const noexcept { return score_; }

    // The display text, e.g. "Migration failed from v3 to v4".
    std::string message() const;

    bool operator==(const CoreError&) const = default;

private:
    explicit CoreError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint32_t from_version_ = 0;
    std::uint32_t to_version_ = 0;
    std::uint64_t retry_after_secs_ = 0;
    std::uint8_t score_ = 0;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace corvane::core
