/*
 * Binds the columns of a browser's password export to roles and leaves the reading, the keep rule
 * and the making of items to the shared fixed-flavour import.
 */
#include "core/import/chrome_csv.hpp"

#include <array>

#include "core/import/csv_import.hpp"

namespace corvane::core::import {
namespace {
namespace chrome_csv {

constexpr std::array<std::string_view, 1> kName = {"name"};
constexpr std::array<std::string_view, 1> kUrl = {"url"};
constexpr std::array<std::string_view, 1> kUsername = {"username"};
constexpr std::array<std::string_view, 1> kPassword = {"password"};
constexpr std::array<std::string_view, 1> kNote = {"note"};

// The order counts under an unreadable header: the first column is then read as the name, the
// second as the URL, and so on.
constexpr std::array<CsvField, 5> kFields = {{
    {CsvRole::Name, kName},
    {CsvRole::Url, kUrl},
    {CsvRole::Username, kUsername},
    {CsvRole::Password, kPassword},
    {CsvRole::Notes, kNote},
}};

}  // namespace chrome_csv
}  // namespace

ImportResult import_chrome_csv(std::string_view content, const common::Clock& clock) {
    return import_fixed_csv(content, {.fields = chrome_csv::kFields, .credentials_always = true},
                            clock);
}

}  // namespace corvane::core::import
