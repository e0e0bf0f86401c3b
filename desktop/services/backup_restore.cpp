/*
 * Replaces the live database and account file so that a replacement stopped partway can be
 * finished on the next start. New contents are staged beside the live files, then a small record
 * with their checksums is written; that write is the commit. complete() then renames the staged
 * files over the live ones and removes the record last. finish_interrupted_restore runs the same
 * complete() when it finds a record, and replace_live_files calls it before staging anything new.
 * Restores from a backup and rollbacks to the safety snapshot differ in their source, the staged
 * names and the cloud marker.
 */
#include "desktop/services/backup_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "desktop/services/backup_files.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::backup {
namespace {

// The record of a committed replacement. Stored in the data folder between the commit
// and the last rename; its keys are read by the next start of any version.
struct PendingReplacement {
    std::string kind;  // "backup" or "safety"
    std::string database_sha256;
    std::optional<std::string> account_sha256;  // none: "account.json" stays as it is
};

// These keys are the stored format: renaming one would leave a record from a stopped restore
// unreadable.
constexpr auto json_record(std::type_identity<PendingReplacement>) {
    namespace j = common::json;
    using P = PendingReplacement;
    return j::record<P>("PendingReplacement", j::required("kind", &P::kind),
                        j::required("database_sha256", &P::database_sha256),
                        j::omitted("account_sha256", &P::account_sha256));
}

constexpr std::string_view kKindBackup = "backup";
constexpr std::string_view kKindSafety = "safety";

struct LivePaths {
    std::filesystem::path data_dir;
    std::filesystem::path database;
    std::filesystem::path account;
    std::filesystem::path pending;

    explicit LivePaths(const std::filesystem::path& dir)
        : data_dir(dir),
          database(core::account::AppPaths(dir).db_path()),
          account(core::account::AppPaths(dir).account_path()),
          pending(dir / kRestorePendingName) {}

    // The new files of a replacement, beside the live ones (so each rename stays on one
    // file system), named after what they come from.
    std::filesystem::path staged_database(std::string_view kind) const {
        return data_dir / (std::string(core::account::kVaultFileName) + staged_suffix(kind));
    }
    std::filesystem::path staged_account(std::string_view kind) const {
        return data_dir / (std::string(core::account::kAccountFileName) + staged_suffix(kind));
    }
    static std::string staged_suffix(std::string_view kind) {
        // Anything but "backup" gets the rollback suffix, so a kind read from disk must be checked
        // before it reaches here.
        return kind == kKindBackup ? ".restore" : ".rollback";
    }
};

void step_done(const BetweenSteps& between_steps) {
    if (between_steps) between_steps();
}

// Can be repeated: a file already gone counts as removed, and the folder is flushed even then,
// since an earlier removal may not have reached the disk.
Result<void> remove_durably(const std::filesystem::path& path, std::string_view what) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(std::string(what) + ": " + os_error_text(errno));
    if (auto synced = common::sync_folder(path.parent_path()); !synced)
        return std::unexpected(std::string(what) + ": " + os_error_text(synced.error().code));
    return {};
}

// Moves one staged file over its live file, checked against the committed checksum. A
// staged file that is gone was moved already; the live file must then be the new one.
Result<void> move_staged(const std::filesystem::path& staged, const std::filesystem::path& live,
                         std::string_view sha256, bool remove_sidecars_first) {
    // This makes a second run work: if the database was renamed before a stop but the account was
    // not, the database step finds no staged file, confirms the live one by its checksum, and goes
    // on to the account.
    if (!exists_at(staged)) {
        auto current = read_whole_file(live);
        if (!current || !same_sha256(sha256_hex(*current), sha256))
            return std::unexpected("Interrupted restore cannot be completed: " +
                                   live.filename().string() + " is missing its new content");
        return {};
    }
    auto bytes = read_whole_file(staged);
    if (!bytes) return std::unexpected("Read staged restore file: " + bytes.error());
    // Checked before the live file or its sidecars are touched, so a damaged staged copy leaves
    // them alone.
    if (!same_sha256(sha256_hex(*bytes), sha256))
        return std::unexpected("Staged restore file " + staged.filename().string() +
                               " does not match its checksum");
    if (remove_sidecars_first) {
        // SQLite could take a -wal or -journal file left from the old database as belonging to the
        // new one and apply it. They go before the rename, so the new database does not stand
        // beside them.
        if (auto removed = remove_sqlite_sidecars(live); !removed) return removed;
    }
    return durable_replace(staged, live);
}

