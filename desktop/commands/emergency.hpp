// The emergency-access commands: the interface's arguments read and checked in their
// order and the protocol of core/emergency run on the blocking pool; its answers are in
// the interface's shapes already. The commands take copies of the sign-in and the key material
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
#include "core/emergency/answers.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands::emergency {

// The answers are the protocol's (core/emergency/answers.hpp).
using core::emergency::EmergencyContactDto;
using core::emergency::EmergencyFolderRow;
using core::emergency::EmergencyItemRow;
using core::emergency::EmergencyVaultDto;
using core::emergency::InviteResultDto;
using core::emergency::UnlockedVaultDto;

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

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::emergency::EmergencyInviteArgs);
