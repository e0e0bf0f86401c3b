/*
 * Takes the text of an export to a parsed result, and a result to the report that answers the
 * command. parse_import refuses blank or oversized text before a parser runs, checks the column
 * mapping of a generic CSV, and afterwards applies the limits on items and folders. The reports
 * share file_report as their base: a preview adds the contents and counts everything as new, while
 * a commit adds what the session wrote and matched. The JSON form of the reports is at the end.
 */
#include "core/import/import_report.hpp"

#include "common/json/record.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "core/import/bitwarden_json.hpp"
#include "core/import/chrome_csv.hpp"
#include "core/import/csv_reader.hpp"
#include "core/import/lastpass_csv.hpp"
#include "core/import/onepassword_csv.hpp"
#include "core/import/onepassword_pux.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::import {
namespace {

// Used for the message only: 33,554,432 bytes are told as 32 MiB.
constexpr std::size_t kBytesPerMiB = 1024 * 1024;

// A mapped field counts only when it names something: a blank value leaves it unmapped.
void drop_blank(std::optional<std::string>& column) {
    // Trimming only decides whether the name is blank: "  " becomes unmapped, while " Login "
    // keeps its spaces and must match a header that has them too.
    if (column && vault::trim_white_space(*column).empty()) column.reset();
}

// The mapping the generic import reads, once it is known to name distinct columns of
// the file, at least one of them a credential.
CoreResult<CsvFieldMapping> checked_mapping(std::string_view content,
                                            const std::optional<CsvFieldMapping>& sent) {
    if (!sent) return std::unexpected(CoreError::invalid_argument("CSV mapping is required"));
    // A copy, since `fields` points into it: blanks dropped through those pointers are dropped
    // from the mapping returned, and what was sent stays unchanged.
    CsvFieldMapping mapping = *sent;
    const std::array<std::optional<std::string>*, 6> fields = {&mapping.name,     &mapping.username,
                                                               &mapping.password, &mapping.url,
                                                               &mapping.notes,    &mapping.totp};
    for (auto* field : fields) drop_blank(*field);
    // Comes after the blanks are dropped, so a username of " " alone is refused here. With only a
    // name, URL or notes mapped, the generic import would skip every row.
    if (!mapping.username && !mapping.password && !mapping.totp) {
        return std::unexpected(
            CoreError::invalid_argument("Map at least one username, password, or TOTP column"));
    }
    auto headers = parse_csv_headers(content);
    if (!headers) return std::unexpected(CoreError::invalid_argument(std::move(headers.error())));
    // Holds views into `headers`, which must stay unchanged while they are used. A repeated header
    // refuses the file even when it is not mapped, since a name could then mean two columns.
    std::unordered_set<std::string_view> names;
    for (const std::string& header : *headers) {
        if (!names.insert(header).second) {
            return std::unexpected(
                CoreError::invalid_argument("CSV contains duplicate column names"));
        }
    }
    // Searched linearly, which is enough for at most six names.
    std::vector<std::string_view> taken;
    for (const auto* field : fields) {
        if (!*field) continue;
        const std::string& column = **field;
        if (!names.contains(column)) {
            return std::unexpected(
                CoreError::invalid_argument("Mapped column does not exist: " + column));
        }
        // With username and password both mapped to "Login", the username takes it and the
        // password is refused.
        if (std::find(taken.begin(), taken.end(), column) != taken.end()) {
            return std::unexpected(
                CoreError::invalid_argument("CSV column is mapped more than once: " + column));
        }
        taken.push_back(column);
    }
    return mapping;
}

}  // namespace

// The counts cover everything while the examples stop at kImportExamples: 12 errors give `failed`
// 12 and five texts. Fields not set here keep their default of 0 or empty, for the callers to
// fill.
ImportReport file_report(const ImportResult& result) {
    const auto first = [](const std::vector<std::string>& texts) {
        return std::vector<std::string>(
            texts.begin(),
            texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), kImportExamples)));
    };
    ImportReport report;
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

// Groups the items by kind in order of first appearance: a login, a card and another login give
// two entries, with counts 2 and 1. Meant to run once per report: a second run would count the
// items again, though it would replace the message lists.
void add_preview_contents(ImportReport& report, const ImportResult& result) {
    for (const vault::VaultItem& item : result.items) {
        const std::string_view kind = vault::json_name(item.item_type);
        auto entry = std::find_if(report.contents.begin(), report.contents.end(),
                                  [&](const ImportKindContents& c) { return c.kind == kind; });
        if (entry == report.contents.end()) {
            // The insert may move the vector's storage, so `entry` must take the iterator it
            // returns; the old one could dangle.
            entry = report.contents.insert(report.contents.end(),
                                           {.kind = std::string(kind), .count = 0, .titles = {}});
        }
        ++entry->count;
        // The count has already grown, so 1,500 logins give a count of 1500 with 1000 titles.
        if (entry->titles.size() < kPreviewTitles) entry->titles.emplace_back(item.name.view());
    }
    const auto first = [](const std::vector<std::string>& texts) {
        return std::vector<std::string>(
            texts.begin(),
            texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), kPreviewMessages)));
    };
    report.error_texts = first(result.errors);
    report.warning_texts = first(result.warnings);
}

