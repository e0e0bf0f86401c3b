// The backup commands: make a backup now, list the registered backups, protect one from
// retention or release it, and restore one over the live vault, taking a safety snapshot
// first and writing it back when the restore fails. The three that write wait for the
// backup lock, so they run one at a time and never overlap a scheduled backup.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/services/backup.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<backup::BackupMeta>> create_backup(AppState& state);
// Reads the registry without a lock: writers only ever replace it whole.
AppResult<std::vector<backup::BackupMeta>> list_backups(AppState& state);
boost::asio::awaitable<AppResult<backup::BackupMeta>> set_backup_protected(AppState& state,
                                                                           std::string filename,
                                                                           std::string sha256,
                                                                           bool is_protected);
// After the request check passes, the cloud push channel and the sync configuration go,
// and once the safety snapshot is taken the session is closed whatever follows.
boost::asio::awaitable<AppResult<void>> restore_backup(AppState& state, std::string filename,
                                                       std::string sha256);

// This family's rows of the command table.
std::span<const CommandRow> backups_command_rows();

}  // namespace corvane::desktop::commands
