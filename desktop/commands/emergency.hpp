// The emergency-access commands: the interface's arguments read and checked in their
// order, the protocol of core/emergency run on the blocking pool, and its answers in
// the interface's shapes. The commands take copies of the sign-in and the key material
// at their start; nothing is stored on this device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/json/value.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands::emergency {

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

EmergencyContactDto to_dto(const sync_protocol::EmergencyContactInfo& info);

// An invitation whose wrap and signature the caller made (the `args` argument).
struct EmergencyInviteArgs {
    std::string grantee_email;
    std::int32_t wait_hours = 0;
    std::string permission;
    std::string enc_vault_key_b64;
    std::string grantor_signature_b64;
    std::optional<std::string> ephemeral_x25519_pk_b64;
    std::optional<std::string> created_at_rfc3339;
};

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

boost::asio::awaitable<AppResult<InviteResultDto>> emergency_invite(
    AppState& state, std::string grantee_email, std::int32_t wait_hours, std::string permission,
    std::string expected_fingerprint_hex);
boost::asio::awaitable<AppResult<void>> emergency_rotate(
    AppState& state, std::string contact_id, std::string grantee_email,
    std::optional<std::string> grantee_user_id, std::int32_t wait_hours, std::string permission,
    std::string created_at_rfc3339, std::string expected_fingerprint_hex);

boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> emergency_list_outgoing(
    AppState& state);
boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> emergency_list_incoming(
    AppState& state);
boost::asio::awaitable<AppResult<void>> emergency_accept(AppState& state, std::string contact_id);
boost::asio::awaitable<AppResult<void>> emergency_revoke(AppState& state, std::string contact_id);
boost::asio::awaitable<AppResult<common::json::Value>> emergency_request_access(
    AppState& state, std::string contact_id);
boost::asio::awaitable<AppResult<void>> emergency_approve(AppState& state, std::string request_id);
boost::asio::awaitable<AppResult<void>> emergency_reject(AppState& state, std::string request_id);
boost::asio::awaitable<AppResult<void>> emergency_invite_raw(AppState& state,
                                                             EmergencyInviteArgs args);

boost::asio::awaitable<AppResult<EmergencyVaultDto>> emergency_get_vault(AppState& state,
                                                                         std::string request_id);
boost::asio::awaitable<AppResult<UnlockedVaultDto>> emergency_unlock_vault(AppState& state,
                                                                           std::string request_id);

}  // namespace corvane::desktop::commands::emergency

namespace corvane::desktop::commands {

// This family's rows of the command table.
std::span<const CommandRow> emergency_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::emergency::EmergencyContactDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::emergency::EmergencyInviteArgs);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::emergency::InviteResultDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::emergency::EmergencyItemRow);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::emergency::EmergencyFolderRow);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::emergency::EmergencyVaultDto);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::emergency::UnlockedVaultDto);