// The vault is not consulted, so items it already holds count as new too; the imported, created
// and existing counts stay 0.
ImportReport preview_report(const ImportResult& result) {
    ImportReport report = file_report(result);
    add_preview_contents(report, result);
    report.new_items = result.items.size();
    report.new_collections = result.folders.size();
    return report;
}

// `imported` and `new_items` are the same number, as are `collections_created` and
// `new_collections`. The restored, realigned and mismatch counts are not set and stay 0, and the
// preview's lists stay empty.
ImportReport commit_report(const ImportResult& result, const session::ImportOutcome& outcome) {
    ImportReport report = file_report(result);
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

CoreResult<ImportResult> parse_import(ImportSource source, std::string_view content,
                                      const std::optional<CsvFieldMapping>& mapping,
                                      const common::Clock& clock) {
    // White space alone counts as empty, whatever its length, so it gets this message even when it
    // is over the size limit.
    if (vault::trim_white_space(content).empty()) {
        return std::unexpected(CoreError::invalid_argument("Import file is empty"));
    }
    // Exactly 33,554,432 bytes still pass. This must stay ahead of the parsers, so that none of
    // them starts on a larger text.
    if (content.size() > kMaxImportContentBytes) {
        return std::unexpected(CoreError::invalid_argument(
            "Import file exceeds the " + std::to_string(kMaxImportContentBytes / kBytesPerMiB) +
            " MiB limit"));
    }
    ImportResult result;
    switch (source) {
        case ImportSource::ChromeCsv:
            result = import_chrome_csv(content, clock);
            break;
        case ImportSource::BitwardenJson:
            result = import_bitwarden_json(content, clock);
            break;
        case ImportSource::OnepasswordCsv:
            result = import_1password_csv(content, clock);
            break;
        case ImportSource::LastpassCsv:
            result = import_lastpass_csv(content, clock);
            break;
        case ImportSource::GenericCsv: {
            // import_generic_csv silently leaves an unknown column unmapped, so a wrong mapping
            // has to be refused before it runs. The other sources ignore `mapping`.
            auto checked = checked_mapping(content, mapping);
            if (!checked) return std::unexpected(std::move(checked.error()));
            result = import_generic_csv(content, *checked, clock);
            break;
        }
    }
    // 100,000 items pass and 100,001 are refused whole; nothing is cut down to fit.
    if (result.items.size() > kMaxImportItems) {
        return std::unexpected(CoreError::invalid_argument(
            "Import contains more than " + std::to_string(kMaxImportItems) + " items"));
    }
    if (result.folders.size() > onepassword_pux::kMaxImportCollections) {
        return std::unexpected(CoreError::invalid_argument(
            "Import contains more than " + std::to_string(onepassword_pux::kMaxImportCollections) +
            " folders"));
    }
    // Also the way out for a stopped import, whose result was emptied down to one error. Errors
    // beside at least one item do not refuse the file, and a result with neither items nor errors
    // is returned as it is.
    if (result.items.empty() && !result.errors.empty()) {
        return std::unexpected(CoreError::invalid_argument(std::move(result.errors.front())));
    }
    return result;
}

constexpr auto json_record(std::type_identity<ImportKindContents>) {
    namespace j = common::json;
    using R = ImportKindContents;
    return j::record<R>("ImportKindContents", j::required("kind", &R::kind),
                        j::required("count", &R::count), j::required("titles", &R::titles));
}

// A field added to ImportReport must be listed here as well, or it will be missing from the JSON.
constexpr auto json_record(std::type_identity<ImportReport>) {
    namespace j = common::json;
    using R = ImportReport;
    return j::record<R>(
        "ImportReport", j::required("collections_importable", &R::collections_importable),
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
        j::required("restored_collections", &R::restored_collections),
        j::required("contents", &R::contents), j::required("error_texts", &R::error_texts),
        j::required("warning_texts", &R::warning_texts));
}

}  // namespace corvane::core::import

CORVANE_JSON_DEFINE_CODEC(corvane::core::import::ImportKindContents);
CORVANE_JSON_DEFINE_CODEC(corvane::core::import::ImportReport);
