// Reading one stored item row back into its item, as every session read does:
// the sealed JSON opened with the row's item key, parsed, and checked to be the
// item of that row.
#pragma once

#include <expected>
#include <string>

#include "common/json/error.hpp"
#include "core/core_error.hpp"
#include "storage/item_records.hpp"
#include "vault/item.hpp"

namespace corvane::core::session {

class SessionHandle;

// The reader's message fit for a log line or an error: the reader never quotes
// string content, except the name in "unknown variant `<name>`", which in a
// damaged or foreign row could be any text of the item; that name is dropped.
std::string item_parse_message(const common::json::Error& error);

struct ItemReadFailure {
    // The sealed data could not be opened (or belongs to another row); otherwise
    // it opened but is not an item.
    bool opening = true;
    // Opening: the error of decrypt_item_payload; reading: CoreError::Other with
    // the reader's message.
    CoreError error;
};

// Sealed data copied from another row opens under that row's item key too; shown
// under this row's id it would impersonate the other item.
inline constexpr std::string_view kForeignSealedItem = "the sealed item belongs to another row";

// The row's item as sealed (row columns not applied); the plaintext is wiped.
std::expected<vault::VaultItem, ItemReadFailure> read_row_item(const SessionHandle& session,
                                                               const storage::VaultItemRecord& row);

// The row's columns win over the JSON for these three.
inline void apply_row_columns(vault::VaultItem& item, const storage::VaultItemRecord& row) {
    item.updated_at = row.updated_at;
    item.folder_id = row.folder_id;
    item.favorite = row.favorite;
}

}  // namespace corvane::core::session
