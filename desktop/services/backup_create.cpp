/*
 * Makes a backup as a chain of steps, each of which can be undone or cleaned up later. The
 * verified copy is first written under a hidden pending name, then the account snapshot is saved,
 * the copy is renamed to its final name, and the registry record follows once both files are in
 * place. A Written object tracks what this call has created and removes it on failure. Retention
 * then rewrites the registry before it deletes files. The registry is read and written in separate
 * steps, so the caller must hold the backup lock throughout.
 */
#include "desktop/services/backup_create.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/services/backup_files.hpp"

namespace corvane::desktop::backup {
namespace {

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// floor rounds down for times before 1970 too: second -1 falls on 31 December 1969, where
// truncation would give 1 January 1970.
std::chrono::sys_days day_of(common::Timestamp t) {
    return std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(t.seconds)));
}

// The parent of a new backup: the verified record with the greatest `created_at` text;
// of equal texts the later one in the registry.
const BackupMeta* parent_of(std::span<const BackupMeta> records) {
    const BackupMeta* parent = nullptr;
    for (const BackupMeta& record : records) {
        if (record.safety.verification_version == 0) continue;
        if (parent == nullptr || record.created_at >= parent->created_at) parent = &record;
    }
    return parent;
}

// None for a date that does not parse. Such a record then neither holds off the next automatic
// backup nor takes a week's checkpoint.
std::optional<common::Timestamp> created_instant(const BackupMeta& record) {
    auto parsed = common::parse_rfc3339(record.created_at);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// The verified copies of backups killed before they were registered: each the size of the
// vault, and under a stamp of its own that no later backup would come back to. Backups run
// one at a time under the backup lock, so no pending copy here is still being written.
void sweep_pending_copies(const std::filesystem::path& dir) {
    std::error_code error;
    std::size_t removed = 0;
    // An error while opening or stepping ends the sweep without failing the backup; what is left
    // is tried again next time.
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Appended rather than `"." + std::string(...)`: GCC 12 at -O3 sees an overlapping
        // copy in that operator+ and the Release build stops on -Werror=restrict.
        std::string prefix = ".";
        prefix += kBackupPrefix;
        const std::string suffix = std::string(kDatabaseSuffix) + ".pending";
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        struct stat info {};
        // lstat does not follow links, so a link or folder with a matching name is left alone.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    if (removed > 0) {
        common::log_info("Removed " + std::to_string(removed) +
                         " unregistered backup copies left by an earlier run");
    }
}

// Steps 7 to 12 of a backup: what a failure there removes again. Only files this call
// created are ever removed.
struct Written {
    std::filesystem::path pending;
    std::filesystem::path account;
    std::filesystem::path database;
    // Both flags stay false until this call has put the file there, so a file that was already
    // under that name is not removed.
    bool account_written = false;
    bool database_moved = false;

    void undo() const {
        remove_quietly(pending);
        if (account_written) remove_quietly(account);
        if (database_moved) remove_quietly(database);
    }
};

}  // namespace

std::string backup_stamp(common::Timestamp t) {
    using namespace std::chrono;
    const sys_seconds second{seconds(t.seconds)};
    const sys_days day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{second - day};
    char text[32];
    // Fixed-width fields make the text sort in time order. Nanoseconds are cut, not rounded:
    // 42,999,999 gives 042.
    std::snprintf(text, sizeof text, "%04d%02u%02u_%02d%02d%02d_%03u",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), t.nanos / 1'000'000);
    return text;
}

IsoWeek iso_week_of(common::Timestamp t) {
    using namespace std::chrono;
    const sys_days day = day_of(t);
    // The week belongs to the year of its Thursday.
    const auto weekday_number = static_cast<int>(weekday(day).iso_encoding());  // Monday 1
    // Monday 30 December 2024 has weekday 1, so its Thursday is 2 January 2025, one day after 1
    // January: 1 / 7 + 1 is week 1 of 2025. Sunday 1 January 2023 goes back to 29 December 2022,
    // 362 days in: 362 / 7 + 1 is week 52 of 2022.
    const sys_days thursday = day + days(4 - weekday_number);
    const year week_year = year_month_day(thursday).year();
    const sys_days first_day = sys_days(week_year / January / 1);
    return {static_cast<std::int32_t>(week_year),
            static_cast<std::uint32_t>((thursday - first_day).count() / 7 + 1)};
}

