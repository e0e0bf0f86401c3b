#include "desktop/commands/shares.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "core/sharing/context.hpp"
#include "core/sharing/shares.hpp"
#include "core/sharing/user_keys.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {
namespace {

namespace sharing = core::sharing;
namespace sp = sync_protocol;

AppResult<common::Uuid> share_id_of(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id) return std::unexpected(AppError::from_uuid(id.error()));
    return *id;
}

std::string ui_time(const common::Timestamp& t) { return common::format_rfc3339_offset(t); }

std::optional<std::string> ui_time(const std::optional<common::Timestamp>& t) {
    if (!t) return std::nullopt;
    return ui_time(*t);
}

ShareDto to_dto(const sp::ShareInfo& share) {
    return ShareDto{.id = share.id.to_string(),
                    .sender_user_id = share.sender_user_id.to_string(),
                    .recipient_user_id = share.recipient_user_id.to_string(),
                    .item_id = share.item_id.to_string(),
                    .permission = share.permission,
                    .expires_at = ui_time(share.expires_at),
                    .created_at = ui_time(share.created_at),
                    .recipient_dismissed_at = ui_time(share.recipient_dismissed_at),
                    .fingerprint_hex = {},
                    .peer_email = share.peer_email};
}

// The share's terms as the interface gave them, in the order they are checked.
AppResult<sharing::NewShare> read_new_share(
    std::string_view item_id, std::string_view recipient_user_id, std::string recipient_email,
    std::string_view recipient_x25519_pk_b64, std::string_view recipient_ed25519_pk_b64,
    std::string permission, const std::optional<std::string>& expires_at_rfc3339) {
    auto item = common::Uuid::parse(item_id);
    if (!item) return std::unexpected(AppError::invalid_input("item_id: " + item.error()));
    auto recipient = common::Uuid::parse(recipient_user_id);
    if (!recipient)
        return std::unexpected(AppError::invalid_input("recipient_user_id: " + recipient.error()));
    auto recipient_x = common::base64_decode_or_error(recipient_x25519_pk_b64);
    if (!recipient_x)
        return std::unexpected(
            AppError::invalid_input("recipient_x25519_pk_b64: " + recipient_x.error()));
    if (recipient_x->size() != 32)
        return std::unexpected(AppError::invalid_input("recipient x25519 pk must be 32 bytes"));
    // Only its form is checked: the recipient's signing key takes no part in a share.
    if (auto ed = common::base64_decode_or_error(recipient_ed25519_pk_b64); !ed)
        return std::unexpected(AppError::invalid_input("recipient_ed25519_pk_b64: " + ed.error()));
    sharing::NewShare share{.item_id = *item,
                            .recipient_user_id = *recipient,
                            .recipient_email = std::move(recipient_email),
                            .recipient_x25519_pk = {},
                            .permission = std::move(permission),
                            .expires_at = std::nullopt};
    std::copy(recipient_x->begin(), recipient_x->end(), share.recipient_x25519_pk.begin());
    if (expires_at_rfc3339) {
        auto parsed = common::parse_rfc3339(*expires_at_rfc3339);
        if (!parsed)
            return std::unexpected(
                AppError::invalid_input("expires_at_rfc3339: " + parsed.error()));
        share.expires_at = *parsed;
    }
    return share;
}

}  // namespace

AppResult<sharing::Context> sharing_context(AppState& state) {
    return from_core(
        sharing::make_context(*state.session(), *state.http_client(), *state.sync_manager()));
}

boost::asio::awaitable<AppResult<std::string>> share_create(
    AppState& state, std::string item_id, std::string recipient_user_id,
    std::string recipient_email, std::string recipient_x25519_pk_b64,
    std::string recipient_ed25519_pk_b64, std::string permission,
    std::optional<std::string> expires_at_rfc3339) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto keys = from_core(sharing::sharing_keys(*context));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    auto share = read_new_share(item_id, recipient_user_id, std::move(recipient_email),
                                recipient_x25519_pk_b64, recipient_ed25519_pk_b64,
                                std::move(permission), expires_at_rfc3339);
    if (!share) co_return std::unexpected(std::move(share.error()));
    co_return co_await on_blocking_pool(
        [&] { return from_core(sharing::create_share(*context, *keys, std::move(*share))); });
}

boost::asio::awaitable<AppResult<RecipientPubkeysDto>> share_get_recipient_pubkeys(
    AppState& state, std::string email) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto keys = co_await on_blocking_pool(
        [&] { return from_core(sharing::look_up_recipient(*context, email)); });
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    co_return RecipientPubkeysDto{.user_id = keys->user_id.to_string(),
                                  .email = std::move(keys->email),
                                  .x25519_pk_b64 = common::base64_encode(keys->x25519_pk),
                                  .ed25519_pk_b64 = common::base64_encode(keys->ed25519_pk),
                                  .fingerprint_hex = common::hex_encode(keys->fingerprint)};
}

namespace {

boost::asio::awaitable<AppResult<std::vector<ShareDto>>> list_shares(AppState& state,
                                                                     bool received) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto shares = co_await on_blocking_pool([&] {
        return from_core(received ? sharing::received_shares(*context)
                                  : sharing::sent_shares(*context));
    });
    if (!shares) co_return std::unexpected(std::move(shares.error()));
    std::vector<ShareDto> rows;
    rows.reserve(shares->size());
    for (const auto& share : *shares) rows.push_back(to_dto(share));
    co_return rows;
}

}  // namespace

