// Messages of regaining an account: depositing key material under a recovery code,
// recovering with that code, and the e-mailed password reset. These bodies are
// assembled by their callers as free-form objects, which the protocol writes with
// ascending member names at every level; the records below declare their members in
// exactly that order, so writing them gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "common/secret.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/base64_bytes.hpp"
#include "sync_protocol/wire_forms.hpp"

namespace corvane::sync_protocol {

// KdfParamsDto with its members in ascending order, for the free-form bodies.
struct SortedKdfParamsDto {
    std::string algorithm = "argon2id";
    std::uint32_t iterations = 3;
    std::uint32_t memory_kb = 65536;
    std::uint32_t parallelism = 4;

    bool operator==(const SortedKdfParamsDto&) const = default;
};

constexpr auto json_record(std::type_identity<SortedKdfParamsDto>) {
    namespace j = common::json;
    return j::record<SortedKdfParamsDto>(
        "SortedKdfParamsDto", j::required("algorithm", &SortedKdfParamsDto::algorithm),
        j::required("iterations", &SortedKdfParamsDto::iterations),
        j::required("memory_kb", &SortedKdfParamsDto::memory_kb),
        j::required("parallelism", &SortedKdfParamsDto::parallelism));
}

inline SortedKdfParamsDto sorted_kdf_params(const KdfParamsDto& p) {
    return {.algorithm = p.algorithm,
            .iterations = p.iterations,
            .memory_kb = p.memory_kb,
            .parallelism = p.parallelism};
}

inline KdfParamsDto kdf_params_of(const SortedKdfParamsDto& p) {
    return {.algorithm = p.algorithm,
            .memory_kb = p.memory_kb,
            .iterations = p.iterations,
            .parallelism = p.parallelism};
}

// Body of POST /auth/recovery/setup (bearer): the account's keys sealed under the
// recovery key, and the doubled recovery proof the service checks later.
struct RecoverySetupRequest {
    std::vector<std::uint8_t> enc_recovery_key{};  // the symmetric key
    std::vector<std::uint8_t> enc_recovery_v1_share_ed25519_sk{};
    std::vector<std::uint8_t> enc_recovery_v1_share_x25519_sk{};
    std::vector<std::uint8_t> enc_recovery_v1_vault_key{};
    // Lower-case hex SHA-256 over the 64-character hex text of the recovery proof.
    std::string recovery_auth_hash_doubled{};

    bool operator==(const RecoverySetupRequest&) const = default;
};

constexpr auto json_record(std::type_identity<RecoverySetupRequest>) {
    namespace j = common::json;
    return j::record<RecoverySetupRequest>(
        "RecoverySetupRequest",
        j::required("enc_recovery_key", &RecoverySetupRequest::enc_recovery_key),
        j::required("enc_recovery_v1_share_ed25519_sk",
                    &RecoverySetupRequest::enc_recovery_v1_share_ed25519_sk),
        j::required("enc_recovery_v1_share_x25519_sk",
                    &RecoverySetupRequest::enc_recovery_v1_share_x25519_sk),
        j::required("enc_recovery_v1_vault_key", &RecoverySetupRequest::enc_recovery_v1_vault_key),
        j::required("recovery_auth_hash_doubled",
                    &RecoverySetupRequest::recovery_auth_hash_doubled));
}

// Body of POST /auth/recovery/start (no bearer).
struct RecoveryStartRequest {
    std::string email{};
    common::SecretString recovery_auth{};  // 64 lower-case hex characters

    bool operator==(const RecoveryStartRequest&) const = default;
};

constexpr auto json_record(std::type_identity<RecoveryStartRequest>) {
    namespace j = common::json;
    return j::record<RecoveryStartRequest>(
        "RecoveryStartRequest", j::required("email", &RecoveryStartRequest::email),
        j::required("recovery_auth", &RecoveryStartRequest::recovery_auth));
}

// Answer of POST /auth/recovery/start. Unlike every other message its byte strings
// are standard padded base64 text.
struct RecoveryStartResponse {
    std::vector<std::uint8_t> enc_recovery_key{};  // the symmetric key under the recovery key
    std::int32_t key_generation = 0;               // at least 1 for a usable account
    std::vector<std::uint8_t> enc_recovery_v1_vault_key{};
    std::vector<std::uint8_t> enc_recovery_v1_share_ed25519_sk{};
    std::vector<std::uint8_t> enc_recovery_v1_share_x25519_sk{};
    std::vector<std::uint8_t> share_ed25519_pk{};  // 32 bytes for a usable account
    std::vector<std::uint8_t> share_x25519_pk{};

