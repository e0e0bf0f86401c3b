// The sharing commands: the interface's arguments read and checked, the protocol of
// core/sharing run on the blocking pool, and its answers in the interface's shapes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::core::sharing {
struct Context;
}

namespace corvane::desktop::commands {

// One share as the interface lists it. Times are RFC 3339 with "+00:00".
struct ShareDto {
    std::string id;
    std::string sender_user_id;
    std::string recipient_user_id;
    std::string item_id;
    std::string permission;
    std::optional<std::string> expires_at;
    std::string created_at;
    std::optional<std::string> recipient_dismissed_at;
    std::string fingerprint_hex;  // always empty in the lists
    std::optional<std::string> peer_email;

    bool operator==(const ShareDto&) const = default;
};

// Another user's sharing keys. The fingerprint is computed here from the two keys
// answered, never taken from the service, so that the one the user compares with
// the recipient's own is the fingerprint of the keys a share is then wrapped for.
struct RecipientPubkeysDto {
    std::string user_id;
    std::string email;
    std::string x25519_pk_b64;
    std::string ed25519_pk_b64;
    std::string fingerprint_hex;

    bool operator==(const RecipientPubkeysDto&) const = default;
};

// The share of an opened item; members in alphabetical order.
struct SharedShareDto {
    std::string created_at;
    std::optional<std::string> expires_at;
    std::string id;
    std::string item_id;
    std::string permission;
    std::string recipient_user_id;
    std::string sender_user_id;

    bool operator==(const SharedShareDto&) const = default;
};

// An opened share: the item's JSON exactly as the sender stored it; members in
// alphabetical order.
struct SharedItemDto {
    common::SecretString item_plaintext;
    std::string sender_email;
    std::string sender_pk_fingerprint_hex;
    SharedShareDto share;
};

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
    AppState& state, std::string email);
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

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::ShareDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::RecipientPubkeysDto);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::SharedShareDto);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::SharedItemDto);
