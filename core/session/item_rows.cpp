/*
 * Turns sealed rows and history entries back into items and words what goes wrong on the way.
 * Parse errors pass through item_parse_message before they leave, so the text of an unknown
 * variant is cut in one place. read_history_entry is the one test of a readable entry:
 * drop_unreadable_history removes exactly what backup_reading_failure would report.
 */
#include "core/session/item_rows.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "core/session/session_handle.hpp"

namespace corvane::core::session {

std::string item_parse_message(const common::json::Error& error) {
    std::string message = error.to_string();
    constexpr std::string_view kUnknown = "unknown variant `";
    if (message.starts_with(kUnknown)) {
        const auto end = message.find("`, expected", kUnknown.size());
        if (end != std::string::npos) {
            // Cuts from the space before the opening backtick through the closing one: the prefix
            // is 17 long, so with the name `abc` end is 20 and erase(15, 6) leaves "unknown
            // variant, expected ...".
            message.erase(kUnknown.size() - 2, end + 1 - (kUnknown.size() - 2));
        }
    }
    return message;
}

std::expected<void, std::string> read_history_entry(const vault::HistoryEntry& entry) {
    const auto item = vault::deserialize(entry.data.view());
    if (!item) return std::unexpected(item_parse_message(item.error()));
    return {};
}

std::size_t drop_unreadable_history(vault::VaultItem& item) {
    const auto kept = std::remove_if(
        item.history.begin(), item.history.end(),
        [](const vault::HistoryEntry& entry) { return !read_history_entry(entry).has_value(); });
    // Counted before the erase, which invalidates `kept`.
    const auto dropped = static_cast<std::size_t>(item.history.end() - kept);
    item.history.erase(kept, item.history.end());
    return dropped;
}

std::optional<std::string> backup_reading_failure(const common::SecretString& json) {
    const auto item = vault::deserialize(json.view());
    if (!item) return item_parse_message(item.error());
    // Stops at the first failing entry and numbers from one, so index 0 reads "history version 1:
    // ...".
    for (std::size_t n = 0; n < item->history.size(); ++n) {
        if (auto entry = read_history_entry(item->history[n]); !entry) {
            return "history version " + std::to_string(n + 1) + ": " + entry.error();
        }
    }
    return std::nullopt;
}

CoreResult<LiveFolders> live_folders(storage::Database& db) {
    auto ids = db.list_live_folder_ids();
    if (!ids) return std::unexpected(CoreError(ids.error()));
    return LiveFolders(ids->begin(), ids->end());
}

std::expected<vault::VaultItem, ItemReadFailure> read_row_item(
    const SessionHandle& session, const storage::VaultItemRecord& row) {
    std::optional<std::span<const std::uint8_t>> key;
    // Only a view into `row`, which must outlive the decryption; a row without an item key passes
    // nullopt on.
    if (row.enc_item_key) key = std::span<const std::uint8_t>(*row.enc_item_key);
    const auto plaintext = session.decrypt_item_payload(key, row.data);
    if (!plaintext)
        return std::unexpected(ItemReadFailure{.opening = true, .error = plaintext.error()});
    auto item = vault::deserialize(plaintext->span());
    if (!item) {
        return std::unexpected(ItemReadFailure{
            .opening = false, .error = CoreError::other(item_parse_message(item.error()))});
    }
    // The data did open and parse here, yet this counts as an opening failure, since the item is
    // not this row's.
    if (item->id != row.id) {
        return std::unexpected(ItemReadFailure{
            .opening = true, .error = CoreError::other(std::string(kForeignSealedItem))});
    }
    return std::move(*item);
}

}  // namespace corvane::core::session
