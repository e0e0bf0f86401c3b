// The change of the master password of the signed-in account
// (core/account/master_password.hpp): the whole change in one command, and the four steps
// of the service's protocol one by one for a caller that builds the requests itself. One
// change at a time (the state's guard): a second is refused while one runs, and the steps
// wait for nothing either.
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
#include "sync_protocol/master_password_messages.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

// The answer of the whole change; keys in alphabetical order.
struct MasterPasswordChangeResult {
    std::int32_t items_uploaded = 0;
    std::int32_t key_generation = 0;
    std::string new_enc_vault_key_b64;
    std::int64_t new_revision = 0;
};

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

// This family's rows of the command table.
std::span<const CommandRow> master_password_change_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::MasterPasswordChangeResult);
