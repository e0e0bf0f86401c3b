// The command table: looks an invocation's name up among the rows it is given (the
// program's own are commands::command_rows()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/ipc/command.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {

// Looks names up by their length first, then by their bytes: exact and case-sensitive,
// with no allocation or hashing per call.
class CommandTable {
public:
    static constexpr std::size_t kMaxNameLength = 63;

    explicit CommandTable(std::span<const CommandRow> rows);

    const CommandRow* find(std::string_view name) const noexcept;
    std::span<const CommandRow> rows() const noexcept { return rows_; }

private:
    std::span<const CommandRow> rows_;
    std::vector<std::uint16_t> by_length_;                    // row indices ordered by name length
    std::array<std::uint16_t, kMaxNameLength + 2> starts_{};  // by_length_ range per length
};

}  // namespace corvane::desktop
