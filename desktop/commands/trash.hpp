// The trash commands: list (which first erases what was deleted more than 30 days
// ago), restore one item, erase one item, erase them all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// How long a deleted item stays in the trash.
inline constexpr std::int64_t kTrashRetentionDays = 30;

AppResult<std::vector<VaultItemSummaryDto>> list_trash(AppState& state);
AppResult<void> restore_item_from_trash(AppState& state, std::string id);
AppResult<void> purge_trash_item(AppState& state, std::string id);
// How many items were erased.
boost::asio::awaitable<AppResult<std::uint64_t>> empty_trash(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> trash_command_rows();

}  // namespace corvane::desktop::commands
