// Messages of end-to-end encrypted synchronisation: item and folder versions as the
// cloud service stores them, the push with its base revisions and its answer, and
// the paged pull. Contents travel only as sealed blobs; ids, revisions, times, flags
// and the folder tree are visible to the service, which versions records by them.
// The member names, their order and their forms are the wire contract with the
// service: none may change without breaking every peer.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/json/declare.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::sync_protocol {

// One version of one vault item.
struct EncryptedItem {
    common::Uuid id{};
    // The item JSON sealed under the item key, or under the account's symmetric
    // key for an item without one.
    std::vector<std::uint8_t> data{};
    // The item key sealed under the vault key; none for an item of an account not
    // yet moved to the key hierarchy. Left out of the JSON when none.
    std::optional<std::vector<std::uint8_t>> enc_item_key{};
    std::int64_t revision = 0;
    common::Timestamp updated_at{};
    bool deleted = false;  // a tombstone still carries its data
    std::optional<common::Uuid> folder_id{};
    bool favorite = false;

    bool operator==(const EncryptedItem&) const = default;
};

// One version of one folder.
struct EncryptedFolder {
    common::Uuid id{};
    std::vector<std::uint8_t> name{};  // UTF-8 name sealed under the symmetric key
    std::optional<common::Uuid> parent_id{};
    std::int64_t revision = 0;
    common::Timestamp updated_at{};
    bool deleted = false;  // false when absent

    bool operator==(const EncryptedFolder&) const = default;
};

// One item of a push, with the service revision the local change was made on;
// the service compares it with its own to detect a conflict.
struct ItemChange {
    EncryptedItem item{};
    std::int64_t base_revision = 0;

    bool operator==(const ItemChange&) const = default;
};

struct FolderChange {
    EncryptedFolder folder{};
    std::int64_t base_revision = 0;

    bool operator==(const FolderChange&) const = default;
};

// Body of POST /sync. Both lists are always written, [] when empty.
struct SyncPushRequest {
    std::vector<ItemChange> changes{};  // at most one per item
    std::vector<FolderChange> folder_changes{};

    bool operator==(const SyncPushRequest&) const = default;
};

// A pushed item the service refused because its own version moved on.
struct SyncConflict {
    common::Uuid item_id{};
    EncryptedItem server_item{};
    EncryptedItem client_item{};  // the version this client pushed
    common::Timestamp detected_at{};

    bool operator==(const SyncConflict&) const = default;
};

// Answer of POST /sync. Every accepted id must be one the request carried; the
// sync engine refuses the whole answer otherwise.
struct SyncPushResponse {
    std::vector<common::Uuid> accepted{};
    std::vector<SyncConflict> conflicts{};
    std::int64_t new_revision = 0;  // every accepted item takes it

    bool operator==(const SyncPushResponse&) const = default;
};

// One page of GET /sync: item versions after the requested position in the order
// (revision, id), the folders changed after the requested revision.
struct SyncPullResponse {
    std::vector<EncryptedItem> items{};
    std::vector<EncryptedFolder> folders{};  // required, [] when there are none
    std::int64_t current_revision = 0;
    bool has_more = false;  // false when absent: the last page

    bool operator==(const SyncPullResponse&) const = default;
};

// The most item versions one pull page may hold; the client always asks for it.
inline constexpr int kPullPageLimit = 500;

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::EncryptedItem);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::EncryptedFolder);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::ItemChange);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::FolderChange);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::SyncPushRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::SyncConflict);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::SyncPushResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::SyncPullResponse);
