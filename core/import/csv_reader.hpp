// The CSV dialect of every CSV import: "," between fields, fields optionally in double
// quotes (a doubled quote inside stands for one; commas and line breaks inside are
// text), records ending at "\r", "\n" or "\r\n", blank lines skipped, a UTF-8
// byte-order mark at the start ignored, nothing trimmed, no escape character and no
// comments. The first record is the header row. Faults are described with the
// record's number (the header row is record 1) and the line it starts on.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"

namespace corvane::core::import {

// A header row with more columns is unreadable, and a record keeps only this many
// fields (it still counts the rest): no real export comes near, and the bound keeps
// a line of commas from costing memory per comma.
inline constexpr std::size_t kMaxCsvColumns = 4096;

// One record: its fields decoded into one wiping buffer, since they hold passwords.
class CsvRecord {
public:
    std::size_t number() const noexcept { return number_; }
    std::size_t line() const noexcept { return line_; }
    // Every field of the record, also those past kMaxCsvColumns.
    std::size_t size() const noexcept { return size_; }
    // The fields kept, the first min(size(), kMaxCsvColumns).
    std::size_t kept() const noexcept { return spans_.size(); }
    std::string_view operator[](std::size_t i) const noexcept {
        return text_.view().substr(spans_[i].first, spans_[i].second);
    }

    // "CSV record N (line L): <what>".
    std::string fault(std::string_view what) const;
    // A fault when the record has not `expected` fields.
    std::expected<void, std::string> check_size(std::size_t expected) const;
    // A fault naming the first kept field that is not UTF-8.
    std::expected<void, std::string> check_utf8() const;

private:
    friend class CsvReader;
    common::SecretString text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset and length in text_
    std::size_t size_ = 0;
    std::size_t number_ = 0;
    std::size_t line_ = 0;
};

class CsvReader {
public:
    // The content must outlive the reader.
    explicit CsvReader(std::string_view content) noexcept;

    // Reads the next record into `out`: true when there was one, false at the end.
    // A quote left open runs to the end of the content; that record is a fault
    // (after which the reader is at the end).
    std::expected<bool, std::string> next(CsvRecord& out);

private:
    void skip_line_end() noexcept;

    std::string_view content_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t records_ = 0;
};

// The header row's texts in column order, exactly as read; empty for empty content.
// Fails with the reader's description when the header row cannot be read (not UTF-8,
// a quote left open, more than kMaxCsvColumns columns).
std::expected<std::vector<std::string>, std::string> parse_csv_headers(std::string_view content);

// The header row as the importers read it: its field count, and its texts unless the
// row is unreadable (then `names` holds the fault). Empty content gives no row.
struct CsvHeader {
    std::size_t size = 0;
    std::expected<std::vector<std::string>, std::string> names;
    // A quote left open in the header row took the rest of the file with it.
    bool ends_file = false;
};
std::optional<CsvHeader> read_csv_header(CsvReader& reader);

}  // namespace corvane::core::import
