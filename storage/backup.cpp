// The verified backup copy of the vault file. The copy is the encrypted file
// itself, byte for byte, under the same key: nothing is decrypted or re-keyed.
// It is proven by comparing the SHA-256 of source and copy, and it is a new
// private file; after any failure nothing is left at the destination.
#include "storage/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlcipher/sqlite3.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "crypto/hash.hpp"
#include "storage/database.hpp"

namespace corvane::storage {
namespace {

constexpr std::size_t kReadChunk = 65'536;
// Busy or locked steps of the online backup are retried this often before the
// copy is given up as incomplete.
constexpr int kOnlineBackupRetries = 50;
constexpr int kOnlineBackupRetryDelayMs = 20;

std::string os_error_text(int error) { return std::strerror(error); }

StorageError backup_error(std::string_view what, int error) {
    return StorageError::backup(std::string(what) + ": " + os_error_text(error));
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The path's components as written: repeated and trailing separators and "."
// components are dropped, except a leading ".", and links are not resolved.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || (parts.empty() && start == 0))) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size, int& error) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::expected<void, StorageError> copy_file_contents(int source, int destination) {
    std::vector<std::uint8_t> buffer(kReadChunk);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(backup_error("Copy encrypted database", errno));
        }
        if (got == 0) return {};
        int error = 0;
        if (!write_all(destination, buffer.data(), static_cast<std::size_t>(got), error)) {
            return std::unexpected(backup_error("Copy encrypted database", error));
        }
    }
}

std::expected<void, StorageError> sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(backup_error("Sync encrypted backup", errno));
    }
    return {};
}

struct ConnectionCloser {
    void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};

// A database without a file (in memory or temporary) has no file to copy: the
// engine copies its pages into a new connection on the destination, keyed with
// the source's own key (the engine refuses to copy between differently keyed
// databases), stepping until every page is across. An empty key leaves the
// destination unkeyed, as a connection adopted without one is.
std::expected<void, StorageError> online_backup(sqlite3* source, std::span<const std::uint8_t> key,
                                                const std::string& destination) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        destination.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    std::unique_ptr<sqlite3, ConnectionCloser> target(raw);
    if (opened != SQLITE_OK) {
        if (!target) return std::unexpected(StorageError::database(sqlite3_errstr(opened), opened));
        return std::unexpected(engine_error(target.get(), opened));
    }
    sqlite3_extended_result_codes(target.get(), 1);

    if (key.size() == kDatabaseKeySize) {
        const common::SecretString key_text =
            database_key_text(DatabaseKey(key.data(), key.size()));
        if (const int keyed = sqlite3_key_v2(target.get(), "main", key_text.data(),
                                             static_cast<int>(key_text.size()));
            keyed != SQLITE_OK) {
            return std::unexpected(engine_error(target.get(), keyed));
        }
    }

    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source, "main");
    if (backup == nullptr) return std::unexpected(engine_error(target.get()));
    int step = SQLITE_OK;
    for (int attempt = 0; attempt <= kOnlineBackupRetries;) {
        step = sqlite3_backup_step(backup, -1);
        if (step == SQLITE_DONE) break;
        if (step == SQLITE_BUSY || step == SQLITE_LOCKED) {
            ++attempt;
            sqlite3_sleep(kOnlineBackupRetryDelayMs);
            continue;
        }
        if (step != SQLITE_OK) break;
    }
    const int finished = sqlite3_backup_finish(backup);
    if (step == SQLITE_BUSY || step == SQLITE_LOCKED) {
        return std::unexpected(
            StorageError::backup("Online backup did not complete: the database stayed busy"));
    }
    if (step != SQLITE_DONE) return std::unexpected(engine_error(target.get(), step));
    if (finished != SQLITE_OK) return std::unexpected(engine_error(target.get(), finished));
    return {};
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return common::hex_encode(crypto::sha256({bytes}).bytes());
}

std::expected<Sha256Digest, StorageError> file_sha256(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(backup_error("Open backup for verification", errno));
    crypto::Sha256 digest;
    std::vector<std::uint8_t> buffer(kReadChunk);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(backup_error("Read backup for verification", errno));
        if (got == 0) break;
        digest.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    return digest.finish();
}

std::expected<void, StorageError> Database::backup_to(const std::filesystem::path& destination) {
    if (auto checkpoint = wal_checkpoint(); !checkpoint) return checkpoint;

    const std::string destination_text = destination.string();
    FileDescriptor target(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target) return std::unexpected(backup_error("Create private backup", errno));
    // The umask may only take bits away; this keeps the copy exactly owner-only.
    (void)::fchmod(target.get(), 0600);

    auto copy = [&]() -> std::expected<bool, StorageError> {
        const char* name = sqlite3_db_filename(connection(), "main");
        const std::string_view source_name = name ? std::string_view(name) : std::string_view();
        if (source_name.empty() || !common::is_valid_utf8(source_name)) {
            if (auto copied = online_backup(connection(), key_.span(), destination_text); !copied) {
                return std::unexpected(copied.error());
            }
            return false;
        }
        if (path_components(source_name) == path_components(destination_text)) {
            return std::unexpected(
                StorageError::backup("Backup destination must differ from source database"));
        }
        const std::string source_path(source_name);
        FileDescriptor source(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!source) return std::unexpected(backup_error("Read encrypted database", errno));
        // Spelling aside, the two names may still reach one file (links, mounts,
        // relative paths): writing the copy onto the live file would destroy it.
        struct stat source_stat {};
        struct stat target_stat {};
        if (::fstat(source.get(), &source_stat) != 0) {
            return std::unexpected(backup_error("Read encrypted database", errno));
        }
        if (::fstat(target.get(), &target_stat) != 0) {
            return std::unexpected(backup_error("Create private backup", errno));
        }
        if (source_stat.st_dev == target_stat.st_dev && source_stat.st_ino == target_stat.st_ino) {
            return std::unexpected(
                StorageError::backup("Backup destination must differ from source database"));
        }
        if (auto copied = copy_file_contents(source.get(), target.get()); !copied) {
            return std::unexpected(copied.error());
        }
        if (auto synced = sync_file(target.get()); !synced) return std::unexpected(synced.error());
        auto source_digest = file_sha256(source_path);
        if (!source_digest) return std::unexpected(source_digest.error());
        auto copy_digest = file_sha256(destination);
        if (!copy_digest) return std::unexpected(copy_digest.error());
        if (*source_digest != *copy_digest) {
            return std::unexpected(
                StorageError::backup("Encrypted backup differs from its source"));
        }
        return true;
    };

    auto copied = copy();
    target.close();
    if (!copied) {
        ::unlink(destination.c_str());
        return std::unexpected(copied.error());
    }
    common::log_info(
        std::string(*copied ? "Encrypted database backup completed to " : "Backup completed to ") +
        quoted(destination_text));
    return {};
}

}  // namespace corvane::storage
