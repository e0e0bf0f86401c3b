// The folder commands: folders (collections to the user) list, create, rename, move
// and delete, each one step on the open vault's database.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

inline constexpr std::size_t kMaxFolderNameChars = 100;

// The name without white space at either end, 1 to 100 Unicode scalar values long.
AppResult<std::string> normalize_folder_name(std::string_view name);

AppResult<std::vector<FolderInfo>> list_folders(AppState& state);
AppResult<std::string> create_folder(AppState& state, std::string name,
                                     std::optional<std::string> parent_id);
AppResult<void> rename_folder(AppState& state, std::string id, std::string new_name);
// Sets both the name and the parent; no parent makes it a top-level folder.
AppResult<void> update_folder(AppState& state, std::string id, std::string new_name,
                              std::optional<std::string> new_parent_id);
// Its items and sub-folders move to the top level first.
AppResult<void> delete_folder(AppState& state, std::string id);

// This family's rows of the command table.
std::span<const CommandRow> folders_command_rows();

}  // namespace corvane::desktop::commands
