// The trash commands: list (which first erases what was deleted more than 30 days
// ago), restore one item, erase one item, erase them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// How long a deleted item stays in the trash.
inline constexpr std::int64_t kTrashRetentionDays = 30;

AppResult<std::vector<VaultItemSummaryDto>> list_trash(AppState& state);
AppResult<void> restore_item_from_trash(AppState& state, std::string id);
AppResult<void> purge_trash_item(AppState& state, std::string id);
// How many items were erased.
boost::asio::awaitable<AppResult<std::uint64_t>> empty_trash(AppState& state);

inline constexpr CommandEntry kListTrash = sync_command<&list_trash, Inject<AppState>>;
inline constexpr CommandEntry kRestoreItemFromTrash =
    sync_command<&restore_item_from_trash, Inject<AppState>, Arg<"id", std::string>>;
inline constexpr CommandEntry kPurgeTrashItem =
    sync_command<&purge_trash_item, Inject<AppState>, Arg<"id", std::string>>;
inline constexpr CommandEntry kEmptyTrash = async_command<&empty_trash, Inject<AppState>>;

}  // namespace corvane::desktop::commands
