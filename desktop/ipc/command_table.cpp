/*
 * Indexes the rows by name length, so that a lookup compares bytes only with names as long as its
 * own. Results point into the caller's rows, which must outlive the table.
 */
#include "desktop/ipc/command_table.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::desktop {

CommandTable::CommandTable(std::span<const CommandRow> rows) : rows_(rows) {
    by_length_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name.size() <= kMaxNameLength)
            by_length_.push_back(static_cast<std::uint16_t>(i));
    }
    // Stable, so of two rows with the same name the earlier one is found.
    std::stable_sort(by_length_.begin(), by_length_.end(), [&](std::uint16_t a, std::uint16_t b) {
        return rows[a].name.size() < rows[b].name.size();
    });
    std::size_t next = 0;
    // For names of 3, 5 and 5 bytes, starts_[4] and starts_[5] are 1 and starts_[6] is 3: length 4
    // is empty, length 5 holds entries 1 and 2.
    for (std::size_t length = 0; length <= kMaxNameLength + 1; ++length) {
        while (next < by_length_.size() && rows[by_length_[next]].name.size() < length) ++next;
        starts_[length] = static_cast<std::uint16_t>(next);
    }
}

const CommandRow* CommandTable::find(std::string_view name) const noexcept {
    const std::size_t length = name.size();
    if (length > kMaxNameLength) return nullptr;
    for (std::size_t i = starts_[length]; i < starts_[length + 1]; ++i) {
        const CommandRow& row = rows_[by_length_[i]];
        if (std::memcmp(row.name.data(), name.data(), length) == 0) return &row;
    }
    return nullptr;
}

}  // namespace corvane::desktop
