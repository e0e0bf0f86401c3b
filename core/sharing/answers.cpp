/*
 * Turns sharing results into plain answer structs and describes how each of them maps to JSON.
 * Ids, times, keys and fingerprints become strings in the conversion functions, so the record
 * descriptions further down only pair JSON names with members. Those descriptions have to precede
 * the codec definitions that close the file, because their return types are deduced from their
 * bodies.
 */
#include "core/sharing/answers.hpp"

#include "common/json/record.hpp"

#include <utility>

#include "common/encoding.hpp"
#include "common/time.hpp"

namespace corvane::core::sharing {
namespace {

namespace sp = sync_protocol;

std::string ui_time(const common::Timestamp& t) { return common::format_rfc3339_offset(t); }

// An absent time stays absent instead of turning into an empty string. `*t` is a plain Timestamp,
// so the inner call picks the overload above and does not recurse.
std::optional<std::string> ui_time(const std::optional<common::Timestamp>& t) {
    if (!t) return std::nullopt;
    return ui_time(*t);
}

}  // namespace

// No fingerprint is worked out here, so `fingerprint_hex` starts empty, although the JSON record
// lists it as required.
ShareDto share_answer(const sp::ShareInfo& share) {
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

// Taken by value so that the email can be moved out instead of copied; the keys and the
// fingerprint are only read, and encoded as base64 and hex respectively.
RecipientPubkeysDto recipient_answer(UserKeys keys) {
    return RecipientPubkeysDto{.user_id = keys.user_id.to_string(),
                               .email = std::move(keys.email),
                               .x25519_pk_b64 = common::base64_encode(keys.x25519_pk),
                               .ed25519_pk_b64 = common::base64_encode(keys.ed25519_pk),
                               .fingerprint_hex = common::hex_encode(keys.fingerprint)};
}

SharedItemDto opened_answer(OpenedShare opened) {
    // A reference into `opened`. It stays valid below because the moves take only `item_plaintext`
    // and `sender_email`, leaving `share` and `sender_fingerprint` untouched.
    const sp::ShareInfo& share = opened.share;
    return SharedItemDto{
        .item_plaintext = std::move(opened.item_plaintext),
        .sender_email = std::move(opened.sender_email),
        .sender_pk_fingerprint_hex = common::hex_encode(opened.sender_fingerprint),
        .share = SharedShareDto{.created_at = ui_time(share.created_at),
                                .expires_at = ui_time(share.expires_at),
                                .id = share.id.to_string(),
                                .item_id = share.item_id.to_string(),
                                .permission = share.permission,
                                .recipient_user_id = share.recipient_user_id.to_string(),
                                .sender_user_id = share.sender_user_id.to_string()}};
}

// The argument carries no data: its type alone selects the overload. Each member pointer ties a
// JSON name to a field, so renaming the C++ member leaves the JSON as it is, while editing the
// quoted name changes the format.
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

// Narrower than ShareDto: it has no dismissal time, peer email or fingerprint. The sender's email
// and fingerprint stand beside the share in SharedItemDto instead.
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

// `share` is a nested record with its own description above, not a flat field.
constexpr auto json_record(std::type_identity<SharedItemDto>) {
    namespace j = common::json;
    using R = SharedItemDto;
    return j::record<R>("SharedItemDto", j::required("item_plaintext", &R::item_plaintext),
                        j::required("sender_email", &R::sender_email),
                        j::required("sender_pk_fingerprint_hex", &R::sender_pk_fingerprint_hex),
                        j::required("share", &R::share));
}

}  // namespace corvane::core::sharing

// Placed outside the namespace, hence the fully qualified type names.
CORVANE_JSON_DEFINE_CODEC(corvane::core::sharing::ShareDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::sharing::RecipientPubkeysDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::sharing::SharedShareDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::sharing::SharedItemDto);
