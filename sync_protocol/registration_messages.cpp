/*
 * Maps the registration, e-mail verification and account summary structs to JSON. Each json_record
 * overload is picked by its type tag and pairs wire names with struct members, and the macros at
 * the end, outside the namespace, define the codecs that the header declares. The overloads have
 * deduced return types, so each must be fully defined before the code that calls it.
 */
#include "sync_protocol/registration_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

// Described apart from RegisterRequest but merged into it, so these six names become top-level
// keys there. A name added here must not clash with email, auth_hash_doubled, enc_symmetric_key or
// kdf_params.
constexpr auto json_record(std::type_identity<AccountKeyMaterial>) {
    namespace j = common::json;
    return j::record<AccountKeyMaterial>(
        "AccountKeyMaterial", j::required("enc_vault_key", &AccountKeyMaterial::enc_vault_key),
        j::required("enc_share_ed25519_sk", &AccountKeyMaterial::enc_share_ed25519_sk),
        j::required("enc_share_x25519_sk", &AccountKeyMaterial::enc_share_x25519_sk),
        j::required("share_ed25519_pk", &AccountKeyMaterial::share_ed25519_pk),
        j::required("share_x25519_pk", &AccountKeyMaterial::share_x25519_pk),
        j::required("share_pubkey_fingerprint", &AccountKeyMaterial::share_pubkey_fingerprint));
}

constexpr auto json_record(std::type_identity<RegisterRequest>) {
    namespace j = common::json;
    // flattened takes no wire name: the four named members and the six of the key material give
    // the ten keys of one object.
    return j::record<RegisterRequest>(
        "RegisterRequest", j::required("email", &RegisterRequest::email),
        j::required("auth_hash_doubled", &RegisterRequest::auth_hash_doubled),
        j::required("enc_symmetric_key", &RegisterRequest::enc_symmetric_key),
        j::required("kdf_params", &RegisterRequest::kdf_params),
        j::flattened(&RegisterRequest::keys));
}

constexpr auto json_record(std::type_identity<VerifyEmailRequest>) {
    namespace j = common::json;
    return j::record<VerifyEmailRequest>("VerifyEmailRequest",
                                         j::required("code", &VerifyEmailRequest::code),
                                         j::required("email", &VerifyEmailRequest::email));
}

constexpr auto json_record(std::type_identity<AccountInfoDto>) {
    namespace j = common::json;
    // All four are required, so an answer without item_count is refused and not read as zero
    // items.
    return j::record<AccountInfoDto>("AccountInfoDto", j::required("email", &AccountInfoDto::email),
                                     j::required("email_verified", &AccountInfoDto::email_verified),
                                     j::required("item_count", &AccountInfoDto::item_count),
                                     j::required("device_count", &AccountInfoDto::device_count));
}

}  // namespace corvane::sync_protocol

CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::AccountKeyMaterial);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::RegisterRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::VerifyEmailRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::AccountInfoDto);
