// What every importer returns: the folders and items it built from another password
// manager's export, with a text for each record it could not read. Importers are pure
// functions over the file's content; matching against the vault and writing belong to
// the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/folders.hpp"
#include "vault/item.hpp"

namespace corvane::core::import {

struct ImportResult {
    std::vector<storage::FolderRecord> folders;  // folders the import wants created
    std::vector<vault::VaultItem> items;         // in the order of the input records
    // One text per input record (or per whole input) that could not be read; the
    // record is dropped and the import goes on.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;  // what was read but left out, and similar notes
    std::uint64_t skipped = 0;          // records read without fault but not imported
    std::uint64_t attachments_omitted = 0;
};

// The most items one import may bring; the import commands refuse a larger file whole.
// Importers stop reading once they hold one item more than this, so that a hostile
// file cannot make them build millions of items before the refusal.
inline constexpr std::size_t kMaxImportItems = 100'000;

// An importer stops once this many records have failed: such a file is no export, and
// its messages would otherwise grow with it. The result is then only kImportStopped.
inline constexpr std::size_t kMaxImportErrors = 100'000;
inline constexpr std::string_view kImportStopped =
    "Import stopped: more than 100000 records could not be read";

// True once the result holds more items than any import may bring: the importer
// stops reading.
[[nodiscard]] inline bool over_item_limit(const ImportResult& result) {
    return result.items.size() > kMaxImportItems;
}

// Appends one record's error. Returns false when that was one too many: the result
// has been emptied down to kImportStopped and the importer must stop reading.
[[nodiscard]] bool add_record_error(ImportResult& result, std::string error);

}  // namespace corvane::core::import
