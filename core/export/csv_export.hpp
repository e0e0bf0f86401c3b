// The plain CSV export: one row per item with its name, kind, first web address,
// user name and password, and notes, in the dialect spreadsheets and other
// password managers read (comma, double quote, "\n" after every record, no BOM).
// The text holds the items' secrets, so it wipes itself.
#pragma once

#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "vault/item.hpp"

// `export` is a keyword of the language, hence the plural.
namespace corvane::core::exports {

inline constexpr std::string_view kCsvHeader = "name,type,url,username,password,notes\n";

// Appends one record to `out`. A cell is quoted only when it holds a comma, a
// double quote, a CR or an LF (inner quotes doubled); otherwise it is written
// exactly as given, also when it begins with a character a spreadsheet would
// take for the start of a formula: the file is for a text editor or an import,
// and the interface says so before it is written.
void append_csv_record(common::SecretString& out, std::span<const std::string_view> cells);

// The header row, then one record per item in the given order. The writer
// works in memory and has no failure to report.
common::SecretString export_csv(std::span<const vault::VaultItem> items);

}  // namespace corvane::core::exports
