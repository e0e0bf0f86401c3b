/*
 * Describes the LastPass columns as a table of roles and header names, and leaves the reading of
 * rows to the shared fixed-column importer.
 */
#include "core/import/lastpass_csv.hpp"

#include <array>

#include "core/import/csv_import.hpp"

namespace corvane::core::import {
namespace {
namespace lastpass_csv {

constexpr std::array<std::string_view, 1> kUrl = {"url"};
constexpr std::array<std::string_view, 1> kUsername = {"username"};
constexpr std::array<std::string_view, 1> kPassword = {"password"};
constexpr std::array<std::string_view, 1> kTotp = {"totp"};
constexpr std::array<std::string_view, 1> kExtra = {"extra"};
constexpr std::array<std::string_view, 1> kName = {"name"};

// The table ties each role to its accepted header names, one apiece here; "extra" is the column
// that feeds the notes.
constexpr std::array<CsvField, 6> kFields = {{
    {CsvRole::Url, kUrl},
    {CsvRole::Username, kUsername},
    {CsvRole::Password, kPassword},
    {CsvRole::Totp, kTotp},
    {CsvRole::Notes, kExtra},
    {CsvRole::Name, kName},
}};

}  // namespace lastpass_csv
}  // namespace

ImportResult import_lastpass_csv(std::string_view content, const common::Clock& clock) {
    return import_fixed_csv(
        content,
        {.fields = lastpass_csv::kFields, .credentials_always = false, .note_url = "http://sn"},
        clock);
}

}  // namespace corvane::core::import
