// Messages of sharing one item with another user through the service: the item key
// wrapped for the recipient and signed by the sender. Readers check no byte-string
// length; the sharing commands require the lengths they use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/declare.hpp"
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

// Answer of POST /shares: the new share's id. Other members are ignored.
struct CreateShareResponse {
    common::Uuid id{};

    bool operator==(const CreateShareResponse&) const = default;
};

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

// A user's sharing public keys (GET /users/{e-mail}/share-pubkeys).
struct SharePubkeyInfo {
    common::Uuid user_id{};
    std::string email{};
    std::vector<std::uint8_t> x25519_pk{};    // the target of key wraps
    std::vector<std::uint8_t> ed25519_pk{};   // checks the user's signatures
    std::vector<std::uint8_t> fingerprint{};  // BLAKE3 of ed25519_pk then x25519_pk

    bool operator==(const SharePubkeyInfo&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::CreateShareRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::CreateShareResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::ShareInfo);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::SharedItemView);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::SharePubkeyInfo);
