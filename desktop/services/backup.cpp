/*
 * Keeps the registry of backups as a JSON list and guards its use. Reads go through read_meta_at,
 * which checks each record before it hands out the list; changes go back through write_meta and
 * atomic_write. To change a named backup, set_backup_protected first has
 * validate_registered_backup_at tie the caller's name and checksum to one record. Nothing is
 * cached between calls, so each one works from the file as it stands.
 */
#include "desktop/services/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/private_file.hpp"
#include "common/utf8.hpp"
#include "core/account/account_meta.hpp"
#include "desktop/services/backup_files.hpp"
#include "storage/backup.hpp"

namespace corvane::desktop::backup {
namespace {

// Plain arithmetic instead of the C library's tolower, so the locale has no effect.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Fits functions that return Result<void>; those with another value type build std::unexpected
// themselves.
std::expected<void, std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// The common:: qualifier inside matters: without it the call would find this function again and
// recurse. The message prefix matches the one atomic_write uses for the same step.
Result<void> sync_folder(const std::filesystem::path& folder) {
    if (auto synced = common::sync_folder(folder); !synced)
        return fail("Sync target directory: " + os_error_text(synced.error().code));
    return {};
}

}  // namespace

std::filesystem::path backup_dir(const std::filesystem::path& data_dir) {
    return data_dir / kBackupDirName;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return storage::sha256_hex(bytes); }

bool is_well_formed_sha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// sha256_hex writes lower case, but a recorded or passed checksum may be upper case, so "AB" must
// equal "ab". The sizes are compared first because std::equal reads as many characters from b as a
// has.
bool same_sha256(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string os_error_text(int code) { return common::os_error_text(code); }

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    // The size is only a hint for the reservation. The loop below reads until end of file, so a
    // file that grows meanwhile, or reports size zero, is still read to its end.
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            // A signal interrupted the read before any data arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            // Saved before the close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

Result<std::vector<BackupMeta>> read_meta_at(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / kMetaFileName;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::vector<BackupMeta>{};
        return std::unexpected("Read meta: " + os_error_text(errno));
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected("Read meta: " + bytes.error());
    auto records =
        common::json::read<std::vector<BackupMeta>>(std::span<const std::uint8_t>(*bytes));
    if (!records) return std::unexpected("Parse meta: " + records.error().to_string());
    // One bad record fails the whole read. Skipping it instead would give callers a shortened
    // list, and the next write_meta would drop that record for good.
    for (const BackupMeta& record : *records) {
        // Only the path form is checked here; the "vault_backup_" prefix is required later, when a
        // caller names a backup.
        if (auto name = validate_single_component(record.filename); !name)
            return std::unexpected(std::move(name.error()));
        if (!is_well_formed_sha256(record.sha256))
            return std::unexpected(std::string("Invalid backup SHA-256"));
        if (auto account = validate_account_snapshot_metadata(record); !account)
            return std::unexpected(std::move(account.error()));
        // With the current version at 1, a record at 0 passes as unverified, one at 1 needs its
        // verification time, and one at 2 is refused rather than misread.
        if (record.safety.verification_version > kVerificationVersion)
            return std::unexpected(
                std::string("Backup verification metadata is newer than this app supports"));
        if (record.safety.verification_version == kVerificationVersion &&
            !record.safety.verified_at)
            return std::unexpected(std::string("Verified backup is missing verification time"));
        if (record.safety.parent_sha256 && !is_well_formed_sha256(*record.safety.parent_sha256))
            return std::unexpected(std::string("Invalid backup SHA-256"));
    }
    return std::move(*records);
}

Result<void> write_meta(const std::filesystem::path& dir, std::span<const BackupMeta> records) {
    const std::vector<BackupMeta> list(records.begin(), records.end());
    const std::string text = common::json::write(list, common::json::Writer::Style::Pretty);
    return atomic_write(dir / kMetaFileName, as_bytes(text));
}

Result<void> atomic_write(const std::filesystem::path& target,
                          std::span<const std::uint8_t> bytes) {
    const std::filesystem::path parent = target.parent_path();
    // A bare name such as "backup_meta.json" has an empty parent and is refused, not written to
    // the working directory.
    if (parent.empty()) return fail("Target path has no parent directory");
    std::error_code error;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(parent, error);
    if (error) return fail("Create target dir: " + os_error_text(error.value()));
    const std::string name = target.filename().string();
    // A target that ends in "/" has an empty filename, so it is caught here before anything is
    // written.
    if (name.empty() || name == "." || name == ".." || !common::is_valid_utf8(name))
        return fail("Invalid target filename");

    auto written = common::write_private_file(target, bytes, common::WriteMode::Replace);
    if (written) return {};
    const std::string text = os_error_text(written.error().code);
    // The failed step decides the message. SyncFolder comes after the rename, so on that error the
    // target already holds the new bytes although the caller sees a failure.
    switch (written.error().step) {
        case common::FileStep::Check:
        case common::FileStep::Create:
            return fail("Create temp file: " + text);
        case common::FileStep::Write:
            return fail("Write temp file: " + text);
        case common::FileStep::Sync:
            return fail("Sync temp file: " + text);
        case common::FileStep::Rename:
            return fail("Replace target: " + text);
        case common::FileStep::SyncFolder:
            return fail("Sync target directory: " + text);
    }
    // Needed because an enum can hold a value that no case above matches.
    return fail("Replace target: " + text);
}

Result<void> durable_replace(const std::filesystem::path& source,
                             const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    if (parent.empty()) return fail("Target path has no parent directory");
    // On one file system rename swaps the target in a single step; across two it fails and both
    // files stay as they were. If the folder sync after it fails, the error is returned but the
    // rename has already happened.
    if (::rename(source.c_str(), target.c_str()) != 0)
        return fail("Replace target: " + os_error_text(errno));
    return sync_folder(parent);
}

void sort_newest_first(std::vector<BackupMeta>& records) {
    // Compares the stamps as text, which matches time order when they share one offset and
    // precision: "2024-05-02T..." sorts before "2024-05-01T...". Records with equal stamps keep
    // their file order.
    std::stable_sort(records.begin(), records.end(), [](const BackupMeta& a, const BackupMeta& b) {
        return a.created_at > b.created_at;
    });
}

Result<std::vector<BackupMeta>> list_backups_at(const std::filesystem::path& dir) {
    auto records = read_meta_at(dir);
    // On an error there is no list to sort, and the error passes through unchanged.
    if (records) sort_newest_first(*records);
    return records;
}

Result<std::vector<BackupMeta>> list_backups(const std::filesystem::path& data_dir) {
    return list_backups_at(backup_dir(data_dir));
}

// The length 2 in the search set is needed: a view made from the bare literal would stop at the
// NUL and look for "/" alone.
Result<void> validate_single_component(std::string_view name) {
    // Stricter than "one path component": a trailing "/" or a NUL byte is refused too,
    // so that the name opened is always the name checked.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return fail("Invalid file name in backup metadata");
    return {};
}

Result<void> validate_backup_database_filename(std::string_view name) {
    // Runs first, because a name like "vault_backup_/x.db" would pass the prefix and suffix test.
    if (auto single = validate_single_component(name); !single) return single;
    if (!name.starts_with(kBackupPrefix) || !name.ends_with(kDatabaseSuffix))
        return fail("Invalid backup filename");
    return {};
}

Result<void> validate_backup_account_filename(std::string_view database_name,
                                              std::string_view account_name) {
    if (auto single = validate_single_component(account_name); !single) return single;
    // Also protects the subtraction below, which would wrap around for a name shorter than the
    // suffix.
    if (!database_name.ends_with(kDatabaseSuffix)) return fail("Invalid backup filename");
    // The snapshot's name is derived, not free: "vault_backup_1.db" allows only
    // "vault_backup_1.account.json".
    const std::string expected =
        std::string(database_name.substr(0, database_name.size() - kDatabaseSuffix.size())) +
        std::string(kAccountSuffix);
    if (account_name != expected)
        return fail("Account snapshot filename does not match database backup");
    return {};
}

Result<void> validate_account_snapshot_metadata(const BackupMeta& record) {
    if (!record.account_filename && !record.account_sha256) return {};
    if (!record.account_filename || !record.account_sha256)
        return fail("Incomplete account snapshot metadata");
    // Ties the snapshot to this record's own database name, so a record cannot point at the
    // snapshot of another backup.
    if (auto names = validate_backup_account_filename(record.filename, *record.account_filename);
        !names)
        return names;
    if (!is_well_formed_sha256(*record.account_sha256)) return fail("Invalid backup SHA-256");
    return {};
}

Result<BackupMeta> validate_registered_backup_at(const std::filesystem::path& dir,
                                                 std::string_view filename,
                                                 std::string_view sha256) {
    if (auto name = validate_backup_database_filename(filename); !name)
        return std::unexpected(std::move(name.error()));
    if (!is_well_formed_sha256(sha256))
        return std::unexpected(std::string("Invalid backup SHA-256"));
    // This reads and checks the whole registry, so a bad record elsewhere in it also fails this
    // call.
    auto records = list_backups_at(dir);
    if (!records) return std::unexpected(std::move(records.error()));
    // The list is sorted, so if a name occurs twice the newest record is the one compared.
    const auto found = std::find_if(records->begin(), records->end(),
                                    [&](const BackupMeta& r) { return r.filename == filename; });
    if (found == records->end())
        return std::unexpected(std::string("Backup is not registered in metadata"));
    // Compares the caller's checksum with the recorded one only. The database file is not opened,
    // so its contents remain unchecked here.
    if (!same_sha256(found->sha256, sha256))
        return std::unexpected(std::string("Backup checksum does not match metadata"));
    return *found;
}

Result<std::optional<std::string>> load_account_snapshot(const std::filesystem::path& dir,
                                                         const BackupMeta& record) {
    // Must come first: it ensures that a record with a snapshot name also has a checksum, which is
    // dereferenced below, and that the name stays a single component of dir.
    if (auto checked = validate_account_snapshot_metadata(record); !checked)
        return std::unexpected(std::move(checked.error()));
    if (!record.account_filename) return std::optional<std::string>();
    auto bytes = read_whole_file(dir / *record.account_filename);
    if (!bytes) return std::unexpected("Read account snapshot: " + bytes.error());
    // The bytes hashed are the same ones parsed next, so a file replaced in between cannot slip
    // past the check.
    if (!same_sha256(sha256_hex(*bytes), *record.account_sha256))
        return std::unexpected(std::string("Account snapshot SHA-256 verification failed"));
    auto meta =
        common::json::read<core::account::AccountMeta>(std::span<const std::uint8_t>(*bytes));
    if (!meta) return std::unexpected("Parse account snapshot: " + meta.error().to_string());
    // A restored account never brings back a biometric copy sealed on another day.
    meta->biometric_enc_symmetric_key.reset();
    meta->biometric_enc_db_key.reset();
    // The text is written anew from the parsed record, so its checksum need not match
    // account_sha256 any more.
    return std::optional<std::string>(
        common::json::write(*meta, common::json::Writer::Style::Pretty));
}

Result<BackupMeta> set_backup_protected(const std::filesystem::path& data_dir,
                                        std::string_view filename, std::string_view sha256,
                                        bool is_protected) {
    const std::filesystem::path dir = backup_dir(data_dir);
    if (auto registered = validate_registered_backup_at(dir, filename, sha256); !registered)
        return registered;
    // Read again in file order, since validation returns only a copy of one record and works on a
    // sorted list. Writing this list back keeps the order of the registry.
    auto records = read_meta_at(dir);
    if (!records) return std::unexpected(std::move(records.error()));
    const auto found = std::find_if(records->begin(), records->end(),
                                    [&](const BackupMeta& r) { return r.filename == filename; });
    if (found == records->end())
        return std::unexpected(std::string("Backup is not registered in metadata"));
    found->safety.is_protected = is_protected;
    const BackupMeta updated = *found;
    // If the write fails, the new flag existed only in this local list, and the caller gets the
    // error instead of the updated record.
    if (auto written = write_meta(dir, *records); !written)
        return std::unexpected(std::move(written.error()));
    return updated;
}

}  // namespace corvane::desktop::backup