Result<BackupMeta> create_backup_with_origin(core::session::SessionHandle& session,
                                             const std::filesystem::path& data_dir,
                                             BackupOrigin origin) {
    const std::filesystem::path dir = backup_dir(data_dir);
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) return std::unexpected("Create backup dir: " + os_error_text(made.value()));

    // Read once, so the database and account names carry the same stamp.
    const std::string stamp = backup_stamp(session.clock()->now());
    const std::string database_name =
        std::string(kBackupPrefix) + stamp + std::string(kDatabaseSuffix);
    const std::string account_name =
        std::string(kBackupPrefix) + stamp + std::string(kAccountSuffix);
    Written written{.pending = dir / ("." + database_name + ".pending"),
                    .account = dir / account_name,
                    .database = dir / database_name};

    // Done apart from the sweep, which passes over what it cannot remove: a file in the way of
    // this very copy must stop the backup.
    if (exists_at(written.pending) && ::unlink(written.pending.c_str()) != 0)
        return std::unexpected("Remove stale pending backup: " + os_error_text(errno));
    sweep_pending_copies(dir);

    auto counts = session.create_verified_database_backup(written.pending);
    if (!counts) {
        remove_quietly(written.pending);
        // The checker recognises a failed validation by this prefix, so its kValidationFailed must
        // change together with this text.
        return std::unexpected("Backup validation failed: " + counts.error().message());
    }

    auto before = read_meta_at(dir);
    if (!before) {
        remove_quietly(written.pending);
        return std::unexpected(std::move(before.error()));
    }
    const BackupMeta* parent = parent_of(*before);
    std::optional<std::string> parent_sha256;
    if (parent != nullptr) parent_sha256 = parent->sha256;
    // True for an empty registry as well, so the first backup becomes protected, and so does the
    // next one made after no protected record is left.
    const bool first_protected = std::none_of(
        before->begin(), before->end(), [](const BackupMeta& r) { return r.safety.is_protected; });

    const auto failed = [&](std::string message) -> Result<BackupMeta> {
        written.undo();
        return std::unexpected(std::move(message));
    };

    // The checksum is taken from the file as written; the later rename does not change its bytes,
    // so it holds for the final name too.
    auto copy = read_whole_file(written.pending);
    if (!copy) return failed("Read pending backup failed: " + copy.error());
    const std::string sha256 = sha256_hex(*copy);
    copy->clear();

    auto account = core::account::AccountStore(data_dir).load();
    if (!account) return failed(std::move(account.error()));
    // Cleared in the loaded copy alone, so the snapshot carries neither key and the live account
    // file keeps what it has.
    account->biometric_enc_symmetric_key.reset();
    account->biometric_enc_db_key.reset();
    const std::string account_text =
        common::json::write(*account, common::json::Writer::Style::Pretty);

    // Checked before the account file is written, since that write would replace the account file
    // of a backup with the same stamp.
    if (exists_at(written.database)) {
        // Two backups in one millisecond: the one already there stays whole.
        remove_quietly(written.pending);
        return std::unexpected(
            std::string("Backup target already exists; refusing to overwrite it"));
    }
    if (auto saved = atomic_write(written.account, as_bytes(account_text)); !saved) {
        // A failed folder flush leaves the file in place: it is this call's to remove.
        written.account_written = exists_at(written.account);
        return failed(std::move(saved.error()));
    }
    written.account_written = true;
    const std::string account_sha256 = sha256_hex(as_bytes(account_text));

    if (auto moved = durable_replace(written.pending, written.database); !moved) {
        // The replace can fail after its rename, in the folder flush. Pending gone and target
        // present means the rename happened, so undo must remove the target.
        written.database_moved = !exists_at(written.pending) && exists_at(written.database);
        return failed(std::move(moved.error()));
    }
    written.database_moved = true;

    BackupMeta record;
    record.filename = database_name;
    record.sha256 = sha256;
    record.created_at = common::format_rfc3339_offset(session.clock()->now());
    record.item_count = counts->item_count;
    record.account_filename = account_name;
    record.account_sha256 = account_sha256;
    // Records with version 0 are passed over as parent, as weekly checkpoint and by the due rule;
    // this value is what makes the new one count.
    record.safety.verification_version = kVerificationVersion;
    record.safety.verified_at = common::format_rfc3339_offset(session.clock()->now());
    record.safety.deleted_item_count = counts->deleted_item_count;
    record.safety.folder_count = counts->folder_count;
    record.safety.independent_version_count = counts->independent_version_count;
    record.safety.is_protected = first_protected;
    record.safety.automatic = origin == BackupOrigin::Scheduled;
    record.safety.parent_sha256 = parent_sha256;

    auto registry = read_meta_at(dir);
    if (!registry) return failed(std::move(registry.error()));
    registry->push_back(record);
    if (auto saved = write_meta(dir, *registry); !saved) {
        // Only the folder flush failed: the new registry, naming this backup, is in
        // place, so its files must stay or the record would point at nothing.
        if (saved.error().starts_with("Sync target directory: ")) {
            // The match depends on the wording of write_meta's error. An error is still returned,
            // though the backup is registered.
            return std::unexpected(std::move(saved.error()));
        }
        return failed(std::move(saved.error()));
    }

    if (auto cleaned = cleanup_old_backups_at(dir, session.clock()->now()); !cleaned) {
        common::log_event(common::LogLevel::Warn, kLogTarget,
                          "Backup created but old-backup cleanup failed: " + cleaned.error());
    }

    // Retention may have set the new record's weekly flag, so the registry's version is preferred;
    // the local one is the answer if the read fails or the record is gone.
    BackupMeta result = record;
    if (auto after = read_meta_at(dir)) {
        const auto found = std::find_if(after->begin(), after->end(), [&](const BackupMeta& r) {
            return r.filename == database_name;
        });
        if (found != after->end()) result = *found;
    }
    common::log_event(common::LogLevel::Info, kLogTarget,
                      "Backup created: " + database_name + " (" +
                          std::to_string(result.item_count) +
                          " items, SHA-256: " + result.sha256.substr(0, 12) + ")");
    return result;
}

