// The import of another password manager's export in a text format: the checks and the
// parser of each source, and the report every import answers with (what the file holds,
// and what a commit wrote and matched).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/declare.hpp"
#include "core/core_error.hpp"
#include "core/import/generic_csv.hpp"
#include "core/import/import_result.hpp"
#include "core/session/import.hpp"

namespace corvane::core::import {

enum class ImportSource : std::uint8_t {
    ChromeCsv,
    BitwardenJson,
    OnepasswordCsv,
    LastpassCsv,
    GenericCsv,
};

inline constexpr std::array<std::string_view, 5> kImportSourceNames = {
    "chrome_csv", "bitwarden_json", "onepassword_csv", "lastpass_csv", "generic_csv"};
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<ImportSource>) {
    return kImportSourceNames;
}

// The file text arrives whole inside the arguments; a larger one is refused unread.
inline constexpr std::size_t kMaxImportContentBytes = 33'554'432;
// Messages copied into a report, of the errors and of the warnings each.
inline constexpr std::size_t kImportExamples = 5;

// What a preview lists of the file: the titles of each kind's items and each message
// in full, up to these many (the counts say how many there are in all).
inline constexpr std::size_t kPreviewTitles = 1000;
inline constexpr std::size_t kPreviewMessages = 1000;

// The items of one kind that a file holds, in the file's order.
struct ImportKindContents {
    std::string kind;  // the kind's name, "login", "credit_card"
    std::uint64_t count = 0;
    std::vector<std::string> titles;  // the first kPreviewTitles names

    bool operator==(const ImportKindContents&) const = default;
};

// The answer of every import command; every count is what the file held or what the
// commit wrote.
struct ImportReport {
    std::uint64_t collections_importable = 0;
    std::uint64_t collections_created = 0;
    std::uint64_t importable = 0;
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> error_examples;
    std::uint64_t warnings = 0;
    std::vector<std::string> warning_examples;
    std::uint64_t attachments_omitted = 0;
    std::uint64_t new_items = 0;
    std::uint64_t existing_items = 0;
    std::uint64_t deleted_items = 0;
    std::uint64_t restored_items = 0;
    std::uint64_t hierarchy_mismatches = 0;
    std::uint64_t realigned_items = 0;
    std::uint64_t new_collections = 0;
    std::uint64_t existing_collections = 0;
    std::uint64_t deleted_collections = 0;
    std::uint64_t restored_collections = 0;
    // Filled by previews only: what the file holds per kind (kinds in the order they
    // first appear) and its messages in full.
    std::vector<ImportKindContents> contents;
    std::vector<std::string> error_texts;
    std::vector<std::string> warning_texts;

    bool operator==(const ImportReport&) const = default;
};

// The file's own counts, the first ten keys of every import report; every matching
// count 0.
ImportReport file_report(const ImportResult& result);
// The preview's list of what the file holds: its contents per kind, its messages.
void add_preview_contents(ImportReport& report, const ImportResult& result);
// The report of a preview: everything the file holds counted as new, nothing written.
ImportReport preview_report(const ImportResult& result);
// The report of a commit: the file's counts, and what the session wrote and matched.
// An item equal to one the vault already holds is matched rather than written twice,
// so `imported` and `new_items` count the items written.
ImportReport commit_report(const ImportResult& result, const session::ImportOutcome& outcome);

// The checks and the parser of `source`, in their order: an empty or oversized text,
// the mapping of a generic CSV, then the parse and its item limit. A result without
// items but with errors answers its first error. Every refusal is invalid_argument.
// Items are made at the times `clock` reads.
CoreResult<ImportResult> parse_import(ImportSource source, std::string_view content,
                                      const std::optional<CsvFieldMapping>& mapping,
                                      const common::Clock& clock);

}  // namespace corvane::core::import

CORVANE_JSON_DECLARE_CODEC(corvane::core::import::ImportKindContents);
CORVANE_JSON_DECLARE_CODEC(corvane::core::import::ImportReport);
