/*
 * Binds the emergency access messages to their JSON form through one json_record overload per type
 * and a codec line for each at the end. The sealed vault key, its ephemeral public key and the
 * grantor's signature recur in the invite, the rotation and the vault answer under the same names,
 * so a change to one of these members usually concerns all three records.
 */
#include "sync_protocol/emergency_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<EmergencyContactInvite>) {
    namespace j = common::json;
    using R = EmergencyContactInvite;
    // created_at is part of what the sender supplies. It returns in EmergencyVaultResponse with
    // wait_hours, permission and the signature.
    return j::record<R>("EmergencyContactInvite", j::required("grantee_email", &R::grantee_email),
                        j::required("wait_hours", &R::wait_hours),
                        j::required("permission", &R::permission),
                        j::required("enc_vault_key_for_grantee", &R::enc_vault_key_for_grantee),
                        j::required("grantor_signature", &R::grantor_signature),
                        j::optional("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
                        j::required("created_at", &R::created_at));
}

constexpr auto json_record(std::type_identity<EmergencyContactInfo>) {
    namespace j = common::json;
    using R = EmergencyContactInfo;
    // The three active_request members are optional one by one and the record does not tie them
    // together, so check each before use instead of inferring it from another. The same holds for
    // grantee_user_id and accepted_at.
    return j::record<R>(
        "EmergencyContactInfo", j::required("id", &R::id),
        j::required("grantor_user_id", &R::grantor_user_id),
        j::optional("grantor_email", &R::grantor_email),
        j::optional("grantee_user_id", &R::grantee_user_id),
        j::required("grantee_email", &R::grantee_email), j::required("status", &R::status),
        j::required("wait_hours", &R::wait_hours), j::required("permission", &R::permission),
        j::required("created_at", &R::created_at), j::optional("accepted_at", &R::accepted_at),
        j::optional("is_stale", &R::is_stale),
        j::optional("active_request_id", &R::active_request_id),
        j::optional("active_request_status", &R::active_request_status),
        j::optional("active_request_auto_approve_at", &R::active_request_auto_approve_at));
}

constexpr auto json_record(std::type_identity<EmergencyVaultResponse>) {
    namespace j = common::json;
    using R = EmergencyVaultResponse;
    // wait_hours, permission and created_at are required in the invite but optional here, so code
    // that relies on them must handle an answer without them. The items and folders arrays must be
    // present, even if empty.
    return j::record<R>(
        "EmergencyVaultResponse",
        j::required("enc_vault_key_for_grantee", &R::enc_vault_key_for_grantee),
        j::optional("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
        j::required("grantor_signature", &R::grantor_signature),
        j::required("grantor_user_id", &R::grantor_user_id),
        j::optional("grantor_ed25519_pk", &R::grantor_ed25519_pk), j::required("items", &R::items),
        j::required("folders", &R::folders), j::optional("wait_hours", &R::wait_hours),
        j::optional("permission", &R::permission), j::optional("created_at", &R::created_at),
        j::optional("has_more", &R::has_more));
}

constexpr auto json_record(std::type_identity<EmergencyRotateRequest>) {
    namespace j = common::json;
    using R = EmergencyRotateRequest;
    // The ephemeral key is required here, though the invite and the vault answer may lack it: a
    // rotation without one is not a valid message.
    return j::record<R>("EmergencyRotateRequest",
                        j::required("enc_vault_key_for_grantee", &R::enc_vault_key_for_grantee),
                        j::required("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
                        j::required("grantor_signature", &R::grantor_signature));
}

constexpr auto json_record(std::type_identity<EmergencyAccessRequest>) {
    namespace j = common::json;
    return j::record<EmergencyAccessRequest>(
        "EmergencyAccessRequest", j::required("contact_id", &EmergencyAccessRequest::contact_id));
}

}  // namespace corvane::sync_protocol

// These lines stand outside the namespace, so each type is written with its full name. They follow
// the records because a function returning auto cannot be used before its body.
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::EmergencyContactInvite);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::EmergencyContactInfo);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::EmergencyVaultResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::EmergencyRotateRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::EmergencyAccessRequest);
