/*
 * Runs the sharing commands: creating a share, looking up a recipient's keys, listing, opening,
 * dismissing and revoking. A command first builds a sharing context from the session, HTTP client
 * and sync manager, then checks its input, and then hands the core call to the blocking pool while
 * its coroutine waits. Core errors are turned into AppError by from_core, and core results into
 * the answer types afterwards. Where sharing keys are needed, they are fetched before the pool is
 * entered.
 */
#include "desktop/commands/shares.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "core/sharing/answers.hpp"
#include "core/sharing/context.hpp"
#include "core/sharing/shares.hpp"
#include "core/sharing/user_keys.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {
namespace {

namespace sharing = core::sharing;
namespace sp = sync_protocol;

// The share's terms as the interface gave them, in the order they are checked.
AppResult<sharing::NewShare> read_new_share(
    std::string_view item_id, std::string_view recipient_user_id, std::string recipient_email,
    std::string_view recipient_x25519_pk_b64, std::string_view recipient_ed25519_pk_b64,
    std::string permission, const std::optional<std::string>& expires_at_rfc3339) {
    // The first bad field decides the error, and its name starts the message, so the caller can
    // tell which of several text arguments was refused.
    auto item = common::Uuid::parse(item_id);
    if (!item) return std::unexpected(AppError::invalid_input("item_id: " + item.error()));
    auto recipient = common::Uuid::parse(recipient_user_id);
    if (!recipient)
        return std::unexpected(AppError::invalid_input("recipient_user_id: " + recipient.error()));
    auto recipient_x = common::base64_decode_or_error(recipient_x25519_pk_b64);
    if (!recipient_x)
        return std::unexpected(
            AppError::invalid_input("recipient_x25519_pk_b64: " + recipient_x.error()));
    // The length is tested on the decoded bytes, not on the text: 32 bytes are 44 characters of
    // padded Base64, and text that decodes to 31 or 33 bytes is refused.
    if (recipient_x->size() != 32)
        return std::unexpected(AppError::invalid_input("recipient x25519 pk must be 32 bytes"));
    // Only its form is checked: the recipient's signing key takes no part in a share.
    if (auto ed = common::base64_decode_or_error(recipient_ed25519_pk_b64); !ed)
        return std::unexpected(AppError::invalid_input("recipient_ed25519_pk_b64: " + ed.error()));
    // The key starts out empty and is filled in just below; the expiry stays unset unless one was
    // given.
    sharing::NewShare share{.item_id = *item,
                            .recipient_user_id = *recipient,
                            .recipient_email = std::move(recipient_email),
                            .recipient_x25519_pk = {},
                            .permission = std::move(permission),
                            .expires_at = std::nullopt};
    // std::copy checks no bounds, so the 32-byte test above has to come before it.
    std::copy(recipient_x->begin(), recipient_x->end(), share.recipient_x25519_pk.begin());
    // An absent expiry means none is set, but text that does not parse is an error; it is not
    // quietly taken as a share without expiry.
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

// Made afresh for each command, so it reflects the session as it is at that moment. Commands
// return its error before looking at their arguments.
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
    // Keys come before the arguments: with both the keys unavailable and a malformed item_id, the
    // caller is told about the keys.
    auto keys = from_core(sharing::sharing_keys(*context));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    // The terms are read before the pool is used, so malformed input never reaches create_share.
    auto share = read_new_share(item_id, recipient_user_id, std::move(recipient_email),
                                recipient_x25519_pk_b64, recipient_ed25519_pk_b64,
                                std::move(permission), expires_at_rfc3339);
    if (!share) co_return std::unexpected(std::move(share.error()));
    // Capturing by reference works because context, keys and share live in this coroutine's frame,
    // which stays suspended until the pool has finished. The share is moved from inside the
    // lambda, so it must not be used afterwards.
    co_return co_await on_blocking_pool(
        [&] { return from_core(sharing::create_share(*context, *keys, std::move(*share))); });
}

// A contact's changed keys are answered only once the user confirmed their new
// fingerprint with the contact and gives it here.
boost::asio::awaitable<AppResult<RecipientPubkeysDto>> share_get_recipient_pubkeys(
    AppState& state, std::string email, std::optional<std::string> confirmed_fingerprint_hex) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The optional view points into confirmed_fingerprint_hex, a parameter kept in this frame
    // until the await is over. Without a fingerprint an empty optional is passed, which is
    // distinct from an empty text.
    auto keys = co_await on_blocking_pool([&] {
        return from_core(sharing::look_up_recipient(
            *context, email,
            confirmed_fingerprint_hex ? std::optional<std::string_view>(*confirmed_fingerprint_hex)
                                      : std::nullopt));
    });
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    // The keys are converted once the pool's work is done, and moved because they are not needed
    // again.
    co_return sharing::recipient_answer(std::move(*keys));
}

