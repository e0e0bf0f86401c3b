// Reading one stored item row back into its item, as every session read does:
// the sealed JSON opened with the row's item key, parsed, and checked to be the
// item of that row.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json/error.hpp"
#include "core/core_error.hpp"
#include "storage/database.hpp"
#include "storage/item_records.hpp"
#include "vault/item.hpp"

namespace corvane::core::session {

class SessionHandle;

// The reader's message fit for a log line or an error: the reader never quotes
// string content, except the name in "unknown variant `<name>`", which in a
// damaged or foreign row could be any text of the item; that name is dropped.
std::string item_parse_message(const common::json::Error& error);

// A history entry read as the verified backup reads it: as an item of its own. The
// reader's message when it does not read.
std::expected<void, std::string> read_history_entry(const vault::HistoryEntry& entry);
// Drops each history entry of `item` that does not read so; answers how many went. An
// import runs it on what a file brought, so that no item it writes stops every backup.
std::size_t drop_unreadable_history(vault::VaultItem& item);
// How the item JSON `json` fails the verified backup's reading (the item, then each of its
// history entries), in the reader's words; none when it reads.
std::optional<std::string> backup_reading_failure(const common::SecretString& json);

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

// Earlier states an item keeps inside itself; the oldest go first.
inline constexpr std::size_t kMaxHistoryEntries = 30;

// Drops the oldest entries past kMaxHistoryEntries.
inline void trim_history(std::vector<vault::HistoryEntry>& history) {
    if (history.size() > kMaxHistoryEntries) {
        history.erase(history.begin(),
                      history.end() - static_cast<std::ptrdiff_t>(kMaxHistoryEntries));
    }
}

// The folders an item can be shown in: the live folders of the vault.
using LiveFolders = std::unordered_set<common::Uuid>;
CoreResult<LiveFolders> live_folders(storage::Database& db);

// The sealed item decides its folder and favourite: the row's columns may have been
// written from what a service claimed. A folder that does not live here (deleted,
// or never known) shows as none. The change time is the row's, which this device
// writes itself: the sealed one of a version it took in, or the time of its own
// restore or deletion.
inline void apply_row_columns(vault::VaultItem& item, const storage::VaultItemRecord& row,
                              const LiveFolders& live) {
    item.updated_at = row.updated_at;
    if (item.folder_id && !live.contains(*item.folder_id)) item.folder_id.reset();
}

}  // namespace corvane::core::session