// The part of a replacement after its commit: also what the next start completes.
Result<void> complete(const LivePaths& paths, const PendingReplacement& pending,
                      const BetweenSteps& between_steps) {
    // The database goes first, with its sidecars removed; an error returns with the record in
    // place, so a later run can try again.
    if (auto moved = move_staged(paths.staged_database(pending.kind), paths.database,
                                 pending.database_sha256, true);
        !moved)
        return moved;
    step_done(between_steps);
    if (pending.account_sha256) {
        if (auto moved = move_staged(paths.staged_account(pending.kind), paths.account,
                                     *pending.account_sha256, false);
            !moved)
            return moved;
        step_done(between_steps);
    }
    // Last, because the record is what makes a later run finish the job. Removed any earlier, a
    // stop could leave a new database with an old account file.
    if (auto removed = remove_durably(paths.pending, "Remove restore record"); !removed)
        return removed;
    step_done(between_steps);
    return {};
}

// Staged files no committed record names: left by a replacement stopped before its commit.
void remove_leftovers(const LivePaths& paths) {
    // Both kinds, because without a record nothing tells which one was stopped. Must not run while
    // a record still needs its staged files.
    for (const std::string_view kind : {kKindBackup, kKindSafety}) {
        std::error_code ignored;
        std::filesystem::remove(paths.staged_database(kind), ignored);
        std::filesystem::remove(paths.staged_account(kind), ignored);
    }
}

// Replaces the live database, and the live account file when `account` is given, as one
// step (see the header).
Result<void> replace_live_files(const std::filesystem::path& data_dir, std::string_view kind,
                                std::span<const std::uint8_t> database,
                                const std::optional<std::string>& account,
                                const BetweenSteps& between_steps) {
    const LivePaths paths(data_dir);
    // A replacement committed earlier is finished first, so that its staged files are
    // never written over while its record still names them.
    if (auto earlier = finish_interrupted_restore(data_dir); !earlier)
        return std::unexpected(std::move(earlier.error()));

    PendingReplacement pending{.kind = std::string(kind),
                               .database_sha256 = sha256_hex(database),
                               .account_sha256 = std::nullopt};
    // A failure from here to the commit leaves the live database as it was; staged files left
    // behind are removed by the next finish_interrupted_restore.
    if (auto staged = atomic_write(paths.staged_database(kind), database); !staged) return staged;
    step_done(between_steps);
    if (account) {
        if (auto staged = atomic_write(paths.staged_account(kind), as_bytes(*account)); !staged)
            return staged;
        // Set only once the staged account is written; a record without it makes complete() leave
        // the live account file alone.
        pending.account_sha256 = sha256_hex(as_bytes(*account));
        step_done(between_steps);
    }
    if (kind == kKindBackup) {
        // Before the commit: a vault restored from a backup never resumes the cloud
        // session of the one it replaced, however the process ends. A restore stopped
        // before its commit costs at most one extra sign-in.
        if (auto marked = core::account::AccountStore(data_dir).set_cloud_reauth_reason(
                core::account::kReauthBackupRestored);
            !marked)
            common::log_warn("Failed to update cloud reauthentication marker: " + marked.error());
    }
    const std::string record = common::json::write(pending);
    // The commit: before it the live database is untouched, after it the replacement only goes
    // forward.
    if (auto committed = atomic_write(paths.pending, as_bytes(record)); !committed) {
        // Uncommitted unless only the folder flush failed: then the record is there.
        if (!exists_at(paths.pending)) remove_leftovers(paths);
        // If the record did get there, the caller sees an error here, but the next start or the
        // next replacement completes this one.
        return committed;
    }
    step_done(between_steps);
    return complete(paths, pending, between_steps);
}

