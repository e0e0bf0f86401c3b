// The local files of the attachment protocol: the plaintext or already sealed file an
// upload reads, and how its path is named in messages.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// The last normal component of `path`; none when it ends in ".." or is a root.
std::optional<std::string> file_name_of(std::string_view path);

// The path as a quoted text: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted_path(std::string_view text);

}  // namespace corvane::core::attachments
