// The local files of the attachment protocol: the plaintext or already sealed file an
// upload reads, and how its path is named in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/secret.hpp"

namespace corvane::core::attachments {

struct ReadFailure {
    int code = 0;            // errno of the failing call; 0 when the limit was passed
    bool too_large = false;  // the file holds more than the limit
};

// The whole file, read up to `limit` bytes when one is given: a file that holds more
// (one that grew since it was measured, or a device that never ends) is refused
// rather than read into memory.
std::expected<common::SecretBytes, ReadFailure> read_whole_file(
    const std::string& path, std::optional<std::size_t> limit = std::nullopt);

// A regular file an upload seals a chunk at a time, open for reading until dropped.
class PlaintextFile {
public:
    // The file at `path` opened for reading; the failure's errno when it cannot be.
    static std::expected<PlaintextFile, ReadFailure> open(const std::string& path);
    PlaintextFile(PlaintextFile&& other) noexcept;
    PlaintextFile& operator=(PlaintextFile&& other) noexcept;
    PlaintextFile(const PlaintextFile&) = delete;
    PlaintextFile& operator=(const PlaintextFile&) = delete;
    ~PlaintextFile();

    // Exactly `out.size()` bytes from `offset` (from any thread); a file that ends before
    // them is a failure with code 0.
    std::expected<void, ReadFailure> read_at(std::uint64_t offset,
                                             std::span<std::uint8_t> out) const;
    const std::string& path() const noexcept { return path_; }

private:
    PlaintextFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// The last normal component of `path`; none when it ends in ".." or is a root.
std::optional<std::string> file_name_of(std::string_view path);

// The path as a quoted text: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted_path(std::string_view text);

}  // namespace corvane::core::attachments
