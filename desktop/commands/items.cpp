/*
 * Answers the item commands and writes their results as JSON. The commands that read or change
 * stored items take a shared reference to the session, do their work on the blocking pool and hand
 * back a result or an AppError; search runs directly and answers plain rows. Summaries reach the
 * interface by two routes, as VaultItemSummaryDto rows for search and through a hand-written codec
 * for the snapshot, and both must give the same form. Large answers reserve their buffer before
 * writing.
 */
#include "desktop/commands/items.hpp"

#include "common/json/value_codec.hpp"
#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <memory>
#include <utility>

#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "vault/item.hpp"
#include "vault/item_type.hpp"

namespace corvane::desktop::commands {

// Takes the summary by value and empties it: names, subtitle, host and tags are moved, while ids,
// kind and times are turned into text. A missing folder stays an empty optional and does not
// become an empty string.
VaultItemSummaryDto VaultItemSummaryDto::from(vault::VaultItemSummary summary) {
    return {
        .id = summary.id.to_string(),
        .name = std::move(summary.name),
        .subtitle = std::move(summary.subtitle),
        .website = std::move(summary.host),
        .item_type = std::string(vault::label(summary.item_type)),
        .favorite = summary.favorite,
        .folder_id =
            summary.folder_id ? std::optional(summary.folder_id->to_string()) : std::nullopt,
        .tags = std::move(summary.tags),
        .created_at = common::format_rfc3339_offset(summary.created_at),
        .updated_at = common::format_rfc3339_offset(summary.updated_at),
    };
}

// Copies the name, since the record is only lent; the created_at of the record is not part of the
// answer.
FolderInfo FolderInfo::from(const storage::FolderRecord& folder) {
    return {.id = folder.id.to_string(),
            .name = folder.name,
            .parent_id =
                folder.parent_id ? std::optional(folder.parent_id->to_string()) : std::nullopt};
}

std::vector<VaultItemSummaryDto> summary_rows(std::vector<vault::VaultItemSummary> list) {
    std::vector<VaultItemSummaryDto> rows;
    rows.reserve(list.size());
    // Moved, not copied: a large vault's names would otherwise be allocated and
    // wiped twice per listing.
    for (auto& summary : list) rows.push_back(VaultItemSummaryDto::from(std::move(summary)));
    return rows;
}

}  // namespace corvane::desktop::commands

namespace corvane::common::json {

// Member by member as the record of VaultItemSummaryDto writes them.
void Codec<desktop::commands::SnapshotItems>::write(Writer& w,
                                                    const desktop::commands::SnapshotItems& items) {
    // The keys here are typed by hand, so a member added to or renamed in json_record for
    // VaultItemSummaryDto must be changed here too, or search and snapshot rows drift apart.
    w.begin_array();
    for (const vault::VaultItemSummary& summary : items.summaries) {
        w.begin_object();
        w.plain_key("id");
        Codec<Uuid>::write(w, summary.id);
        w.plain_key("name");
        w.string(summary.name.view());
        w.plain_key("subtitle");
        w.string(summary.subtitle.view());
        w.plain_key("website");
        // A missing host is written as null under its key, so the key is present in every row;
        // folder_id below does the same.
        if (summary.host) {
            w.string(*summary.host);
        } else {
            w.null();
        }
        w.plain_key("item_type");
        w.string(vault::label(summary.item_type));
        w.plain_key("favorite");
        w.boolean(summary.favorite);
        w.plain_key("folder_id");
        if (summary.folder_id) {
            Codec<Uuid>::write(w, *summary.folder_id);
        } else {
            w.null();
        }
        w.plain_key("tags");
        w.begin_array();
        // An item without tags gives an empty array, not null.
        for (const std::string& tag : summary.tags) w.string(tag);
        w.end_array();
        w.plain_key("created_at");
        // The formatted time is a temporary that lives until the end of this statement, long
        // enough for the writer to take its view.
        w.plain_string(rfc3339_offset_text(summary.created_at).view());
        w.plain_key("updated_at");
        w.plain_string(rfc3339_offset_text(summary.updated_at).view());
        w.end_object();
    }
    w.end_array();
}

void Codec<desktop::commands::ItemAnswer>::write(Writer& w,
                                                 const desktop::commands::ItemAnswer& answer) {
    // The hint is added to what the buffer already holds, because reserve is given a total and the
    // answer may follow text written earlier.
    w.reserve(w.buffer().size() + vault::json_size_hint(answer.item));
    Codec<vault::VaultItem>::write(w, answer.item);
}

void Codec<desktop::commands::VaultSnapshotDto>::write(
    Writer& w, const desktop::commands::VaultSnapshotDto& snapshot) {
    // About what a row takes, so that the text of a large vault is not copied
    // (and the old copy wiped) each time the buffer doubles.
    constexpr std::size_t kRowBytes = 320;
    // An estimate and not a limit: 1000 items ask for 320,064 bytes beyond what is already
    // written. The number of folders does not enter into it.
    w.reserve(w.buffer().size() + snapshot.items.summaries.size() * kRowBytes + 64);
    w.begin_object();
    w.key("items");
    // The items take the hand-written codec above, the folders the one built on their record.
    Codec<desktop::commands::SnapshotItems>::write(w, snapshot.items);
    w.key("folders");
    Codec<std::vector<desktop::commands::FolderInfo>>::write(w, snapshot.folders);
    w.end_object();
}

}  // namespace corvane::common::json

