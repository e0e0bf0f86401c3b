// The unlock, lock and account commands: password unlock (with the cloud session
// restored behind it), biometric unlock and its set-up as this platform allows, the
// lock and session-state queries, and the account summary and deletion. The protocols
// are core's (core/account/unlock.hpp, account_security.hpp); these keep the rate
// limiter, the biometric prompt and keychain, the activity record and the answer rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

// The answer of every command that leaves the vault freshly unlocked.
struct UnlockResult {
    bool success = true;
    std::string email;
    std::vector<VaultItemSummaryDto> items;
    std::vector<FolderInfo> folders;
};

// The item rows of the index and the folder rows of the database (empty when they
// cannot be listed).
AppResult<std::pair<std::vector<VaultItemSummaryDto>, std::vector<FolderInfo>>>
collect_items_and_folders(core::session::SessionHandle& session);

boost::asio::awaitable<AppResult<UnlockResult>> unlock(
    Shell& shell, AppState& state, common::SecretString password,
    std::optional<common::SecretString> secret_key_override);

boost::asio::awaitable<AppResult<UnlockResult>> unlock_with_biometric(Shell& shell,
                                                                      AppState& state);
boost::asio::awaitable<AppResult<void>> setup_biometric(AppState& state,
                                                        common::SecretString password);
AppResult<void> disable_biometric(AppState& state);
bool is_biometric_enabled(AppState& state);

void lock(AppState& state, Shell& shell);
bool is_unlocked(AppState& state);
bool cloud_reauth_needed(AppState& state);

boost::asio::awaitable<AppResult<sync_protocol::AccountInfoDto>> get_account_info(AppState& state);
boost::asio::awaitable<AppResult<void>> delete_account(Shell& shell, AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> auth_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::UnlockResult);
