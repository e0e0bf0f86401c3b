// The sharing keys of other users as this vault first saw them (table
// known_share_pubkeys), so that a key the service later answers in their place is
// noticed rather than trusted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "storage/error.hpp"

namespace corvane::storage {

struct KnownSharePubkey {
    common::Uuid user_id;
    std::optional<std::string> email;
    std::vector<std::uint8_t> x25519_pk;
    std::vector<std::uint8_t> ed25519_pk;
    std::vector<std::uint8_t> fingerprint;
    common::Timestamp first_seen_at;
    bool user_verified = false;  // the user confirmed this fingerprint
};

class Database;

// The pinned keys of the contact with this user id or this e-mail address (ASCII case
// ignored): none, one, or two when each names a different contact.
std::expected<std::vector<KnownSharePubkey>, StorageError> find_known_share_pubkeys(
    Database& db, const common::Uuid& user_id, std::string_view email);

// Pins `keys` as the contact's, replacing what was pinned for its user id and any other
// row under its e-mail address, in one transaction.
std::expected<void, StorageError> pin_known_share_pubkey(Database& db,
                                                         const KnownSharePubkey& keys);

}  // namespace corvane::storage