// Returns the very bytes that were hashed, so a caller that writes them needs no second read of
// the file.
Result<std::vector<std::uint8_t>> read_checked_backup(const std::filesystem::path& path,
                                                      std::string_view sha256) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected("Read backup: " + bytes.error());
    if (!same_sha256(sha256_hex(*bytes), sha256))
        return std::unexpected(std::string("Backup SHA-256 verification failed"));
    return bytes;
}

}  // namespace

// Runs the checks of a restore without changing anything: the registry entry, the checksum of the
// whole file, and the account snapshot. The bytes are dropped, so a restore reads them again.
Result<void> validate_restore_request_at(const std::filesystem::path& dir,
                                         std::string_view filename, std::string_view sha256) {
    auto record = validate_registered_backup_at(dir, filename, sha256);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto bytes = read_checked_backup(dir / filename, sha256); !bytes)
        return std::unexpected(std::move(bytes.error()));
    if (auto account = load_account_snapshot(dir, *record); !account)
        return std::unexpected(std::move(account.error()));
    return {};
}

Result<void> validate_restore_request(const std::filesystem::path& data_dir,
                                      std::string_view filename, std::string_view sha256) {
    return validate_restore_request_at(backup_dir(data_dir), filename, sha256);
}

// Writes the copies that restore_safety_snapshot reads. The database copy is built under a
// temporary name, so an earlier safety copy stays whole until the new one is complete.
Result<void> create_safety_snapshot(storage::Database& database,
                                    const std::filesystem::path& data_dir) {
    const std::filesystem::path copy = data_dir / kDatabaseSafetyName;
    const std::filesystem::path temporary = data_dir / kDatabaseSafetyTempName;
    const std::filesystem::path account_copy = data_dir / kAccountSafetyName;

    if (exists_at(temporary) && ::unlink(temporary.c_str()) != 0)
        return std::unexpected("Remove stale database safety temp: " + os_error_text(errno));
    if (auto copied = database.backup_to(temporary); !copied)
        return std::unexpected("Create database safety copy: " + copied.error().message());
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("Sync database safety copy: " + os_error_text(errno));
    // Flushed before the rename, so that after a power loss the final name does not lead to
    // content that never reached the disk.
    const int synced = ::fsync(fd);
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (synced != 0) return std::unexpected("Sync database safety copy: " + os_error_text(error));
    if (auto moved = durable_replace(temporary, copy); !moved) return moved;

    auto account = read_whole_file(core::account::AppPaths(data_dir).account_path());
    if (!account)
        return std::unexpected("Read account metadata for safety copy: " + account.error());
    // Parsed only to prove the file readable; the bytes are copied as they are, so nothing is lost
    // or reformatted.
    if (auto parsed =
            common::json::read<core::account::AccountMeta>(std::span<const std::uint8_t>(*account));
        !parsed)
        return std::unexpected("Validate account metadata for safety copy: " +
                               parsed.error().to_string());
    return atomic_write(account_copy, *account);
}

Result<void> restore_from_backup(const std::filesystem::path& data_dir, std::string_view filename,
                                 std::string_view sha256, const BetweenSteps& between_steps) {
    const std::filesystem::path dir = backup_dir(data_dir);
    if (auto valid = validate_restore_request_at(dir, filename, sha256); !valid) return valid;
    const std::filesystem::path file = dir / filename;
    if (!exists_at(file)) return std::unexpected("Backup not found: " + std::string(filename));
    // Read and hashed again: the validation above kept no bytes, and these are the ones that
    // become the live database.
    auto bytes = read_checked_backup(file, sha256);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto records = list_backups_at(dir);
    if (!records) return std::unexpected(std::move(records.error()));
    const auto record = std::find_if(records->begin(), records->end(),
                                     [&](const BackupMeta& r) { return r.filename == filename; });
    if (record == records->end())
        return std::unexpected(std::string("Backup is not registered in metadata"));
    // Loaded before the first write, so a snapshot that cannot be loaded fails while the live
    // files are untouched.
    auto account = load_account_snapshot(dir, *record);
    if (!account) return std::unexpected(std::move(account.error()));

    if (auto replaced = replace_live_files(data_dir, kKindBackup, *bytes, *account, between_steps);
        !replaced)
        return replaced;
    common::log_event(common::LogLevel::Info, kLogTarget,
                      "Restored from backup: " + std::string(filename));
    return {};
}

