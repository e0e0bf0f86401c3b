// Sharing one vault item with another user of the cloud service. The sender unwraps
// the item's key, wraps it again for the recipient's X25519 key and signs the share
// with the sender's Ed25519 key; the recipient decrypts nothing unless the sender's
// looked-up keys are the ones the service recorded and the signature over the share
// verifies with them. The service holds the shares; nothing is stored on this device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sharing/context.hpp"
#include "crypto/share.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::core::sharing {

struct NewShare {
    common::Uuid item_id;
    common::Uuid recipient_user_id;
    std::string recipient_email;  // names the recipient to the service, sent unchanged
    crypto::PublicKey recipient_x25519_pk{};
    std::string permission;  // exactly "view" is signed and sent as "read"
    std::optional<common::Timestamp> expires_at;
};

// The new share's id as the service gave it ("" when it gave none). The item's key is
// read from its local row, in the trash or not; every failure of that read is other()
// with the core error's text. The recipient's key must be the one pinned for them.
[[nodiscard]] CoreResult<std::string> create_share(const Context& context,
                                                   const session::V1KeyMaterial& keys,
                                                   NewShare share);

[[nodiscard]] CoreResult<std::vector<sync_protocol::ShareInfo>> sent_shares(const Context& context);
[[nodiscard]] CoreResult<std::vector<sync_protocol::ShareInfo>> received_shares(
    const Context& context);

struct OpenedShare {
    sync_protocol::ShareInfo share;
    std::string sender_email;
    crypto::Fingerprint sender_fingerprint{};
    common::SecretString item_plaintext;  // the item's JSON exactly as the sender stored it
};

inline constexpr std::string_view kSenderNotSigner =
    "share refused: it was not signed by the account its sender's address names";
inline constexpr std::string_view kShareExpired = "share refused: it has expired";

// The share checked before anything is decrypted: the sender's looked-up keys against
// the fingerprint the service recorded, the signature, the signer's user id against
// the lookup's, the sender's keys against those pinned for them (contact_keys.hpp),
// and the signed expiry against this device's clock.
[[nodiscard]] CoreResult<OpenedShare> open_share(const Context& context,
                                                 const session::V1KeyMaterial& keys,
                                                 const common::Uuid& share_id);

// A refusal is a network error "dismiss share → <status>" or "revoke → <status>".
[[nodiscard]] CoreResult<void> dismiss_share(const Context& context, const common::Uuid& share_id);
[[nodiscard]] CoreResult<void> revoke_share(const Context& context, const common::Uuid& share_id);

}  // namespace corvane::core::sharing
