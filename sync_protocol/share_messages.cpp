/*
 * Maps the messages for creating, listing and opening shares, and for looking up public keys, to
 * JSON, with one json_record overload per struct and the codecs defined below the namespace.
 * Opening a share nests a whole ShareInfo and an EncryptedItem, so its form also changes with the
 * item record of the sync messages. Just the std::optional members are marked optional; the others
 * have to be present.
 */
#include "sync_protocol/share_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<CreateShareRequest>) {
    namespace j = common::json;
    using R = CreateShareRequest;
    // A share without an end keeps its expires_at key, as null. This differs from omitted, which
    // drops the key of an empty value.
    return j::record<R>(
        "CreateShareRequest", j::required("recipient_email", &R::recipient_email),
        j::required("item_id", &R::item_id),
        j::required("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
        j::required("enc_item_key_for_recipient", &R::enc_item_key_for_recipient),
        j::required("permission", &R::permission), j::optional("expires_at", &R::expires_at),
        j::required("signature", &R::signature), j::required("created_at", &R::created_at));
}

constexpr auto json_record(std::type_identity<CreateShareResponse>) {
    namespace j = common::json;
    return j::record<CreateShareResponse>("CreateShareResponse",
                                          j::required("id", &CreateShareResponse::id));
}

constexpr auto json_record(std::type_identity<ShareInfo>) {
    namespace j = common::json;
    using R = ShareInfo;
    // revision_wraps is required although this side only reads it, so an entry without it is
    // refused and not given a count of zero. The three optional members can be empty after reading
    // and need a test before use.
    return j::record<R>(
        "ShareInfo", j::required("id", &R::id), j::required("sender_user_id", &R::sender_user_id),
        j::required("recipient_user_id", &R::recipient_user_id),
        j::required("item_id", &R::item_id),
        j::required("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
        j::required("enc_item_key_for_recipient", &R::enc_item_key_for_recipient),
        j::required("permission", &R::permission), j::optional("expires_at", &R::expires_at),
        j::required("signature", &R::signature), j::required("revision_wraps", &R::revision_wraps),
        j::required("created_at", &R::created_at),
        j::optional("recipient_dismissed_at", &R::recipient_dismissed_at),
        j::optional("peer_email", &R::peer_email));
}

constexpr auto json_record(std::type_identity<SharedItemView>) {
    namespace j = common::json;
    using R = SharedItemView;
    // share and item stay nested under their own keys. Both hold an id, a revision-independent one
    // for the share and another for the item, which would clash in one flat object.
    return j::record<R>("SharedItemView", j::required("share", &R::share),
                        j::required("sender_email", &R::sender_email),
                        j::required("sender_pk_fingerprint", &R::sender_pk_fingerprint),
                        j::required("item", &R::item));
}

constexpr auto json_record(std::type_identity<SharePubkeyInfo>) {
    namespace j = common::json;
    using R = SharePubkeyInfo;
    // The wire order puts the X25519 key first, but the fingerprint hashes the Ed25519 key first.
    // Code that recomputes it must not follow the order of this list.
    return j::record<R>("SharePubkeyInfo", j::required("user_id", &R::user_id),
                        j::required("email", &R::email), j::required("x25519_pk", &R::x25519_pk),
                        j::required("ed25519_pk", &R::ed25519_pk),
                        j::required("fingerprint", &R::fingerprint));
}

}  // namespace corvane::sync_protocol

CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::CreateShareRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::CreateShareResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::ShareInfo);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::SharedItemView);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::SharePubkeyInfo);
