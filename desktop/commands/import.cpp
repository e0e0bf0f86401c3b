#include "desktop/commands/import.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "core/import/bitwarden_json.hpp"
#include "core/import/chrome_csv.hpp"
#include "core/import/csv_reader.hpp"
#include "core/import/lastpass_csv.hpp"
#include "core/import/onepassword_csv.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "vault/unicode_text.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

using core::import::CsvFieldMapping;
using core::import::ImportResult;

constexpr std::size_t kBytesPerMiB = 1024 * 1024;

// A mapped field counts only when it names something: a blank value leaves it unmapped.
void drop_blank(std::optional<std::string>& column) {
    if (column && vault::trim_white_space(*column).empty()) column.reset();
}

// The mapping the generic import reads, once it is known to name distinct columns of
// the file, at least one of them a credential.
AppResult<CsvFieldMapping> checked_mapping(std::string_view content,
                                           const std::optional<CsvFieldMapping>& sent) {
    if (!sent) return std::unexpected(AppError::invalid_input("CSV mapping is required"));
    CsvFieldMapping mapping = *sent;
    const std::array<std::optional<std::string>*, 6> fields = {&mapping.name,     &mapping.username,
                                                               &mapping.password, &mapping.url,
                                                               &mapping.notes,    &mapping.totp};
    for (auto* field : fields) drop_blank(*field);
    if (!mapping.username && !mapping.password && !mapping.totp) {
        return std::unexpected(
            AppError::invalid_input("Map at least one username, password, or TOTP column"));
    }
    auto headers = core::import::parse_csv_headers(content);
    if (!headers) return std::unexpected(AppError::invalid_input(std::move(headers.error())));
    std::unordered_set<std::string_view> names;
    for (const std::string& header : *headers) {
        if (!names.insert(header).second) {
            return std::unexpected(AppError::invalid_input("CSV contains duplicate column names"));
        }
    }
    std::vector<std::string_view> taken;
    for (const auto* field : fields) {
        if (!*field) continue;
        const std::string& column = **field;
        if (!names.contains(column)) {
            return std::unexpected(
                AppError::invalid_input("Mapped column does not exist: " + column));
        }
        if (std::find(taken.begin(), taken.end(), column) != taken.end()) {
            return std::unexpected(
                AppError::invalid_input("CSV column is mapped more than once: " + column));
        }
        taken.push_back(column);
    }
    return mapping;
}

}  // namespace

ImportReportDto file_report(const ImportResult& result) {
    const auto first = [](const std::vector<std::string>& texts) {
        return std::vector<std::string>(
            texts.begin(),
            texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), kImportExamples)));
    };
    ImportReportDto report;
    report.collections_importable = result.folders.size();
    report.importable = result.items.size();
    report.skipped = result.skipped;
    report.failed = result.errors.size();
    report.error_examples = first(result.errors);
    report.warnings = result.warnings.size();
    report.warning_examples = first(result.warnings);
    report.attachments_omitted = result.attachments_omitted;
    return report;
}

ImportReportDto preview_report(const ImportResult& result) {
    ImportReportDto report = file_report(result);
    report.new_items = result.items.size();
    report.new_collections = result.folders.size();
    return report;
}

ImportReportDto commit_report(const ImportResult& result,
                              const core::session::ImportOutcome& outcome) {
    ImportReportDto report = file_report(result);
    report.collections_created = outcome.new_collections;
    report.imported = outcome.new_items;
    report.new_items = outcome.new_items;
    report.existing_items = outcome.existing_items;
    report.deleted_items = outcome.deleted_items;
    report.new_collections = outcome.new_collections;
    report.existing_collections = outcome.existing_collections;
    report.deleted_collections = outcome.deleted_collections;
    return report;
}

