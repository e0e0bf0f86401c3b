/*
 * Binds the sign-in, token, device and second-factor messages to their JSON form, with one
 * json_record overload per type and a matching codec line at the end. The messages form chains.
 * Prelogin supplies the costs for the hash in LoginRequest, whose answer is either a LoginResponse
 * or a TwoFactorPendingResponse; the pending token then returns in TwoFactorVerifyRequest. The
 * refresh token of a LoginResponse feeds RefreshRequest, and a rotation_id links the two steps of
 * replacing an authenticator.
 */
#include "sync_protocol/auth_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<LoginRequest>) {
    namespace j = common::json;
    // The hash is derived with the costs from PreloginResponse, so that exchange comes first. The
    // device members may be missing, while email and auth_hash may not.
    return j::record<LoginRequest>("LoginRequest", j::required("email", &LoginRequest::email),
                                   j::required("auth_hash", &LoginRequest::auth_hash),
                                   j::optional("device_name", &LoginRequest::device_name),
                                   j::optional("device_type", &LoginRequest::device_type));
}

constexpr auto json_record(std::type_identity<LoginResponse>) {
    namespace j = common::json;
    // The byte members name no special codec, so they travel in the protocol's usual form, an
    // array of numbers: the bytes 01 ff become [1,255]. The two flags are plain bools that keep
    // their default, false, when the service leaves them out. csrf_token is marked omitted, not
    // optional, so that an empty one disappears from the JSON.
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

constexpr auto json_record(std::type_identity<TwoFactorPendingResponse>) {
    namespace j = common::json;
    // Both members are required and LoginResponse has neither, so a completed sign-in cannot be
    // read as this type. The record asks only for a boolean; testing that it is true is left to
    // the code that chooses between the two answers.
    return j::record<TwoFactorPendingResponse>(
        "TwoFactorPendingResponse",
        j::required("requires_2fa", &TwoFactorPendingResponse::requires_2fa),
        j::required("pending_token", &TwoFactorPendingResponse::pending_token));
}

constexpr auto json_record(std::type_identity<PreloginRequest>) {
    namespace j = common::json;
    return j::record<PreloginRequest>("PreloginRequest",
                                      j::required("email", &PreloginRequest::email));
}

constexpr auto json_record(std::type_identity<PreloginResponse>) {
    namespace j = common::json;
    // The parameters are a nested object, described with crypto::KdfParams and not here. A change
    // to that type therefore also changes this answer and LoginResponse.
    return j::record<PreloginResponse>("PreloginResponse",
                                       j::required("kdf_params", &PreloginResponse::kdf_params));
}

constexpr auto json_record(std::type_identity<RefreshRequest>) {
    namespace j = common::json;
    return j::record<RefreshRequest>("RefreshRequest",
                                     j::required("refresh_token", &RefreshRequest::refresh_token));
}

constexpr auto json_record(std::type_identity<RefreshResponse>) {
    namespace j = common::json;
    // Both tokens are required because the service rotates the refresh token: an answer with only
    // an access token must fail, not leave the client holding a spent refresh token.
    return j::record<RefreshResponse>("RefreshResponse",
                                      j::required("access_token", &RefreshResponse::access_token),
                                      j::required("refresh_token", &RefreshResponse::refresh_token),
                                      j::optional("csrf_token", &RefreshResponse::csrf_token));
}

constexpr auto json_record(std::type_identity<DeviceInfo>) {
    namespace j = common::json;
    // id has the same value as the device_id of LoginResponse, which is how a client can find
    // itself in the list. A device that has never synchronised has no last_sync, so only that
    // member is optional.
    return j::record<DeviceInfo>("DeviceInfo", j::required("id", &DeviceInfo::id),
                                 j::required("name", &DeviceInfo::name),
                                 j::required("device_type", &DeviceInfo::device_type),
                                 j::optional("last_sync", &DeviceInfo::last_sync),
                                 j::required("created_at", &DeviceInfo::created_at));
}

constexpr auto json_record(std::type_identity<DeviceRenameRequest>) {
    namespace j = common::json;
    return j::record<DeviceRenameRequest>("DeviceRenameRequest",
                                          j::required("name", &DeviceRenameRequest::name));
}

constexpr auto json_record(std::type_identity<TwoFactorConfirmRequest>) {
    namespace j = common::json;
    // The code is text, not a number, so leading zeros survive: "012345" stays six characters.
    return j::record<TwoFactorConfirmRequest>("TwoFactorConfirmRequest",
                                              j::required("code", &TwoFactorConfirmRequest::code));
}

constexpr auto json_record(std::type_identity<TwoFactorDisableRequest>) {
    namespace j = common::json;
    // Two routes share this body, turning the second factor off and regenerating the backup codes,
    // so a member added for one is sent to the other as well.
    return j::record<TwoFactorDisableRequest>(
        "TwoFactorDisableRequest", j::required("auth_hash", &TwoFactorDisableRequest::auth_hash));
}

constexpr auto json_record(std::type_identity<TwoFactorRotationRequest>) {
    namespace j = common::json;
    // Both members are required, so a rotation cannot be requested with the password proof or the
    // code alone.
    return j::record<TwoFactorRotationRequest>(
        "TwoFactorRotationRequest", j::required("auth_hash", &TwoFactorRotationRequest::auth_hash),
        j::required("code_or_recovery", &TwoFactorRotationRequest::code_or_recovery));
}

constexpr auto json_record(std::type_identity<TwoFactorRotationConfirmRequest>) {
    namespace j = common::json;
    // rotation_id is the one received in TwoFactorRotationResponse. The code must come from the
    // new authenticator, unlike code_or_recovery in the request that began the rotation.
    return j::record<TwoFactorRotationConfirmRequest>(
        "TwoFactorRotationConfirmRequest",
        j::required("rotation_id", &TwoFactorRotationConfirmRequest::rotation_id),
        j::required("code", &TwoFactorRotationConfirmRequest::code));
}

constexpr auto json_record(std::type_identity<TwoFactorVerifyRequest>) {
    namespace j = common::json;
    // The device members appear again because this request, not LoginRequest, completes the
    // sign-in when a second factor is set. Its answer is a full LoginResponse.
    return j::record<TwoFactorVerifyRequest>(
        "TwoFactorVerifyRequest",
        j::required("pending_token", &TwoFactorVerifyRequest::pending_token),
        j::required("code_or_recovery", &TwoFactorVerifyRequest::code_or_recovery),
        j::optional("device_name", &TwoFactorVerifyRequest::device_name),
        j::optional("device_type", &TwoFactorVerifyRequest::device_type));
}

constexpr auto json_record(std::type_identity<TwoFactorSetupResponse>) {
    namespace j = common::json;
    // The otpauth URI contains the same secret as secret_base32, so both need the same care in
    // logs and memory.
    return j::record<TwoFactorSetupResponse>(
        "TwoFactorSetupResponse",
        j::required("secret_base32", &TwoFactorSetupResponse::secret_base32),
        j::required("otpauth_uri", &TwoFactorSetupResponse::otpauth_uri));
}

constexpr auto json_record(std::type_identity<TwoFactorConfirmResponse>) {
    namespace j = common::json;
    // An empty array is a valid answer, but a missing member is an error.
    return j::record<TwoFactorConfirmResponse>(
        "TwoFactorConfirmResponse",
        j::required("recovery_codes", &TwoFactorConfirmResponse::recovery_codes));
}

constexpr auto json_record(std::type_identity<TwoFactorStatusResponse>) {
    namespace j = common::json;
    // confirmed_at stays text, so an unfamiliar date format cannot make the whole status
    // unreadable.
    return j::record<TwoFactorStatusResponse>(
        "TwoFactorStatusResponse", j::required("enabled", &TwoFactorStatusResponse::enabled),
        j::required("recovery_codes_remaining", &TwoFactorStatusResponse::recovery_codes_remaining),
        j::optional("confirmed_at", &TwoFactorStatusResponse::confirmed_at));
}

constexpr auto json_record(std::type_identity<TwoFactorRotationResponse>) {
    namespace j = common::json;
    // Carries the two forms of the secret that TwoFactorSetupResponse has, plus the id that the
    // confirmation must send back.
    return j::record<TwoFactorRotationResponse>(
        "TwoFactorRotationResponse",
        j::required("rotation_id", &TwoFactorRotationResponse::rotation_id),
        j::required("secret_base32", &TwoFactorRotationResponse::secret_base32),
        j::required("otpauth_uri", &TwoFactorRotationResponse::otpauth_uri));
}

}  // namespace corvane::sync_protocol

// The same macro defines plain and secret codecs; the header's declaration makes the difference. A
// message that gains a credential member needs its declaration there changed to the secret form,
// while its line here stays as it is.
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::LoginRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::LoginResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorPendingResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::PreloginRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::PreloginResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::RefreshRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::RefreshResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::DeviceInfo);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::DeviceRenameRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorConfirmRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorDisableRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorRotationRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorRotationConfirmRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorVerifyRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorSetupResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorConfirmResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorStatusResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::TwoFactorRotationResponse);
