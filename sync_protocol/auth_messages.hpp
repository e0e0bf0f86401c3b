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

#include "common/json/declare.hpp"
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

// The answer of POST /auth/login when the account demands a second factor; the
// member requires_2fa holding the boolean true is what marks it.
struct TwoFactorPendingResponse {
    bool requires_2fa = true;
    common::SecretString pending_token{};  // sent back exactly as received

    bool operator==(const TwoFactorPendingResponse&) const = default;
};

// Body of POST /auth/prelogin: the account whose key-derivation costs a sign-in needs
// before it can derive its proof (a master password changed elsewhere may have raised
// them).
struct PreloginRequest {
    std::string email{};

    bool operator==(const PreloginRequest&) const = default;
};

// Its answer: the costs the account's master key is derived with. A service answers an
// address it does not know with its default costs, so the answer tells nobody whether
// there is an account.
struct PreloginResponse {
    KdfParamsDto kdf_params{};

    bool operator==(const PreloginResponse&) const = default;
};

// Body of POST /auth/refresh.
struct RefreshRequest {
    common::SecretString refresh_token{};

    bool operator==(const RefreshRequest&) const = default;
};

// Its answer: the service rotates the refresh token, so both are replaced.
struct RefreshResponse {
    common::SecretString access_token{};
    common::SecretString refresh_token{};
    std::optional<common::SecretString> csrf_token{};

    bool operator==(const RefreshResponse&) const = default;
};

// One signed-in device of the account; GET /auth/devices answers an array of them.
struct DeviceInfo {
    common::Uuid id{};  // the device_id it received at sign-in
    std::string name{};
    std::string device_type{};
    std::optional<common::Timestamp> last_sync{};  // none: never synchronised
    common::Timestamp created_at{};

    bool operator==(const DeviceInfo&) const = default;
};

// Body of PATCH /auth/devices/{id}.
struct DeviceRenameRequest {
    std::string name{};

    bool operator==(const DeviceRenameRequest&) const = default;
};

// Body of POST /auth/2fa/confirm: the first code of the authenticator just set up.
struct TwoFactorConfirmRequest {
    common::SecretString code{};

    bool operator==(const TwoFactorConfirmRequest&) const = default;
};

// Body of POST /auth/2fa/disable and of POST /auth/2fa/recovery-codes/regenerate:
// the authentication hash derived anew from the typed master password.
struct TwoFactorDisableRequest {
    common::SecretString auth_hash{};

    bool operator==(const TwoFactorDisableRequest&) const = default;
};

// Body of POST /auth/2fa/rotation.
struct TwoFactorRotationRequest {
    common::SecretString auth_hash{};
    common::SecretString code_or_recovery{};  // current authenticator or an unused backup code

    bool operator==(const TwoFactorRotationRequest&) const = default;
};

// Body of POST /auth/2fa/rotation/confirm.
struct TwoFactorRotationConfirmRequest {
    common::Uuid rotation_id{};
    common::SecretString code{};  // a code of the new authenticator

    bool operator==(const TwoFactorRotationConfirmRequest&) const = default;
};

// Body of POST /auth/2fa/verify: the second step of a sign-in, which has no token yet.
struct TwoFactorVerifyRequest {
    common::SecretString pending_token{};
    common::SecretString code_or_recovery{};
    std::optional<std::string> device_name{};
    std::optional<std::string> device_type{};

    bool operator==(const TwoFactorVerifyRequest&) const = default;
};

// Answer of POST /auth/2fa/setup: the new TOTP secret, for manual entry and as a
// QR code.
struct TwoFactorSetupResponse {
    common::SecretString secret_base32{};
    common::SecretString otpauth_uri{};

    bool operator==(const TwoFactorSetupResponse&) const = default;
};

// Answer of POST /auth/2fa/confirm and of the backup-code regeneration: the
// one-time backup codes, any number of them.
struct TwoFactorConfirmResponse {
    std::vector<common::SecretString> recovery_codes{};

    bool operator==(const TwoFactorConfirmResponse&) const = default;
};

// Answer of GET /auth/2fa/status and of POST /auth/2fa/rotation/confirm.
struct TwoFactorStatusResponse {
    bool enabled = false;
    std::uint32_t recovery_codes_remaining = 0;
    std::optional<std::string> confirmed_at{};  // kept as text, not interpreted

    bool operator==(const TwoFactorStatusResponse&) const = default;
};

// Answer of POST /auth/2fa/rotation: the pending replacement and its new secret.
struct TwoFactorRotationResponse {
    common::Uuid rotation_id{};
    common::SecretString secret_base32{};
    common::SecretString otpauth_uri{};

    bool operator==(const TwoFactorRotationResponse&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::LoginRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::LoginResponse);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorPendingResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::PreloginRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::PreloginResponse);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::RefreshRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::RefreshResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::DeviceInfo);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::DeviceRenameRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorConfirmRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorDisableRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorRotationRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorRotationConfirmRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorVerifyRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorSetupResponse);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorConfirmResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::TwoFactorStatusResponse);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::TwoFactorRotationResponse);
