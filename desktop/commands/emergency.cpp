/*
 * Adapts the interface's emergency access calls to core::emergency. Each command takes a sharing
 * context from the application state, runs its core step on the blocking pool and answers the
 * result, or the first error met, as an AppResult. Texts such as ids, times and base64 are turned
 * into typed values before that step, so a malformed one never reaches it. No state is kept here
 * between calls; commands that need the user's sharing keys fetch them anew from the context.
 */
#include "desktop/commands/emergency.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/emergency/answers.hpp"
#include "core/emergency/grants.hpp"
#include "core/emergency/invitation.hpp"
#include "core/emergency/vault_access.hpp"
#include "core/sharing/context.hpp"
#include "desktop/commands/shares.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands::emergency {
namespace {

namespace sp = sync_protocol;
namespace em = core::emergency;
namespace sharing = core::sharing;

// Standard padded base64 without stray bits; the failure is invalid_input
// "{name}: base64 decode failed: {decoder's text}".
AppResult<std::vector<std::uint8_t>> b64_decode(std::string_view text, std::string_view name) {
    auto decoded = common::base64_decode_or_error(text);
    if (!decoded)
        return std::unexpected(AppError::invalid_input(
            std::string(name) + ": base64 decode failed: " + decoded.error()));
    // The decoder's error type differs from AppError, so its result cannot be returned as it is;
    // the bytes are moved out into a new one.
    return std::move(*decoded);
}

}  // namespace

boost::asio::awaitable<AppResult<InviteResultDto>> emergency_invite(
    AppState& state, std::string grantee_email, std::int32_t wait_hours, std::string permission,
    std::string expected_fingerprint_hex) {
    // The terms first, so that a grant that could never be made is refused even
    // without a sign-in.
    if (auto terms = from_core(em::check_invite_terms(wait_hours, permission)); !terms)
        co_return std::unexpected(std::move(terms.error()));
    auto context = sharing_context(state);
    // Each early exit moves the error on unchanged, so the order of the steps decides which
    // message the user sees when several things are wrong.
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto keys = from_core(sharing::sharing_keys(*context));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    // The e-mail is copied here, unlike the other texts, because the answer at the end still needs
    // it. The expected fingerprint is passed on as received, not compared in this function.
    const em::Invitation invitation{
        .grantee_email = grantee_email,
        .wait_hours = wait_hours,
        .permission = std::move(permission),
        .expected_fingerprint_hex = std::move(expected_fingerprint_hex)};
    // Capturing by reference relies on the coroutine frame: context, keys and invitation live
    // there while the command is suspended, and the await must finish before they go away. The
    // same holds for the other pool calls below.
    auto invited = co_await on_blocking_pool(
        [&] { return from_core(em::invite(*context, *keys, invitation)); });
    if (!invited) co_return std::unexpected(std::move(invited.error()));
    co_return em::invite_answer(*invited, std::move(grantee_email));
}

// Checks all its arguments before the sign-in: terms, grant id, creation time, then the grantee's
// id. With a bad contact_id and no sign-in, the user therefore hears about the id. The commands
// built on on_one do it the other way round.
boost::asio::awaitable<AppResult<void>> emergency_rotate(
    AppState& state, std::string contact_id, std::string grantee_email,
    std::optional<std::string> grantee_user_id, std::int32_t wait_hours, std::string permission,
    std::string created_at_rfc3339, std::string expected_fingerprint_hex) {
    if (auto terms = from_core(em::check_rotation_terms(wait_hours, permission)); !terms)
        co_return std::unexpected(std::move(terms.error()));
    auto grant_id = parse_uuid(contact_id);
    if (!grant_id) co_return std::unexpected(std::move(grant_id.error()));
    // The caller supplies the creation time; unlike emergency_invite_raw, there is no fallback to
    // the current time.
    auto created_at = common::parse_rfc3339(created_at_rfc3339);
    if (!created_at)
        co_return std::unexpected(
            AppError::invalid_input("created_at_rfc3339: " + created_at.error()));
    // A missing grantee id is allowed and stays empty, but one that is present and malformed ends
    // the command instead of being treated as missing.
    std::optional<common::Uuid> known_grantee;
    if (grantee_user_id) {
        auto known = parse_uuid(*grantee_user_id);
        if (!known) co_return std::unexpected(std::move(known.error()));
        known_grantee = *known;
    }
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto keys = from_core(sharing::sharing_keys(*context));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    const em::Renewal renewal{.grant_id = *grant_id,
                              .grantee_email = std::move(grantee_email),
                              .grantee_user_id = known_grantee,
                              .wait_hours = wait_hours,
                              .permission = std::move(permission),
                              .created_at = *created_at,
                              .expected_fingerprint_hex = std::move(expected_fingerprint_hex)};
    // The core step's own result is the answer; nothing is converted after it, unlike in
    // emergency_invite.
    co_return co_await on_blocking_pool(
        [&] { return from_core(em::rotate(*context, *keys, renewal)); });
}

