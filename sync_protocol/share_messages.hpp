// Messages of sharing one item with another user through the service: the item key
// wrapped for the recipient and signed by the sender. Readers check no byte-string
// length; the sharing commands require the lengths they use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "sync_protocol/sync_messages.hpp"
#include "sync_protocol/wire_forms.hpp"

namespace corvane::sync_protocol {

// Body of POST /shares. The users' ids are not members: they enter only the signed
// payload (the sender's from the access token, the recipient's from the key lookup).
struct CreateShareRequest {
    std::string recipient_email{};
    common::Uuid item_id{};
    Key32Bytes ephemeral_x25519_pk{};                        // of the one-time wrap
    std::vector<std::uint8_t> enc_item_key_for_recipient{};  // a sealed blob
    std::string permission{};                                // "view"
    std::optional<common::Timestamp> expires_at{};           // null: no end
    std::vector<std::uint8_t> signature{};                   // Ed25519, 64 bytes
    common::Timestamp created_at{};  // the signed payload holds it in whole seconds

    bool operator==(const CreateShareRequest&) const = default;
};

constexpr auto json_record(std::type_identity<CreateShareRequest>) {
    namespace j = common::json;
    using R = CreateShareRequest;
    return j::record<R>(
        "CreateShareRequest", j::required("recipient_email", &R::recipient_email),
        j::required("item_id", &R::item_id),
        j::required("ephemeral_x25519_pk", &R::ephemeral_x25519_pk),
        j::required("enc_item_key_for_recipient", &R::enc_item_key_for_recipient),
        j::required("permission", &R::permission), j::optional("expires_at", &R::expires_at),
        j::required("signature", &R::signature), j::required("created_at", &R::created_at));
}

// Answer of POST /shares: the new share's id. Other members are ignored.
struct CreateShareResponse {
    common::Uuid id{};

    bool operator==(const CreateShareResponse&) const = default;
};

constexpr auto json_record(std::type_identity<CreateShareResponse>) {
    namespace j = common::json;
    return j::record<CreateShareResponse>("CreateShareResponse",
                                          j::required("id", &CreateShareResponse::id));
}

// One share as the service keeps it; the sent and inbox lists are arrays of these.
struct ShareInfo {
    common::Uuid id{};
    common::Uuid sender_user_id{};
    common::Uuid recipient_user_id{};
    common::Uuid item_id{};
    std::vector<std::uint8_t> ephemeral_x25519_pk{};
    std::vector<std::uint8_t> enc_item_key_for_recipient{};
    std::string permission{};
    std::optional<common::Timestamp> expires_at{};
    std::vector<std::uint8_t> signature{};
    std::int64_t revision_wraps = 0;  // set by the service, only read
    common::Timestamp created_at{};   // as the sender stated and signed it
    std::optional<common::Timestamp> recipient_dismissed_at{};
    // The other party: the recipient in the sent list, the sender in the inbox.
    std::optional<std::string> peer_email{};

    bool operator==(const ShareInfo&) const = default;
};

constexpr auto json_record(std::type_identity<ShareInfo>) {
    namespace j = common::json;
    using R = ShareInfo;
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

// A received share with its item (GET /shares/{id}/item).
struct SharedItemView {
    ShareInfo share{};
    std::string sender_email{};  // the receiver looks up the sender's current keys by it
    // The service's copy of the sender's fingerprint; the receiver recomputes it
    // from the looked-up keys and refuses the share when the two differ.
    std::vector<std::uint8_t> sender_pk_fingerprint{};
    EncryptedItem item{};

    bool operator==(const SharedItemView&) const = default;
};

constexpr auto json_record(std::type_identity<SharedItemView>) {
    namespace j = common::json;
    using R = SharedItemView;
    return j::record<R>("SharedItemView", j::required("share", &R::share),
                        j::required("sender_email", &R::sender_email),
                        j::required("sender_pk_fingerprint", &R::sender_pk_fingerprint),
                        j::required("item", &R::item));
}

// A user's sharing public keys (GET /users/{e-mail}/share-pubkeys).
struct SharePubkeyInfo {
    common::Uuid user_id{};
    std::string email{};
    std::vector<std::uint8_t> x25519_pk{};    // the target of key wraps
    std::vector<std::uint8_t> ed25519_pk{};   // checks the user's signatures
    std::vector<std::uint8_t> fingerprint{};  // BLAKE3 of ed25519_pk then x25519_pk

    bool operator==(const SharePubkeyInfo&) const = default;
};

constexpr auto json_record(std::type_identity<SharePubkeyInfo>) {
    namespace j = common::json;
    using R = SharePubkeyInfo;
    return j::record<R>("SharePubkeyInfo", j::required("user_id", &R::user_id),
                        j::required("email", &R::email), j::required("x25519_pk", &R::x25519_pk),
                        j::required("ed25519_pk", &R::ed25519_pk),
                        j::required("fingerprint", &R::fingerprint));
}

}  // namespace corvane::sync_protocol
