/*
 * Works on the vault's deleted items through the state's session: listing and restoring use the
 * session's own calls, while erasing goes to the database through with_db. The commands for a
 * single item parse its id first and stop on a malformed one before the vault is touched. Emptying
 * the trash runs on the blocking pool; the other commands are synchronous.
 */
#include "desktop/commands/trash.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <utility>

#include "core/session/session_handle.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::commands {

AppResult<std::vector<VaultItemSummaryDto>> list_trash(AppState& state) {
    const auto& session = state.session();
    // Whatever the purge's outcome, the listing goes on.
    (void)session->with_db(
        [](storage::Database& db) { return db.purge_old_deleted(kTrashRetentionDays); });
    // Read after the purge, so that items it has just erased are not listed. If the purge failed,
    // expired items can still show until a later one succeeds.
    auto trashed = session->list_deleted_summaries();
    if (!trashed) return std::unexpected(AppError::internal(trashed.error().message()));
    return summary_rows(std::move(*trashed));
}

AppResult<void> restore_item_from_trash(AppState& state, std::string id) {
    auto item = parse_uuid(id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (auto restored = state.session()->restore_item(*item); !restored)
        return std::unexpected(AppError::from(std::move(restored.error())));
    return {};
}

AppResult<void> purge_trash_item(AppState& state, std::string id) {
    auto item = parse_uuid(id);
    if (!item) return std::unexpected(std::move(item.error()));
    auto purged =
        state.session()->with_db([&](storage::Database& db) { return db.purge_item(*item); });
    if (!purged) return std::unexpected(AppError::database_error(purged.error().message()));
    return {};
}

boost::asio::awaitable<AppResult<std::uint64_t>> empty_trash(AppState& state) {
    // Captures the session itself and not `state`, so the pool's thread does not reach into the
    // application state.
    auto work = [session = state.session()]() -> AppResult<std::uint64_t> {
        // The same purge that list_trash runs with 30 days; with 0 days an item's age no longer
        // keeps it in the trash.
        auto purged =
            session->with_db([](storage::Database& db) { return db.purge_old_deleted(0); });
        if (!purged) return std::unexpected(AppError::database_error(purged.error().message()));
        return *purged;
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> trash_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"list_trash", Sync, true, sync_command<&list_trash, Inject<AppState>>},
        {"restore_item_from_trash", Sync, true,
         sync_command<&restore_item_from_trash, Inject<AppState>, Arg<"id", std::string>>},
        {"purge_trash_item", Sync, true,
         sync_command<&purge_trash_item, Inject<AppState>, Arg<"id", std::string>>},
        {"empty_trash", Async, true, async_command<&empty_trash, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