namespace {

// Shared by share_sent and share_inbox; `received` picks the core call, and the rest is the same
// for both. A failure answers the error alone, with no partial list.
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
    // One row comes from each share, in the order the core returned them, so the final size is
    // known in advance.
    rows.reserve(shares->size());
    for (const auto& share : *shares) rows.push_back(sharing::share_answer(share));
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
    // Here the id is checked before the keys are fetched, the reverse of share_create, so a
    // malformed id is reported first.
    auto id = parse_uuid(share_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto keys = from_core(sharing::sharing_keys(*context));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    // Opening runs on the pool and borrows context, keys and id from this frame, which outlives
    // the call.
    auto opened = co_await on_blocking_pool(
        [&] { return from_core(sharing::open_share(*context, *keys, *id)); });
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return sharing::opened_answer(std::move(*opened));
}

namespace {

// Dismiss and revoke differ only in their request. Both a lost request and a refusal
// are network errors, the refusal as "dismiss share → <status>" or "revoke → <status>",
// its body unread.
boost::asio::awaitable<AppResult<void>> share_action(AppState& state, std::string_view share_id,
                                                     bool revoke) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The id is parsed before the pool is entered, so a malformed one makes no request.
    auto id = parse_uuid(share_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    // Both core calls give the same result type, which lets one expression choose between them;
    // `revoke` is read on the pool while this coroutine waits.
    co_return co_await on_blocking_pool([&] {
        return from_core(revoke ? sharing::revoke_share(*context, *id)
                                : sharing::dismiss_share(*context, *id));
    });
}

}  // namespace

// share_action takes a view of share_id. Awaiting it here, rather than returning its awaitable,
// keeps the string alive in this frame until the action ends.
boost::asio::awaitable<AppResult<void>> share_dismiss(AppState& state, std::string share_id) {
    co_return co_await share_action(state, share_id, false);
}

// Takes the same path as share_dismiss, and differs just in the flag that selects the revoke
// request.
boost::asio::awaitable<AppResult<void>> share_revoke(AppState& state, std::string share_id) {
    co_return co_await share_action(state, share_id, true);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> shares_command_rows() {
    using enum CommandKind;
    // The span returned points at these rows, so they need static storage. Each Arg list follows
    // its function's parameter order; in share_create six of the seven arguments are plain
    // strings, so two swapped entries would still compile and bind the wrong values.
    static constexpr CommandRow kRows[] = {
        {"share_create", Async, true,
         async_command<&share_create, Inject<AppState>, Arg<"item_id", std::string>,
                       Arg<"recipient_user_id", std::string>, Arg<"recipient_email", std::string>,
                       Arg<"recipient_x25519_pk_b64", std::string>,
                       Arg<"recipient_ed25519_pk_b64", std::string>, Arg<"permission", std::string>,
                       Arg<"expires_at_rfc3339", std::optional<std::string>>>},
        {"share_get_recipient_pubkeys", Async, true,
         async_command<&share_get_recipient_pubkeys, Inject<AppState>, Arg<"email", std::string>,
                       Arg<"confirmed_fingerprint_hex", std::optional<std::string>>>},
        {"share_sent", Async, true, async_command<&share_sent, Inject<AppState>>},
        {"share_inbox", Async, true, async_command<&share_inbox, Inject<AppState>>},
        {"share_get_item", Async, true,
         async_command<&share_get_item, Inject<AppState>, Arg<"share_id", std::string>>},
        {"share_dismiss", Async, true,
         async_command<&share_dismiss, Inject<AppState>, Arg<"share_id", std::string>>},
        {"share_revoke", Async, true,
         async_command<&share_revoke, Inject<AppState>, Arg<"share_id", std::string>>},
    };
    // Checked at compile time, so a row marked Async whose entry was made by sync_command stops
    // the build.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
