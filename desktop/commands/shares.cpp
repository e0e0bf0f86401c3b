#include "desktop/commands/shares.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "common/encoding.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "core/rest/shares.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

using Key32Span = std::span<const std::uint8_t, 32>;

AppResult<core::sync::SyncConfig> cloud_config(AppState& state) {
    auto config = state.sync_manager()->get_config();
    if (!config) return std::unexpected(AppError::internal("Cloud sync not configured"));
    return std::move(*config);
}

AppResult<core::session::V1KeyMaterial> v1_keys(AppState& state) {
    auto keys = state.session()->get_v1_keys();
    if (!keys) return std::unexpected(AppError::internal("v1 keys not loaded — cloud-login again"));
    return std::move(*keys);
}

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

// The first byte that breaks UTF-8, for the refusal's text.
std::optional<std::string> utf8_fault(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const auto scan = common::scan_utf8(p, end);
        if (scan.result != common::Utf8Scan::Result::Valid)
            return "invalid UTF-8 sequence at byte " +
                   std::to_string(static_cast<std::size_t>(p - text.data()) + scan.length);
        p += scan.length;
    }
    return std::nullopt;
}

// The item's key sealed under the vault key, read from the local row (in the trash
// or not). Every failure keeps the core error's own text.
AppResult<std::vector<std::uint8_t>> local_item_key(AppState& state, const common::Uuid& item_id) {
    auto sealed = state.session()->with_db(
        [&](storage::Database& db) -> core::CoreResult<std::vector<std::uint8_t>> {
            auto row = db.get_item(item_id);
            if (!row) return std::unexpected(core::CoreError(row.error()));
            if (!*row)
                return std::unexpected(
                    core::CoreError::other("item " + item_id.to_string() + " not found locally"));
            if (!(*row)->enc_item_key)
                return std::unexpected(core::CoreError::other(
                    "item has no enc_item_key — account not yet migrated to key hierarchy v1"));
            return std::move(*(*row)->enc_item_key);
        });
    if (!sealed) return std::unexpected(AppError::internal(sealed.error().message()));
    return std::move(*sealed);
}

// The payload both sides sign and check, from a share's fields.
AppResult<std::vector<std::uint8_t>> share_payload(
    const common::Uuid& sender, const common::Uuid& recipient, const common::Uuid& item,
    Key32Span ephemeral, std::span<const std::uint8_t> sealed_key, std::string_view permission,
    const std::optional<common::Timestamp>& expires_at, const common::Timestamp& created_at) {
    std::optional<std::int64_t> expiry;
    if (expires_at) expiry = expires_at->seconds;
    auto payload = crypto::canonical_share_payload(sender, recipient, item, ephemeral, sealed_key,
                                                   permission, expiry, created_at.seconds);
    if (!payload) return std::unexpected(AppError::internal(payload.error().message()));
    return std::move(*payload);
}

}  // namespace

AppResult<common::Uuid> parse_jwt_sub_uuid(std::string_view token) {
    const auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos)
        return std::unexpected(AppError::internal("JWT missing payload"));
    std::string_view payload = token.substr(first_dot + 1);
    payload = payload.substr(0, payload.find('.'));
    auto bytes = common::base64url_decode_or_error(payload);
    if (!bytes) return std::unexpected(AppError::internal("JWT payload b64: " + bytes.error()));
    auto json = common::json::parse(std::span<const std::uint8_t>(*bytes));
    if (!json)
        return std::unexpected(AppError::internal("JWT payload JSON: " + json.error().to_string()));
    const auto sub = json->is_object() ? json->find("sub") : json->end();
    if (sub == json->end() || !sub->is_string())
        return std::unexpected(AppError::internal("JWT missing sub"));
    auto id = common::Uuid::parse(sub->get_ref<const std::string&>());
    if (!id) return std::unexpected(AppError::internal("sub not UUID: " + id.error()));
    return *id;
}

