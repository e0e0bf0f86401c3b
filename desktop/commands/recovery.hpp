// Regaining a cloud account with its Recovery Code (core/account/recovery.hpp): the
// commands, the parking of an attempt that waits for its second factor, and the answer
// with the recovered vault's rows.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

// The answer of both recovery commands.
struct RecoverByCodeResult {
    bool success = true;
    std::string email;
    common::SecretString secret_key_display;
    std::vector<VaultItemSummaryDto> items;  // empty after a local failure
    std::vector<FolderInfo> folders;
    // The service accepted the recovery but this device must sign in again.
    bool requires_reauth = false;
};

// A second factor asked for and not given parks the attempt for this long.
inline constexpr std::chrono::seconds kPendingRecoveryCodeTtl{300};

boost::asio::awaitable<AppResult<RecoverByCodeResult>> recover_with_recovery_code(
    Shell& shell, AppState& state, std::string email, common::SecretString recovery_code,
    common::SecretString new_password, std::optional<bool> overwrite,
    std::optional<common::SecretString> totp_code);
boost::asio::awaitable<AppResult<RecoverByCodeResult>> complete_recovery_code_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery);
boost::asio::awaitable<void> cancel_pending_recovery_code(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> recovery_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::RecoverByCodeResult);
