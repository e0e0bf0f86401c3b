/*
 * Turns the text arguments of the folder commands into typed values, makes one call on the vault's
 * database or session, and converts a failure into an AppError for the interface. The changing
 * commands check their arguments first, so malformed input is answered without reaching the
 * session. New names go through normalize_folder_name and parent ids through parse_parent, so
 * create and update judge them alike. The table at the end ties the command names to these
 * functions.
 */
#include "desktop/commands/folders.hpp"

#include "desktop/ipc/command.hpp"

#include <utility>
#include <vector>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "core/session/folder_deletion.hpp"
#include "core/session/session_handle.hpp"
#include "storage/database.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::desktop::commands {
namespace {

// Shared by both refusals in normalize_folder_name, so broken UTF-8 and a wrong length read the
// same to the user.
constexpr std::string_view kBadName = "Collection name must contain 1 to 100 characters";

AppResult<std::optional<common::Uuid>> parse_parent(const std::optional<std::string>& text) {
    // A missing parent is a success holding an empty optional, while malformed text is an error;
    // callers test the outer result before passing the inner optional on.
    if (!text) return std::optional<common::Uuid>();
    auto id = parse_uuid(*text);  // an empty text is no UUID either
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional(*id);
}

}  // namespace

AppResult<std::string> normalize_folder_name(std::string_view name) {
    // Comes first because the loop below steps through the bytes as code points.
    if (!common::is_valid_utf8(name))
        return std::unexpected(AppError::invalid_input(std::string(kBadName)));
    const std::string_view trimmed = vault::trim_white_space(name);
    std::size_t chars = 0;
    // next_code_point moves pos past one code point, so chars counts characters and not bytes:
    // "Año" is 4 bytes, pos goes 0, 1, 3, 4 and chars ends at 3.
    for (std::size_t pos = 0; pos < trimmed.size(); ++chars) common::next_code_point(trimmed, pos);
    // Measured after trimming, so a name of blanks alone counts 0 and is refused, while 100
    // characters with spaces around them pass.
    if (chars == 0 || chars > kMaxFolderNameChars)
        return std::unexpected(AppError::invalid_input(std::string(kBadName)));
    return std::string(trimmed);
}

AppResult<std::vector<FolderInfo>> list_folders(AppState& state) {
    auto folders =
        state.session()->with_db([](storage::Database& db) { return db.list_folders(); });
    // A failure of whatever kind becomes a database_error with its message here; the changing
    // commands convert through AppError::from instead.
    if (!folders) return std::unexpected(AppError::database_error(folders.error().message()));
    return folder_rows(*folders);
}

AppResult<std::string> create_folder(AppState& state, std::string name,
                                     std::optional<std::string> parent_id) {
    auto trimmed = normalize_folder_name(name);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    auto parent = parse_parent(parent_id);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // The id is made here, so it can be answered without reading the row back. The parent id has
    // been checked for its form only.
    const storage::FolderRecord folder{.id = common::Uuid::new_v4(),
                                       .name = std::move(*trimmed),
                                       .parent_id = *parent,
                                       .created_at = state.clock()->now()};
    auto created =
        state.session()->with_db([&](storage::Database& db) { return db.create_folder(folder); });
    if (!created) return std::unexpected(AppError::from(std::move(created.error())));
    return folder.id.to_string();
}

AppResult<void> rename_folder(AppState& state, std::string id, std::string new_name) {
    auto folder = parse_uuid(id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto trimmed = normalize_folder_name(new_name);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    auto renamed = state.session()->with_db(
        [&](storage::Database& db) { return db.rename_folder(*folder, *trimmed); });
    if (!renamed) return std::unexpected(AppError::from(std::move(renamed.error())));
    return {};
}

AppResult<void> update_folder(AppState& state, std::string id, std::string new_name,
                              std::optional<std::string> new_parent_id) {
    auto folder = parse_uuid(id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto trimmed = normalize_folder_name(new_name);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    // A missing new_parent_id does not mean "leave as it is": a caller that wants to keep the
    // parent must send its id again, or use rename_folder.
    auto parent = parse_parent(new_parent_id);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto updated = state.session()->with_db(
        [&](storage::Database& db) { return db.update_folder(*folder, *trimmed, *parent); });
    if (!updated) return std::unexpected(AppError::from(std::move(updated.error())));
    return {};
}

AppResult<void> delete_folder(AppState& state, std::string id) {
    auto folder = parse_uuid(id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The qualified name picks the session's function over this command, which is also called
    // delete_folder.
    if (auto deleted = core::session::delete_folder(*state.session(), *folder); !deleted)
        return std::unexpected(AppError::from(std::move(deleted.error())));
    return {};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> folders_command_rows() {
    using enum CommandKind;
    // Static, because the returned span only points at the rows. The Arg entries stand in the
    // order of the function's parameters.
    static constexpr CommandRow kRows[] = {
        {"list_folders", Sync, true, sync_command<&list_folders, Inject<AppState>>},
        {"create_folder", Sync, true,
         sync_command<&create_folder, Inject<AppState>, Arg<"name", std::string>,
                      Arg<"parent_id", std::optional<std::string>>>},
        {"rename_folder", Sync, true,
         sync_command<&rename_folder, Inject<AppState>, Arg<"id", std::string>,
                      Arg<"new_name", std::string>>},
        {"update_folder", Sync, true,
         sync_command<&update_folder, Inject<AppState>, Arg<"id", std::string>,
                      Arg<"new_name", std::string>,
                      Arg<"new_parent_id", std::optional<std::string>>>},
        {"delete_folder", Sync, true,
         sync_command<&delete_folder, Inject<AppState>, Arg<"id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