namespace corvane::desktop::commands {

std::vector<FolderInfo> folder_rows(const std::vector<storage::FolderRecord>& list) {
    std::vector<FolderInfo> rows;
    rows.reserve(list.size());
    for (const auto& folder : list) rows.push_back(FolderInfo::from(folder));
    return rows;
}

// Items and folders come from a single vault_snapshot call, so the interface gets both lists in
// one answer.
boost::asio::awaitable<AppResult<VaultSnapshotDto>> get_vault_snapshot(AppState& state) {
    auto work = [session = state.session()]() -> AppResult<VaultSnapshotDto> {
        auto snapshot = session->vault_snapshot();
        if (!snapshot) return std::unexpected(internal_error(snapshot.error()));
        // The inner braces wrap the moved vector in SnapshotItems; the summaries are not turned
        // into rows here, as the codec writes them directly.
        return VaultSnapshotDto{.items = {std::move(snapshot->items)},
                                .folders = folder_rows(snapshot->folders)};
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<ItemAnswer>> get_item(AppState& state, std::string id) {
    // The id is moved into the work, which therefore owns all it needs. Parsing happens on the
    // pool as well, and a malformed id is answered before the session is asked.
    auto work = [session = state.session(), id = std::move(id)]() -> AppResult<ItemAnswer> {
        auto parsed = parse_uuid(id);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        auto item = session->get_item(*parsed);
        if (!item) return std::unexpected(internal_error(item.error()));
        return ItemAnswer{std::move(*item)};
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<void>> save_item(AppState& state, common::json::SecretValue item,
                                                  std::optional<std::string> expected_updated_at) {
    // Mutable, because the history in the captured item is replaced in place below.
    auto work = [session = state.session(), item = std::move(item),
                 expected = std::move(expected_updated_at)]() mutable -> AppResult<void> {
        // The save keeps the stored history and drops whatever history it is given, so
        // the one sent back (often most of the item) is not read into the item at all;
        // one that is not even an array still fails the read as before.
        if (item.is_object()) {
            // Looked up only in an object; anything else goes on unchanged to deserialize_value.
            // An item without a history is left without one, as find does not add the key.
            if (const auto history = item.find("history");
                history != item.end() && history->is_array()) {
                *history = common::json::SecretValue::array();
            }
        }
        // Read before the expected time is looked at, so when both are malformed the item's error
        // is the one answered.
        auto read = vault::deserialize_value(item);
        if (!read) return std::unexpected(AppError::from(std::move(read.error())));
        core::CoreResult<void> saved;
        // Given a time, the save is conditional. Text that does not parse ends the command with an
        // error and never falls back to the unconditional save, which would overwrite a newer
        // change.
        if (expected) {
            auto time = common::parse_rfc3339(*expected);
            if (!time)
                return std::unexpected(AppError::invalid_input("Invalid expected item timestamp"));
            // The comparison is left to the session; this command does not read the stored item
            // first.
            saved = session->save_item_if_unchanged(*read, *time);
        } else {
            // Without an expected time nothing is compared, so the caller accepts replacing
            // whatever is stored.
            saved = session->save_item(*read);
        }
        // Converted through AppError::from and not internal_error, so that a conflict keeps its
        // own code and the interface can tell it from other failures.
        if (!saved) return std::unexpected(AppError::from(std::move(saved.error())));
        return {};
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<void>> delete_item(AppState& state, std::string id) {
    auto work = [session = state.session(), id = std::move(id)]() -> AppResult<void> {
        auto parsed = parse_uuid(id);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // A failed delete is reported as an internal error, as in get_item; only a malformed id
        // gets the error of parse_uuid.
        if (auto deleted = session->delete_item(*parsed); !deleted)
            return std::unexpected(internal_error(deleted.error()));
        return {};
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

std::vector<VaultItemSummaryDto> search_items(AppState& state, std::string query,
                                              std::optional<std::uint64_t> limit) {
    // The default of 50 applies only when no limit was sent; a limit of 0 is passed on as 0. The
    // result type has no place for an error, so the answer is always a list.
    return summary_rows(state.session()->search(query, limit.value_or(kDefaultSearchLimit)));
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> items_command_rows() {
    using enum CommandKind;
    // The names in Arg are the keys the interface sends, so renaming one changes the interface
    // even if the C++ parameter keeps its name.
    static constexpr CommandRow kRows[] = {
        {"get_vault_snapshot", Async, true, async_command<&get_vault_snapshot, Inject<AppState>>},
        {"get_item", Async, true,
         async_command<&get_item, Inject<AppState>, Arg<"id", std::string>>},
        {"save_item", Async, true,
         async_command<&save_item, Inject<AppState>, Arg<"item", common::json::SecretValue>,
                       Arg<"expected_updated_at", std::optional<std::string>>>},
        {"delete_item", Async, true,
         async_command<&delete_item, Inject<AppState>, Arg<"id", std::string>>},
        {"search_items", Sync, true,
         sync_command<&search_items, Inject<AppState>, Arg<"query", std::string>,
                      Arg<"limit", std::optional<std::uint64_t>>>},
    };
    // Checked while compiling, so turning a command into a coroutine without changing its row does
    // not build.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
