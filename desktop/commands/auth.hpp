// The unlock, lock and account commands: password unlock (with the cloud session
// restored behind it), biometric unlock and its set-up as this platform allows, the
// lock and session-state queries, and the account summary and deletion.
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
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::desktop::commands {

// The answer of every command that leaves the vault freshly unlocked.
struct UnlockResult {
    bool success = true;
    std::string email;
    std::vector<VaultItemSummaryDto> items;
    std::vector<FolderInfo> folders;
};

// The unlock's "secret_key_not_found" texts: no item in the keychain, and a keychain that
// could not be asked at all (the lock screen tells the two apart).
inline constexpr std::string_view kNoStoredSecretKey =
    "SecretKey not found — please enter it manually";
inline constexpr std::string_view kKeychainUnavailable =
    "Keychain unavailable — please enter the Secret Key manually";

// The unlock's "database_error" text for a vault whose pages cannot be read.
inline constexpr std::string_view kVaultDamaged = "Vault database damaged";

// What the blocking part of a password unlock needs.
struct PasswordUnlockInput {
    std::filesystem::path data_dir;
    common::SecretString password;
    std::optional<common::SecretString> secret_key_override;
    std::shared_ptr<core::session::SessionHandle> session;
    std::shared_ptr<AutoLockManager> auto_lock;
    // The keychain's answer for the account (see `read_secret_key`).
    std::function<std::expected<StoredSecretKey, std::string>(std::string_view email)>
        read_secret_key;
    // Keeps a typed Secret Key after a successful unlock: in the keychain, or for the
    // session when the keychain cannot keep it.
    std::function<void(std::string_view email, std::string_view secret_key)> keep_secret_key;
};

// Blocking. Opens the existing vault with the password (a missing "vault.db" is created
// only once the password has opened the account key) and answers the unlock rows.
AppResult<UnlockResult> perform_password_unlock(PasswordUnlockInput input);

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