namespace {

// Shared by both list commands; incoming chooses which core query runs. Only the query goes to the
// blocking pool, and the conversion happens after the coroutine resumes. A failed query answers
// its error, never a partial list, and no grants give an empty list.
boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> list_grants(AppState& state,
                                                                                bool incoming) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto listed = co_await on_blocking_pool([&] {
        return from_core(incoming ? em::incoming_grants(*context) : em::outgoing_grants(*context));
    });
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    std::vector<EmergencyContactDto> out;
    out.reserve(listed->size());
    for (const auto& info : *listed) out.push_back(em::contact_answer(info));
    co_return out;
}

}  // namespace

boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> emergency_list_outgoing(
    AppState& state) {
    co_return co_await list_grants(state, false);
}

boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> emergency_list_incoming(
    AppState& state) {
    co_return co_await list_grants(state, true);
}

namespace {

// The common start of the commands on one grant or request (the sign-in, then the
// id), then the step itself.
template <class T>
boost::asio::awaitable<AppResult<T>> on_one(AppState& state, const std::string& id_text,
                                            core::CoreResult<T> (*step)(const sharing::Context&,
                                                                        const common::Uuid&)) {
    // id_text refers to a string in the calling command's frame, which stays alive because that
    // command awaits this one directly. Starting on_one detached would need a copy of the text.
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto id = parse_uuid(id_text);
    if (!id) co_return std::unexpected(std::move(id.error()));
    // The id is already parsed here, so a step always receives a well-formed one; whether it names
    // a grant or a request depends on the step the caller chose.
    co_return co_await on_blocking_pool([&] { return from_core(step(*context, *id)); });
}

}  // namespace

boost::asio::awaitable<AppResult<void>> emergency_accept(AppState& state, std::string contact_id) {
    co_return co_await on_one<void>(state, contact_id, em::accept_grant);
}

boost::asio::awaitable<AppResult<void>> emergency_revoke(AppState& state, std::string contact_id) {
    co_return co_await on_one<void>(state, contact_id, em::revoke_grant);
}

// The core step's JSON value is answered as it is, without a typed record in between.
boost::asio::awaitable<AppResult<common::json::Value>> emergency_request_access(
    AppState& state, std::string contact_id) {
    co_return co_await on_one<common::json::Value>(state, contact_id, em::request_access);
}

boost::asio::awaitable<AppResult<void>> emergency_approve(AppState& state, std::string request_id) {
    co_return co_await on_one<void>(state, request_id, em::approve_request);
}

boost::asio::awaitable<AppResult<void>> emergency_reject(AppState& state, std::string request_id) {
    co_return co_await on_one<void>(state, request_id, em::reject_request);
}

// For an invitation whose wrapped key and signature the caller has already made. No sharing keys
// are fetched, so this path needs only the sharing context, and the material is decoded and passed
// on without being made or altered here.
boost::asio::awaitable<AppResult<void>> emergency_invite_raw(AppState& state,
                                                             EmergencyInviteArgs args) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The field's own name goes along so that a decoding error tells the caller which of the three
    // base64 texts was bad.
    auto wrapped = b64_decode(args.enc_vault_key_b64, "enc_vault_key_b64");
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    auto signature = b64_decode(args.grantor_signature_b64, "grantor_signature_b64");
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    // Stays empty when the caller sent no ephemeral key. An empty text that was sent still goes
    // through the decoder and is not the same as a missing one.
    std::optional<std::vector<std::uint8_t>> ephemeral;
    if (args.ephemeral_x25519_pk_b64) {
        auto decoded = b64_decode(*args.ephemeral_x25519_pk_b64, "ephemeral_x25519_pk_b64");
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
        ephemeral = std::move(*decoded);
    }
    // The application clock supplies the time only if none was sent. A time that fails to parse is
    // refused; falling back to now would hide that the caller's value was dropped.
    common::Timestamp created_at = state.clock()->now();
    if (args.created_at_rfc3339) {
        auto parsed = common::parse_rfc3339(*args.created_at_rfc3339);
        if (!parsed)
            co_return std::unexpected(
                AppError::invalid_input("created_at_rfc3339: " + parsed.error()));
        created_at = *parsed;
    }
    // The decoded buffers and the texts are moved, so args and the local results must not be read
    // after this point.
    const sp::EmergencyContactInvite invite{
        .grantee_email = std::move(args.grantee_email),
        .wait_hours = args.wait_hours,
        .permission = std::move(args.permission),
        .enc_vault_key_for_grantee = std::move(*wrapped),
        .grantor_signature = std::move(*signature),
        .ephemeral_x25519_pk = std::move(ephemeral),
        .created_at = created_at,
    };
    co_return co_await on_blocking_pool(
        [&] { return from_core(em::send_prepared_invitation(*context, invite)); });
}