AppResult<ImportResult> parse_import(ImportSourceDto source, std::string_view content,
                                     const std::optional<CsvFieldMapping>& mapping) {
    if (vault::trim_white_space(content).empty()) {
        return std::unexpected(AppError::invalid_input("Import file is empty"));
    }
    if (content.size() > kMaxImportContentBytes) {
        return std::unexpected(AppError::invalid_input(
            "Import file exceeds the " + std::to_string(kMaxImportContentBytes / kBytesPerMiB) +
            " MiB limit"));
    }
    ImportResult result;
    switch (source) {
        case ImportSourceDto::ChromeCsv:
            result = core::import::import_chrome_csv(content);
            break;
        case ImportSourceDto::BitwardenJson:
            result = core::import::import_bitwarden_json(content);
            break;
        case ImportSourceDto::OnepasswordCsv:
            result = core::import::import_1password_csv(content);
            break;
        case ImportSourceDto::LastpassCsv:
            result = core::import::import_lastpass_csv(content);
            break;
        case ImportSourceDto::GenericCsv: {
            auto checked = checked_mapping(content, mapping);
            if (!checked) return std::unexpected(std::move(checked.error()));
            result = core::import::import_generic_csv(content, *checked);
            break;
        }
    }
    if (result.items.size() > core::import::kMaxImportItems) {
        return std::unexpected(
            AppError::invalid_input("Import contains more than " +
                                    std::to_string(core::import::kMaxImportItems) + " items"));
    }
    if (result.items.empty() && !result.errors.empty()) {
        return std::unexpected(AppError::invalid_input(std::move(result.errors.front())));
    }
    return result;
}

boost::asio::awaitable<AppResult<ImportReportDto>> preview_import_data(
    ImportSourceDto source, common::SecretString content, std::optional<CsvFieldMapping> mapping) {
    // GCC 12 destroys a temporary of a co_await expression twice, so the work captures
    // by reference only: the text and the mapping stay in this frame, never copied.
    auto work = [&]() -> AppResult<ImportReportDto> {
        auto parsed = parse_import(source, content.view(), mapping);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        return preview_report(*parsed);
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<ImportReportDto>> commit_import_data(
    AppState& state, ImportSourceDto source, common::SecretString content,
    std::optional<CsvFieldMapping> mapping) {
    const std::shared_ptr<core::session::SessionHandle> session = state.session();
    auto work = [&]() -> AppResult<ImportReportDto> {
        // Parsed again rather than taken from a preview: the text is what is written.
        auto parsed = parse_import(source, content.view(), mapping);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        if (parsed->items.empty()) {
            return std::unexpected(AppError::invalid_input("No importable items found"));
        }
        // One transaction: a failure part-way writes nothing.
        auto outcome = session->batch_import_with_options_and_alignment(
            parsed->folders, parsed->items, false, false);
        if (!outcome) return std::unexpected(AppError::internal(outcome.error().message()));
        return commit_report(*parsed, *outcome);
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

AppResult<std::vector<std::string>> csv_headers(common::SecretString content) {
    auto headers = core::import::parse_csv_headers(content.view());
    if (!headers) return std::unexpected(AppError::invalid_input(std::move(headers.error())));
    return std::move(*headers);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> import_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"csv_headers", Sync, false,
         sync_command<&csv_headers, Arg<"content", common::SecretString>>},
        {"preview_import_data", Async, false,
         async_command<&preview_import_data, Arg<"source", ImportSourceDto>,
                       Arg<"content", common::SecretString>,
                       Arg<"mapping", std::optional<core::import::CsvFieldMapping>>>},
        {"commit_import_data", Async, true,
         async_command<&commit_import_data, Inject<AppState>, Arg<"source", ImportSourceDto>,
                       Arg<"content", common::SecretString>,
                       Arg<"mapping", std::optional<core::import::CsvFieldMapping>>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<ImportReportDto>) {
    namespace j = common::json;
    using R = ImportReportDto;
    return j::record<R>(
        "ImportReportDto", j::required("collections_importable", &R::collections_importable),
        j::required("collections_created", &R::collections_created),
        j::required("importable", &R::importable), j::required("imported", &R::imported),
        j::required("skipped", &R::skipped), j::required("failed", &R::failed),
        j::required("error_examples", &R::error_examples), j::required("warnings", &R::warnings),
        j::required("warning_examples", &R::warning_examples),
        j::required("attachments_omitted", &R::attachments_omitted),
        j::required("new_items", &R::new_items), j::required("existing_items", &R::existing_items),
        j::required("deleted_items", &R::deleted_items),
        j::required("restored_items", &R::restored_items),
        j::required("hierarchy_mismatches", &R::hierarchy_mismatches),
        j::required("realigned_items", &R::realigned_items),
        j::required("new_collections", &R::new_collections),
        j::required("existing_collections", &R::existing_collections),
        j::required("deleted_collections", &R::deleted_collections),
        j::required("restored_collections", &R::restored_collections));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::ImportReportDto);
