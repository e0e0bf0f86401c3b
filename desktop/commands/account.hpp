// The account-entry commands: registration of a new cloud account, and sign-in on a new
// device with e-mail, master password and Secret Key (with its second factor when the
// service asks for one), over the protocols of core/account/registration.hpp. These park
// the sign-in that waits for its factor and answer the vault's rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "core/account/registration.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::desktop::commands {

// A parked sign-in can be completed for this long after the service asked for the factor.
inline constexpr std::chrono::seconds kPendingSignInLifetime{270};

// The answer of registration (and of a password reset).
struct RegisterResult {
    common::SecretString secret_key_display;
    bool success = true;
    // The service holds the account but this device must sign in again.
    bool requires_reauth = false;
};

// Once the service has committed the account, every local failure still answers the
// Secret Key (with requires_reauth when this device must sign in again).
boost::asio::awaitable<AppResult<RegisterResult>> register_account(AppState& state, Shell& shell,
                                                                   std::string email,
                                                                   common::SecretString password);

boost::asio::awaitable<AppResult<UnlockResult>> recover_account(AppState& state, Shell& shell,
                                                                std::string email,
                                                                common::SecretString password,
                                                                common::SecretString secret_key,
                                                                std::optional<bool> overwrite);
// The parked sign-in stays parked after every failed verification, so another code can be
// tried until it expires.
boost::asio::awaitable<AppResult<UnlockResult>> complete_recover_account_two_factor(
    AppState& state, Shell& shell, common::SecretString code_or_recovery);
boost::asio::awaitable<void> cancel_pending_account_recovery(AppState& state);
// A passkey sign-in's hold on its ceremony, and the vault session and cloud configuration
// version it read before its requests: the installation runs under the lease, so that a
// cancellation of the ceremony refuses it or rolls it back.
struct LeasedInstall {
    std::shared_ptr<const passkey::Lease> lease;
    core::session::SessionSnapshot session;
    std::uint64_t configuration_version = 0;
};

// The login answer of a sign-in on a new device becomes the local account and a cloud
// session. The caller has already taken the parked sign-in out of its slot. With a lease,
// the lease is checked before each step and the installation runs under it.
boost::asio::awaitable<AppResult<UnlockResult>> finish_recover_account(
    AppState& state, Shell& shell, core::account::NewDeviceSignIn sign_in,
    std::optional<LeasedInstall> leased = std::nullopt);

// This family's rows of the command table.
std::span<const CommandRow> account_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::RegisterResult);
