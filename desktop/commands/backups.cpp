/*
 * Turns backup requests from the interface into calls to the backup services and their text errors
 * into typed command errors. The commands that change files first take the backup lock, then copy
 * what they need from the application state into the coroutine frame, and hand a lambda to the
 * blocking pool. Listing skips both steps and answers within the dispatch call. Restoring makes
 * two trips to the pool, a check and then the replacement, with the cloud connection torn down
 * between them. The row table at the end binds the functions to their command names.
 */
#include "desktop/commands/backups.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <memory>
#include <utility>

#include "common/async/async_mutex.hpp"
#include "core/account/account_store.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/services/backup_create.hpp"
#include "desktop/services/backup_restore.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::commands {

// Each blocking work below captures by reference and takes the lock's guard over from the
// frame, so the lock is released on the blocking thread as the work ends, in success and
// failure alike.

boost::asio::awaitable<AppResult<backup::BackupMeta>> create_backup(AppState& state) {
    // The lock comes before the session and directory are read, so a command that had to wait
    // works with the values current when its turn comes.
    auto guard = co_await state.backup_lock()->lock();
    // Owning a shared pointer here keeps the session handle alive for as long as the blocking
    // thread uses it.
    const std::shared_ptr<core::session::SessionHandle> session = state.session();
    const std::filesystem::path data_dir = state.data_dir();
    auto work = [&]() -> AppResult<backup::BackupMeta> {
        const auto held = std::move(guard);
        auto made =
            backup::create_backup_with_origin(*session, data_dir, backup::BackupOrigin::Manual);
        if (!made) return std::unexpected(AppError::internal(std::move(made.error())));
        return std::move(*made);
    };
    // Moving the lambda moves only its references. They stay valid because this frame, which owns
    // the guard, session and path, remains suspended until the work has finished.
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

AppResult<std::vector<backup::BackupMeta>> list_backups(AppState& state) {
    auto records = backup::list_backups(state.data_dir());
    if (!records) return std::unexpected(AppError::internal(std::move(records.error())));
    return std::move(*records);
}

// The name and digest are taken by value so that they live in the coroutine frame, where the
// lambda can refer to them from the blocking thread. The same call sets the protection or lifts
// it, depending on the flag.
boost::asio::awaitable<AppResult<backup::BackupMeta>> set_backup_protected(AppState& state,
                                                                           std::string filename,
                                                                           std::string sha256,
                                                                           bool is_protected) {
    auto guard = co_await state.backup_lock()->lock();
    const std::filesystem::path data_dir = state.data_dir();
    auto work = [&]() -> AppResult<backup::BackupMeta> {
        const auto held = std::move(guard);
        auto updated = backup::set_backup_protected(data_dir, filename, sha256, is_protected);
        if (!updated) return std::unexpected(AppError::internal(std::move(updated.error())));
        return std::move(*updated);
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

// The order of steps limits what a failure can cost: a rejected request changes nothing, a failed
// snapshot leaves the files unreplaced, and a failed replacement triggers a rollback from the
// snapshot.
boost::asio::awaitable<AppResult<void>> restore_backup(AppState& state, std::string filename,
                                                       std::string sha256) {
    // Held until the command ends: no backup or protection change sees the files between
    // the check and the replacement.
    auto guard = co_await state.backup_lock()->lock();
    const std::filesystem::path data_dir = state.data_dir();
    // Unlike the later work, this lambda leaves the guard in the frame, so the lock stays held
    // across both trips to the pool.
    auto check = [&]() -> AppResult<void> {
        if (auto valid = backup::validate_restore_request(data_dir, filename, sha256); !valid)
            return std::unexpected(AppError::invalid_input(std::move(valid.error())));
        return {};
    };
    // Returning here destroys the frame and with it the guard, which frees the lock while the
    // session and cloud connection are still as they were.
    if (auto checked = co_await on_blocking_pool(std::move(check)); !checked) co_return checked;

    // The cloud session belongs to the vault being replaced; neither comes back if the
    // restore fails below.
    state.ws_client()->disconnect();
    state.sync_manager()->clear();

    const std::shared_ptr<core::session::SessionHandle> session = state.session();
    auto work = [&]() -> AppResult<void> {
        const auto held = std::move(guard);
        // The snapshot is written inside the session's own preparation call, from the database the
        // session passes in. The replacement below may start only after this call has succeeded.
        auto prepared = session->prepare_for_database_restore([&](storage::Database& database) {
            return backup::create_safety_snapshot(database, data_dir);
        });
        // No file has been replaced yet, so there is nothing to roll back, but the cloud
        // connection is already gone by now.
        if (!prepared) return std::unexpected(AppError::database_error(prepared.error().message()));
        auto restored = backup::restore_from_backup(data_dir, filename, sha256);
        // The reauthentication reason is recorded only once the replacement has succeeded; a
        // restore that fails does not set it.
        if (restored) {
            desktop::account::set_cloud_reauth_reason(state, core::account::kReauthBackupRestored);
            return {};
        }
        // The rollback is given only the data directory, so it relies on the snapshot taken above
        // being found there.
        auto rolled_back = backup::restore_safety_snapshot(data_dir);
        if (rolled_back) {
            return std::unexpected(AppError::restart_required(
                "Restore failed (" + restored.error() +
                "); the original database was restored. Restart Corvane before continuing."));
        }
        // Both causes go into the text: with restore error "A" and rollback error "B" it begins
        // "Restore failed (A) and automatic rollback failed (B)". A successful rollback also
        // answers restart_required, so the caller has to restart in either case.
        return std::unexpected(AppError::restart_required(
            "Restore failed (" + restored.error() + ") and automatic rollback failed (" +
            rolled_back.error() +
            "). Safety copies were preserved; restart Corvane before continuing."));
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> backups_command_rows() {
    using enum CommandKind;
    // Static storage lets the returned span outlive the call. The interface sends the protection
    // flag as "protected", although the parameter is named is_protected.
    static constexpr CommandRow kRows[] = {
        {"list_backups", Sync, true, sync_command<&list_backups, Inject<AppState>>},
        {"create_backup", Async, true, async_command<&create_backup, Inject<AppState>>},
        {"restore_backup", Async, true,
         async_command<&restore_backup, Inject<AppState>, Arg<"filename", std::string>,
                       Arg<"sha256", std::string>>},
        {"set_backup_protected", Async, true,
         async_command<&set_backup_protected, Inject<AppState>, Arg<"filename", std::string>,
                       Arg<"sha256", std::string>, Arg<"protected", bool>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
