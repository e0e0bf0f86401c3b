// Folder rows, the rules that keep their tree sound (live parents, no cycles, at
// most ten levels) and their sync bookkeeping: the dirty mark, tombstones kept
// until the server acknowledges a deletion, and the acknowledgement of a push.
#include "storage/folders.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "common/time.hpp"
#include "storage/database.hpp"
#include "storage/items.hpp"
#include "storage/row_decoders.hpp"

namespace corvane::storage {
namespace {

constexpr std::string_view kHierarchySelf = "a collection cannot contain itself";
constexpr std::string_view kHierarchyDescendant =
    "a collection cannot be moved into one of its descendants";
constexpr std::string_view kHierarchyCycle = "the collection hierarchy contains a cycle";
constexpr std::string_view kHierarchyTooDeep = "collection hierarchy cannot exceed 10 levels";
constexpr std::string_view kHierarchyMissingParent =
    "the selected parent collection does not exist";

std::unexpected<StorageError> hierarchy_error(std::string_view text) {
    return std::unexpected(StorageError::invalid_folder_hierarchy(std::string(text)));
}

std::expected<std::optional<common::Uuid>, StorageError> read_parent(const Row& row) {
    return parse_optional_uuid_col(row, 0);
}

std::expected<std::pair<FolderRecord, bool>, StorageError> row_to_folder_state(const Row& row) {
    auto record = row_to_folder_record(row);
    if (!record) return std::unexpected(record.error());
    auto deleted = row.get_flag(4);
    if (!deleted) return std::unexpected(deleted.error());
    return std::pair<FolderRecord, bool>(std::move(*record), *deleted);
}

std::expected<DirtyFolder, StorageError> row_to_dirty_folder(const Row& row) {
    DirtyFolder folder;
    auto id = parse_uuid_col(row, 0);
    if (!id) return std::unexpected(id.error());
    folder.id = *id;
    auto name = row.get_text(1);
    if (!name) return std::unexpected(name.error());
    folder.name = std::move(*name);
    auto parent = parse_optional_uuid_col(row, 2);
    if (!parent) return std::unexpected(parent.error());
    folder.parent_id = *parent;
    auto deleted = row.get_flag(3);
    if (!deleted) return std::unexpected(deleted.error());
    folder.deleted = *deleted;
    auto revision = row.get_int64(4);
    if (!revision) return std::unexpected(revision.error());
    folder.server_revision = *revision;
    return folder;
}

struct DetachedItem {
    std::string id;
    bool favorite = false;
};

std::expected<DetachedItem, StorageError> row_to_detached_item(const Row& row) {
    auto id = row.get_text(0);
    if (!id) return std::unexpected(id.error());
    auto favorite = row.get_flag(1);
    if (!favorite) return std::unexpected(favorite.error());
    return DetachedItem{std::move(*id), *favorite};
}

std::expected<void, StorageError> done(const std::expected<std::int64_t, StorageError>& executed) {
    if (!executed) return std::unexpected(executed.error());
    return {};
}

}  // namespace

std::expected<FolderRecord, StorageError> row_to_folder_record(const Row& row) {
    FolderRecord folder;
    auto id = parse_uuid_col(row, 0);
    if (!id) return std::unexpected(id.error());
    folder.id = *id;
    auto name = row.get_text(1);
    if (!name) return std::unexpected(name.error());
    folder.name = std::move(*name);
    auto parent = parse_optional_uuid_col(row, 2);
    if (!parent) return std::unexpected(parent.error());
    folder.parent_id = *parent;
    auto created = parse_datetime_col(row, 3);
    if (!created) return std::unexpected(created.error());
    folder.created_at = *created;
    return folder;
}

// ---- Reads

std::expected<std::vector<FolderRecord>, StorageError> Database::list_folders() {
    return query_list(
        "SELECT id, name, parent_id, created_at FROM folders WHERE deleted = 0 ORDER BY name",
        row_to_folder_record);
}

std::expected<std::vector<common::Uuid>, StorageError> Database::list_live_folder_ids() {
    return query_list("SELECT id FROM folders WHERE deleted = 0",
                      [](const Row& row) { return parse_uuid_col(row, 0); });
}

std::expected<std::vector<std::pair<FolderRecord, bool>>, StorageError>
Database::list_all_folder_states() {
    return query_list("SELECT id, name, parent_id, created_at, deleted FROM folders ORDER BY name",
                      row_to_folder_state);
}

std::expected<std::vector<DirtyFolder>, StorageError> Database::list_dirty_folders() {
    return query_list(
        "SELECT id, name, parent_id, deleted, server_revision FROM folders WHERE sync_dirty = 1",
        row_to_dirty_folder);
}

std::expected<std::optional<bool>, StorageError> Database::folder_sync_dirty(
    const common::Uuid& id) {
    return query_optional("SELECT sync_dirty FROM folders WHERE id = ?1", read_flag, id);
}

std::expected<std::optional<std::int64_t>, StorageError> Database::folder_server_revision(
    const common::Uuid& id) {
    return query_optional("SELECT server_revision FROM folders WHERE id = ?1", read_int64, id);
}

// ---- Tree rules

std::expected<void, StorageError> Database::validate_folder_parent(
    const std::optional<common::Uuid>& folder_id, const std::optional<common::Uuid>& parent_id) {
    if (!parent_id) return {};
    if (folder_id && *folder_id == *parent_id) return hierarchy_error(kHierarchySelf);

    common::Uuid current = *parent_id;
    std::unordered_set<common::Uuid> visited;
    visited.reserve(kMaxFolderDepth);
    int budget = kMaxFolderDepth;
    for (;;) {
        if (folder_id && *folder_id == current) return hierarchy_error(kHierarchyDescendant);
        if (!visited.insert(current).second) return hierarchy_error(kHierarchyCycle);
        if (--budget == 0) return hierarchy_error(kHierarchyTooDeep);
        auto parent = query_optional("SELECT parent_id FROM folders WHERE id = ?1 AND deleted = 0",
                                     read_parent, current);
        if (!parent) return std::unexpected(parent.error());
        if (!*parent) return hierarchy_error(kHierarchyMissingParent);
        if (!**parent) break;
        current = ***parent;
    }

    // The walk bounds the level of the placed folder only. A folder that moves
    // takes its sub-tree along, so the deepest of its live descendants must also
    // stay within the limit. The recursion stops one level past the limit, which
    // also ends it on a loop in server data.
    if (!folder_id) return {};
    const auto parent_level = static_cast<std::int64_t>(visited.size());
    auto height = query_one(
        "WITH RECURSIVE below(id, depth) AS ("
        " SELECT id, 1 FROM folders WHERE parent_id = ?1 AND deleted = 0"
        " UNION ALL"
        " SELECT f.id, below.depth + 1 FROM folders AS f JOIN below ON f.parent_id = below.id"
        " WHERE f.deleted = 0 AND below.depth < ?2)"
        " SELECT COALESCE(MAX(depth), 0) FROM below",
        read_int64, *folder_id, kMaxFolderDepth);
    if (!height) return std::unexpected(height.error());
    if (parent_level + 1 + *height > kMaxFolderDepth) return hierarchy_error(kHierarchyTooDeep);
    return {};
}

// ---- Local changes

std::expected<void, StorageError> Database::create_folder(const FolderRecord& folder) {
    if (auto valid = validate_folder_parent(std::nullopt, folder.parent_id); !valid) return valid;
    return done(
        execute("INSERT INTO folders (id, name, parent_id, created_at, sync_dirty) VALUES (?1, ?2, "
                "?3, ?4, 1)",
                folder.id, folder.name, folder.parent_id, folder.created_at));
}

std::expected<void, StorageError> Database::rename_folder(const common::Uuid& id,
                                                          std::string_view name) {
    auto changed = execute(
        "UPDATE folders SET name = ?2, sync_dirty = 1 WHERE id = ?1 AND deleted = 0", id, name);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(StorageError::not_found("Folder not found"));
    return {};
}

std::expected<void, StorageError> Database::update_folder(
    const common::Uuid& id, std::string_view name, const std::optional<common::Uuid>& parent_id) {
    if (auto valid = validate_folder_parent(id, parent_id); !valid) return valid;
    auto changed = execute(
        "UPDATE folders SET name = ?2, parent_id = ?3, sync_dirty = 1 WHERE id = ?1 AND deleted = "
        "0",
        id, name, parent_id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(StorageError::not_found("Folder not found"));
    return {};
}

// Deleting, removing and detaching run in the immediate scope: a failure half-way
// must not leave the items detached while the folder row stays, or the
// sub-folders moved while the queue still names the old folder.
std::expected<void, StorageError> Database::delete_folder(const common::Uuid& id) {
    return immediate_scope([&]() -> std::expected<void, StorageError> {
        auto server_revision =
            query_optional("SELECT server_revision FROM folders WHERE id = ?1", read_int64, id);
        if (!server_revision) return std::unexpected(server_revision.error());
        if (!*server_revision) return {};
        // Items whose last change the server already has: their move to the top level
        // is a change of their own, queued once each (items still queued have their
        // queued entry rewritten by the detach). Items in the trash too, as deletions,
        // or the service's copy would keep naming the folder.
        auto settled = list_settled_items_in_folder(id);
        if (!settled) return std::unexpected(settled.error());
        if (auto detached = detach_folder_children(id); !detached) return detached;
        for (const common::Uuid& item : *settled) {
            auto moved = get_item(item);
            if (!moved) return std::unexpected(moved.error());
            if (!*moved) continue;
            const std::string_view operation = (*moved)->deleted ? kQueueDelete : kQueueUpsert;
            if (auto queued = enqueue_local_item(**moved, operation); !queued) return queued;
        }
        if (**server_revision <= 0) return done(execute("DELETE FROM folders WHERE id = ?1", id));
        return done(execute("UPDATE folders SET deleted = 1, sync_dirty = 1 WHERE id = ?1", id));
    });
}

std::expected<std::vector<common::Uuid>, StorageError> Database::list_settled_items_in_folder(
    const common::Uuid& id) {
    return query_list(
        // The queue has no index on item_id: NOT IN reads it once, where a correlated
        // NOT EXISTS would read it again for every item of the folder.
        "SELECT id FROM vault_items WHERE folder_id = ?1 AND id NOT IN "
        "(SELECT item_id FROM sync_queue)",
        [](const Row& row) { return parse_uuid_col(row, 0); }, id);
}

std::expected<std::vector<common::Uuid>, StorageError> Database::list_items_in_folder(
    const common::Uuid& id) {
    return query_list(
        "SELECT id FROM vault_items WHERE folder_id = ?1",
        [](const Row& row) { return parse_uuid_col(row, 0); }, id);
}

std::expected<void, StorageError> Database::detach_folder_children(const common::Uuid& id) {
    return immediate_scope([&]() -> std::expected<void, StorageError> {
        // The folder's items that have a queued change: the queue is read once for all
        // of them (it has no index on item_id), not once per item.
        auto items = query_list(
            "SELECT id, favorite FROM vault_items WHERE folder_id = ?1 AND id IN "
            "(SELECT item_id FROM sync_queue)",
            row_to_detached_item, id);
        if (!items) return std::unexpected(items.error());
        if (auto requeued = execute(
                "UPDATE sync_queue SET folder_id = NULL, favorite = (SELECT v.favorite FROM "
                "vault_items v WHERE v.id = sync_queue.item_id) WHERE item_id IN (SELECT id "
                "FROM vault_items WHERE folder_id = ?1)",
                id);
            !requeued) {
            return std::unexpected(requeued.error());
        }
        if (auto moved =
                execute("UPDATE vault_items SET folder_id = NULL WHERE folder_id = ?1", id);
            !moved) {
            return std::unexpected(moved.error());
        }
        for (const DetachedItem& item : *items) {
            const std::string key = std::string(kQueueMetaPrefix) + item.id;
            const std::string value = item.favorite ? "|true" : "|false";
            auto meta = execute(
                "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                key, value);
            if (!meta) return std::unexpected(meta.error());
        }
        // A stored conflict whose remote copy sits in the folder would put the item
        // back into it when the user takes that copy.
        if (auto conflicts = execute(
                "UPDATE sync_conflicts SET remote_folder_id = NULL WHERE remote_folder_id = ?1",
                id);
            !conflicts) {
            return std::unexpected(conflicts.error());
        }
        return done(execute(
            "UPDATE folders SET parent_id = NULL, sync_dirty = 1 WHERE parent_id = ?1", id));
    });
}

// ---- Server changes

std::expected<void, StorageError> Database::upsert_folder(
    const common::Uuid& id, std::string_view name, const std::optional<common::Uuid>& parent_id,
    std::int64_t server_revision) {
    return done(execute(
        "INSERT INTO folders (id, name, parent_id, created_at, server_revision) VALUES (?1, ?2, "
        "?3, ?4, ?5) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, parent_id = excluded.parent_id, "
        "server_revision = excluded.server_revision, deleted = 0, sync_dirty = 0",
        id, name, parent_id, clock().now(), server_revision));
}

std::expected<void, StorageError> Database::remove_folder_local(const common::Uuid& id) {
    return immediate_scope([&]() -> std::expected<void, StorageError> {
        if (auto detached = detach_folder_children(id); !detached) return detached;
        return done(execute("DELETE FROM folders WHERE id = ?1", id));
    });
}

std::expected<void, StorageError> Database::acknowledge_folder_snapshot(
    const DirtyFolder& snapshot, std::int64_t server_revision) {
    // Only a row still equal to what was pushed is settled; one changed since
    // stays dirty for the next push.
    if (snapshot.deleted) {
        auto unchanged = query_optional(
            "SELECT 1 FROM folders WHERE id = ?1 AND name = ?2 AND parent_id IS ?3 AND "
            "deleted = ?4",
            read_int64, snapshot.id, snapshot.name, snapshot.parent_id, snapshot.deleted);
        if (!unchanged) return std::unexpected(unchanged.error());
        if (*unchanged) {
            // Sub-folders that came from the service after the deletion here still
            // name the tombstone; removing it must move them out as a change of
            // theirs, or the service would keep them in the folder.
            if (auto moved = execute(
                    "UPDATE folders SET parent_id = NULL, sync_dirty = 1 WHERE parent_id = ?1",
                    snapshot.id);
                !moved) {
                return std::unexpected(moved.error());
            }
            if (auto removed = execute("DELETE FROM folders WHERE id = ?1", snapshot.id); !removed)
                return std::unexpected(removed.error());
        }
    } else if (auto settled =
                   execute("UPDATE folders SET sync_dirty = 0 WHERE id = ?1 AND name = ?2 AND "
                           "parent_id IS ?3 AND deleted = ?4",
                           snapshot.id, snapshot.name, snapshot.parent_id, snapshot.deleted);
               !settled) {
        return std::unexpected(settled.error());
    }
    return done(execute("UPDATE folders SET server_revision = ?2 WHERE id = ?1", snapshot.id,
                        server_revision));
}

}  // namespace corvane::storage
