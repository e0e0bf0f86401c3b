// The CSV reader and every CSV importer over any bytes: no crash, no unbounded
// growth, every record kept within the column limit, every item of the login shape,
// and fields written back quoted read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/chrome_csv.hpp"
#include "core/import/csv_reader.hpp"
#include "core/import/generic_csv.hpp"
#include "core/import/lastpass_csv.hpp"
#include "core/import/onepassword_csv.hpp"

namespace {

using namespace corvane::core::import;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_result(const ImportResult& result) {
    check(result.folders.empty() && result.attachments_omitted == 0);
    check(result.items.size() <= kMaxImportItems + 1);
    check(result.errors.size() <= kMaxImportErrors);
    for (const auto& item : result.items) {
        // A secure note with nothing but its text has no section at all.
        check(item.sections.size() <= 1);
        if (item.sections.empty()) continue;
        check(item.sections[0].id == "default" && item.sections[0].fields.size() <= 4);
    }
}

// Every field quoted, so that no record can read as a blank line.
std::string write_quoted(const std::vector<std::vector<std::string>>& records) {
    std::string out;
    for (const auto& record : records) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i != 0) out += ',';
            out += '"';
            for (const char c : record[i]) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        out += "\r\n";
    }
    return out;
}

// The input cut into records at 0x1E and fields at 0x1F.
std::vector<std::vector<std::string>> split(std::string_view text) {
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    for (const char c : text) {
        if (c == '\x1E') {
            records.emplace_back(1);
        } else if (c == '\x1F') {
            records.back().emplace_back();
        } else {
            records.back().back() += c;
        }
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    CsvReader reader(text);
    CsvRecord record;
    std::size_t previous = 0;
    for (;;) {
        auto next = reader.next(record);
        if (!next || !*next) break;
        check(record.number() == previous + 1);
        check(record.kept() == std::min(record.size(), kMaxCsvColumns));
        previous = record.number();
    }
    if (const auto headers = parse_csv_headers(text)) check(headers->size() <= kMaxCsvColumns);

    check_result(import_chrome_csv(text, corvane::common::SystemClock()));
    check_result(import_lastpass_csv(text, corvane::common::SystemClock()));
    check_result(import_1password_csv(text, corvane::common::SystemClock()));
    CsvFieldMapping mapping;
    if (const auto headers = parse_csv_headers(text); headers && !headers->empty()) {
        mapping.username = headers->front();
        mapping.password = headers->back();
        mapping.name = (*headers)[headers->size() / 2];
    }
    check_result(import_generic_csv(text, mapping, corvane::common::SystemClock()));

    const auto records = split(text);
    if (records.size() == 1 && records[0].size() == 1 && records[0][0].empty()) return 0;
    const std::string written = write_quoted(records);
    CsvReader again(written);
    for (const auto& expected : records) {
        auto next = again.next(record);
        check(next && *next && record.size() == expected.size());
        for (std::size_t i = 0; i < record.kept(); ++i) check(record[i] == expected[i]);
    }
    auto end = again.next(record);
    check(end && !*end);
    return 0;
}
