// Messages of signing in: the password sign-in with its two possible answers, the
// token refresh, the account's devices and every request and answer of the second
// factor. Tokens, authentication hashes, codes and TOTP secrets are held in wiping
// strings: they are credentials. The member names, order and forms are the wire
// contract with the cloud service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf_params.hpp"

namespace corvane::sync_protocol {

// The account's key-derivation parameters on the wire: the four values of
// KdfParams one to one, all required, under the same names and in the same order,
// so the type is the same. The algorithm text is copied unchanged both ways; it is
// checked where the parameters are used, not here.
using KdfParamsDto = crypto::KdfParams;

// The only device type this client registers as.
inline constexpr std::string_view kDeviceTypeDesktop = "desktop";

// Body of POST /auth/login.
struct LoginRequest {
    std::string email{};
    common::SecretString auth_hash{};  // 64 lower-case hex characters
    std::optional<std::string> device_name{};
    std::optional<std::string> device_type{};

    bool operator==(const LoginRequest&) const = default;
};

constexpr auto json_record(std::type_identity<LoginRequest>) {
    namespace j = common::json;
    return j::record<LoginRequest>("LoginRequest", j::required("email", &LoginRequest::email),
                                   j::required("auth_hash", &LoginRequest::auth_hash),
                                   j::optional("device_name", &LoginRequest::device_name),
                                   j::optional("device_type", &LoginRequest::device_type));
}

// The answer of every completed sign-in: the password sign-in without a second
// factor, the code verification and the passkey verification.
struct LoginResponse {
    common::SecretString access_token{};
    common::SecretString refresh_token{};
    std::vector<std::uint8_t> enc_symmetric_key{};  // sealed under the master key
    KdfParamsDto kdf_params{};
    common::Uuid device_id{};
    std::int32_t key_generation = 0;
    std::vector<std::uint8_t> enc_vault_key{};
    std::vector<std::uint8_t> enc_share_ed25519_sk{};
    std::vector<std::uint8_t> enc_share_x25519_sk{};
    std::vector<std::uint8_t> share_ed25519_pk{};
    std::vector<std::uint8_t> share_x25519_pk{};
    bool totp_enabled = false;    // false when absent; null fails
    bool email_verified = false;  // false when absent; null fails
    // Read and sent nowhere. Left out of the JSON when none.
    std::optional<common::SecretString> csrf_token{};

    bool operator==(const LoginResponse&) const = default;
};

constexpr auto json_record(std::type_identity<LoginResponse>) {
    namespace j = common::json;
    return j::record<LoginResponse>(
        "LoginResponse", j::required("access_token", &LoginResponse::access_token),
        j::required("refresh_token", &LoginResponse::refresh_token),
        j::required("enc_symmetric_key", &LoginResponse::enc_symmetric_key),
        j::required("kdf_params", &LoginResponse::kdf_params),
        j::required("device_id", &LoginResponse::device_id),
        j::required("key_generation", &LoginResponse::key_generation),
        j::required("enc_vault_key", &LoginResponse::enc_vault_key),
        j::required("enc_share_ed25519_sk", &LoginResponse::enc_share_ed25519_sk),
        j::required("enc_share_x25519_sk", &LoginResponse::enc_share_x25519_sk),
        j::required("share_ed25519_pk", &LoginResponse::share_ed25519_pk),
        j::required("share_x25519_pk", &LoginResponse::share_x25519_pk),
        j::optional("totp_enabled", &LoginResponse::totp_enabled),
        j::optional("email_verified", &LoginResponse::email_verified),
        j::omitted("csrf_token", &LoginResponse::csrf_token));
}

// The answer of POST /auth/login when the account demands a second factor; the
// member requires_2fa holding the boolean true is what marks it.
struct TwoFactorPendingResponse {
    bool requires_2fa = true;
    common::SecretString pending_token{};  // sent back exactly as received

