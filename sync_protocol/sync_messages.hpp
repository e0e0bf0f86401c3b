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

#include "common/json/record.hpp"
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

constexpr auto json_record(std::type_identity<EncryptedItem>) {
    namespace j = common::json;
    return j::record<EncryptedItem>("EncryptedItem", j::required("id", &EncryptedItem::id),
                                    j::required("data", &EncryptedItem::data),
                                    j::omitted("enc_item_key", &EncryptedItem::enc_item_key),
                                    j::required("revision", &EncryptedItem::revision),
                                    j::required("updated_at", &EncryptedItem::updated_at),
                                    j::required("deleted", &EncryptedItem::deleted),
                                    j::optional("folder_id", &EncryptedItem::folder_id),
                                    j::required("favorite", &EncryptedItem::favorite));
}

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

constexpr auto json_record(std::type_identity<EncryptedFolder>) {
    namespace j = common::json;
    return j::record<EncryptedFolder>("EncryptedFolder", j::required("id", &EncryptedFolder::id),
                                      j::required("name", &EncryptedFolder::name),
                                      j::optional("parent_id", &EncryptedFolder::parent_id),
                                      j::required("revision", &EncryptedFolder::revision),
                                      j::required("updated_at", &EncryptedFolder::updated_at),
                                      j::optional("deleted", &EncryptedFolder::deleted));
}

// One item of a push, with the service revision the local change was made on;
// the service compares it with its own to detect a conflict.
struct ItemChange {
    EncryptedItem item{};
    std::int64_t base_revision = 0;

    bool operator==(const ItemChange&) const = default;
};

constexpr auto json_record(std::type_identity<ItemChange>) {
    namespace j = common::json;
    return j::record<ItemChange>("ItemChange", j::required("item", &ItemChange::item),
                                 j::required("base_revision", &ItemChange::base_revision));
}

struct FolderChange {
    EncryptedFolder folder{};
    std::int64_t base_revision = 0;

    bool operator==(const FolderChange&) const = default;
};

constexpr auto json_record(std::type_identity<FolderChange>) {
    namespace j = common::json;
    return j::record<FolderChange>("FolderChange", j::required("folder", &FolderChange::folder),
                                   j::required("base_revision", &FolderChange::base_revision));
}

// Body of POST /sync. Both lists are always written, [] when empty.
struct SyncPushRequest {
    std::vector<ItemChange> changes{};  // at most one per item
    std::vector<FolderChange> folder_changes{};

    bool operator==(const SyncPushRequest&) const = default;
};

constexpr auto json_record(std::type_identity<SyncPushRequest>) {
    namespace j = common::json;
    return j::record<SyncPushRequest>(
        "SyncPushRequest", j::required("changes", &SyncPushRequest::changes),
        j::required("folder_changes", &SyncPushRequest::folder_changes));
}

// A pushed item the service refused because its own version moved on.
struct SyncConflict {
    common::Uuid item_id{};
    EncryptedItem server_item{};
    EncryptedItem client_item{};  // the version this client pushed
    common::Timestamp detected_at{};

    bool operator==(const SyncConflict&) const = default;
};

constexpr auto json_record(std::type_identity<SyncConflict>) {
    namespace j = common::json;
    return j::record<SyncConflict>("SyncConflict", j::required("item_id", &SyncConflict::item_id),
                                   j::required("server_item", &SyncConflict::server_item),
                                   j::required("client_item", &SyncConflict::client_item),
                                   j::required("detected_at", &SyncConflict::detected_at));
}

// Answer of POST /sync. Every accepted id must be one the request carried; the
// sync engine refuses the whole answer otherwise.
struct SyncPushResponse {
    std::vector<common::Uuid> accepted{};
    std::vector<SyncConflict> conflicts{};
    std::int64_t new_revision = 0;  // every accepted item takes it

    bool operator==(const SyncPushResponse&) const = default;
};

constexpr auto json_record(std::type_identity<SyncPushResponse>) {
    namespace j = common::json;
    return j::record<SyncPushResponse>(
        "SyncPushResponse", j::required("accepted", &SyncPushResponse::accepted),
        j::required("conflicts", &SyncPushResponse::conflicts),
        j::required("new_revision", &SyncPushResponse::new_revision));
}

// One page of GET /sync: item versions after the requested position in the order
// (revision, id), the folders changed after the requested revision.
struct SyncPullResponse {
    std::vector<EncryptedItem> items{};
    std::vector<EncryptedFolder> folders{};  // required, [] when there are none
    std::int64_t current_revision = 0;
    bool has_more = false;  // false when absent: the last page

    bool operator==(const SyncPullResponse&) const = default;
};

constexpr auto json_record(std::type_identity<SyncPullResponse>) {
    namespace j = common::json;
    return j::record<SyncPullResponse>(
        "SyncPullResponse", j::required("items", &SyncPullResponse::items),
        j::required("folders", &SyncPullResponse::folders),
        j::required("current_revision", &SyncPullResponse::current_revision),
        j::optional("has_more", &SyncPullResponse::has_more));
}

// The most item versions one pull page may hold; the client always asks for it.
inline constexpr int kPullPageLimit = 500;

}  // namespace corvane::sync_protocol
