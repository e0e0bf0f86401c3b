// AccountStore: reads and writes "account.json" in the account's data folder and
// keeps the marker ".cloud_needs_reauth" beside it. The file is replaced
// atomically as a private file (mode 0600 in a 0700 folder), and every change of
// this process goes through one lock, so concurrent updates never lose each other.
// Errors are plain texts.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::core::session {
class SessionHandle;
}

namespace corvane::core::account {

struct AccountMeta;  // account_meta.hpp, for whoever loads or saves one

inline constexpr char kAccountFileName[] = "account.json";
inline constexpr char kVaultFileName[] = "vault.db";
inline constexpr char kCloudReauthMarkerName[] = ".cloud_needs_reauth";
// The reasons the mark may carry beside the plain one.
inline constexpr std::string_view kReauthBackupRestored = "backup_restored";
inline constexpr std::string_view kReauthPasswordChangeInterrupted = "password_change_interrupted";

// The two files of the data folder.
class AppPaths {
public:
    explicit AppPaths(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    std::filesystem::path account_path() const { return data_dir_ / kAccountFileName; }
    std::filesystem::path db_path() const { return data_dir_ / kVaultFileName; }

private:
    std::filesystem::path data_dir_;
};

// The whole content of a file of the data folder; the system's error text otherwise.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Creates the folder and its parents when missing, and keeps it private (mode 0700, also
// for a folder that was there). "Create data directory: {}", "Protect data directory: {}".
std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& dir);

class AccountStore {
public:
    explicit AccountStore(std::filesystem::path data_dir) : paths_(std::move(data_dir)) {}

    const std::filesystem::path& data_dir() const noexcept { return paths_.data_dir(); }
    const AppPaths& paths() const noexcept { return paths_; }

    // "Read account metadata: {}" or "Parse account metadata: {}".
    std::expected<AccountMeta, std::string> load() const;
    // Writes `meta` with its version set to 4 (the caller's record is unchanged).
    std::expected<void, std::string> save(const AccountMeta& meta) const;
    // Load, change, save as one step with respect to every other save and update
    // of this process. Nothing is written when `change` fails.
    std::expected<void, std::string> update(
        const std::function<std::expected<void, std::string>(AccountMeta&)>& change) const;
    // "account.json" is a regular file.
    bool exists() const;

    std::expected<void, std::string> set_cloud_reauth(bool needed) const;
    bool cloud_reauth_needed() const;
    // The mark with why the device must sign in again ("backup_restored",
    // "password_change_interrupted"; "1" is the plain mark, which older versions write).
    std::expected<void, std::string> set_cloud_reauth_reason(std::string_view reason) const;
    // The mark's reason: empty without a mark, "1" for the plain mark or one not ours.
    std::string cloud_reauth_reason() const;

    // Seals the session's key material and stores it as `enc_v1_key_material`.
    std::expected<void, std::string> persist_v1_key_material(
        const core::session::SessionHandle& session) const;

private:
    std::expected<void, std::string> save_locked(const AccountMeta& meta) const;

    AppPaths paths_;
};

}  // namespace corvane::core::account
