// The stored forms of an item row and of an archived item version. Sealed bytes
// are opaque here: the storage library never sees plaintext.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::storage {

// One row of `vault_items`. `server_revision` is not part of it: it has
// operations of its own.
struct VaultItemRecord {
    common::Uuid id;
    // Sealed item JSON: under the item key, or under the account symmetric key
    // in rows of the old format (no `enc_item_key`).
    std::vector<std::uint8_t> data;
    std::int64_t revision = 0;
    common::Timestamp updated_at;
    bool deleted = false;
    std::optional<common::Uuid> folder_id;
    bool favorite = false;
    // The item key sealed under the vault key; absent in rows of the old format.
    std::optional<std::vector<std::uint8_t>> enc_item_key;

    bool operator==(const VaultItemRecord&) const = default;
};

// One row of `item_versions`: an earlier state of an item.
struct ItemVersionRecord {
    common::Uuid id;
    common::Uuid item_id;
    std::vector<std::uint8_t> data;
    std::optional<std::vector<std::uint8_t>> enc_item_key;
    std::int64_t source_revision = 0;
    common::Timestamp source_updated_at;
    bool deleted = false;
    std::optional<common::Uuid> folder_id;
    bool favorite = false;
    common::Timestamp archived_at;
    std::string reason;
    std::string checksum_sha256;  // 64 lower-case hex digits over `data`

    bool operator==(const ItemVersionRecord&) const = default;
};

}  // namespace corvane::storage