    bool operator==(const TwoFactorPendingResponse&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorPendingResponse>) {
    namespace j = common::json;
    return j::record<TwoFactorPendingResponse>(
        "TwoFactorPendingResponse",
        j::required("requires_2fa", &TwoFactorPendingResponse::requires_2fa),
        j::required("pending_token", &TwoFactorPendingResponse::pending_token));
}

// Body of POST /auth/refresh.
struct RefreshRequest {
    common::SecretString refresh_token{};

    bool operator==(const RefreshRequest&) const = default;
};

constexpr auto json_record(std::type_identity<RefreshRequest>) {
    namespace j = common::json;
    return j::record<RefreshRequest>("RefreshRequest",
                                     j::required("refresh_token", &RefreshRequest::refresh_token));
}

// Its answer: the service rotates the refresh token, so both are replaced.
struct RefreshResponse {
    common::SecretString access_token{};
    common::SecretString refresh_token{};
    std::optional<common::SecretString> csrf_token{};

    bool operator==(const RefreshResponse&) const = default;
};

constexpr auto json_record(std::type_identity<RefreshResponse>) {
    namespace j = common::json;
    return j::record<RefreshResponse>("RefreshResponse",
                                      j::required("access_token", &RefreshResponse::access_token),
                                      j::required("refresh_token", &RefreshResponse::refresh_token),
                                      j::optional("csrf_token", &RefreshResponse::csrf_token));
}

// One signed-in device of the account; GET /auth/devices answers an array of them.
struct DeviceInfo {
    common::Uuid id{};  // the device_id it received at sign-in
    std::string name{};
    std::string device_type{};
    std::optional<common::Timestamp> last_sync{};  // none: never synchronised
    common::Timestamp created_at{};

    bool operator==(const DeviceInfo&) const = default;
};

constexpr auto json_record(std::type_identity<DeviceInfo>) {
    namespace j = common::json;
    return j::record<DeviceInfo>("DeviceInfo", j::required("id", &DeviceInfo::id),
                                 j::required("name", &DeviceInfo::name),
                                 j::required("device_type", &DeviceInfo::device_type),
                                 j::optional("last_sync", &DeviceInfo::last_sync),
                                 j::required("created_at", &DeviceInfo::created_at));
}

// Body of PATCH /auth/devices/{id}.
struct DeviceRenameRequest {
    std::string name{};

    bool operator==(const DeviceRenameRequest&) const = default;
};

constexpr auto json_record(std::type_identity<DeviceRenameRequest>) {
    namespace j = common::json;
    return j::record<DeviceRenameRequest>("DeviceRenameRequest",
                                          j::required("name", &DeviceRenameRequest::name));
}

// Body of POST /auth/2fa/confirm: the first code of the authenticator just set up.
struct TwoFactorConfirmRequest {
    common::SecretString code{};

    bool operator==(const TwoFactorConfirmRequest&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorConfirmRequest>) {
    namespace j = common::json;
    return j::record<TwoFactorConfirmRequest>("TwoFactorConfirmRequest",
                                              j::required("code", &TwoFactorConfirmRequest::code));
}

// Body of POST /auth/2fa/disable and of POST /auth/2fa/recovery-codes/regenerate:
// the authentication hash derived anew from the typed master password.
struct TwoFactorDisableRequest {
    common::SecretString auth_hash{};

    bool operator==(const TwoFactorDisableRequest&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorDisableRequest>) {
    namespace j = common::json;
    return j::record<TwoFactorDisableRequest>(
        "TwoFactorDisableRequest", j::required("auth_hash", &TwoFactorDisableRequest::auth_hash));
}

// Body of POST /auth/2fa/rotation.
struct TwoFactorRotationRequest {
    common::SecretString auth_hash{};
    common::SecretString code_or_recovery{};  // current authenticator or an unused backup code

    bool operator==(const TwoFactorRotationRequest&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorRotationRequest>) {
    namespace j = common::json;
    return j::record<TwoFactorRotationRequest>(
        "TwoFactorRotationRequest", j::required("auth_hash", &TwoFactorRotationRequest::auth_hash),
        j::required("code_or_recovery", &TwoFactorRotationRequest::code_or_recovery));
}

// Body of POST /auth/2fa/rotation/confirm.
struct TwoFactorRotationConfirmRequest {
    common::Uuid rotation_id{};
    common::SecretString code{};  // a code of the new authenticator

