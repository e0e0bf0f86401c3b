/*
 * Turns credential CSV content into login items and secure notes in one pass over its rows. The
 * header row is read first and binds columns to fields; each later row is checked, spread into an
 * array of values by role, and then becomes a note, becomes a login or is skipped. A faulty row
 * adds an error instead. Beside this runs a tally of the columns no field reads: bound columns are
 * marked before the first row is counted, and the tally becomes warnings after the last.
 */
#include "core/import/csv_import.hpp"

#include <algorithm>

#include "core/import/login_item.hpp"

namespace corvane::core::import {
namespace {

std::string_view value(const CsvValues& values, CsvRole role) {
    return values[static_cast<std::size_t>(role)];
}

// An absent column and an empty cell both arrive here as empty text, so both give no value.
std::optional<std::string_view> if_present(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The field each column is bound to (none for a column no field reads), and the
// fault every row gets when two columns bind one field.
struct Binding {
    std::vector<std::optional<std::size_t>> field_of_column;
    std::optional<std::string> duplicate;
};

Binding bind(const CsvHeader& header, const CsvFlavour& flavour) {
    Binding binding;
    // header.size also counts fields past the limit, but a record keeps only the first
    // kMaxCsvColumns; without the cap, row[c] would index past the kept fields.
    binding.field_of_column.resize(std::min(header.size, kMaxCsvColumns));
    if (!header.names) {
        // Column c is read as field c. With five fields and a header of seven columns, columns 5
        // and 6 (from 0) stay unbound and go to the unused tally.
        for (std::size_t c = 0; c < binding.field_of_column.size() && c < flavour.fields.size();
             ++c)
            binding.field_of_column[c] = c;
        return binding;
    }
    // Against the Chrome fields, a header of password, colour, name binds its columns to 3, none,
    // 0.
    std::vector<bool> bound(flavour.fields.size(), false);
    for (std::size_t c = 0; c < header.names->size(); ++c) {
        const std::string_view name = (*header.names)[c];
        for (std::size_t f = 0; f < flavour.fields.size(); ++f) {
            const auto& names = flavour.fields[f].names;
            if (std::find(names.begin(), names.end(), name) == names.end()) continue;
            // Only the first clash is kept. The later column takes the binding too, which never
            // shows, because readable() then fails every row.
            if (bound[f] && !binding.duplicate) {
                binding.duplicate = "duplicate field `" + std::string(names.front()) + "`";
            }
            bound[f] = true;
            binding.field_of_column[c] = f;
            break;
        }
    }
    return binding;
}

std::expected<void, std::string> readable(const CsvRecord& row, std::size_t size,
                                          const Binding& binding) {
    if (auto fault = check_row(row, size); !fault) return fault;
    // The header's duplicate is a fault of each otherwise readable row, so no item is made with
    // one of the two columns silently winning.
    if (binding.duplicate) return std::unexpected(row.fault(*binding.duplicate));
    return {};
}

}  // namespace

std::expected<void, std::string> check_row(const CsvRecord& row, std::size_t header_size) {
    if (auto fault = row.check_size(header_size); !fault) return fault;
    return row.check_utf8();
}

bool has_credential(const CsvValues& values) {
    return !value(values, CsvRole::Username).empty() || !value(values, CsvRole::Password).empty() ||
           !value(values, CsvRole::Totp).empty();
}

vault::VaultItem csv_login_item(const CsvValues& values, bool credentials_always,
                                common::Timestamp now) {
    const std::string_view name = value(values, CsvRole::Name);
    const std::string_view username = value(values, CsvRole::Username);
    const std::string_view password = value(values, CsvRole::Password);
    return make_login_item(
        {
            .name = name.empty() ? value(values, CsvRole::Url) : name,
            .username = credentials_always ? std::optional(username) : if_present(username),
            .password = credentials_always ? std::optional(password) : if_present(password),
            .url = if_present(value(values, CsvRole::Url)),
            .totp = if_present(value(values, CsvRole::Totp)),
            .notes = value(values, CsvRole::Notes),
        },
        now);
}

vault::VaultItem csv_note_item(const CsvValues& values, common::Timestamp now) {
    vault::VaultItem item = make_login_item(
        {
            .name = value(values, CsvRole::Name),
            .username = if_present(value(values, CsvRole::Username)),
            .password = if_present(value(values, CsvRole::Password)),
            .url = std::nullopt,
            .totp = if_present(value(values, CsvRole::Totp)),
            .notes = value(values, CsvRole::Notes),
        },
        now);
    // Built as a login first, so a note's credentials take the same path as a login's. The front()
    // below relies on that item having a section.
    item.item_type = vault::ItemType::SecureNote;
    // The marker address is no web address of the note's; an empty section is no content.
    if (item.sections.front().fields.empty()) item.sections.clear();
    return item;
}

ImportResult import_fixed_csv(std::string_view content, const CsvFlavour& flavour,
                              const common::Clock& clock) {
    ImportResult result;
    CsvReader reader(content);
    const std::optional<CsvHeader> header = read_csv_header(reader);
    // Content without a record gives an empty result and no error.
    if (!header) return result;
    // Rows are read by position under an unreadable header, but an open quote in it
    // leaves no row to read: that is the one fault of the file.
    if (header->ends_file) {
        (void)add_record_error(result, "Parse error: " + header->names.error());  // the first
        return result;
    }
    const Binding binding = bind(*header, flavour);
    // The tally keeps the pointer into header, so header must outlive it; null makes it name
    // columns by number.
    UnusedColumns unused(header->size, header->names ? &*header->names : nullptr);
    for (std::size_t c = 0; c < binding.field_of_column.size(); ++c) {
        if (binding.field_of_column[c]) unused.mark_read(c);
    }

    CsvRecord row;
    for (;;) {
        auto read = reader.next(row);
        if (read && !*read) break;
        // A record the reader could not finish is reported with the reader's own fault; only a
        // complete one goes through readable().
        if (auto fault = read ? readable(row, header->size, binding)
                              : std::unexpected(std::move(read.error()));
            !fault) {
            // A false return ends the import at once, and the column warnings are then left out.
            if (!add_record_error(result, "Parse error: " + fault.error())) return result;
            continue;
        }
        // Starts empty for each row, so no value carries over from the row before. The views point
        // into row's buffer, which the next read overwrites.
        CsvValues values{};
        for (std::size_t c = 0; c < binding.field_of_column.size(); ++c) {
            // readable() has matched the row's field count to the header's, so each bound column
            // is among the kept fields.
            if (const auto f = binding.field_of_column[c])
                values[static_cast<std::size_t>(flavour.fields[*f].role)] = row[c];
        }
        // Tested before the credentials, or a note without any would be skipped.
        if (flavour.note_url && value(values, CsvRole::Url) == *flavour.note_url) {
            result.items.push_back(csv_note_item(values, clock.now()));
        } else if (has_credential(values)) {
            result.items.push_back(csv_login_item(values, flavour.credentials_always, clock.now()));
        } else {
            // A skipped row is no error and stays out of the tally, which speaks of imported rows
            // only.
            ++result.skipped;
            continue;
        }
        unused.count(row);
        // Looked at after the push, so the item that goes over the limit stays in the result.
        // Breaking, unlike the return above, still adds the column warnings.
        if (over_item_limit(result)) break;
    }
    unused.add_warnings(result);
    return result;
}

UnusedColumns::UnusedColumns(std::size_t columns, const std::vector<std::string>* names)
    : names_(names),
      read_(std::min(columns, kMaxCsvColumns), false),
      rows_(std::min(columns, kMaxCsvColumns), 0) {}

void UnusedColumns::mark_read(std::size_t column) { read_[column] = true; }

void UnusedColumns::count(const CsvRecord& row) {
    for (std::size_t c = 0; c < read_.size() && c < row.kept(); ++c) {
        // A cell of spaces counts as a value, since nothing is trimmed.
        if (!read_[c] && !row[c].empty()) ++rows_[c];
    }
}

void UnusedColumns::add_warnings(ImportResult& result) const {
    for (std::size_t c = 0; c < rows_.size(); ++c) {
        if (rows_[c] == 0) continue;
        std::string text = "Column ";
        if (names_) {
            text += '"';
            // Names exist only for a header within the column limit, so there is one for every
            // counted column.
            text += (*names_)[c];
            text += '"';
        } else {
            text += std::to_string(c + 1);
        }
        text += " was not imported: ";
        text += rows_[c] == 1 ? "1 imported row holds a value in it"
                              : std::to_string(rows_[c]) + " imported rows hold a value in it";
        result.warnings.push_back(std::move(text));
    }
}

}  // namespace corvane::core::import
