/*
 * Keeps the account's metadata as a JSON file with a small marker file beside it, both written
 * through the private-file writer. Loading parses the whole file into a record; saving stamps the
 * version on a copy and replaces the file. One process-wide mutex covers save and update, while
 * load on its own and the marker methods take no lock. The function passed to update runs with
 * that mutex held, so it must not call save or update itself. Failures come back as texts whose
 * prefix names the step that failed.
 */
#include "core/account/account_store.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/json/json.hpp"
#include "common/private_file.hpp"
#include "core/account/account_meta.hpp"
#include "core/session/session_handle.hpp"

namespace corvane::core::account {
namespace {

// One lock for every load-modify-save of the process: two updates that each load
// the file and save their change would otherwise lose one of the changes.
std::mutex& account_file_mutex() {
    // Shared by all stores of the process, also those for different folders. It is not recursive:
    // a second lock on the same thread would hang.
    static std::mutex mutex;
    return mutex;
}

// Relies on the GNU strerror_r, which returns the text's address. That may be a fixed string and
// not `buffer`, so the returned pointer is what gets copied.
std::string os_text(int code) {
    char buffer[256];
    return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno and the message would then name
            // another failure.
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_text(code));
        }
        // Zero bytes mean the end of the file. An empty file therefore gives an empty string, not
        // an error.
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

namespace {

// The private-file writer names its steps; the account file's messages name them
// the way the rest of the program reports account-file failures.
std::string account_write_error(const common::FileError& error) {
    struct Step {
        std::string_view writer;
        std::string_view account;
    };
    // Matched by prefix, keeping the system's text: "Write temporary file: No space left on
    // device" becomes "Write account temp file: No space left on device". A new step in the writer
    // needs its row here, or it falls to the general text below.
    static constexpr Step kSteps[] = {
        {"Create temporary file: ", "Create account temp file: "},
        {"Write temporary file: ", "Write account temp file: "},
        {"Close temporary file: ", "Write account temp file: "},
        {"Sync temporary file: ", "Sync account temp file: "},
        {"Rename temporary file: ", "Replace account file: "},
        {"Sync target folder: ", "Sync account directory: "},
    };
    for (const Step& step : kSteps) {
        if (error.message.starts_with(step.writer)) {
            return std::string(step.account) + error.message.substr(step.writer.size());
        }
    }
    return "Replace account file: " + error.message;
}

// The error_code form does not throw; a path that is missing or cannot be examined counts as no
// file. Links are followed, so a link to a regular file passes.
bool regular_file_at(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& dir) {
    std::error_code error;
    // A bare relative name such as "data" has no parent; the step is skipped and `error` stays
    // clear for the check below.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return std::unexpected("Create data directory: " + error.message());
    // Created private, never briefly readable by others.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("Create data directory: " + std::string(std::strerror(errno)));
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the kind is checked
    // separately.
    if (!std::filesystem::is_directory(dir, error)) {
        return std::unexpected("Create data directory: " + dir.string() + " is not a folder");
    }
    // mkdir leaves the mode of an existing folder alone, so the mode is set here for both cases.
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected("Protect data directory: " + std::string(std::strerror(errno)));
    }
    return {};
}

// Takes no lock, because update calls it with the mutex already held.
std::expected<AccountMeta, std::string> AccountStore::load() const {
    auto text = read_whole_file(paths_.account_path());
    if (!text) return std::unexpected("Read account metadata: " + text.error());
    auto meta = common::json::read<AccountMeta>(*text);
    if (!meta) return std::unexpected("Parse account metadata: " + meta.error().to_string());
    return std::move(*meta);
}

// The caller holds the account file mutex; save and update both take it before coming here.
std::expected<void, std::string> AccountStore::save_locked(const AccountMeta& meta) const {
    const auto target = paths_.account_path();
    // Happens with an empty data folder: the account path is then just "account.json", without a
    // folder to protect.
    if (!target.has_parent_path()) {
        return std::unexpected(std::string("Account path has no parent directory"));
    }
    if (auto dir = common::ensure_private_dir(target.parent_path()); !dir) {
        return std::unexpected("Create data directory: " + dir.error().message);
    }
    AccountMeta stored = meta;
    stored.version = kAccountMetaVersion;
    const std::string json = common::json::write(stored, common::json::Writer::Style::Pretty);
    if (auto written = common::write_private_file(target, json, common::WriteMode::Replace);
        !written) {
        return std::unexpected(account_write_error(written.error()));
    }
    return {};
}

std::expected<void, std::string> AccountStore::save(const AccountMeta& meta) const {
    std::lock_guard lock(account_file_mutex());
    return save_locked(meta);
}

std::expected<void, std::string> AccountStore::update(
    const std::function<std::expected<void, std::string>(AccountMeta&)>& change) const {
    std::lock_guard lock(account_file_mutex());
    auto meta = load();
    if (!meta) return std::unexpected(std::move(meta.error()));
    // The change works on the loaded record in memory, so returning its error here leaves the file
    // as it was.
    if (auto changed = change(*meta); !changed) return changed;
    return save_locked(*meta);
}

bool AccountStore::exists() const { return regular_file_at(paths_.account_path()); }

std::expected<void, std::string> AccountStore::set_cloud_reauth(bool needed) const {
    if (needed) return set_cloud_reauth_reason("1");
    const auto marker = paths_.data_dir() / kCloudReauthMarkerName;
    // lstat looks at the entry itself, so a dangling link under the marker's name is found and
    // removed too.
    struct stat info {};
    if (::lstat(marker.c_str(), &info) != 0) return {};  // nothing to remove
    // ENOENT here means the marker went away after the lstat, which is the result asked for.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("Remove reauth marker: " + os_text(errno));
    }
    return {};
}

