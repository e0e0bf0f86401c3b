// What the CSV importers share: the fixed-flavour import (columns bound to a record's
// fields by header name, the keep rule, one login item per kept row) and the tally of
// columns that no field reads, which becomes warnings rather than data lost unsaid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/csv_reader.hpp"
#include "core/import/import_result.hpp"

namespace corvane::core::import {

// What a column of a credential CSV is read as.
enum class CsvRole : std::uint8_t { Name, Url, Username, Password, Totp, Notes };
inline constexpr std::size_t kCsvRoles = 6;

// One field of a fixed flavour's record. `names` are the header texts that bind a
// column to it, compared byte for byte; the first is the field's own name, which
// a duplicate-field fault names.
struct CsvField {
    CsvRole role;
    std::span<const std::string_view> names;
};

struct CsvFlavour {
    std::span<const CsvField> fields;  // in record order: the order of a positional read
    // Browser exports: the "username" and "password" fields are added even when
    // empty. Otherwise each field is added only when its value is not empty.
    bool credentials_always = false;
    // A row whose URL is exactly this text is a secure note (LastPass marks its notes
    // so): it is kept whatever its credentials, as a note named after the row.
    std::optional<std::string_view> note_url = std::nullopt;
};

// One credential row's values by role; the empty text for a role no column gives.
using CsvValues = std::array<std::string_view, kCsvRoles>;

// Reads a fixed-flavour file: header row bound by name (or, when it is unreadable,
// every row read by position), each readable row kept when it has a username,
// password or TOTP text, and named after its name, else its URL. Each item is made at
// the time `clock` reads then.
ImportResult import_fixed_csv(std::string_view content, const CsvFlavour& flavour,
                              const common::Clock& clock);

// The login item of one kept row, made at `now`.
vault::VaultItem csv_login_item(const CsvValues& values, bool credentials_always,
                                common::Timestamp now);

// The secure note of a note row: its name and notes, and any credential it holds.
vault::VaultItem csv_note_item(const CsvValues& values, common::Timestamp now);

// A data row's fault, looked for in this order: a field count other than the
// header's, a field that is not UTF-8.
std::expected<void, std::string> check_row(const CsvRecord& row, std::size_t header_size);

// True when the row has a username, password or TOTP text.
bool has_credential(const CsvValues& values);

// Counts, per column that no field reads, the imported rows holding a value there.
class UnusedColumns {
public:
    // `names` are the header texts, or null when the header row was unreadable
    // (columns are then named by number); `columns` the header's field count.
    UnusedColumns(std::size_t columns, const std::vector<std::string>* names);
    void mark_read(std::size_t column);
    // For a row that was imported.
    void count(const CsvRecord& row);
    // One warning per unread column that held a value, in column order.
    void add_warnings(ImportResult& result) const;

private:
    const std::vector<std::string>* names_;
    std::vector<bool> read_;
    std::vector<std::uint64_t> rows_;
};

}  // namespace corvane::core::import
