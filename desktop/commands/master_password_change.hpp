// The change of the master password of the signed-in account: the whole change in one
// command (the old password proven here, the new key material derived, the change
// session of the service from init to commit, then the local rekey and the new account
// file), and the four steps of the service's protocol one by one for a caller that builds
// the requests itself. One change at a time in the process: a second is refused while one
// runs, and the steps wait for nothing either.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/services/password_change.hpp"
#include "desktop/state/app_state.hpp"
#include "sync_protocol/master_password_messages.hpp"

namespace corvane::desktop::commands {

// The answer of the whole change; keys in alphabetical order.
struct MasterPasswordChangeResult {
    std::int32_t items_uploaded = 0;
    std::int32_t key_generation = 0;
    std::string new_enc_vault_key_b64;
    std::int64_t new_revision = 0;
};

// A new master password shorter than this many characters is refused, as at registration.
inline constexpr std::size_t kMinMasterPasswordLength = 10;
// The lowest strength score (0 to 4) a new master password may have, as at registration.
inline constexpr std::uint8_t kMinMasterPasswordScore = 3;

boost::asio::awaitable<AppResult<MasterPasswordChangeResult>> master_password_change(
    Shell& shell, AppState& state, common::SecretString old_password,
    common::SecretString new_password);

boost::asio::awaitable<AppResult<sync_protocol::MasterPasswordChangeInitResponse>>
master_password_change_init_raw(AppState& state,
                                sync_protocol::MasterPasswordChangeInitRequest req);
boost::asio::awaitable<AppResult<sync_protocol::MasterPasswordChangeBatchResponse>>
master_password_change_batch_raw(AppState& state, std::string session_id,
                                 sync_protocol::MasterPasswordChangeBatchRequest req);
boost::asio::awaitable<AppResult<sync_protocol::MasterPasswordChangeCommitResponse>>
master_password_change_commit_raw(AppState& state, std::string session_id);
boost::asio::awaitable<AppResult<void>> master_password_change_abort(AppState& state,
                                                                     std::string session_id);

// Tests fail or stop the local steps of the whole change through this; empty restores
// the plain run.
void set_local_step_hook_for_testing(password_change::StepHook hook);

// This family's rows of the command table.
std::span<const CommandRow> master_password_change_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::MasterPasswordChangeResult);
