// The cloud account's passkeys: listing, registering (with the one passkey ceremony the
// program runs at a time), renaming and revoking them, cancelling a ceremony, and a
// passkey as the second factor of a sign-in on a new device. The signed-in commands take
// a `Context` of the session before their first request and check it after every await;
// the sign-in checks its waiting sign-in and the vault session instead. Nothing is
// stored locally.
#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "sync_protocol/passkey_messages.hpp"

namespace corvane::desktop::commands {

namespace account_passkeys {

// The session an account-passkey command runs in: "vault is locked" (`session_locked`)
// while locked, "Cloud session expired" (`auth_expired`) without a cloud sign-in, and
// "Cloud or vault session changed" when either changed while it was being read.
AppResult<passkey::Context> capture(AppState& state);

// The relying party of an availability, when both the service and this computer can run
// ceremonies for it; "auth/passkey_unavailable" otherwise.
AppResult<std::string> rp(AppState& state, const sync_protocol::PasskeyAvailability& availability);

}  // namespace account_passkeys

// "available" is true only when this computer can use the relying party too.
boost::asio::awaitable<AppResult<sync_protocol::AccountPasskeyList>> account_passkey_list(
    AppState& state);
// The password, the code and the derived hash are wiped as soon as the service has
// answered the start; a registration started and then failed is abandoned on the service.
boost::asio::awaitable<AppResult<void>> account_passkey_add(AppState& state, std::string request_id,
                                                            std::string name,
                                                            common::SecretString password,
                                                            common::SecretString code);
boost::asio::awaitable<AppResult<void>> account_passkey_rename(AppState& state, std::string id,
                                                               std::string name);
boost::asio::awaitable<AppResult<void>> account_passkey_revoke(AppState& state, std::string id,
                                                               common::SecretString password,
                                                               common::SecretString code);
// Cancels the ceremony of the request id, also before it began; never fails otherwise.
AppResult<void> cancel_account_passkey(AppState& state, std::string request_id);

// Whether the waiting sign-in may be completed with a passkey; false when it was replaced
// meanwhile.
boost::asio::awaitable<AppResult<bool>> two_factor_passkey_available(AppState& state);
// Completes the waiting sign-in with a passkey of the account. Every failure before the
// service accepted the assertion leaves the sign-in waiting.
boost::asio::awaitable<AppResult<UnlockResult>> complete_recover_account_passkey(
    AppState& state, Shell& shell, std::string request_id);

// This family's rows of the command table.
std::span<const CommandRow> account_passkeys_command_rows();

}  // namespace corvane::desktop::commands
