/*
 * Opens sealed items, both versions sent by the service and rows already stored locally. Both go
 * through the same row reader, so a service version is first reshaped as a row, and neither path
 * hands out an item that the reader did not accept.
 */
#include "core/sync/remote_item.hpp"

#include <string>

#include "core/session/item_rows.hpp"

namespace corvane::core::sync {

storage::VaultItemRecord envelope_record(const sync_protocol::EncryptedItem& version) {
    return storage::VaultItemRecord{
        .id = version.id,
        .data = version.data,
        .revision = version.revision,
        .updated_at = version.updated_at,
        .deleted = version.deleted,
        .folder_id = version.folder_id,
        .favorite = version.favorite,
        .enc_item_key = version.enc_item_key,
    };
}

std::optional<RemoteItem> open_remote_item(const session::SessionHandle& session,
                                           const sync_protocol::EncryptedItem& version) {
    storage::VaultItemRecord record = envelope_record(version);
    auto item = session::read_row_item(session, record);
    if (!item) return std::nullopt;
    // These three replace the envelope's values with the sealed ones. They are copied before the
    // return below moves the item out, which would leave nothing dependable to copy from.
    record.folder_id = item->folder_id;
    record.favorite = item->favorite;
    record.updated_at = item->updated_at;
    return RemoteItem{.item = std::move(*item), .record = std::move(record)};
}

std::optional<vault::VaultItem> open_local_row(const session::SessionHandle& session,
                                               const storage::VaultItemRecord& row) {
    auto item = session::read_row_item(session, row);
    if (!item) return std::nullopt;
    return std::move(*item);
}

}  // namespace corvane::core::sync
