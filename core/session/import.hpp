// What an import hands to the session and gets back: the state given to every
// incoming folder and item once it was matched against the vault, the prepared
// batch, and the counts of a preview and of an apply. The matching and the apply
// themselves are SessionHandle operations (import.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "storage/folders.hpp"
#include "vault/item.hpp"

namespace corvane::core::session {

// Settings keys of the import map: the prefix followed by the incoming id, the
// value the id of the folder or item it was matched to. Stored rows depend on
// these texts; they are used whatever the source of the import.
inline constexpr std::string_view kImportMapFolderPrefix = "import-map:1password:folder:";
inline constexpr std::string_view kImportMapItemPrefix = "import-map:1password:item:";

enum class ImportEntityState : std::uint8_t {
    New = 0,       // matches nothing (an item: and its folder is not Deleted)
    Existing = 1,  // matches a live folder or item, which stays as it is
    Deleted = 2,   // matches a tombstone or a trashed item, or sits in a Deleted folder
    Realign = 3,   // items only: a live item to be moved into the import's folder
};

struct PreparedImport {
    // Input order; ids replaced by the matched ones, parents and folders remapped.
    std::vector<std::pair<storage::FolderRecord, ImportEntityState>> folders;
    std::vector<std::pair<vault::VaultItem, ImportEntityState>> items;
    std::vector<std::pair<std::string, std::string>> settings;  // import-map rows
    std::uint64_t new_items = 0;
    std::uint64_t existing_items = 0;  // Existing and Realign
    std::uint64_t deleted_items = 0;
    std::uint64_t hierarchy_mismatches = 0;
    std::uint64_t new_collections = 0;
    std::uint64_t existing_collections = 0;
    std::uint64_t deleted_collections = 0;
};

struct ImportPreview {
    std::uint64_t new_items = 0;
    std::uint64_t existing_items = 0;
    std::uint64_t deleted_items = 0;
    std::uint64_t hierarchy_mismatches = 0;
    std::uint64_t new_collections = 0;
    std::uint64_t existing_collections = 0;
    std::uint64_t deleted_collections = 0;

    bool operator==(const ImportPreview&) const = default;
};

struct ImportOutcome {
    std::uint64_t new_items = 0;
    std::uint64_t restored_items = 0;  // deleted_items when restore_deleted, else 0
    std::uint64_t existing_items = 0;
    std::uint64_t deleted_items = 0;
    std::uint64_t realigned_items = 0;
    std::uint64_t new_collections = 0;
    std::uint64_t restored_collections = 0;  // deleted_collections when restore_deleted
    std::uint64_t existing_collections = 0;
    std::uint64_t deleted_collections = 0;

    bool operator==(const ImportOutcome&) const = default;
};

// The form in which an import compares the sections of two items: the sections
// JSON without the shown "Login Field <n>" fields that only hold a check-box
// value (importers disagree on whether they keep those), and without empty
// sections. Only for comparing; never stored.
std::optional<common::SecretString> normalized_import_sections(const vault::VaultItem& item);

}  // namespace corvane::core::session