    bool operator==(const TwoFactorRotationConfirmRequest&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorRotationConfirmRequest>) {
    namespace j = common::json;
    return j::record<TwoFactorRotationConfirmRequest>(
        "TwoFactorRotationConfirmRequest",
        j::required("rotation_id", &TwoFactorRotationConfirmRequest::rotation_id),
        j::required("code", &TwoFactorRotationConfirmRequest::code));
}

// Body of POST /auth/2fa/verify: the second step of a sign-in, which has no token yet.
struct TwoFactorVerifyRequest {
    common::SecretString pending_token{};
    common::SecretString code_or_recovery{};
    std::optional<std::string> device_name{};
    std::optional<std::string> device_type{};

    bool operator==(const TwoFactorVerifyRequest&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorVerifyRequest>) {
    namespace j = common::json;
    return j::record<TwoFactorVerifyRequest>(
        "TwoFactorVerifyRequest",
        j::required("pending_token", &TwoFactorVerifyRequest::pending_token),
        j::required("code_or_recovery", &TwoFactorVerifyRequest::code_or_recovery),
        j::optional("device_name", &TwoFactorVerifyRequest::device_name),
        j::optional("device_type", &TwoFactorVerifyRequest::device_type));
}

// Answer of POST /auth/2fa/setup: the new TOTP secret, for manual entry and as a
// QR code.
struct TwoFactorSetupResponse {
    common::SecretString secret_base32{};
    common::SecretString otpauth_uri{};

    bool operator==(const TwoFactorSetupResponse&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorSetupResponse>) {
    namespace j = common::json;
    return j::record<TwoFactorSetupResponse>(
        "TwoFactorSetupResponse",
        j::required("secret_base32", &TwoFactorSetupResponse::secret_base32),
        j::required("otpauth_uri", &TwoFactorSetupResponse::otpauth_uri));
}

// Answer of POST /auth/2fa/confirm and of the backup-code regeneration: the
// one-time backup codes, any number of them.
struct TwoFactorConfirmResponse {
    std::vector<common::SecretString> recovery_codes{};

    bool operator==(const TwoFactorConfirmResponse&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorConfirmResponse>) {
    namespace j = common::json;
    return j::record<TwoFactorConfirmResponse>(
        "TwoFactorConfirmResponse",
        j::required("recovery_codes", &TwoFactorConfirmResponse::recovery_codes));
}

// Answer of GET /auth/2fa/status and of POST /auth/2fa/rotation/confirm.
struct TwoFactorStatusResponse {
    bool enabled = false;
    std::uint32_t recovery_codes_remaining = 0;
    std::optional<std::string> confirmed_at{};  // kept as text, not interpreted

    bool operator==(const TwoFactorStatusResponse&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorStatusResponse>) {
    namespace j = common::json;
    return j::record<TwoFactorStatusResponse>(
        "TwoFactorStatusResponse", j::required("enabled", &TwoFactorStatusResponse::enabled),
        j::required("recovery_codes_remaining", &TwoFactorStatusResponse::recovery_codes_remaining),
        j::optional("confirmed_at", &TwoFactorStatusResponse::confirmed_at));
}

// Answer of POST /auth/2fa/rotation: the pending replacement and its new secret.
struct TwoFactorRotationResponse {
    common::Uuid rotation_id{};
    common::SecretString secret_base32{};
    common::SecretString otpauth_uri{};

    bool operator==(const TwoFactorRotationResponse&) const = default;
};

constexpr auto json_record(std::type_identity<TwoFactorRotationResponse>) {
    namespace j = common::json;
    return j::record<TwoFactorRotationResponse>(
        "TwoFactorRotationResponse",
        j::required("rotation_id", &TwoFactorRotationResponse::rotation_id),
        j::required("secret_base32", &TwoFactorRotationResponse::secret_base32),
        j::required("otpauth_uri", &TwoFactorRotationResponse::otpauth_uri));
}

}  // namespace corvane::sync_protocol
