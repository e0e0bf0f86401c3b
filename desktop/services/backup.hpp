// Local backups: complete copies of the encrypted vault database with a snapshot of the
// account metadata, kept in "backups" in the data folder and described by one registry
// file, "backup_meta.json". This unit holds the registry (its records, reading,
// validation, writing), the two durable file operations every backup writer uses, the
// name and checksum checks that guard each operation on a registered backup, reading an
// account snapshot back for a restore, the listing and the protection flag.
//
// The registry is a stored format: its keys, their order, the omissions and the file names
// below are read by every version of the program. Every function is blocking and touches
// only files; errors are message texts. Writers of the registry run under the backup lock
// of AppState, which their callers take; readers take none, since the registry is only
// ever replaced whole by a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/json.hpp"

namespace corvane::desktop::backup {

inline constexpr std::string_view kBackupDirName = "backups";
inline constexpr std::string_view kMetaFileName = "backup_meta.json";
inline constexpr std::string_view kBackupPrefix = "vault_backup_";
inline constexpr std::string_view kDatabaseSuffix = ".db";
inline constexpr std::string_view kAccountSuffix = ".account.json";
// The only verification version this program writes, and the newest it reads.
inline constexpr std::uint32_t kVerificationVersion = 1;

template <class T>
using Result = std::expected<T, std::string>;

struct BackupSafety {
    std::uint32_t verification_version = 0;  // 0: unverified
    std::optional<std::string> verified_at;  // RFC 3339; present when verified
    std::uint64_t deleted_item_count = 0;
    std::uint64_t folder_count = 0;
    std::uint64_t independent_version_count = 0;
    bool is_protected = false;  // "protected": survives retention whatever its age
    bool weekly_checkpoint = false;
    bool automatic = false;  // made by the scheduled checker
    std::optional<std::string> parent_sha256;

    bool operator==(const BackupSafety&) const = default;
};

struct BackupMeta {
    std::string filename;  // the database copy, in the backup folder
    std::string sha256;
    std::string created_at;  // RFC 3339
    std::uint64_t item_count = 0;
    std::optional<std::string> account_filename;
    std::optional<std::string> account_sha256;
    BackupSafety safety;

    bool operator==(const BackupMeta&) const = default;
};

constexpr auto json_record(std::type_identity<BackupSafety>) {
    namespace j = common::json;
    using S = BackupSafety;
    return j::record<S>(
        "BackupSafety", j::optional("verification_version", &S::verification_version),
        j::omitted("verified_at", &S::verified_at),
        j::optional("deleted_item_count", &S::deleted_item_count),
        j::optional("folder_count", &S::folder_count),
        j::optional("independent_version_count", &S::independent_version_count),
        j::optional("protected", &S::is_protected),
        j::optional("weekly_checkpoint", &S::weekly_checkpoint),
        j::optional("automatic", &S::automatic), j::omitted("parent_sha256", &S::parent_sha256));
}

constexpr auto json_record(std::type_identity<BackupMeta>) {
    namespace j = common::json;
    using M = BackupMeta;
    return j::record<M>(
        "BackupMeta", j::required("filename", &M::filename), j::required("sha256", &M::sha256),
        j::required("created_at", &M::created_at), j::required("item_count", &M::item_count),
        j::omitted("account_filename", &M::account_filename),
        j::omitted("account_sha256", &M::account_sha256), j::optional("safety", &M::safety));
}

// "backups" in the data folder.
std::filesystem::path backup_dir(const std::filesystem::path& data_dir);

// 64 lower-case hexadecimal digits of SHA-256 over `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Exactly 64 hexadecimal digits, either case.
bool is_well_formed_sha256(std::string_view text);
// Equal ignoring ASCII case.
bool same_sha256(std::string_view a, std::string_view b);

// The operating system's text for `code`: "No such file or directory (os error 2)".
std::string os_error_text(int code);
// The whole file; the error is os_error_text of the failure.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// The records in file order, each checked. Only a missing registry (or backup folder)
// is an empty one: any other failure to read it is an error, so that no writer can take
// an unreadable registry for an empty one and write over every record.
Result<std::vector<BackupMeta>> read_meta_at(const std::filesystem::path& dir);
// Replaces the registry with `records` (two-space indentation, "[]" when empty).
Result<void> write_meta(const std::filesystem::path& dir, std::span<const BackupMeta> records);

// Writes `bytes` as the whole of `target` through the private file writer: owner-only,
// flushed, renamed into place, the folder flushed. The target is untouched or completely
// replaced; the parent folder is created when missing.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Renames `source` (already flushed, on the target's file system) over `target` and
// flushes the folder so that the rename survives a power cut.
Result<void> durable_replace(const std::filesystem::path& source,
                             const std::filesystem::path& target);

// Stable sort by `created_at` text, newest first.
void sort_newest_first(std::vector<BackupMeta>& records);
Result<std::vector<BackupMeta>> list_backups_at(const std::filesystem::path& dir);
Result<std::vector<BackupMeta>> list_backups(const std::filesystem::path& data_dir);

// One ordinary file name: not empty, not "." or "..", no "/" and no NUL.
Result<void> validate_single_component(std::string_view name);
// A database copy's name as backups make it: "vault_backup_" ... ".db", one component.
Result<void> validate_backup_database_filename(std::string_view name);
Result<void> validate_backup_account_filename(std::string_view database_name,
                                              std::string_view account_name);
// Both account keys or neither; when both, the names match and the checksum is well formed.
Result<void> validate_account_snapshot_metadata(const BackupMeta& record);
// Guards every operation that names a backup: the name's form, the checksum's form, and
// the registered record (newest first, same name) with that checksum.
Result<BackupMeta> validate_registered_backup_at(const std::filesystem::path& dir,
                                                 std::string_view filename,
                                                 std::string_view sha256);

// The account snapshot a restore writes to "account.json", checked against its recorded
// checksum and re-serialised without the biometric copies; none for a backup without one.
Result<std::optional<std::string>> load_account_snapshot(const std::filesystem::path& dir,
                                                         const BackupMeta& record);

// Sets the flag of one registered backup; no other field of any record changes.
Result<BackupMeta> set_backup_protected(const std::filesystem::path& data_dir,
                                        std::string_view filename, std::string_view sha256,
                                        bool is_protected);

}  // namespace corvane::desktop::backup
