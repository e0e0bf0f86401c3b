/*
 * Maps item and folder versions, and the push, conflict and pull messages built from them, to
 * JSON. The two version records are the base: a change wraps one version with its base revision, a
 * push carries lists of changes, a conflict holds two item versions, and a pull page lists items
 * and folders. A member added to the item record therefore shows up in pushes, conflicts and pulls
 * alike.
 */
#include "sync_protocol/sync_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<EncryptedItem>) {
    namespace j = common::json;
    // Three rules of presence meet here. enc_item_key disappears from the object when there is
    // none, folder_id may be empty but is not dropped that way, and the rest must be present. An
    // item without deleted is thus refused, not taken as live.
    return j::record<EncryptedItem>("EncryptedItem", j::required("id", &EncryptedItem::id),
                                    j::required("data", &EncryptedItem::data),
                                    j::omitted("enc_item_key", &EncryptedItem::enc_item_key),
                                    j::required("revision", &EncryptedItem::revision),
                                    j::required("updated_at", &EncryptedItem::updated_at),
                                    j::required("deleted", &EncryptedItem::deleted),
                                    j::optional("folder_id", &EncryptedItem::folder_id),
                                    j::required("favorite", &EncryptedItem::favorite));
}

constexpr auto json_record(std::type_identity<EncryptedFolder>) {
    namespace j = common::json;
    // Unlike in an item, deleted may be missing here and then reads as false. parent_id is
    // optional because a folder need not have a parent.
    return j::record<EncryptedFolder>("EncryptedFolder", j::required("id", &EncryptedFolder::id),
                                      j::required("name", &EncryptedFolder::name),
                                      j::optional("parent_id", &EncryptedFolder::parent_id),
                                      j::required("revision", &EncryptedFolder::revision),
                                      j::required("updated_at", &EncryptedFolder::updated_at),
                                      j::optional("deleted", &EncryptedFolder::deleted));
}

constexpr auto json_record(std::type_identity<ItemChange>) {
    namespace j = common::json;
    // Nested and not flattened, so two revisions sit at two levels: the version's own inside item,
    // and base_revision beside it.
    return j::record<ItemChange>("ItemChange", j::required("item", &ItemChange::item),
                                 j::required("base_revision", &ItemChange::base_revision));
}

constexpr auto json_record(std::type_identity<FolderChange>) {
    namespace j = common::json;
    // Same shape as an item change, but the version sits under folder, so the two kinds of change
    // cannot be read as each other.
    return j::record<FolderChange>("FolderChange", j::required("folder", &FolderChange::folder),
                                   j::required("base_revision", &FolderChange::base_revision));
}

constexpr auto json_record(std::type_identity<SyncPushRequest>) {
    namespace j = common::json;
    return j::record<SyncPushRequest>(
        "SyncPushRequest", j::required("changes", &SyncPushRequest::changes),
        j::required("folder_changes", &SyncPushRequest::folder_changes));
}

constexpr auto json_record(std::type_identity<SyncConflict>) {
    namespace j = common::json;
    // Both versions are required: a conflict that lacks either side cannot be read.
    return j::record<SyncConflict>("SyncConflict", j::required("item_id", &SyncConflict::item_id),
                                   j::required("server_item", &SyncConflict::server_item),
                                   j::required("client_item", &SyncConflict::client_item),
                                   j::required("detected_at", &SyncConflict::detected_at));
}

constexpr auto json_record(std::type_identity<SyncPushResponse>) {
    namespace j = common::json;
    // accepted holds bare ids, while conflicts holds whole objects. new_revision has no fallback,
    // since a silent zero would give the accepted items a wrong revision.
    return j::record<SyncPushResponse>(
        "SyncPushResponse", j::required("accepted", &SyncPushResponse::accepted),
        j::required("conflicts", &SyncPushResponse::conflicts),
        j::required("new_revision", &SyncPushResponse::new_revision));
}

constexpr auto json_record(std::type_identity<SyncPullResponse>) {
    namespace j = common::json;
    // Only has_more may be missing. An answer without folders is refused, so a missing list is
    // never mistaken for an empty one.
    return j::record<SyncPullResponse>(
        "SyncPullResponse", j::required("items", &SyncPullResponse::items),
        j::required("folders", &SyncPullResponse::folders),
        j::required("current_revision", &SyncPullResponse::current_revision),
        j::optional("has_more", &SyncPullResponse::has_more));
}

}  // namespace corvane::sync_protocol

CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::EncryptedItem);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::EncryptedFolder);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::ItemChange);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::FolderChange);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::SyncPushRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::SyncConflict);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::SyncPushResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::SyncPullResponse);
