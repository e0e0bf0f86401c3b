// Restoring a registered backup over the live "vault.db" and "account.json", and the
// safety snapshot of the live files that is taken first and written back when a restore
// fails.
//
// The two live files are replaced as one step: both new files are written in full beside
// them ("vault.db.restore", "account.json.restore"; for a rollback "vault.db.rollback",
// "account.json.rollback"), then the record ".restore_pending" naming their checksums is
// written, and only then are they renamed over the live files. Until the record exists
// the live files are untouched; once it exists the replacement is committed, and
// `finish_interrupted_restore`, run at start-up before anything reads the live files,
// completes it. So a restore killed at any moment leaves the old vault or the restored
// one, never a database with another vault's account file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/services/backup.hpp"

namespace corvane::storage {
class Database;
}

namespace corvane::desktop::backup {

inline constexpr std::string_view kDatabaseSafetyName = "vault.db.bak";
inline constexpr std::string_view kDatabaseSafetyTempName = "vault.db.bak.tmp";
inline constexpr std::string_view kAccountSafetyName = "account.json.bak";
inline constexpr std::string_view kRestorePendingName = ".restore_pending";

// Called after each step that changes a file, for tests that stop the process there.
using BetweenSteps = std::function<void()>;

// What a completed replacement put in place.
enum class ReplacedWith { Backup, SafetySnapshot };

// Every check of a restore, reading the backup and its account snapshot; writes nothing.
Result<void> validate_restore_request_at(const std::filesystem::path& dir,
                                         std::string_view filename, std::string_view sha256);
Result<void> validate_restore_request(const std::filesystem::path& data_dir,
                                      std::string_view filename, std::string_view sha256);

// The safety snapshot: a verified copy of the open database as "vault.db.bak" and the
// live "account.json", byte for byte, as "account.json.bak". Run while the caller holds
// the session's database lock (it is given the database by the session).
Result<void> create_safety_snapshot(storage::Database& database,
                                    const std::filesystem::path& data_dir);

// Writes the backup over the live files (all checks again first). No connection may have
// the live database open.
Result<void> restore_from_backup(const std::filesystem::path& data_dir, std::string_view filename,
                                 std::string_view sha256, const BetweenSteps& between_steps = {});

// Writes the safety snapshot back over the live files.
Result<void> restore_safety_snapshot(const std::filesystem::path& data_dir,
                                     const BetweenSteps& between_steps = {});

// Removes "-wal", "-shm" and "-journal" beside the database, so that no old log is ever
// replayed onto a replaced one. The names are formed from the path's own bytes.
Result<void> remove_sqlite_sidecars(const std::filesystem::path& database_path);

// Completes a replacement that was committed but not finished when the process stopped,
// and removes what an uncommitted one left. None when there was nothing to complete.
// After a completed restore of a backup, the next unlock asks for a new cloud sign-in.
Result<std::optional<ReplacedWith>> finish_interrupted_restore(
    const std::filesystem::path& data_dir);

}  // namespace corvane::desktop::backup
