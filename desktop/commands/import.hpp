// The import commands of the text formats: a preview that parses another password
// manager's export and reports what it holds, a commit that parses the same text again
// and writes it to the vault in one transaction, and the header names of a CSV for the
// column mapping. The checks, the parse step and the report are core's
// (core/import/import_report.hpp), shared by every import command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "core/import/import_report.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// The report and the source are core's; the command family names them as it always has.
using ImportSourceDto = core::import::ImportSource;
using ImportReportDto = core::import::ImportReport;
using core::import::file_report;
using core::import::kMaxImportContentBytes;

// Neither looks at the session: a preview answers while the vault is locked. Items are
// made by the program's clock.
boost::asio::awaitable<AppResult<ImportReportDto>> preview_import_data(
    AppState& state, ImportSourceDto source, common::SecretString content,
    std::optional<core::import::CsvFieldMapping> mapping);
boost::asio::awaitable<AppResult<ImportReportDto>> commit_import_data(
    AppState& state, ImportSourceDto source, common::SecretString content,
    std::optional<core::import::CsvFieldMapping> mapping);
AppResult<std::vector<std::string>> csv_headers(common::SecretString content);

// This family's rows of the command table.
std::span<const CommandRow> import_command_rows();

}  // namespace corvane::desktop::commands
