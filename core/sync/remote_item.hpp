// A version of an item that the service sent (a pulled item, the service's side of
// a refused push), opened and authenticated before it may replace or be compared
// with anything: it must open under this vault's keys as the very item it claims to
// be. The sealed item, not the service's envelope, then says where the item lives,
// whether it is a favourite and when it changed.
#pragma once

#include <optional>

#include "core/session/session_handle.hpp"
#include "storage/item_records.hpp"
#include "sync_protocol/sync_messages.hpp"
#include "vault/item.hpp"

namespace corvane::core::sync {

struct RemoteItem {
    vault::VaultItem item;
    // The version as a row: data, key, revision and the deletion mark from the
    // envelope; folder, favourite and change time from the sealed item.
    storage::VaultItemRecord record;
};

// The version as a row, every value as the envelope states it.
storage::VaultItemRecord envelope_record(const sync_protocol::EncryptedItem& version);

// None when the data does not open under the session's keys or is not the item of
// that id (a blob of another item or of another account).
std::optional<RemoteItem> open_remote_item(const session::SessionHandle& session,
                                           const sync_protocol::EncryptedItem& version);

// The sealed item of a local row, as sealed (row columns not applied); none when
// it does not read.
std::optional<vault::VaultItem> open_local_row(const session::SessionHandle& session,
                                               const storage::VaultItemRecord& row);

}  // namespace corvane::core::sync