Result<void> cleanup_old_backups_at(const std::filesystem::path& dir, common::Timestamp now) {
    struct stat info {};
    const std::filesystem::path meta_path = dir / kMetaFileName;
    if (::stat(meta_path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected("Read meta: " + os_error_text(errno));
    }
    auto records = read_meta_at(dir);
    if (!records) return std::unexpected(std::move(records.error()));
    // Both passes below rely on this order: the first records they meet are the newest.
    sort_newest_first(*records);

    std::set<std::string> recent;
    // Protected records do not use up a place. With seven records, the second one protected, the
    // set takes the first and the third to sixth; the seventh then needs a checkpoint to stay.
    for (const BackupMeta& record : *records) {
        if (recent.size() == kRecentKeep) break;
        if (!record.safety.is_protected) recent.insert(record.filename);
    }

    std::vector<IsoWeek> weeks;
    // Steps of exactly seven days land in consecutive ISO weeks: from week 23 of 2025 this gives
    // weeks 23 down to 16.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(kWeeklyKeep); ++i)
        weeks.push_back(
            iso_week_of({.seconds = now.seconds - i * kWeekSeconds, .nanos = now.nanos}));
    std::vector<IsoWeek> taken;
    for (BackupMeta& record : *records) {
        record.safety.weekly_checkpoint = false;
        if (record.safety.is_protected || record.safety.verification_version == 0) continue;
        const auto created = created_instant(record);
        if (!created) continue;
        const IsoWeek week = iso_week_of(*created);
        if (std::find(weeks.begin(), weeks.end(), week) == weeks.end()) continue;
        if (std::find(taken.begin(), taken.end(), week) != taken.end()) continue;
        // The newest verified backup of a week takes its place, even one already kept as recent.
        taken.push_back(week);
        record.safety.weekly_checkpoint = true;
    }

    std::vector<BackupMeta> kept;
    std::vector<BackupMeta> removed;
    for (BackupMeta& record : *records) {
        const bool keep = record.safety.is_protected || recent.contains(record.filename) ||
                          record.safety.weekly_checkpoint;
        (keep ? kept : removed).push_back(std::move(record));
    }

    // Retention deletes only the files that backups make, named as they name them: a
    // record naming anything else (the registry itself, say) stops it before any change.
    for (const BackupMeta& record : removed) {
        // Every name is checked before the registry or a file is touched, so one bad record leaves
        // all as it was.
        if (auto name = validate_backup_database_filename(record.filename); !name) return name;
        if (record.account_filename) {
            if (auto names =
                    validate_backup_account_filename(record.filename, *record.account_filename);
                !names)
                return names;
        }
    }

    // Registry first: a stop before the deletions leaves files no record names, not records whose
    // files are gone.
    if (auto saved = write_meta(dir, kept); !saved) return saved;

    const auto delete_file = [&](const std::string& name) {
        const std::filesystem::path path = dir / name;
        if (::unlink(path.c_str()) == 0) {
            common::log_event(common::LogLevel::Debug, kLogTarget, "Removed old backup: " + name);
        } else if (errno != ENOENT) {
            common::log_event(common::LogLevel::Warn, kLogTarget,
                              "Remove old backup " + name + " failed: " + os_error_text(errno));
        }
    };
    for (const BackupMeta& record : removed) {
        delete_file(record.filename);
        if (record.account_filename) delete_file(*record.account_filename);
    }
    common::log_event(common::LogLevel::Info, kLogTarget, "Applied generational backup retention",
                      {{"removed", std::to_string(removed.size())},
                       {"recent_keep", std::to_string(kRecentKeep)},
                       {"weekly_keep", std::to_string(kWeeklyKeep)}});
    return {};
}

bool automatic_backup_is_due(std::span<const BackupMeta> records, common::Timestamp now) {
    std::optional<common::Timestamp> latest;
    for (const BackupMeta& record : records) {
        if (record.safety.verification_version == 0) continue;
        const auto created = created_instant(record);
        // The limit is exact to the nanosecond: with now at 1000.5 s, a backup dated 1300.5 counts
        // and one a nanosecond later does not. Counting a date far ahead would hold off automatic
        // backups until a day after it.
        if (!created || created->seconds > now.seconds + kFutureToleranceSeconds ||
            (created->seconds == now.seconds + kFutureToleranceSeconds &&
             created->nanos > now.nanos))
            continue;
        if (!latest || *created > *latest) latest = *created;
    }
    if (!latest) return true;
    // now - latest >= one day, to the nanosecond.
    const common::Timestamp day_after{latest->seconds + kDueAfterSeconds, latest->nanos};
    return now >= day_after;
}

}  // namespace corvane::desktop::backup