    bool operator==(const RecoveryStartResponse&) const = default;
};

constexpr auto json_record(std::type_identity<RecoveryStartResponse>) {
    namespace j = common::json;
    using B = Base64BytesCodec;
    return j::record<RecoveryStartResponse>(
        "RecoveryStartResponse",
        j::required<B>("enc_recovery_key", &RecoveryStartResponse::enc_recovery_key),
        j::required("key_generation", &RecoveryStartResponse::key_generation),
        j::required<B>("enc_recovery_v1_vault_key",
                       &RecoveryStartResponse::enc_recovery_v1_vault_key),
        j::required<B>("enc_recovery_v1_share_ed25519_sk",
                       &RecoveryStartResponse::enc_recovery_v1_share_ed25519_sk),
        j::required<B>("enc_recovery_v1_share_x25519_sk",
                       &RecoveryStartResponse::enc_recovery_v1_share_x25519_sk),
        j::required<B>("share_ed25519_pk", &RecoveryStartResponse::share_ed25519_pk),
        j::required<B>("share_x25519_pk", &RecoveryStartResponse::share_x25519_pk));
}

// Body of POST /auth/recovery/complete (no bearer): the kept keys sealed anew under
// the new master key. The public keys and the key generation stay as they are.
struct RecoveryCompleteRequest {
    std::string auth_hash_doubled{};  // of the new authentication hash
    std::string email{};
    std::vector<std::uint8_t> enc_share_ed25519_sk{};
    std::vector<std::uint8_t> enc_share_x25519_sk{};
    std::vector<std::uint8_t> enc_symmetric_key{};
    std::vector<std::uint8_t> enc_vault_key{};
    SortedKdfParamsDto kdf_params{};
    common::SecretString recovery_auth{};
    std::optional<common::SecretString> totp_code{};  // left out when none

    bool operator==(const RecoveryCompleteRequest&) const = default;
};

constexpr auto json_record(std::type_identity<RecoveryCompleteRequest>) {
    namespace j = common::json;
    return j::record<RecoveryCompleteRequest>(
        "RecoveryCompleteRequest",
        j::required("auth_hash_doubled", &RecoveryCompleteRequest::auth_hash_doubled),
        j::required("email", &RecoveryCompleteRequest::email),
        j::required("enc_share_ed25519_sk", &RecoveryCompleteRequest::enc_share_ed25519_sk),
        j::required("enc_share_x25519_sk", &RecoveryCompleteRequest::enc_share_x25519_sk),
        j::required("enc_symmetric_key", &RecoveryCompleteRequest::enc_symmetric_key),
        j::required("enc_vault_key", &RecoveryCompleteRequest::enc_vault_key),
        j::required("kdf_params", &RecoveryCompleteRequest::kdf_params),
        j::required("recovery_auth", &RecoveryCompleteRequest::recovery_auth),
        j::omitted("totp_code", &RecoveryCompleteRequest::totp_code));
}

// Body of POST /auth/forgot-password (no bearer): the e-mail exactly as typed.
struct ForgotPasswordRequest {
    std::string email{};

    bool operator==(const ForgotPasswordRequest&) const = default;
};

constexpr auto json_record(std::type_identity<ForgotPasswordRequest>) {
    namespace j = common::json;
    return j::record<ForgotPasswordRequest>("ForgotPasswordRequest",
                                            j::required("email", &ForgotPasswordRequest::email));
}

// Body of POST /auth/reset-password (no bearer): a whole new key hierarchy, built as
// at registration, with the e-mailed token.
struct PasswordResetRequest {
    std::string auth_hash_doubled{};
    std::string email{};
    std::vector<std::uint8_t> enc_share_ed25519_sk{};
    std::vector<std::uint8_t> enc_share_x25519_sk{};
    std::vector<std::uint8_t> enc_symmetric_key{};
    std::vector<std::uint8_t> enc_vault_key{};
    SortedKdfParamsDto kdf_params{};
    Key32Bytes share_ed25519_pk{};
    Key32Bytes share_pubkey_fingerprint{};
    Key32Bytes share_x25519_pk{};
    common::SecretString token{};                     // exactly as received
    std::optional<common::SecretString> totp_code{};  // left out when none

    bool operator==(const PasswordResetRequest&) const = default;
};

constexpr auto json_record(std::type_identity<PasswordResetRequest>) {
    namespace j = common::json;
    return j::record<PasswordResetRequest>(
        "PasswordResetRequest",
        j::required("auth_hash_doubled", &PasswordResetRequest::auth_hash_doubled),
        j::required("email", &PasswordResetRequest::email),
        j::required("enc_share_ed25519_sk", &PasswordResetRequest::enc_share_ed25519_sk),
        j::required("enc_share_x25519_sk", &PasswordResetRequest::enc_share_x25519_sk),
        j::required("enc_symmetric_key", &PasswordResetRequest::enc_symmetric_key),
        j::required("enc_vault_key", &PasswordResetRequest::enc_vault_key),
        j::required("kdf_params", &PasswordResetRequest::kdf_params),
        j::required("share_ed25519_pk", &PasswordResetRequest::share_ed25519_pk),
        j::required("share_pubkey_fingerprint", &PasswordResetRequest::share_pubkey_fingerprint),
        j::required("share_x25519_pk", &PasswordResetRequest::share_x25519_pk),
        j::required("token", &PasswordResetRequest::token),
        j::omitted("totp_code", &PasswordResetRequest::totp_code));
}

// Answer of POST /auth/reset-password as the service writes it. The client reads
// the answer as a generic value, since a key generation it cannot use must not
// fail the reset that the service has already committed.
struct PasswordResetResponse {
    std::int32_t key_generation = 0;

    bool operator==(const PasswordResetResponse&) const = default;
};

constexpr auto json_record(std::type_identity<PasswordResetResponse>) {
    namespace j = common::json;
    return j::record<PasswordResetResponse>(
        "PasswordResetResponse",
        j::required("key_generation", &PasswordResetResponse::key_generation));
}

}  // namespace corvane::sync_protocol