boost::asio::awaitable<AppResult<std::vector<ShareDto>>> share_sent(AppState& state) {
    co_return co_await list_shares(state, false);
}

boost::asio::awaitable<AppResult<std::vector<ShareDto>>> share_inbox(AppState& state) {
    co_return co_await list_shares(state, true);
}

boost::asio::awaitable<AppResult<SharedItemDto>> share_get_item(AppState& state,
                                                                std::string share_id) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto id = share_id_of(share_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto keys = from_core(sharing::sharing_keys(*context));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    auto opened = co_await on_blocking_pool(
        [&] { return from_core(sharing::open_share(*context, *keys, *id)); });
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const sp::ShareInfo& share = opened->share;
    co_return SharedItemDto{
        .item_plaintext = std::move(opened->item_plaintext),
        .sender_email = std::move(opened->sender_email),
        .sender_pk_fingerprint_hex = common::hex_encode(opened->sender_fingerprint),
        .share = SharedShareDto{.created_at = ui_time(share.created_at),
                                .expires_at = ui_time(share.expires_at),
                                .id = share.id.to_string(),
                                .item_id = share.item_id.to_string(),
                                .permission = share.permission,
                                .recipient_user_id = share.recipient_user_id.to_string(),
                                .sender_user_id = share.sender_user_id.to_string()}};
}

namespace {

// Dismiss and revoke differ only in their request. Both a lost request and a refusal
// are network errors, the refusal as "dismiss share → <status>" or "revoke → <status>",
// its body unread.
boost::asio::awaitable<AppResult<void>> share_action(AppState& state, std::string_view share_id,
                                                     bool revoke) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto id = share_id_of(share_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return co_await on_blocking_pool([&] {
        return from_core(revoke ? sharing::revoke_share(*context, *id)
                                : sharing::dismiss_share(*context, *id));
    });
}

}  // namespace

boost::asio::awaitable<AppResult<void>> share_dismiss(AppState& state, std::string share_id) {
    co_return co_await share_action(state, share_id, false);
}

boost::asio::awaitable<AppResult<void>> share_revoke(AppState& state, std::string share_id) {
    co_return co_await share_action(state, share_id, true);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> shares_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"share_create", Async, true,
         async_command<&share_create, Inject<AppState>, Arg<"item_id", std::string>,
                       Arg<"recipient_user_id", std::string>, Arg<"recipient_email", std::string>,
                       Arg<"recipient_x25519_pk_b64", std::string>,
                       Arg<"recipient_ed25519_pk_b64", std::string>, Arg<"permission", std::string>,
                       Arg<"expires_at_rfc3339", std::optional<std::string>>>},
        {"share_get_recipient_pubkeys", Async, true,
         async_command<&share_get_recipient_pubkeys, Inject<AppState>, Arg<"email", std::string>>},
        {"share_sent", Async, true, async_command<&share_sent, Inject<AppState>>},
        {"share_inbox", Async, true, async_command<&share_inbox, Inject<AppState>>},
        {"share_get_item", Async, true,
         async_command<&share_get_item, Inject<AppState>, Arg<"share_id", std::string>>},
        {"share_dismiss", Async, true,
         async_command<&share_dismiss, Inject<AppState>, Arg<"share_id", std::string>>},
        {"share_revoke", Async, true,
         async_command<&share_revoke, Inject<AppState>, Arg<"share_id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<ShareDto>) {
    namespace j = common::json;
    using R = ShareDto;
    return j::record<R>(
        "ShareDto", j::required("id", &R::id), j::required("sender_user_id", &R::sender_user_id),
        j::required("recipient_user_id", &R::recipient_user_id),
        j::required("item_id", &R::item_id), j::required("permission", &R::permission),
        j::optional("expires_at", &R::expires_at), j::required("created_at", &R::created_at),
        j::optional("recipient_dismissed_at", &R::recipient_dismissed_at),
        j::required("fingerprint_hex", &R::fingerprint_hex),
        j::optional("peer_email", &R::peer_email));
}

constexpr auto json_record(std::type_identity<RecipientPubkeysDto>) {
    namespace j = common::json;
    using R = RecipientPubkeysDto;
    return j::record<R>("RecipientPubkeysDto", j::required("user_id", &R::user_id),
                        j::required("email", &R::email),
                        j::required("x25519_pk_b64", &R::x25519_pk_b64),
                        j::required("ed25519_pk_b64", &R::ed25519_pk_b64),
                        j::required("fingerprint_hex", &R::fingerprint_hex));
}

constexpr auto json_record(std::type_identity<SharedShareDto>) {
    namespace j = common::json;
    using R = SharedShareDto;
    return j::record<R>("SharedShareDto", j::required("created_at", &R::created_at),
                        j::optional("expires_at", &R::expires_at), j::required("id", &R::id),
                        j::required("item_id", &R::item_id),
                        j::required("permission", &R::permission),
                        j::required("recipient_user_id", &R::recipient_user_id),
                        j::required("sender_user_id", &R::sender_user_id));
}

constexpr auto json_record(std::type_identity<SharedItemDto>) {
    namespace j = common::json;
    using R = SharedItemDto;
    return j::record<R>("SharedItemDto", j::required("item_plaintext", &R::item_plaintext),
                        j::required("sender_email", &R::sender_email),
                        j::required("sender_pk_fingerprint_hex", &R::sender_pk_fingerprint_hex),
                        j::required("share", &R::share));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::ShareDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::RecipientPubkeysDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::SharedShareDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::SharedItemDto);