Result<void> restore_safety_snapshot(const std::filesystem::path& data_dir,
                                     const BetweenSteps& between_steps) {
    // Both copies are read before anything is written; a rollback with half of the snapshot
    // missing changes nothing.
    auto database = read_whole_file(data_dir / kDatabaseSafetyName);
    if (!database) return std::unexpected("Read database safety copy: " + database.error());
    auto account = read_whole_file(data_dir / kAccountSafetyName);
    if (!account) return std::unexpected("Read account safety copy: " + account.error());
    if (auto parsed =
            common::json::read<core::account::AccountMeta>(std::span<const std::uint8_t>(*account));
        !parsed)
        return std::unexpected("Validate account safety copy: " + parsed.error().to_string());
    // Built from pointer and length, so the bytes pass through unchanged. It always holds a value
    // here, so a rollback replaces the account file too.
    const std::optional<std::string> account_text(
        std::in_place, reinterpret_cast<const char*>(account->data()), account->size());
    return replace_live_files(data_dir, kKindSafety, *database, account_text, between_steps);
}

Result<void> remove_sqlite_sidecars(const std::filesystem::path& database_path) {
    // For vault.db these are vault.db-wal, vault.db-shm and vault.db-journal. The first one that
    // cannot be removed ends the loop with an error, and move_staged then does not rename.
    for (const std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        // Appended to the path's bytes as they are: no conversion can name another file.
        const std::filesystem::path sidecar(database_path.native() + std::string(suffix));
        if (!exists_at(sidecar)) continue;
        if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("Remove SQLite sidecar " + std::string(suffix) + ": " +
                                   os_error_text(errno));
    }
    return {};
}

// Used at the next start and before each new replacement. None means nothing was pending;
// otherwise the answer says which source the live files now come from.
Result<std::optional<ReplacedWith>> finish_interrupted_restore(
    const std::filesystem::path& data_dir) {
    const LivePaths paths(data_dir);
    // The hidden temporary files of writes a stopped process never finished (a staged
    // copy is as large as the vault); those of live writers are left alone.
    (void)common::remove_stale_temporaries(data_dir);  // a leftover only costs space
    // No record means no commit: the live files stand and the staged ones are thrown away.
    if (!exists_at(paths.pending)) {
        remove_leftovers(paths);
        return std::optional<ReplacedWith>();
    }
    auto text = read_whole_file(paths.pending);
    if (!text) return std::unexpected("Read restore record: " + text.error());
    auto pending = common::json::read<PendingReplacement>(std::span<const std::uint8_t>(*text));
    // A damaged record stays in place, and with it this error: new restores and rollbacks fail
    // here too until it is gone.
    if (!pending || (pending->kind != kKindBackup && pending->kind != kKindSafety) ||
        !is_well_formed_sha256(pending->database_sha256) ||
        (pending->account_sha256 && !is_well_formed_sha256(*pending->account_sha256)))
        return std::unexpected(
            std::string("Restore record is damaged; the files were left as they are"));
    if (auto done = complete(paths, *pending, {}); !done)
        return std::unexpected(std::move(done.error()));
    remove_leftovers(paths);
    // A rollback returns before the cloud marker is set; replace_live_files likewise sets it for
    // backups alone.
    if (pending->kind == kKindSafety) {
        common::log_event(common::LogLevel::Info, kLogTarget,
                          "Completed an interrupted rollback to the safety snapshot");
        return std::optional<ReplacedWith>(ReplacedWith::SafetySnapshot);
    }
    // Set before the commit as well; a restored vault never resumes the replaced one's
    // cloud session.
    if (auto marked = core::account::AccountStore(data_dir).set_cloud_reauth_reason(
            core::account::kReauthBackupRestored);
        !marked)
        common::log_warn("Failed to update cloud reauthentication marker: " + marked.error());
    common::log_event(common::LogLevel::Info, kLogTarget,
                      "Completed an interrupted restore from backup");
    return std::optional<ReplacedWith>(ReplacedWith::Backup);
}

}  // namespace corvane::desktop::backup
