// The folder commands: folders (collections to the user) list, create, rename, move
// and delete, each one step on the open vault's database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command.hpp"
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

inline constexpr CommandEntry kListFolders = sync_command<&list_folders, Inject<AppState>>;
inline constexpr CommandEntry kCreateFolder =
    sync_command<&create_folder, Inject<AppState>, Arg<"name", std::string>,
                 Arg<"parent_id", std::optional<std::string>>>;
inline constexpr CommandEntry kRenameFolder =
    sync_command<&rename_folder, Inject<AppState>, Arg<"id", std::string>,
                 Arg<"new_name", std::string>>;
inline constexpr CommandEntry kUpdateFolder =
    sync_command<&update_folder, Inject<AppState>, Arg<"id", std::string>,
                 Arg<"new_name", std::string>, Arg<"new_parent_id", std::optional<std::string>>>;
inline constexpr CommandEntry kDeleteFolder =
    sync_command<&delete_folder, Inject<AppState>, Arg<"id", std::string>>;

}  // namespace corvane::desktop::commands
