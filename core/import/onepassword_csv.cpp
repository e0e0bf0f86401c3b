/*
 * Hands the CSV text to the shared import_fixed_csv reader together with a fixed table that ties
 * each role, such as name or password, to the header spellings accepted for it.
 */
#include "core/import/onepassword_csv.hpp"

#include <array>

#include "core/import/csv_import.hpp"

namespace corvane::core::import {
namespace {
namespace onepassword_csv {

constexpr std::array<std::string_view, 2> kTitle = {"Title", "title"};
constexpr std::array<std::string_view, 5> kUrl = {"Url", "url", "URL", "website", "Website"};
constexpr std::array<std::string_view, 2> kUsername = {"Username", "username"};
constexpr std::array<std::string_view, 2> kPassword = {"Password", "password"};
constexpr std::array<std::string_view, 3> kOtp = {"OTPAuth", "otpauth", "One-time password"};
constexpr std::array<std::string_view, 3> kNotes = {"Notes", "notes", "Note"};

// Joins each role to its spellings. A further spelling goes into the role's array above, whose
// declared size must grow with it or the code does not compile.
constexpr std::array<CsvField, 6> kFields = {{
    {CsvRole::Name, kTitle},
    {CsvRole::Url, kUrl},
    {CsvRole::Username, kUsername},
    {CsvRole::Password, kPassword},
    {CsvRole::Totp, kOtp},
    {CsvRole::Notes, kNotes},
}};

}  // namespace onepassword_csv
}  // namespace

ImportResult import_1password_csv(std::string_view content, const common::Clock& clock) {
    return import_fixed_csv(
        content, {.fields = onepassword_csv::kFields, .credentials_always = false}, clock);
}

}  // namespace corvane::core::import