// Fetches the vault response and converts it without taking any sharing keys; opening it is the
// work of emergency_unlock_vault.
boost::asio::awaitable<AppResult<EmergencyVaultDto>> emergency_get_vault(AppState& state,
                                                                         std::string request_id) {
    auto fetched = co_await on_one<sp::EmergencyVaultResponse>(state, request_id, em::fetch_vault);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return em::vault_answer(*fetched);
}

// Cannot use on_one, whose steps take only a context and an id, because opening the vault also
// needs the sharing keys. The order is sign-in, keys, id, so a malformed request_id is reported
// only once the keys are available.
boost::asio::awaitable<AppResult<UnlockedVaultDto>> emergency_unlock_vault(AppState& state,
                                                                           std::string request_id) {
    auto context = sharing_context(state);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto keys = from_core(sharing::sharing_keys(*context, em::kNoUnlockKeys));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    auto id = parse_uuid(request_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto opened =
        co_await on_blocking_pool([&] { return from_core(em::open_vault(*context, *keys, *id)); });
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Last use of the opened vault: it is handed over as an rvalue so that the answer can take its
    // contents instead of copying them.
    co_return em::unlocked_answer(std::move(*opened));
}

}  // namespace corvane::desktop::commands::emergency

namespace corvane::desktop::commands {

std::span<const CommandRow> emergency_command_rows() {
    using enum CommandKind;
    // The Arg entries follow the parameter order of each function. Neighbours such as "permission"
    // and "expected_fingerprint_hex" are both strings, so swapping them would still compile and
    // pass each value to the wrong parameter. The array is static because the returned span points
    // into it.
    static constexpr CommandRow kRows[] = {
        {"emergency_invite", Async, true,
         async_command<&emergency::emergency_invite, Inject<AppState>,
                       Arg<"grantee_email", std::string>, Arg<"wait_hours", std::int32_t>,
                       Arg<"permission", std::string>,
                       Arg<"expected_fingerprint_hex", std::string>>},
        {"emergency_invite_raw", Async, true,
         async_command<&emergency::emergency_invite_raw, Inject<AppState>,
                       Arg<"args", emergency::EmergencyInviteArgs>>},
        {"emergency_list_outgoing", Async, true,
         async_command<&emergency::emergency_list_outgoing, Inject<AppState>>},
        {"emergency_list_incoming", Async, true,
         async_command<&emergency::emergency_list_incoming, Inject<AppState>>},
        {"emergency_accept", Async, true,
         async_command<&emergency::emergency_accept, Inject<AppState>,
                       Arg<"contact_id", std::string>>},
        {"emergency_rotate", Async, true,
         async_command<
             &emergency::emergency_rotate, Inject<AppState>, Arg<"contact_id", std::string>,
             Arg<"grantee_email", std::string>, Arg<"grantee_user_id", std::optional<std::string>>,
             Arg<"wait_hours", std::int32_t>, Arg<"permission", std::string>,
             Arg<"created_at_rfc3339", std::string>, Arg<"expected_fingerprint_hex", std::string>>},
        {"emergency_revoke", Async, true,
         async_command<&emergency::emergency_revoke, Inject<AppState>,
                       Arg<"contact_id", std::string>>},
        {"emergency_request_access", Async, true,
         async_command<&emergency::emergency_request_access, Inject<AppState>,
                       Arg<"contact_id", std::string>>},
        {"emergency_approve", Async, true,
         async_command<&emergency::emergency_approve, Inject<AppState>,
                       Arg<"request_id", std::string>>},
        {"emergency_reject", Async, true,
         async_command<&emergency::emergency_reject, Inject<AppState>,
                       Arg<"request_id", std::string>>},
        {"emergency_get_vault", Async, true,
         async_command<&emergency::emergency_get_vault, Inject<AppState>,
                       Arg<"request_id", std::string>>},
        {"emergency_unlock_vault", Async, true,
         async_command<&emergency::emergency_unlock_vault, Inject<AppState>,
                       Arg<"request_id", std::string>>},
    };
    // Fails the build when a row says Async but its entry is synchronous, or the reverse, so a
    // mismatch cannot wait until the command is called.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands::emergency {

// Maps the single "args" object of emergency_invite_raw. The two optional keys are the ones that
// command tests before use: without them it sends no ephemeral key and takes the current time. The
// function stands in the type's own namespace, where argument-dependent lookup through
// std::type_identity can find it.
constexpr auto json_record(std::type_identity<EmergencyInviteArgs>) {
    namespace j = common::json;
    using R = EmergencyInviteArgs;
    return j::record<R>("EmergencyInviteArgs", j::required("grantee_email", &R::grantee_email),
                        j::required("wait_hours", &R::wait_hours),
                        j::required("permission", &R::permission),
                        j::required("enc_vault_key_b64", &R::enc_vault_key_b64),
                        j::required("grantor_signature_b64", &R::grantor_signature_b64),
                        j::optional("ephemeral_x25519_pk_b64", &R::ephemeral_x25519_pk_b64),
                        j::optional("created_at_rfc3339", &R::created_at_rfc3339));
}

}  // namespace corvane::desktop::commands::emergency

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::EmergencyInviteArgs);
