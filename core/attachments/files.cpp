/*
 * Reads local files through POSIX descriptors, either whole into a wiping buffer or by position
 * from a file kept open, and prepares path text for names and messages. Both ways of reading
 * resume after short reads and interrupted calls, and report failure as an errno value or a flag.
 */
#include "core/attachments/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <utility>

namespace corvane::core::attachments {

std::expected<common::SecretBytes, ReadFailure> read_whole_file(const std::string& path,
                                                                std::optional<std::size_t> limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ReadFailure{.code = errno});
    // Read in place into a buffer of the file's size and one byte more, where its end
    // shows: a wiping buffer grown a piece at a time would copy and wipe the whole file
    // over and over. A file that grows meanwhile (or has no size) grows the buffer.
    struct stat info {};
    // This starting size stays when fstat fails or reports zero.
    std::size_t room = 64 * 1024;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) room = static_cast<std::size_t>(info.st_size);
    // The buffer may hold one byte more than the limit: with a limit of 10 it stops at 11, and an
    // eleventh byte proves the file too large.
    const auto capped = [&](std::size_t size) { return limit ? std::min(size, *limit + 1) : size; };
    common::SecretBytes out(capped(room + 1));
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            if (limit && filled > *limit) break;
            out.resize(capped(out.size() * 2));
        }
        const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return std::unexpected(ReadFailure{.code = code});
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (limit && filled > *limit) return std::unexpected(ReadFailure{.too_large = true});
    // Cuts off the unused tail, so the size equals the bytes read.
    out.resize(filled);
    return out;
}

std::expected<PlaintextFile, ReadFailure> PlaintextFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ReadFailure{.code = errno});
    return PlaintextFile(fd, path);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
PlaintextFile::PlaintextFile(PlaintextFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PlaintextFile& PlaintextFile::operator=(PlaintextFile&& other) noexcept {
    // Without this test, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

PlaintextFile::~PlaintextFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, ReadFailure> PlaintextFile::read_at(std::uint64_t offset,
                                                        std::span<std::uint8_t> out) const {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // pread leaves the descriptor's own position alone, so simultaneous readers do not disturb
        // each other. After a short read, the next call continues at offset plus filled.
        const ssize_t got = ::pread(fd_, out.data() + filled, out.size() - filled,
                                    static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{.code = errno});
        }
        if (got == 0) return std::unexpected(ReadFailure{.code = 0});
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::optional<std::string> file_name_of(std::string_view path) {
    std::optional<std::string> last;
    for (const auto& part : std::filesystem::path(path)) {
        const std::string text = part.string();
        // A trailing slash yields an empty last part, so "a/b/" still gives "b", and "a/." gives
        // "a".
        if (text.empty() || text == ".") continue;
        last = text;
    }
    if (!last || *last == ".." || *last == "/") return std::nullopt;
    return last;
}

std::string quoted_path(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below; as unsigned they are copied unchanged, which keeps UTF-8 text intact.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace corvane::core::attachments