boost::asio::awaitable<AppResult<std::string>> share_create(
    AppState& state, std::string item_id, std::string recipient_user_id,
    std::string recipient_email, std::string recipient_x25519_pk_b64,
    std::string recipient_ed25519_pk_b64, std::string permission,
    std::optional<std::string> expires_at_rfc3339) {
    auto config = cloud_config(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    // Exactly "view" is the interface's word for what the service calls "read".
    if (permission == "view") permission = "read";
    auto keys = v1_keys(state);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    auto item = common::Uuid::parse(item_id);
    if (!item) co_return std::unexpected(AppError::invalid_input("item_id: " + item.error()));
    auto recipient = common::Uuid::parse(recipient_user_id);
    if (!recipient)
        co_return std::unexpected(
            AppError::invalid_input("recipient_user_id: " + recipient.error()));
    auto recipient_x = common::base64_decode_or_error(recipient_x25519_pk_b64);
    if (!recipient_x)
        co_return std::unexpected(
            AppError::invalid_input("recipient_x25519_pk_b64: " + recipient_x.error()));
    if (recipient_x->size() != 32)
        co_return std::unexpected(AppError::invalid_input("recipient x25519 pk must be 32 bytes"));
    // Only its form is checked: the recipient's signing key takes no part in a share.
    if (auto ed = common::base64_decode_or_error(recipient_ed25519_pk_b64); !ed)
        co_return std::unexpected(
            AppError::invalid_input("recipient_ed25519_pk_b64: " + ed.error()));
    auto sealed_item_key = local_item_key(state, *item);
    if (!sealed_item_key) co_return std::unexpected(std::move(sealed_item_key.error()));
    std::optional<common::Timestamp> expires_at;
    if (expires_at_rfc3339) {
        auto parsed = common::parse_rfc3339(*expires_at_rfc3339);
        if (!parsed)
            co_return std::unexpected(
                AppError::invalid_input("expires_at_rfc3339: " + parsed.error()));
        expires_at = *parsed;
    }
    auto sender = parse_jwt_sub_uuid(config->access_token.view());
    if (!sender) co_return std::unexpected(std::move(sender.error()));

    auto item_key = crypto::ItemKey::unwrap_from(keys->vault_key, *sealed_item_key);
    if (!item_key)
        co_return std::unexpected(
            AppError::internal("unwrap item_key: " + item_key.error().message()));
    auto wrapped =
        crypto::wrap_item_key_for_recipient(Key32Span(recipient_x->data(), 32), *item_key);
    if (!wrapped)
        co_return std::unexpected(AppError::internal("ECDH wrap: " + wrapped.error().message()));
    const common::Timestamp created_at = common::now_utc();
    std::vector<std::uint8_t> sealed_for_recipient = std::move(wrapped->sealed);
    auto payload = share_payload(*sender, *recipient, *item, wrapped->ephemeral_public_key,
                                 sealed_for_recipient, permission, expires_at, created_at);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    const crypto::Signature signature =
        crypto::sign_share(keys->share_ed25519_sk.bytes(), *payload);

    const sp::CreateShareRequest body{
        .recipient_email = std::move(recipient_email),
        .item_id = *item,
        .ephemeral_x25519_pk = wrapped->ephemeral_public_key,
        .enc_item_key_for_recipient = std::move(sealed_for_recipient),
        .permission = std::move(permission),
        .expires_at = expires_at,
        .signature = std::vector<std::uint8_t>(signature.begin(), signature.end()),
        .created_at = created_at};
    const rest::Transport& client = *state.http_client();
    auto created = co_await on_blocking_pool([&] {
        return rest::create_share(client, config->server_url, config->access_token.view(), body);
    });
    if (!created) co_return std::unexpected(AppError::from(std::move(created.error())));
    co_return std::move(*created);
}

boost::asio::awaitable<AppResult<RecipientPubkeysDto>> share_get_recipient_pubkeys(
    AppState& state, std::string email) {
    auto config = cloud_config(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    const rest::Transport& client = *state.http_client();
    auto keys = co_await on_blocking_pool([&] {
        return rest::get_recipient_pubkeys(client, config->server_url, config->access_token.view(),
                                           email);
    });
    if (!keys) co_return std::unexpected(AppError::from(std::move(keys.error())));
    // The user confirms this fingerprint with the recipient, so it must be the one of
    // the keys answered: a service that swapped the keys but kept the fingerprint is
    // refused, and one that swapped both shows a fingerprint the recipient does not have.
    if (keys->ed25519_pk.size() != 32 || keys->x25519_pk.size() != 32)
        co_return std::unexpected(AppError::internal("recipient pubkey length mismatch"));
    const crypto::Fingerprint computed = crypto::pubkey_fingerprint(
        Key32Span(keys->ed25519_pk.data(), 32), Key32Span(keys->x25519_pk.data(), 32));
    if (!std::ranges::equal(computed, keys->fingerprint))
        co_return std::unexpected(AppError::internal(
            "recipient pubkey fingerprint mismatch — the service's keys and fingerprint differ"));
    co_return RecipientPubkeysDto{.user_id = keys->user_id.to_string(),
                                  .email = std::move(keys->email),
                                  .x25519_pk_b64 = common::base64_encode(keys->x25519_pk),
                                  .ed25519_pk_b64 = common::base64_encode(keys->ed25519_pk),
                                  .fingerprint_hex = common::hex_encode(computed)};
}

namespace {

boost::asio::awaitable<AppResult<std::vector<ShareDto>>> list_shares(AppState& state,
                                                                     bool received) {
    auto config = cloud_config(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    const rest::Transport& client = *state.http_client();
    auto shares = co_await on_blocking_pool([&] {
        return received ? rest::list_received_shares(client, config->server_url,
                                                     config->access_token.view())
                        : rest::list_sent_shares(client, config->server_url,
                                                 config->access_token.view());
    });
    if (!shares) co_return std::unexpected(AppError::from(std::move(shares.error())));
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
    auto config = cloud_config(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto id = share_id_of(share_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto keys = v1_keys(state);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    const rest::Transport& client = *state.http_client();
    auto view = co_await on_blocking_pool([&] {
        return rest::get_shared_item(client, config->server_url, config->access_token.view(), *id);
    });
    if (!view) co_return std::unexpected(AppError::from(std::move(view.error())));
    auto sender = co_await on_blocking_pool([&] {
        return rest::get_recipient_pubkeys(client, config->server_url, config->access_token.view(),
                                           view->sender_email);
    });
    if (!sender) co_return std::unexpected(AppError::from(std::move(sender.error())));

    // The checks that keep a substituted key or a changed share from being opened.
    if (sender->ed25519_pk.size() != 32 || sender->x25519_pk.size() != 32)
        co_return std::unexpected(AppError::internal("sender pubkey length mismatch"));
    const crypto::Fingerprint computed = crypto::pubkey_fingerprint(
        Key32Span(sender->ed25519_pk.data(), 32), Key32Span(sender->x25519_pk.data(), 32));
    if (!std::ranges::equal(computed, view->sender_pk_fingerprint))
        co_return std::unexpected(
            AppError::internal("发送方公钥指纹不一致（C5）—— 拒绝解密，可能存在密钥替换"));
    const sp::ShareInfo& share = view->share;
    if (share.ephemeral_x25519_pk.size() != 32)
        co_return std::unexpected(AppError::internal("ephemeral pk length mismatch"));
    const Key32Span ephemeral(share.ephemeral_x25519_pk.data(), 32);
    auto payload = share_payload(share.sender_user_id, share.recipient_user_id, share.item_id,
                                 ephemeral, share.enc_item_key_for_recipient, share.permission,
                                 share.expires_at, share.created_at);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    if (!crypto::verify_share(sender->ed25519_pk, *payload, share.signature))
        co_return std::unexpected(AppError::internal("分享签名验证失败（C5）—— 拒绝解密"));

    auto item_key = crypto::unwrap_item_key(keys->share_x25519_sk.bytes(), ephemeral,
                                            share.enc_item_key_for_recipient);
    if (!item_key)
        co_return std::unexpected(
            AppError::internal("share unwrap: " + item_key.error().message()));
    if (item_key->size() != 32)
        co_return std::unexpected(AppError::internal("item key length mismatch"));
    const crypto::ItemKey key(crypto::Key32(Key32Span(item_key->data(), 32)));
    auto plaintext = key.decrypt(view->item.data);
    if (!plaintext)
        co_return std::unexpected(
            AppError::internal("shared item decrypt: " + plaintext.error().message()));
    common::SecretString text(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    if (auto fault = utf8_fault(text.view()))
        co_return std::unexpected(AppError::internal("shared item not UTF-8: " + *fault));

    co_return SharedItemDto{
        .item_plaintext = std::move(text),
        .sender_email = std::move(view->sender_email),
        .sender_pk_fingerprint_hex = common::hex_encode(view->sender_pk_fingerprint),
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
    auto config = cloud_config(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto id = share_id_of(share_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    const rest::Transport& client = *state.http_client();
    auto done = co_await on_blocking_pool([&] {
        const std::string_view token = config->access_token.view();
        return revoke ? rest::revoke_share(client, config->server_url, token, *id)
                      : rest::dismiss_share(client, config->server_url, token, *id);
    });
    if (!done) co_return std::unexpected(AppError::from(std::move(done.error())));
    co_return AppResult<void>{};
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
