// The sharing protocol's answers in the interface's shapes: a share as the lists show it,
// another user's sharing keys and an opened share. Times are RFC 3339 with "+00:00".
#pragma once

#include <optional>
#include <string>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "core/sharing/shares.hpp"
#include "core/sharing/user_keys.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::core::sharing {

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

ShareDto share_answer(const sync_protocol::ShareInfo& share);
RecipientPubkeysDto recipient_answer(UserKeys keys);
SharedItemDto opened_answer(OpenedShare opened);

}  // namespace corvane::core::sharing

CORVANE_JSON_DECLARE_CODEC(corvane::core::sharing::ShareDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::sharing::RecipientPubkeysDto);
CORVANE_JSON_DECLARE_CODEC(corvane::core::sharing::SharedShareDto);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::sharing::SharedItemDto);
