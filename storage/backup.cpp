// The verified backup copy of the vault file. The copy is the encrypted file
// itself, byte for byte, under the same key: nothing is decrypted or re-keyed.
// It is written through the private-file writer under a hidden temporary name,
// proven by comparing the SHA-256 of source and copy, and only then given its
// final name, which it never takes from an existing file. A copy killed
// part-way leaves only the temporary, which the next backup into that folder
// removes; after any failure nothing is left at the destination.
#include "storage/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlcipher/sqlite3.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/utf8.hpp"
#include "crypto/hash.hpp"
#include "storage/database.hpp"

namespace corvane::storage {
namespace {

constexpr std::size_t kReadChunk = 65'536;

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

StorageError backup_error(std::string_view what, const common::FileError& error) {
    return backup_error(what, error.code);
}

std::expected<void, StorageError> copy_file_contents(int source,
                                                     common::PrivateFileWriter& destination) {
    std::vector<std::uint8_t> buffer(kReadChunk);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(backup_error("Copy encrypted database", errno));
        }
        if (got == 0) return {};
        if (auto written =
                destination.write(std::span(buffer.data(), static_cast<std::size_t>(got)));
            !written) {
            return std::unexpected(backup_error("Copy encrypted database", written.error()));
        }
    }
}

// A database without a file (in memory or temporary) has no file to copy: the
// engine exports its contents into the destination, attached to this
// connection without a key of its own, so that it takes this connection's key
// (or none, for a connection without one). The handle keeps no key for this.
std::expected<void, StorageError> online_backup(Database& source,
                                                const std::filesystem::path& destination) {
    if (auto attached =
            source.execute("ATTACH DATABASE ?1 AS corvane_backup", destination.string());
        !attached) {
        return std::unexpected(attached.error());
    }
    // The destination is a temporary that is thrown away on failure: it needs
    // no journal of its own.
    auto exported = source.execute_batch(
        "PRAGMA corvane_backup.journal_mode = OFF;"
        "SELECT sqlcipher_export('corvane_backup');");
    auto detached = source.execute_batch("DETACH DATABASE corvane_backup");
    if (!exported) return exported;
    return detached;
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

    // Copies an earlier run was killed in the middle of; only the temporaries of
    // writers that are gone are removed.
    const std::filesystem::path folder =
        destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    if (auto swept = common::remove_stale_temporaries(folder); swept && *swept > 0) {
        common::log_info("Removed " + std::to_string(*swept) +
                         " unfinished backup files left by an earlier run");
    }

    const std::string destination_text = destination.string();
    auto target = common::PrivateFileWriter::begin(destination, common::WriteMode::CreateNew);
    if (!target) {
        // A link at the destination is something that exists there, as an
        // exclusive create has always reported it.
        const int code = target.error().code == ELOOP ? EEXIST : target.error().code;
        return std::unexpected(backup_error("Create private backup", code));
    }

    auto copy = [&]() -> std::expected<bool, StorageError> {
        const char* name = sqlite3_db_filename(connection(), "main");
        const std::string_view source_name = name ? std::string_view(name) : std::string_view();
        if (source_name.empty() || !common::is_valid_utf8(source_name)) {
            if (auto copied = online_backup(*this, target->temporary_path()); !copied) {
                return std::unexpected(copied.error());
            }
            if (auto synced = target->sync(); !synced) {
                return std::unexpected(backup_error("Sync encrypted backup", synced.error()));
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
        if (auto copied = copy_file_contents(source.get(), *target); !copied) {
            return std::unexpected(copied.error());
        }
        if (auto synced = target->sync(); !synced) {
            return std::unexpected(backup_error("Sync encrypted backup", synced.error()));
        }
        auto source_digest = file_sha256(source_path);
        if (!source_digest) return std::unexpected(source_digest.error());
        auto copy_digest = file_sha256(target->temporary_path());
        if (!copy_digest) return std::unexpected(copy_digest.error());
        if (*source_digest != *copy_digest) {
            return std::unexpected(
                StorageError::backup("Encrypted backup differs from its source"));
        }
        return true;
    };

    auto copied = copy();
    if (!copied) return std::unexpected(copied.error());
    if (auto committed = target->commit(); !committed) {
        if (target->committed()) {
            // Renamed, but the folder could not be flushed: the name may not
            // survive a power cut, so the copy does not count.
            (void)::unlink(destination.c_str());
            return std::unexpected(backup_error("Sync encrypted backup", committed.error()));
        }
        // Taken by someone else after the first check: their file stays.
        if (committed.error().code == EEXIST) {
            return std::unexpected(backup_error("Create private backup", committed.error()));
        }
        return std::unexpected(backup_error("Finalize private backup", committed.error()));
    }
    common::log_info(
        std::string(*copied ? "Encrypted database backup completed to " : "Backup completed to ") +
        quoted(destination_text));
    return {};
}

}  // namespace corvane::storage
