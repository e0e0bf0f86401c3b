// The sharing commands: the interface's arguments read and checked and the protocol of
// core/sharing run on the blocking pool; its answers are in the interface's shapes already.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sharing/answers.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::core::sharing {
struct Context;
}

namespace corvane::desktop::commands {

// The answers are the protocol's (core/sharing/answers.hpp).
using core::sharing::RecipientPubkeysDto;
using core::sharing::SharedItemDto;
using core::sharing::SharedShareDto;
using core::sharing::ShareDto;

// The sharing and emergency protocols' context for this state: its session, its
// transport and a copy of its cloud sign-in taken now; internal "Cloud sync not
// configured" without one.
AppResult<core::sharing::Context> sharing_context(AppState& state);

// Answers the new share's id as the service gave it ("" when it gave none).
boost::asio::awaitable<AppResult<std::string>> share_create(
    AppState& state, std::string item_id, std::string recipient_user_id,
    std::string recipient_email, std::string recipient_x25519_pk_b64,
    std::string recipient_ed25519_pk_b64, std::string permission,
    std::optional<std::string> expires_at_rfc3339);

boost::asio::awaitable<AppResult<RecipientPubkeysDto>> share_get_recipient_pubkeys(
    AppState& state, std::string email, std::optional<std::string> confirmed_fingerprint_hex);
boost::asio::awaitable<AppResult<std::vector<ShareDto>>> share_sent(AppState& state);
boost::asio::awaitable<AppResult<std::vector<ShareDto>>> share_inbox(AppState& state);
// Decrypts nothing unless the sender's looked-up keys match the fingerprint the
// service recorded and the signature over the share verifies with them.
boost::asio::awaitable<AppResult<SharedItemDto>> share_get_item(AppState& state,
                                                                std::string share_id);
boost::asio::awaitable<AppResult<void>> share_dismiss(AppState& state, std::string share_id);
boost::asio::awaitable<AppResult<void>> share_revoke(AppState& state, std::string share_id);

// This family's rows of the command table.
std::span<const CommandRow> shares_command_rows();

}  // namespace corvane::desktop::commands
