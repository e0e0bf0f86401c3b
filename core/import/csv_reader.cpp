/*
 * Splits CSV content into records in a single forward scan. Each call of next() skips blank lines,
 * then decodes one record into the record's one buffer, noting each kept field by offset and
 * length; the record's checks and fault texts work on what that call left. The header row is
 * simply the first record, so read_csv_header() must come before any other read. It gives the
 * names, or a fault in their place, or no row at all.
 */
#include "core/import/csv_reader.hpp"

#include "common/utf8.hpp"

namespace corvane::core::import {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool ends_field(char c) { return c == ',' || c == '\r' || c == '\n'; }

// Line ends inside a piece of a quoted field: "\r\n" is one, as between records.
std::size_t line_ends(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "\r" that closes the piece stands alone, as a quote or the end of the content follows
        // it. "a\r\nb\rc" counts 2.
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            ++count;
    }
    return count;
}

}  // namespace

std::string CsvRecord::fault(std::string_view what) const {
    std::string text =
        "CSV record " + std::to_string(number_) + " (line " + std::to_string(line_) + "): ";
    text.append(what);
    return text;
}

std::expected<void, std::string> CsvRecord::check_size(std::size_t expected) const {
    if (size_ == expected) return {};
    return std::unexpected(fault("found " + std::to_string(size_) +
                                 (size_ == 1 ? " field" : " fields") + ", but the header row has " +
                                 std::to_string(expected)));
}

std::expected<void, std::string> CsvRecord::check_utf8() const {
    // Fields past kMaxCsvColumns were not stored, so they go unchecked.
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        if (!common::is_valid_utf8((*this)[i])) {
            return std::unexpected(fault("field " + std::to_string(i + 1) + " is not valid UTF-8"));
        }
    }
    return {};
}

CsvReader::CsvReader(std::string_view content) noexcept : content_(content) {
    // Left in place, the mark would become part of the first header name, which would then match
    // no field, and would keep a quote after it from opening a field.
    if (content_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
}

void CsvReader::skip_line_end() noexcept {
    // pos_ must stand on a "\r" or "\n": it is read here without a bound check. A "\r\n" pair
    // moves two characters but one line.
    if (content_[pos_] == '\r' && pos_ + 1 < content_.size() && content_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
}

std::expected<bool, std::string> CsvReader::next(CsvRecord& out) {
    const std::size_t end = content_.size();
    while (pos_ < end && (content_[pos_] == '\r' || content_[pos_] == '\n')) skip_line_end();
    // Blank lines move line_ but take no record number, since records_ grows only after this
    // point.
    if (pos_ == end) return false;

    // Emptied without wiping, so that a long field read once does not make every
    // later record wipe its buffer; the buffer is wiped when the record goes.
    auto& text = out.text_.storage();
    text.clear();
    out.spans_.clear();
    out.size_ = 0;
    out.number_ = ++records_;
    // Taken before the fields are read, as line ends inside quoted fields move line_ on.
    out.line_ = line_;
    for (;;) {
        // Fields past the limit are still scanned and counted, so the next record starts in the
        // right place.
        const bool keep = out.size_ < kMaxCsvColumns;
        // An offset rather than a view, because text may move in memory as it grows.
        const std::size_t start = text.size();
        if (pos_ < end && content_[pos_] == '"') {
            ++pos_;
            for (;;) {
                const std::size_t quote = content_.find('"', pos_);
                const std::string_view piece = content_.substr(
                    pos_, quote == std::string_view::npos ? end - pos_ : quote - pos_);
                line_ += line_ends(piece);
                if (quote == std::string_view::npos) {
                    pos_ = end;
                    return std::unexpected(
                        out.fault("a quoted field is not closed before the end of the file"));
                }
                if (keep) text.append(piece);
                pos_ = quote + 1;
                // A doubled quote goes round again: "a""b" adds a, one quote and b, and the second
                // round finds the closing quote.
                if (pos_ < end && content_[pos_] == '"') {
                    if (keep) text.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
        }
        // Unquoted text, and anything after a closing quote, runs to the next comma
        // or line end; a quote there is an ordinary character.
        std::size_t stop = pos_;
        while (stop < end && !ends_field(content_[stop])) ++stop;
        if (keep) {
            text.append(content_.substr(pos_, stop - pos_));
            out.spans_.emplace_back(start, text.size() - start);
        }
        ++out.size_;
        pos_ = stop;
        if (pos_ == end) return true;
        // After a comma the loop runs again even at the end of the content, so "a," gives two
        // fields, the second empty.
        if (content_[pos_] == ',') {
            ++pos_;
            continue;
        }
        skip_line_end();
        return true;
    }
}

std::optional<CsvHeader> read_csv_header(CsvReader& reader) {
    CsvRecord record;
    auto read = reader.next(record);
    // The size given with this fault counts only the fields finished before the open quote.
    if (!read) {
        return CsvHeader{
            .size = record.size(), .names = std::unexpected(read.error()), .ends_file = true};
    }
    if (!*read) return std::nullopt;
    CsvHeader header{.size = record.size(), .names = {}, .ends_file = false};
    // The reader already stands after this row, so the rows below it can still be read by
    // position.
    if (record.size() > kMaxCsvColumns) {
        header.names = std::unexpected(
            record.fault("has " + std::to_string(record.size()) + " columns; at most " +
                         std::to_string(kMaxCsvColumns) + " can be read"));
        return header;
    }
    if (auto utf8 = record.check_utf8(); !utf8) {
        header.names = std::unexpected(std::move(utf8.error()));
        return header;
    }
    header.names->reserve(record.size());
    // The limit test above makes size() equal kept(), so each index here has a field.
    for (std::size_t i = 0; i < record.size(); ++i) header.names->emplace_back(record[i]);
    return header;
}

std::expected<std::vector<std::string>, std::string> parse_csv_headers(std::string_view content) {
    CsvReader reader(content);
    auto header = read_csv_header(reader);
    if (!header) return std::vector<std::string>{};
    return std::move(header->names);
}

}  // namespace corvane::core::import
