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

#include "common/json/declare.hpp"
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
    // The items come in pages, in (revision, id) order as a pull's do: more
    // follow after the last item of this page. The folders come on the first.
    bool has_more = false;  // false when absent

    bool operator==(const EmergencyVaultResponse&) const = default;
};

// Body of POST /emergency-contacts/{id}/rotate: a fresh wrap and signature over the
// grant's own created_at, wait_hours and permission.
struct EmergencyRotateRequest {
    std::vector<std::uint8_t> enc_vault_key_for_grantee{};
    Key32Bytes ephemeral_x25519_pk{};
    std::vector<std::uint8_t> grantor_signature{};  // 64 bytes

    bool operator==(const EmergencyRotateRequest&) const = default;
};

// Body of POST /emergency-access/request. Its answer goes to the interface as it
// came, which reads "id" and "auto_approve_at".
struct EmergencyAccessRequest {
    common::Uuid contact_id{};

    bool operator==(const EmergencyAccessRequest&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::EmergencyContactInvite);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::EmergencyContactInfo);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::EmergencyVaultResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::EmergencyRotateRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::EmergencyAccessRequest);
