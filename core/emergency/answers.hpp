// The emergency-access protocol's answers in the interface's shapes: grants, the invited
// grantee, the granted vault as it came (byte strings in standard base64) and the opened
// vault. Times are RFC 3339 with "+00:00"; absent values are null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/declare.hpp"
#include "common/json/value.hpp"
#include "core/emergency/invitation.hpp"
#include "core/emergency/vault_access.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::core::emergency {

// One grant as the interface sees it, for either direction. Times are RFC 3339 with
// "+00:00"; absent values are null.
struct EmergencyContactDto {
    std::string id;
    std::string grantor_user_id;
    std::optional<std::string> grantor_email;
    std::optional<std::string> grantee_user_id;
    std::string grantee_email;
    std::string status;
    std::int32_t wait_hours = 0;
    std::string permission;
    std::string created_at;
    std::optional<std::string> accepted_at;
    bool is_stale = false;
    std::optional<std::string> active_request_id;
    std::optional<std::string> active_request_status;
    std::optional<std::string> active_request_auto_approve_at;
};

EmergencyContactDto contact_answer(const sync_protocol::EmergencyContactInfo& info);

struct InviteResultDto {
    std::string grantee_user_id;
    std::string grantee_email;
    std::string grantee_fingerprint_hex;
};

// The granted vault as it came, byte strings in standard base64 (keys in byte order).
struct EmergencyItemRow {
    std::string data_b64;
    bool deleted = false;
    std::optional<std::string> enc_item_key_b64;
    bool favorite = false;
    std::optional<std::string> folder_id;
    std::string id;
    std::int64_t revision = 0;
    std::string updated_at;
};

struct EmergencyFolderRow {
    std::string id;
    std::string name_b64;
    std::optional<std::string> parent_id;
    std::int64_t revision = 0;
    std::string updated_at;
};

struct EmergencyVaultDto {
    std::string enc_vault_key_for_grantee_b64;
    std::optional<std::string> ephemeral_x25519_pk_b64;
    std::vector<EmergencyFolderRow> folders;
    std::string grantor_signature_b64;
    std::string grantor_user_id;
    std::vector<EmergencyItemRow> items;
};

// The opened vault: the grantor's items decrypted, in the service's order.
struct UnlockedVaultDto {
    std::string ephemeral_x25519_pk_b64;
    bool grantor_ed25519_pk_available = true;
    std::string grantor_ed25519_pk_b64;
    std::string grantor_user_id;
    std::vector<common::json::SecretValue> items;  // plaintext: wiped when dropped
    std::string signature_b64;
    bool signature_verified = true;
    std::uint64_t skipped = 0;
    std::uint64_t total = 0;
};

InviteResultDto invite_answer(const InvitedGrantee& invited, std::string grantee_email);
EmergencyVaultDto vault_answer(const sync_protocol::EmergencyVaultResponse& vault);
UnlockedVaultDto unlocked_answer(OpenedVault opened);

}  // namespace corvane::core::emergency

CORVANE_JSON_DECLARE_CODEC(corvane::core::emergency::EmergencyContactDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::emergency::InviteResultDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::emergency::EmergencyItemRow);
CORVANE_JSON_DECLARE_CODEC(corvane::core::emergency::EmergencyFolderRow);
CORVANE_JSON_DECLARE_CODEC(corvane::core::emergency::EmergencyVaultDto);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::emergency::UnlockedVaultDto);
