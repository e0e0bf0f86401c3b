// The one error type of the JSON reader: a message and, for errors raised while
// reading text, the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace corvane::common::json {

struct Error {
    std::string message;     // never quotes the content of a string value
    std::size_t line = 0;    // 1-based; 0 for errors from a generic value
    std::size_t column = 0;  // 1-based byte column on that line

    bool has_position() const noexcept { return line != 0; }
    // The message, followed by " at line L column C" when it has a position.
    std::string to_string() const;
};

using Status = std::expected<void, Error>;

}  // namespace corvane::common::json
