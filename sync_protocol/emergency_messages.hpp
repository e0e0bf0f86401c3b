// Messages of emergency access: the grantor's vault key wrapped for a trusted
// contact and signed, the grants as the service keeps them, and the granted vault.
// Readers check no byte-string length; the emergency commands require the lengths
// they use and refuse a vault whose signed members are missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "sync_protocol/sync_messages.hpp"
#include "sync_protocol/wire_forms.hpp"

namespace corvane::sync_protocol {

// Body of POST /emergency-contacts/invite. The users' ids and the grantee's
// fingerprint enter only the signed payload.
struct EmergencyContactInvite {
    std::string grantee_email{};
    std::int32_t wait_hours = 0;  // 0, 24, 48, 72 or 168 from the interface
    std::string permission{};     // "view"
    std::vector<std::uint8_t> enc_vault_key_for_grantee{};
    std::vector<std::uint8_t> grantor_signature{};  // Ed25519, 64 bytes
    // 32 bytes; null only for an invite built and signed by the interface without
    // one, whose bytes are relayed as they came.
    std::optional<std::vector<std::uint8_t>> ephemeral_x25519_pk{};
    common::Timestamp created_at{};  // the signed payload holds it in whole seconds

    bool operator==(const EmergencyContactInvite&) const = default;
};

constexpr auto json_record(std::type_identity<EmergencyContactInvite>) {
    namespace j = common::json;
    using R = EmergencyContactInvite;
    return j::record<R>("EmergencyContactInvite", j::required("grantee_email", &R::grantee_email),
                        j::required("wait_hours", &R::wait_hours),
                        j::required("permission", &R::permission),
                        j::required("enc_vault_key_for_grantee", &R::enc_vault_key_for_grantee),
                        j::required("grantor_signature", &R::grantor_signature),
                        j::optional("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
                        j::required("created_at", &R::created_at));
}

// One grant as the service keeps it; both contact lists are arrays of these.
struct EmergencyContactInfo {
    common::Uuid id{};  // also the contact_id of an access request
    common::Uuid grantor_user_id{};
    std::optional<std::string> grantor_email{};
    std::optional<common::Uuid> grantee_user_id{};
    std::string grantee_email{};
    std::string status{};  // the service's word, shown, never interpreted
    std::int32_t wait_hours = 0;
    std::string permission{};
    common::Timestamp created_at{};  // a renewal signs again with this time
    std::optional<common::Timestamp> accepted_at{};
    // The grantor's vault key changed after the wrap: renew before access.
    bool is_stale = false;  // false when absent
    std::optional<common::Uuid> active_request_id{};
    std::optional<std::string> active_request_status{};
    std::optional<common::Timestamp> active_request_auto_approve_at{};

    bool operator==(const EmergencyContactInfo&) const = default;
};

constexpr auto json_record(std::type_identity<EmergencyContactInfo>) {
    namespace j = common::json;
    using R = EmergencyContactInfo;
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

// The granted vault as the grantee receives it (GET /emergency-access/vault).
struct EmergencyVaultResponse {
    std::vector<std::uint8_t> enc_vault_key_for_grantee{};
    std::optional<std::vector<std::uint8_t>> ephemeral_x25519_pk{};
    std::vector<std::uint8_t> grantor_signature{};
    common::Uuid grantor_user_id{};
    std::optional<std::vector<std::uint8_t>> grantor_ed25519_pk{};
    std::vector<EncryptedItem> items{};
    std::vector<EncryptedFolder> folders{};
    std::optional<std::int32_t> wait_hours{};
    std::optional<std::string> permission{};
    std::optional<common::Timestamp> created_at{};

    bool operator==(const EmergencyVaultResponse&) const = default;
};

constexpr auto json_record(std::type_identity<EmergencyVaultResponse>) {
    namespace j = common::json;
    using R = EmergencyVaultResponse;
    return j::record<R>(
        "EmergencyVaultResponse",
        j::required("enc_vault_key_for_grantee", &R::enc_vault_key_for_grantee),
        j::optional("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
        j::required("grantor_signature", &R::grantor_signature),
        j::required("grantor_user_id", &R::grantor_user_id),
        j::optional("grantor_ed25519_pk", &R::grantor_ed25519_pk), j::required("items", &R::items),
        j::required("folders", &R::folders), j::optional("wait_hours", &R::wait_hours),
        j::optional("permission", &R::permission), j::optional("created_at", &R::created_at));
}

// Body of POST /emergency-contacts/{id}/rotate: a fresh wrap and signature over the
// grant's own created_at, wait_hours and permission.
struct EmergencyRotateRequest {
    std::vector<std::uint8_t> enc_vault_key_for_grantee{};
    Key32Bytes ephemeral_x25519_pk{};
    std::vector<std::uint8_t> grantor_signature{};  // 64 bytes

    bool operator==(const EmergencyRotateRequest&) const = default;
};

constexpr auto json_record(std::type_identity<EmergencyRotateRequest>) {
    namespace j = common::json;
    using R = EmergencyRotateRequest;
    return j::record<R>("EmergencyRotateRequest",
                        j::required("enc_vault_key_for_grantee", &R::enc_vault_key_for_grantee),
                        j::required("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
                        j::required("grantor_signature", &R::grantor_signature));
}

// Body of POST /emergency-access/request. Its answer goes to the interface as it
// came, which reads "id" and "auto_approve_at".
struct EmergencyAccessRequest {
    common::Uuid contact_id{};

    bool operator==(const EmergencyAccessRequest&) const = default;
};

constexpr auto json_record(std::type_identity<EmergencyAccessRequest>) {
    namespace j = common::json;
    return j::record<EmergencyAccessRequest>(
        "EmergencyAccessRequest", j::required("contact_id", &EmergencyAccessRequest::contact_id));
}

}  // namespace corvane::sync_protocol
