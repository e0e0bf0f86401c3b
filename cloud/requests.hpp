// Records for the request bodies the client assembles itself (free-form objects
// with sorted keys) and for the one answer in base64. The client has no record
// types for these; the service reads them just as strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cloud/messages.hpp"
#include "common/json/record.hpp"
#include "common/secret.hpp"

namespace corvane::cloud::req {

using Bytes = std::vector<std::uint8_t>;
namespace j = common::json;

// Each record here is paired with a json_record overload that takes an empty std::type_identity
// tag, so the description is chosen by type without building an object. The tag's template
// argument brings this namespace into argument-dependent lookup, so an overload belongs in the
// same namespace as its struct.
struct RenameDevice {
    std::string name;
};
constexpr auto json_record(std::type_identity<RenameDevice>) {
    // The key text and the member pointer are tied by hand: renaming the member leaves the JSON
    // key as it is, while changing the text changes what a client must send.
    return j::record<RenameDevice>("RenameDevice", j::required("name", &RenameDevice::name));
}

struct VerifyEmail {
    std::string code;
    std::string email;
};
constexpr auto json_record(std::type_identity<VerifyEmail>) {
    // Both members are strings, so swapped pointers would still compile and exchange the code and
    // the address unnoticed.
    return j::record<VerifyEmail>("VerifyEmail", j::required("code", &VerifyEmail::code),
                                  j::required("email", &VerifyEmail::email));
}

struct ForgotPassword {
    std::string email;
};
constexpr auto json_record(std::type_identity<ForgotPassword>) {
    return j::record<ForgotPassword>("ForgotPassword",
                                     j::required("email", &ForgotPassword::email));
}

// Unlike the other recovery bodies, this one holds no address, so the account has to be known from
// somewhere other than the body.
struct RecoverySetup {
    Bytes enc_recovery_key;
    Bytes enc_recovery_v1_share_ed25519_sk;
    Bytes enc_recovery_v1_share_x25519_sk;
    Bytes enc_recovery_v1_vault_key;
    std::string recovery_auth_hash_doubled;
};
constexpr auto json_record(std::type_identity<RecoverySetup>) {
    using T = RecoverySetup;
    // Four of these members share the type Bytes, so the compiler cannot catch a key paired with
    // the wrong one; compare the two names on each line when editing.
    return j::record<T>(
        "RecoverySetup", j::required("enc_recovery_key", &T::enc_recovery_key),
        j::required("enc_recovery_v1_share_ed25519_sk", &T::enc_recovery_v1_share_ed25519_sk),
        j::required("enc_recovery_v1_share_x25519_sk", &T::enc_recovery_v1_share_x25519_sk),
        j::required("enc_recovery_v1_vault_key", &T::enc_recovery_v1_vault_key),
        j::required("recovery_auth_hash_doubled", &T::recovery_auth_hash_doubled));
}

struct RecoveryStart {
    std::string email;
    // Held as a SecretString, unlike recovery_auth_hash_doubled above, which is an ordinary
    // string. Keep the type when passing it on, since a copy in a std::string is no longer under
    // that class's control.
    common::SecretString recovery_auth;
};
constexpr auto json_record(std::type_identity<RecoveryStart>) {
    return j::record<RecoveryStart>("RecoveryStart", j::required("email", &RecoveryStart::email),
                                    j::required("recovery_auth", &RecoveryStart::recovery_auth));
}

// Byte strings in standard padded base64: this answer's own form.
struct RecoveryStartAnswer {
    // A std::string where RecoverySetup has Bytes under the same key, so whoever fills the answer
    // must encode to base64 first; raw bytes put in here would compile too.
    std::string enc_recovery_key;
    // Without the initializer, an answer declared without braces would hold an indeterminate
    // number.
    std::int32_t key_generation = 0;
    std::string enc_recovery_v1_vault_key;
    std::string enc_recovery_v1_share_ed25519_sk;
    std::string enc_recovery_v1_share_x25519_sk;
    // RecoverySetup has no counterpart for the two public keys, so they cannot be filled from that
    // body.
    std::string share_ed25519_pk;
    std::string share_x25519_pk;
};
constexpr auto json_record(std::type_identity<RecoveryStartAnswer>) {
    using T = RecoveryStartAnswer;
    // The keys follow the struct's order, not the sorted order of the request bodies:
    // key_generation stands between enc_recovery_key and enc_recovery_v1_vault_key.
    return j::record<T>(
        "RecoveryStartAnswer", j::required("enc_recovery_key", &T::enc_recovery_key),
        j::required("key_generation", &T::key_generation),
        j::required("enc_recovery_v1_vault_key", &T::enc_recovery_v1_vault_key),
        j::required("enc_recovery_v1_share_ed25519_sk", &T::enc_recovery_v1_share_ed25519_sk),
        j::required("enc_recovery_v1_share_x25519_sk", &T::enc_recovery_v1_share_x25519_sk),
        j::required("share_ed25519_pk", &T::share_ed25519_pk),
        j::required("share_x25519_pk", &T::share_x25519_pk));
}

struct RecoveryComplete {
    std::string auth_hash_doubled;
    std::string email;
    Bytes enc_share_ed25519_sk;
    Bytes enc_share_x25519_sk;
    Bytes enc_symmetric_key;
    Bytes enc_vault_key;
    msg::KdfParamsDto kdf_params;
    common::SecretString recovery_auth;
    // Goes together with j::optional in the record below: a body without this key is still
    // complete, and nullopt tells a missing code from an empty one.
    std::optional<std::string> totp_code;
};
constexpr auto json_record(std::type_identity<RecoveryComplete>) {
    using T = RecoveryComplete;
    return j::record<T>(
        "RecoveryComplete", j::required("auth_hash_doubled", &T::auth_hash_doubled),
        j::required("email", &T::email),
        j::required("enc_share_ed25519_sk", &T::enc_share_ed25519_sk),
        j::required("enc_share_x25519_sk", &T::enc_share_x25519_sk),
        j::required("enc_symmetric_key", &T::enc_symmetric_key),
        j::required("enc_vault_key", &T::enc_vault_key), j::required("kdf_params", &T::kdf_params),
        j::required("recovery_auth", &T::recovery_auth), j::optional("totp_code", &T::totp_code));
}

// Differs from RecoveryComplete in two ways: token takes the place of recovery_auth, and both
// share public keys and a fingerprint come along with the encrypted secret keys. A field added to
// the part they have in common probably belongs in both.
struct ResetPassword {
    std::string auth_hash_doubled;
    std::string email;
    Bytes enc_share_ed25519_sk;
    Bytes enc_share_x25519_sk;
    Bytes enc_symmetric_key;
    Bytes enc_vault_key;
    msg::KdfParamsDto kdf_params;
    Bytes share_ed25519_pk;
    Bytes share_pubkey_fingerprint;
    Bytes share_x25519_pk;
    common::SecretString token;
    std::optional<std::string> totp_code;
};
constexpr auto json_record(std::type_identity<ResetPassword>) {
    using T = ResetPassword;
    return j::record<T>("ResetPassword", j::required("auth_hash_doubled", &T::auth_hash_doubled),
                        j::required("email", &T::email),
                        j::required("enc_share_ed25519_sk", &T::enc_share_ed25519_sk),
                        j::required("enc_share_x25519_sk", &T::enc_share_x25519_sk),
                        j::required("enc_symmetric_key", &T::enc_symmetric_key),
                        j::required("enc_vault_key", &T::enc_vault_key),
                        j::required("kdf_params", &T::kdf_params),
                        j::required("share_ed25519_pk", &T::share_ed25519_pk),
                        j::required("share_pubkey_fingerprint", &T::share_pubkey_fingerprint),
                        j::required("share_x25519_pk", &T::share_x25519_pk),
                        j::required("token", &T::token), j::optional("totp_code", &T::totp_code));
}

}  // namespace corvane::cloud::req
