// Putting an imported batch of folders and items into the open vault without
// duplicating what it already holds. Every incoming folder and item is matched
// against the vault (through the import map kept in the settings, by id, or by
// equal name or content) and given a state; a preview reports the counts, an
// apply writes the batch in one storage transaction. A live item of the vault
// never has its content changed by an import: at most it is moved to the folder
// the import places it in.
#include <array>
#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/expected.hpp"
#include "common/log.hpp"
#include "core/session/item_rows.hpp"
#include "core/session/session_handle.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::session {
namespace {

using common::Uuid;
using IdMap = std::unordered_map<Uuid, Uuid>;

constexpr std::string_view kUnreadableMatch =
    "An existing matching item could not be read. Import stopped without replacing it.";

// "Login Field " and an unsigned decimal number that fits in 64 bits, with an
// optional plus sign and nothing after it.
bool is_login_field_label(std::string_view label) {
    constexpr std::string_view kPrefix = "Login Field ";
    if (!label.starts_with(kPrefix)) return false;
    std::string_view number = label.substr(kPrefix.size());
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return false;
    for (const char c : number) {
        if (c < '0' || c > '9') return false;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc() && end == number.data() + number.size();
}

// A check-box value as the importers write it, whatever the ASCII case and the
// white space around it.
bool is_toggle_value(std::string_view value) {
    const std::string_view trimmed = vault::trim_white_space(value);
    constexpr std::array<std::string_view, 8> kToggles = {"0",   "1",   "on",   "no",
                                                          "off", "yes", "true", "false"};
    if (trimmed.empty() || trimmed.size() > 5) return false;
    std::array<char, 5> lower{};
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(lower.data(), trimmed.size());
    for (const std::string_view toggle : kToggles) {
        if (folded == toggle) return true;
    }
    return false;
}

// The incoming-to-existing ids of one map prefix; rows that do not read as two
// UUIDs under exactly that prefix are ignored.
CoreResult<IdMap> parse_import_mappings(storage::Database& db, std::string_view prefix) {
    auto rows = db.list_settings_with_prefix(prefix);
    if (!rows) return std::unexpected(CoreError(rows.error()));
    IdMap map;
    map.reserve(rows->size());
    for (const auto& [key, value] : *rows) {
        if (!key.starts_with(prefix)) continue;
        const auto from = Uuid::parse(std::string_view(key).substr(prefix.size()));
        const auto to = Uuid::parse(value);
        if (!from || !to) continue;
        map.insert_or_assign(*from, *to);
    }
    return map;
}

const Uuid* mapped(const IdMap& map, const Uuid& id) {
    const auto found = map.find(id);
    return found == map.end() ? nullptr : &found->second;
}

// What an apply needs of an existing row to overwrite it.
struct ExistingRow {
    std::optional<std::vector<std::uint8_t>> enc_item_key;
    std::int64_t revision = 0;
};
using ExistingRows = std::unordered_map<Uuid, ExistingRow>;

struct Readable {
    vault::VaultItem item;
    bool deleted = false;
    common::Timestamp row_updated_at;
    // normalized_import_sections, computed the first time a comparison gets there.
    std::optional<std::optional<common::SecretString>> sections;
};

// Where an item is compared first: folder, kind and name, hashed, so that the
// content search looks only at the items that can be equal.
std::size_t content_bucket(const std::optional<Uuid>& folder, vault::ItemType type,
                           std::string_view name) {
    std::size_t hash = std::hash<std::string_view>{}(name);
    const auto mix = [&](std::size_t value) {
        hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    };
    mix(static_cast<std::size_t>(type));
    mix(folder ? std::hash<Uuid>{}(*folder) : 0x5bd1e995);
    return hash;
}

bool same_import_content(Readable& existing, const vault::VaultItem& incoming,
                         const std::optional<common::SecretString>& incoming_sections) {
    const vault::VaultItem& item = existing.item;
    if (item.folder_id != incoming.folder_id || item.item_type != incoming.item_type ||
        item.name != incoming.name || item.notes != incoming.notes || item.tags != incoming.tags ||
        item.passkey_data != incoming.passkey_data) {
        return false;
    }
    if (!existing.sections) existing.sections = normalized_import_sections(item);
    return *existing.sections == incoming_sections;
}

std::string folder_key(const std::optional<Uuid>& parent, std::string_view name) {
    std::string key = parent ? parent->to_string() : std::string();
    key.push_back('/');
    key.append(name);
    return key;
}

struct Prepared {
    PreparedImport prepared;
    ExistingRows rows;
    std::vector<Readable> readable;
};

// The existing items, opened afresh (the unlock's quarantine list may be stale) and shown
// as the vault shows them, with what an apply needs of each row; answers the ids of those
// that do not open. Consumes `rows`.
CoreResult<std::unordered_set<Uuid>> open_existing_items(
    const SessionHandle& session, std::vector<storage::VaultItemRecord>& rows,
    const LiveFolders& live, Prepared& out) {
    std::unordered_set<Uuid> unreadable;
    std::vector<Readable>& readable = out.readable;
    readable.reserve(rows.size());
    out.rows.reserve(rows.size());
    for (auto& row : rows) {
        auto item = read_row_item(session, row);
        if (!item) {
            // Without key material nothing opens, and every item would look new.
            if (item.error().error.kind() == CoreError::Kind::NotUnlocked) {
                return std::unexpected(CoreError::not_unlocked());
            }
            unreadable.insert(row.id);
            common::log_warn(
                (item.error().opening ? "Cannot inspect item " : "Cannot decode item ") +
                row.id.to_string() + " during import preview: " + item.error().error.message());
        } else {
            // As the vault shows it: a deleted folder is detached in the row only.
            const common::Timestamp sealed_time = item->updated_at;
            apply_row_columns(*item, row, live);
            item->updated_at = sealed_time;
            readable.push_back({.item = std::move(*item),
                                .deleted = row.deleted,
                                .row_updated_at = row.updated_at,
                                .sections = {}});
        }
        out.rows.insert_or_assign(row.id, ExistingRow{.enc_item_key = std::move(row.enc_item_key),
                                                      .revision = row.revision});
    }
    rows.clear();
    return unreadable;
}

// Where each incoming folder goes, and in which state, and the id each was given.
struct FolderPass {
    IdMap remap;
    std::unordered_map<Uuid, ImportEntityState> state;
};

// The folder pass: an incoming folder matches the vault folder its stored mapping names,
// else the one with its id, else the only unclaimed one of its name under the same parent.
FolderPass match_folders(std::span<const storage::FolderRecord> folders,
                         const std::vector<std::pair<storage::FolderRecord, bool>>& folder_states,
                         const IdMap& folder_map, PreparedImport& result) {
    std::unordered_map<Uuid, std::size_t> folder_by_id;
    std::unordered_map<std::string, std::vector<std::size_t>> folder_by_name;
    folder_by_id.reserve(folder_states.size());
    for (std::size_t i = 0; i < folder_states.size(); ++i) {
        const storage::FolderRecord& folder = folder_states[i].first;
        folder_by_id.emplace(folder.id, i);
        folder_by_name[folder_key(folder.parent_id, folder.name)].push_back(i);
    }

    FolderPass pass;
    IdMap& folder_remap = pass.remap;
    std::unordered_map<Uuid, ImportEntityState>& folder_state = pass.state;
    std::unordered_set<Uuid> claimed_folders;
    result.folders.reserve(folders.size());
    for (const storage::FolderRecord& incoming : folders) {
        storage::FolderRecord copy = incoming;
        if (copy.parent_id) {
            if (const Uuid* parent = mapped(folder_remap, *copy.parent_id))
                copy.parent_id = *parent;
        }
        std::optional<std::size_t> match;
        if (const Uuid* target = mapped(folder_map, incoming.id);
            target && folder_by_id.contains(*target)) {
            match = folder_by_id.at(*target);
        } else if (const auto same_id = folder_by_id.find(incoming.id);
                   same_id != folder_by_id.end()) {
            match = same_id->second;
        } else if (const auto named = folder_by_name.find(folder_key(copy.parent_id, copy.name));
                   named != folder_by_name.end()) {
            std::optional<std::size_t> only;
            std::size_t candidates = 0;
            for (const std::size_t i : named->second) {
                if (claimed_folders.contains(folder_states[i].first.id)) continue;
                ++candidates;
                only = i;
            }
            if (candidates == 1) match = only;
        }
        ImportEntityState state = ImportEntityState::New;
        if (match) {
            const auto& [existing, deleted] = folder_states[*match];
            copy.id = existing.id;
            state = deleted ? ImportEntityState::Deleted : ImportEntityState::Existing;
        }
        switch (state) {
            case ImportEntityState::New:
                ++result.new_collections;
                break;
            case ImportEntityState::Existing:
                ++result.existing_collections;
                break;
            case ImportEntityState::Deleted:
                ++result.deleted_collections;
                break;
            case ImportEntityState::Realign:
                break;
        }
        folder_remap.insert_or_assign(incoming.id, copy.id);
        if (copy.id != incoming.id) {
            result.settings.emplace_back(
                std::string(kImportMapFolderPrefix) + incoming.id.to_string(), copy.id.to_string());
        }
        claimed_folders.insert(copy.id);
        folder_state.insert_or_assign(copy.id, state);
        result.folders.emplace_back(std::move(copy), state);
    }

    return pass;
}

// What the item pass needs beside the incoming items.
struct ItemPassOptions {
    bool align_hierarchy = false;
    bool restore_deleted = false;
    bool match_content = true;
};

// The item pass: an incoming item matches the vault item its stored mapping names, else
// the one with its id, else the only unclaimed one of the same content. An item that would
// match one that does not open refuses the whole import.
CoreResult<void> match_items(std::span<const vault::VaultItem> items,
                             std::vector<Readable>& readable,
                             const std::unordered_set<Uuid>& unreadable, const IdMap& item_map,
                             const FolderPass& folders, ItemPassOptions options,
                             PreparedImport& result) {
    const bool align_hierarchy = options.align_hierarchy;
    const bool restore_deleted = options.restore_deleted;
    const bool match_content = options.match_content;
    std::unordered_map<Uuid, std::size_t> item_by_id;
    std::unordered_map<std::size_t, std::vector<std::size_t>> item_by_content;
    item_by_id.reserve(readable.size());
    item_by_content.reserve(readable.size());
    for (std::size_t i = 0; i < readable.size(); ++i) {
        const vault::VaultItem& item = readable[i].item;
        item_by_id.insert_or_assign(item.id, i);
        item_by_content[content_bucket(item.folder_id, item.item_type, item.name)].push_back(i);
    }
    const auto folder_is_deleted = [&](const std::optional<Uuid>& folder) {
        if (!folder) return false;
        const auto found = folders.state.find(*folder);
        return found != folders.state.end() && found->second == ImportEntityState::Deleted;
    };

    std::unordered_set<Uuid> claimed_items;
    result.items.reserve(items.size());
    for (const vault::VaultItem& incoming : items) {
        const Uuid* target = mapped(item_map, incoming.id);
        if (unreadable.contains(incoming.id) || (target && unreadable.contains(*target))) {
            return std::unexpected(CoreError::invalid_input(std::string(kUnreadableMatch)));
        }
        vault::VaultItem copy = incoming;
        if (copy.folder_id) {
            if (const Uuid* folder = mapped(folders.remap, *copy.folder_id))
                copy.folder_id = *folder;
        }
        std::optional<std::size_t> match;
        if (target && item_by_id.contains(*target)) {
            match = item_by_id.at(*target);
        } else if (const auto same_id = item_by_id.find(incoming.id); same_id != item_by_id.end()) {
            match = same_id->second;
        } else if (const auto bucket = match_content
                                           ? item_by_content.find(content_bucket(
                                                 copy.folder_id, copy.item_type, copy.name))
                                           : item_by_content.end();
                   bucket != item_by_content.end()) {
            const auto sections = normalized_import_sections(copy);
            std::optional<std::size_t> only;
            std::size_t candidates = 0;
            for (const std::size_t i : bucket->second) {
                if (claimed_items.contains(readable[i].item.id)) continue;
                if (!same_import_content(readable[i], copy, sections)) continue;
                ++candidates;
                only = i;
            }
            if (candidates == 1) match = only;
        }

        ImportEntityState state = ImportEntityState::New;
        if (match) {
            const Readable& existing = readable[*match];
            claimed_items.insert(existing.item.id);
            copy.id = existing.item.id;
            if (existing.deleted) {
                state = ImportEntityState::Deleted;
            } else if (existing.item.folder_id == copy.folder_id) {
                state = ImportEntityState::Existing;
            } else {
                ++result.hierarchy_mismatches;
                // Into a folder that stays a tombstone only when it is revived too.
                const bool move = folder_is_deleted(copy.folder_id)
                                      ? restore_deleted && align_hierarchy
                                      : align_hierarchy;
                state = move ? ImportEntityState::Realign : ImportEntityState::Existing;
                if (move) {
                    const std::optional<Uuid> folder = copy.folder_id;
                    copy = existing.item;
                    copy.folder_id = folder;
                }
            }
        } else if (folder_is_deleted(copy.folder_id)) {
            state = ImportEntityState::Deleted;
        }
        if (copy.id != incoming.id) {
            result.settings.emplace_back(
                std::string(kImportMapItemPrefix) + incoming.id.to_string(), copy.id.to_string());
        }
        switch (state) {
            case ImportEntityState::New:
                ++result.new_items;
                break;
            case ImportEntityState::Existing:
            case ImportEntityState::Realign:
                ++result.existing_items;
                break;
            case ImportEntityState::Deleted:
                ++result.deleted_items;
                break;
        }
        result.items.emplace_back(std::move(copy), state);
    }
    return {};
}

CoreResult<Prepared> prepare(const SessionHandle& session, storage::Database& db,
                             std::span<const storage::FolderRecord> folders,
                             std::span<const vault::VaultItem> items, bool align_hierarchy,
                             bool restore_deleted, bool match_content = true) {
    auto folder_states = db.list_all_folder_states();
    if (!folder_states) return std::unexpected(CoreError(folder_states.error()));
    auto rows = db.list_all_items();
    if (!rows) return std::unexpected(CoreError(rows.error()));
    auto live = live_folders(db);
    if (!live) return std::unexpected(std::move(live.error()));
    IdMap folder_map;
    CORVANE_TRY_ASSIGN(folder_map, parse_import_mappings(db, kImportMapFolderPrefix));
    IdMap item_map;
    CORVANE_TRY_ASSIGN(item_map, parse_import_mappings(db, kImportMapItemPrefix));

    Prepared out;
    auto unreadable = open_existing_items(session, *rows, *live, out);
    if (!unreadable) return std::unexpected(std::move(unreadable.error()));
    const FolderPass folder_pass = match_folders(folders, *folder_states, folder_map, out.prepared);
    if (auto matched = match_items(items, out.readable, *unreadable, item_map, folder_pass,
                                   {.align_hierarchy = align_hierarchy,
                                    .restore_deleted = restore_deleted,
                                    .match_content = match_content},
                                   out.prepared);
        !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    return out;
}

// From this many written items on, the index is built afresh rather than updated
// item by item: each update scans every entry, so a large import into a large
// vault would cost their product.
constexpr std::size_t kRebuildIndexFrom = 512;

// The index that updating `index_ids` with every written item in turn would
// give: the entries of the other items in their order, then the written ones.
// None when an entry has no live readable row to be rebuilt from (the index was
// not in step with the rows); the caller then updates item by item.
std::optional<vault::SearchIndex> index_after_import(
    const std::vector<Uuid>& index_ids, const std::vector<Readable>& readable,
    const std::vector<vault::VaultItem*>& written) {
    std::unordered_map<Uuid, const Readable*> live;
    live.reserve(readable.size());
    for (const Readable& r : readable) {
        if (!r.deleted) live.emplace(r.item.id, &r);
    }
    std::unordered_set<Uuid> written_ids;
    written_ids.reserve(written.size());
    for (const vault::VaultItem* item : written) written_ids.insert(item->id);
    std::vector<vault::VaultItem> items;
    items.reserve(index_ids.size() + written.size());
    for (const Uuid& id : index_ids) {
        if (written_ids.contains(id)) continue;
        const auto found = live.find(id);
        if (found == live.end()) return std::nullopt;
        items.push_back(found->second->item);
        items.back().updated_at = found->second->row_updated_at;  // as the unlock indexes it
    }
    for (const vault::VaultItem* item : written) items.push_back(*item);
    return vault::SearchIndex::build(items);
}

}  // namespace

std::optional<common::SecretString> normalized_import_sections(const vault::VaultItem& item) {
    std::vector<vault::Section> sections;
    sections.reserve(item.sections.size());
    for (const vault::Section& section : item.sections) {
        vault::Section kept = vault::Section::create(section.id, section.label);
        for (const vault::Field& field : section.fields) {
            if (!field.hidden && is_login_field_label(field.label) &&
                is_toggle_value(field.value)) {
                continue;
            }
            kept.fields.push_back(field);
        }
        if (!kept.fields.empty()) sections.push_back(std::move(kept));
    }
    // The sections writer cannot fail, so there is always a comparison form.
    return vault::sections_json(sections);
}

CoreResult<PreparedImport> SessionHandle::prepare_import_with_db(
    storage::Database& db, std::span<const storage::FolderRecord> folders,
    std::span<const vault::VaultItem> items, bool align_hierarchy, bool restore_deleted) const {
    auto prepared = prepare(*this, db, folders, items, align_hierarchy, restore_deleted);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return std::move(prepared->prepared);
}

CoreResult<ImportPreview> SessionHandle::preview_import(
    std::span<const storage::FolderRecord> folders, std::span<const vault::VaultItem> items) {
    detail::DbLockGuard guard(*this);
    if (!db_) return std::unexpected(CoreError::not_unlocked());
    auto prepared = prepare(*this, *db_, folders, items, false, false);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const PreparedImport& p = prepared->prepared;
    return ImportPreview{.new_items = p.new_items,
                         .existing_items = p.existing_items,
                         .deleted_items = p.deleted_items,
                         .hierarchy_mismatches = p.hierarchy_mismatches,
                         .new_collections = p.new_collections,
                         .existing_collections = p.existing_collections,
                         .deleted_collections = p.deleted_collections};
}

CoreResult<ImportOutcome> SessionHandle::batch_import_with_options_and_alignment(
    std::span<const storage::FolderRecord> folders, std::span<const vault::VaultItem> items,
    bool restore_deleted, bool align_hierarchy) {
    return apply_import(folders, items, restore_deleted, align_hierarchy, true);
}

CoreResult<ImportOutcome> SessionHandle::apply_import(
    std::span<const storage::FolderRecord> folders, std::span<const vault::VaultItem> items,
    bool restore_deleted, bool align_hierarchy, bool match_content) {
    detail::DbLockGuard guard(*this);
    if (!db_) return std::unexpected(CoreError::not_unlocked());
    auto prepared =
        prepare(*this, *db_, folders, items, align_hierarchy, restore_deleted, match_content);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    PreparedImport& p = prepared->prepared;

    std::vector<storage::FolderRecord> folders_to_write;
    for (auto& [folder, state] : p.folders) {
        if (state == ImportEntityState::New ||
            (restore_deleted && state == ImportEntityState::Deleted))
            folders_to_write.push_back(std::move(folder));
    }
    std::vector<vault::VaultItem*> items_to_write;
    std::uint64_t realigned = 0;
    for (auto& [item, state] : p.items) {
        if (state == ImportEntityState::Realign) ++realigned;
        if (state == ImportEntityState::New || state == ImportEntityState::Realign ||
            (restore_deleted && state == ImportEntityState::Deleted)) {
            items_to_write.push_back(&item);
        }
    }

    // Every written row gets one instant; the sealed JSON keeps the item's own time.
    const common::Timestamp now = clock_->now();
    std::vector<storage::VaultItemRecord> records;
    records.reserve(items_to_write.size());
    for (vault::VaultItem* item : items_to_write) {
        const auto existing = prepared->rows.find(item->id);
        const ExistingRow* row = existing == prepared->rows.end() ? nullptr : &existing->second;
        std::optional<std::span<const std::uint8_t>> key;
        if (row && row->enc_item_key) key = std::span<const std::uint8_t>(*row->enc_item_key);
        const common::SecretString json = vault::serialize(*item);
        // Read back as the verified backup will read the row: an item written that does
        // not would stop every later backup.
        if (auto unreadable = backup_reading_failure(json); unreadable) {
            return std::unexpected(CoreError::other(
                "An imported item would not read back; nothing was imported: " + *unreadable));
        }
        auto sealed = encrypt_item_payload(key, json.bytes());
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        records.push_back({.id = item->id,
                           .data = std::move(sealed->data),
                           .revision = row ? row->revision + 1 : 1,
                           .updated_at = now,
                           .deleted = false,
                           .folder_id = item->folder_id,
                           .favorite = item->favorite,
                           .enc_item_key = std::move(sealed->enc_item_key)});
    }
    if (auto written =
            db_->batch_import_folders_items_and_settings(folders_to_write, records, p.settings);
        !written) {
        return std::unexpected(CoreError(written.error()));
    }
    // Indexed as an unlock would index the rows: with the row's change time. The
    // index changes only under the database mutex, which is held here, so it
    // can be read and rebuilt without its own lock and swapped in at the end.
    for (vault::VaultItem* item : items_to_write) item->updated_at = now;
    std::optional<vault::SearchIndex> rebuilt;
    if (items_to_write.size() >= kRebuildIndexFrom) {
        std::vector<Uuid> index_ids;
        {
            std::shared_lock lock(index_mutex_);
            index_ids.reserve(index_.size());
            for (const auto* entry : index_.entries()) index_ids.push_back(entry->summary.id);
        }
        rebuilt = index_after_import(index_ids, prepared->readable, items_to_write);
    }
    {
        std::unique_lock lock(index_mutex_);
        if (rebuilt) {
            std::swap(index_, *rebuilt);
        } else {
            for (const vault::VaultItem* item : items_to_write) index_.update_item(*item);
        }
    }  // the old index is wiped as `rebuilt` goes
    common::log_info("Batch import wrote " + std::to_string(folders_to_write.size()) +
                     " folders and " + std::to_string(items_to_write.size()) + " items (" +
                     std::to_string(p.existing_items) + " existing items preserved)");
    return ImportOutcome{.new_items = p.new_items,
                         .restored_items = restore_deleted ? p.deleted_items : 0,
                         .existing_items = p.existing_items,
                         .deleted_items = p.deleted_items,
                         .realigned_items = realigned,
                         .new_collections = p.new_collections,
                         .restored_collections = restore_deleted ? p.deleted_collections : 0,
                         .existing_collections = p.existing_collections,
                         .deleted_collections = p.deleted_collections};
}

CoreResult<void> SessionHandle::batch_import(std::span<const storage::FolderRecord> folders,
                                             std::span<const vault::VaultItem> items) {
    CORVANE_TRY(batch_import_with_options_and_alignment(folders, items, false, false));
    return {};
}

CoreResult<void> SessionHandle::batch_save_items(std::span<const vault::VaultItem> items) {
    CORVANE_TRY(batch_import_with_options_and_alignment({}, items, false, false));
    return {};
}

CoreResult<std::uint64_t> SessionHandle::batch_save_copies(
    std::span<const vault::VaultItem> items) {
    auto outcome = apply_import({}, items, false, false, false);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return outcome->new_items;
}

}  // namespace corvane::core::session