// Writes `reason` as given; the check of its form happens on reading, in cloud_reauth_reason.
std::expected<void, std::string> AccountStore::set_cloud_reauth_reason(
    std::string_view reason) const {
    const auto marker = paths_.data_dir() / kCloudReauthMarkerName;
    {
        if (auto dir = common::ensure_private_dir(paths_.data_dir()); !dir) {
            return std::unexpected("Create data directory: " + dir.error().message);
        }
        if (auto written = common::write_private_file(marker, reason, common::WriteMode::Replace);
            !written) {
            return std::unexpected("Write reauth marker: " + written.error().message);
        }
        return {};
    }
}

bool AccountStore::cloud_reauth_needed() const {
    return regular_file_at(paths_.data_dir() / kCloudReauthMarkerName);
}

std::string AccountStore::cloud_reauth_reason() const {
    if (!cloud_reauth_needed()) return {};
    // "backup_restored" passes with its 15 characters, while "Backup" or 65 letters come back as
    // "1". A marker that cannot be read also gives "1", so a mark that was seen is still reported
    // as one.
    auto bytes = read_whole_file(paths_.data_dir() / kCloudReauthMarkerName);
    // Only a short name of ours is a reason; anything else is the plain mark.
    if (!bytes || bytes->empty() || bytes->size() > 64 ||
        !std::all_of(bytes->begin(), bytes->end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        return "1";
    return *bytes;
}

std::expected<void, std::string> AccountStore::persist_v1_key_material(
    const core::session::SessionHandle& session) const {
    // Sealed before update takes the file lock. A failure to seal and a session without key
    // material are separate outcomes, and both leave the file untouched.
    auto sealed = session.export_encrypted_v1_key_material();
    if (!sealed)
        return std::unexpected("Encrypt local v1 key material: " + sealed.error().message());
    if (!*sealed) return std::unexpected(std::string("V1 key material is not loaded"));
    // Going through update reloads the record under the lock, so its other fields keep what the
    // file holds at that moment.
    return update([&](AccountMeta& meta) -> std::expected<void, std::string> {
        meta.enc_v1_key_material = std::move(**sealed);
        return {};
    });
}

}  // namespace corvane::core::account
