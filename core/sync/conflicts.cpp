// Conflicts after they are recorded: the list of current conflicts, the automatic
// three-way merge the sync cycle tries on each, and the user's choice of a side.
// Every write of one merge or one resolution is one transaction: the chosen row,
// the archived other version, the queue and the conflict rows change together.
#include <functional>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "core/session/item_rows.hpp"
#include "core/sync/merge.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/sync_support.hpp"
#include "storage/items.hpp"
#include "vault/item.hpp"

namespace corvane::core::sync {
namespace {

// The sync manager's check just before a merge or a resolution commits.
using CommitCheck = std::function<CoreResult<void>()>;

constexpr std::string_view kSyncInProgress =
    "Cloud sync is in progress. Retry conflict resolution when it finishes.";

std::optional<vault::VaultItem> decode_item(const session::SessionHandle& session,
                                            const std::optional<std::vector<std::uint8_t>>& key,
                                            std::span<const std::uint8_t> data) {
    auto plaintext = session.decrypt_item_payload(key_span(key), data);
    if (!plaintext) return std::nullopt;
    auto item = vault::deserialize(plaintext->span());
    if (!item) return std::nullopt;
    return std::move(*item);
}

// The remote side of a conflict as a vault row: the stored columns, with the sealed
// item's folder, favourite and change time where the copy opened.
storage::VaultItemRecord remote_record(const common::Uuid& id, const ConflictInfo& conflict,
                                       common::Timestamp updated_at,
                                       std::optional<common::Uuid> folder) {
    return storage::VaultItemRecord{
        .id = id,
        .data = conflict.remote_data,
        .revision = *conflict.remote_revision,
        .updated_at = updated_at,
        .deleted = conflict.remote_deleted,
        .folder_id = folder,
        .favorite = conflict.remote_favorite,
        .enc_item_key = conflict.remote_enc_item_key,
    };
}

// Both sides the same (typically a push whose answer was lost): nothing for the user to
// choose; the queued change is settled.
CoreResult<bool> settle_identical(storage::Database& db, const session::SessionHandle& session,
                                  const ConflictInfo& conflict, const common::Uuid& item_id,
                                  std::int64_t remote_revision, const CommitCheck& before_commit) {
    auto local_row = db.get_item(item_id);
    if (!local_row) return std::unexpected(CoreError(local_row.error()));
    if (!*local_row || (*local_row)->deleted != conflict.remote_deleted) return false;
    auto local_item = decode_item(session, (*local_row)->enc_item_key, (*local_row)->data);
    auto remote_item = decode_item(session, conflict.remote_enc_item_key, conflict.remote_data);
    if (!local_item || !remote_item || remote_item->id != item_id ||
        !merge::same_state(*local_item, *remote_item)) {
        return false;
    }
    auto done = db.deferred_transaction([&]() -> std::expected<void, CoreError> {
        if (auto r = db.settle_queued_item(item_id, remote_revision); !r) {
            return std::unexpected(CoreError(r.error()));
        }
        return before_commit();
    });
    if (!done) return std::unexpected(done.error());
    return true;
}

// The service's side does not open as this item (it was refused when it came): nothing
// there can be chosen, so the queued local change is based on that revision and pushed
// over it.
CoreResult<bool> keep_local_over_unreadable(
    storage::Database& db, const session::SessionHandle& session, const ConflictInfo& conflict,
    const common::Uuid& item_id, std::int64_t remote_revision, const CommitCheck& before_commit) {
    auto queued = db.sync_queue_base_revision(item_id);
    if (!queued) return std::unexpected(CoreError(queued.error()));
    if (!*queued) return false;
    auto remote_item = decode_item(session, conflict.remote_enc_item_key, conflict.remote_data);
    if (remote_item && remote_item->id == item_id) return false;
    auto done = db.deferred_transaction([&]() -> std::expected<void, CoreError> {
        if (auto r = db.set_item_server_revision(item_id, remote_revision); !r) {
            return std::unexpected(CoreError(r.error()));
        }
        if (auto r = db.rebase_sync_queue(item_id, remote_revision); !r) {
            return std::unexpected(engine_error(r.error()));
        }
        if (auto r = db.delete_conflicts_for_item(conflict.item_id); !r) {
            return std::unexpected(engine_error(r.error()));
        }
        return before_commit();
    });
    if (!done) return std::unexpected(done.error());
    common::log_warn("The cloud service's copy of item " + conflict.item_id +
                     " does not open as this item; the local copy replaces it");
    return true;
}

// The three-way merge of both sides, written with both versions archived and the merged
// row queued in place of the local change; false when the sides cannot be merged.
CoreResult<bool> merge_sides(storage::Database& db, session::SessionHandle& session,
                             const ConflictInfo& conflict, const common::Uuid& item_id,
                             std::int64_t remote_revision, const CommitCheck& before_commit) {
    auto local_row = db.get_item(item_id);
    if (!local_row) return std::unexpected(CoreError(local_row.error()));
    if (!*local_row || (*local_row)->deleted) return false;
    const storage::VaultItemRecord& local = **local_row;
    auto queued = db.sync_queue_base_revision(item_id);
    if (!queued) return std::unexpected(CoreError(queued.error()));
    if (!*queued) return false;
    if (local.enc_item_key != conflict.remote_enc_item_key) return false;

    auto local_item = decode_item(session, local.enc_item_key, local.data);
    auto remote_item = decode_item(session, conflict.remote_enc_item_key, conflict.remote_data);
    if (!local_item || !remote_item) return false;
    // Each side as sealed and as this vault shows it: the service's envelope has
    // no say in either, and a folder deleted here takes neither side back.
    auto live = session::live_folders(db);
    if (!live) return std::unexpected(live.error());
    session::apply_row_columns(*local_item, local, *live);
    const std::optional<common::Uuid> remote_sealed_folder = remote_item->folder_id;
    if (remote_item->folder_id && !live->contains(*remote_item->folder_id)) {
        remote_item->folder_id.reset();
    }
    if (local_item->id != item_id || remote_item->id != item_id) return false;

    auto result = merge::merge_items(*local_item, *remote_item, session.clock()->now());
    if (!result) return false;
    std::int64_t revision = 0;
    if (__builtin_add_overflow(std::max(local.revision, remote_revision), std::int64_t{1},
                               &revision)) {
        return false;
    }
    const common::SecretString json = vault::serialize(*result);
    auto sealed = session.encrypt_item_payload(key_span(local.enc_item_key), json.bytes());
    if (!sealed) return std::unexpected(sealed.error());
    const storage::VaultItemRecord merged_row{
        .id = item_id,
        .data = std::move(sealed->data),
        .revision = revision,
        .updated_at = result->updated_at,
        .deleted = false,
        .folder_id = result->folder_id,
        .favorite = result->favorite,
        .enc_item_key = std::move(sealed->enc_item_key),
    };
    storage::VaultItemRecord remote =
        remote_record(item_id, conflict, remote_item->updated_at, remote_sealed_folder);
    remote.favorite = remote_item->favorite;

    auto written = db.deferred_transaction([&]() -> std::expected<void, CoreError> {
        if (auto r = db.upsert_item_with_version(remote, &local, storage::kReasonAutoMergeLocal);
            !r) {
            return std::unexpected(CoreError(r.error()));
        }
        if (auto r =
                db.upsert_item_with_version(merged_row, &remote, storage::kReasonAutoMergeRemote);
            !r) {
            return std::unexpected(CoreError(r.error()));
        }
        if (auto r = db.set_item_server_revision(item_id, remote_revision); !r) {
            return std::unexpected(CoreError(r.error()));
        }
        if (auto r = db.delete_sync_queue_for_item(conflict.item_id); !r) {
            return std::unexpected(engine_error(r.error()));
        }
        if (auto r = db.insert_merged_queue_row(
                conflict.item_id, merged_row.data, merged_row.updated_at, remote_revision,
                key_span(merged_row.enc_item_key), merged_row.folder_id, merged_row.favorite);
            !r) {
            return std::unexpected(engine_error(r.error()));
        }
        // The merged row carries the item's folder and favourite itself.
        if (auto r = db.delete_setting(std::string(storage::kQueueMetaPrefix) + conflict.item_id);
            !r) {
            return std::unexpected(engine_error(r.error()));
        }
        if (auto r = db.delete_conflicts_for_item(conflict.item_id); !r) {
            return std::unexpected(engine_error(r.error()));
        }
        return before_commit();
    });
    if (!written) return std::unexpected(written.error());
    return true;
}

// The kept row rewritten with the side not kept as the newest entry of its history
// (the oldest dropped past the bound), so the user can still take that side back:
// here, and on every other device once the row is pushed. None when there is
// nothing to keep: a deletion, a copy that does not open as this item, or the same
// state as the kept one.
CoreResult<std::optional<storage::VaultItemRecord>> with_dropped_in_history(
    storage::Database& db, const session::SessionHandle& session,
    const storage::VaultItemRecord& kept, std::optional<vault::VaultItem> dropped) {
    if (kept.deleted || !dropped || dropped->id != kept.id) return std::nullopt;
    auto item = decode_item(session, kept.enc_item_key, kept.data);
    if (!item || item->id != kept.id || merge::same_state(*item, *dropped)) return std::nullopt;
    auto live = session::live_folders(db);
    if (!live) return std::unexpected(live.error());
    if (dropped->folder_id && !live->contains(*dropped->folder_id)) dropped->folder_id.reset();
    dropped->history.clear();
    item->history.push_back(
        vault::HistoryEntry{.data = vault::serialize(*dropped), .timestamp = dropped->updated_at});
    session::trim_history(item->history);
    item->updated_at = session.clock()->now();
    const common::SecretString json = vault::serialize(*item);
    auto sealed = session.encrypt_item_payload(key_span(kept.enc_item_key), json.bytes());
    if (!sealed) return std::unexpected(sealed.error());
    storage::VaultItemRecord rewritten = kept;
    rewritten.data = std::move(sealed->data);
    rewritten.enc_item_key = std::move(sealed->enc_item_key);
    rewritten.updated_at = item->updated_at;
    return rewritten;
}

// Writes `rewritten` over the row it was made from and queues it, based on the
// service's revision the caller has set.
CoreResult<void> write_and_queue(storage::Database& db, const storage::VaultItemRecord& rewritten) {
    if (auto r = db.upsert_item(rewritten); !r) return std::unexpected(CoreError(r.error()));
    if (auto r = db.enqueue_local_item(rewritten, storage::kQueueUpsert); !r) {
        return std::unexpected(CoreError(r.error()));
    }
    return {};
}

// The conflict is still the one the user looked at (detected at the time shown) and the
// local row still the one shown beside it; the same instants written in another form match.
CoreResult<void> still_as_shown(storage::Database& db, const common::Uuid& item_id,
                                const std::string& id_text,
                                const storage::RemoteConflictFields& row,
                                std::optional<std::string_view> expected_detected_at,
                                std::optional<std::string_view> expected_local_updated_at) {
    if (expected_detected_at && !storage::same_sync_time(*expected_detected_at, row.detected_at)) {
        return std::unexpected(CoreError::sync_conflict(id_text));
    }
    if (expected_local_updated_at) {
        auto local = db.get_item(item_id);
        if (!local || !*local ||
            !storage::same_sync_time(*expected_local_updated_at,
                                     storage::sync_time_text((*local)->updated_at))) {
            return std::unexpected(CoreError::sync_conflict(id_text));
        }
    }

    return {};
}

// "local": the local row stays, based on the service's revision, with the service's copy
// archived as a version and put into the item's history, and queued again.
CoreResult<void> keep_local(storage::Database& db, const session::SessionHandle& session,
                            const common::Uuid& item_id, const storage::RemoteConflictFields& row) {
    if (!row.remote_revision) {
        return std::unexpected(CoreError::other(
            "remote conflict revision is missing; sync again before keeping local"));
    }
    if (row.remote_metadata_complete && row.remote_updated_at) {
        auto time = common::parse_rfc3339(*row.remote_updated_at);
        std::optional<common::Uuid> folder;
        bool folder_ok = true;
        if (row.remote_folder_id) {
            auto parsed = common::Uuid::parse(*row.remote_folder_id);
            folder_ok = parsed.has_value();
            if (parsed) folder = *parsed;
        }
        auto local = db.get_item(item_id);
        if (!local) return std::unexpected(CoreError(local.error()));
        if (time && folder_ok && *local) {
            const storage::VaultItemRecord remote{
                .id = item_id,
                .data = row.remote_data,
                .revision = *row.remote_revision,
                .updated_at = *time,
                .deleted = row.remote_deleted,
                .folder_id = folder,
                .favorite = row.remote_favorite,
                .enc_item_key = row.remote_enc_item_key,
            };
            if (auto r = db.upsert_item_with_version(**local, &remote,
                                                     storage::kReasonConflictKeepLocalRemote);
                !r) {
                return std::unexpected(CoreError(r.error()));
            }
        }
    }
    if (auto r = db.set_item_server_revision(item_id, *row.remote_revision); !r) {
        return std::unexpected(CoreError(r.error()));
    }
    if (auto r = db.rebase_sync_queue(item_id, *row.remote_revision); !r) {
        return std::unexpected(engine_error(r.error()));
    }
    auto local = db.get_item(item_id);
    if (!local) return std::unexpected(CoreError(local.error()));
    if (*local && !row.remote_deleted) {
        auto rewritten = with_dropped_in_history(
            db, session, **local, decode_item(session, row.remote_enc_item_key, row.remote_data));
        if (!rewritten) return std::unexpected(rewritten.error());
        if (*rewritten) return write_and_queue(db, **rewritten);
    }
    // A conflict recorded without a queued change (a version the service
    // brought back after this device had replaced it): the kept copy
    // must still reach the service, or it keeps the other one.
    auto queued = db.sync_queue_base_revision(item_id);
    if (!queued) return std::unexpected(CoreError(queued.error()));
    if (!*queued && *local) {
        const std::string_view operation =
            (*local)->deleted ? storage::kQueueDelete : storage::kQueueUpsert;
        if (auto r = db.enqueue_local_item(**local, operation); !r) {
            return std::unexpected(CoreError(r.error()));
        }
    }
    return {};
}

// "remote": the service's copy replaces the local row (archived as a version), placed and
// marked as the sealed copy says, and the item's queued changes go. The local state goes
// into the item's history, and that copy is queued so the other devices have it too.
CoreResult<void> keep_remote(storage::Database& db, const session::SessionHandle& session,
                             const common::Uuid& item_id, const std::string& id_text,
                             const storage::RemoteConflictFields& row) {
    if (!row.remote_metadata_complete) {
        return std::unexpected(
            CoreError::other("remote conflict metadata is incomplete; keep local or sync again"));
    }
    if (!row.remote_revision) {
        return std::unexpected(CoreError::other("remote conflict missing revision"));
    }
    if (!row.remote_updated_at) {
        return std::unexpected(CoreError::other("remote conflict missing updated_at"));
    }
    auto time = common::parse_rfc3339(*row.remote_updated_at);
    if (!time) {
        return std::unexpected(CoreError::other("invalid remote updated_at: " + time.error()));
    }
    std::optional<common::Uuid> folder;
    if (row.remote_folder_id) {
        auto parsed = common::Uuid::parse(*row.remote_folder_id);
        if (!parsed) {
            return std::unexpected(CoreError::other("invalid remote folder_id: " + parsed.error()));
        }
        folder = *parsed;
    }
    bool favorite = row.remote_favorite;
    common::Timestamp updated_at = *time;
    if (!row.remote_deleted) {
        auto plaintext =
            session.decrypt_item_payload(key_span(row.remote_enc_item_key), row.remote_data);
        if (!plaintext) return std::unexpected(plaintext.error());
        auto item = vault::deserialize(plaintext->span());
        if (!item) {
            return std::unexpected(CoreError::other("remote conflict payload is unreadable: " +
                                                    item.error().to_string()));
        }
        if (item->id != item_id) return std::unexpected(CoreError::sync_conflict(id_text));
        // The sealed copy says where it lives and what it is marked.
        folder = item->folder_id;
        favorite = item->favorite;
        updated_at = item->updated_at;
    } else if (auto item = decode_item(session, row.remote_enc_item_key, row.remote_data);
               item && item->id == item_id) {
        folder = item->folder_id;
        favorite = item->favorite;
    }
    auto local = db.get_item(item_id);
    if (!local) return std::unexpected(CoreError(local.error()));
    // A deletion goes to the trash from now: its 30 days count from when
    // this device took it, not from a time the service stated.
    if (row.remote_deleted) {
        updated_at = *local && (*local)->deleted ? (*local)->updated_at : session.clock()->now();
    }
    const storage::VaultItemRecord remote{
        .id = item_id,
        .data = row.remote_data,
        .revision = *row.remote_revision,
        .updated_at = updated_at,
        .deleted = row.remote_deleted,
        // The sealed copy's folder, as sealed: one deleted here shows as none and does
        // not take the item back, and the column never says otherwise than the copy.
        .folder_id = folder,
        .favorite = favorite,
        .enc_item_key = row.remote_enc_item_key,
    };
    const storage::VaultItemRecord* previous = *local ? &**local : nullptr;
    if (auto r = db.upsert_item_with_version(remote, previous, storage::kReasonConflictUseRemote);
        !r) {
        return std::unexpected(CoreError(r.error()));
    }
    if (auto r = db.set_item_server_revision(item_id, *row.remote_revision); !r) {
        return std::unexpected(CoreError(r.error()));
    }
    if (auto r = db.delete_sync_queue_for_item(id_text); !r) {
        return std::unexpected(engine_error(r.error()));
    }
    // With the queue emptied, a queued folder override of the item would
    // outlive its rows and misplace the item's next local change.
    if (auto r = db.delete_setting(std::string(storage::kQueueMetaPrefix) + id_text); !r) {
        return std::unexpected(engine_error(r.error()));
    }
    if (!previous || previous->deleted) return {};
    auto rewritten = with_dropped_in_history(
        db, session, remote, decode_item(session, previous->enc_item_key, previous->data));
    if (!rewritten) return std::unexpected(rewritten.error());
    if (*rewritten) return write_and_queue(db, **rewritten);
    return {};
}
}  // namespace

CoreResult<std::vector<ConflictInfo>> SyncManager::list_conflicts() {
    return session_->with_db([](storage::Database& db) -> CoreResult<std::vector<ConflictInfo>> {
        auto rows = db.list_current_conflicts();
        if (!rows) return std::unexpected(engine_error(rows.error()));
        return std::move(*rows);
    });
}

CoreResult<std::size_t> SyncManager::auto_resolve_conflicts_inner() {
    auto conflicts = list_conflicts();
    if (!conflicts) return std::unexpected(conflicts.error());
    const CommitCheck commit = [this] { return before_commit(); };
    std::size_t merged_count = 0;
    for (const ConflictInfo& conflict : *conflicts) {
        // Eligibility needs nothing from the database.
        if (!conflict.remote_metadata_complete) continue;
        if (!conflict.remote_revision || *conflict.remote_revision < 0) continue;
        auto item_id = common::Uuid::parse(conflict.item_id);
        if (!item_id) continue;
        const std::int64_t remote_revision = *conflict.remote_revision;

        auto settled = session_->with_db([&](storage::Database& db) {
            return settle_identical(db, *session_, conflict, *item_id, remote_revision, commit);
        });
        if (!settled) return std::unexpected(settled.error());
        if (*settled) continue;

        auto kept = session_->with_db([&](storage::Database& db) {
            return keep_local_over_unreadable(db, *session_, conflict, *item_id, remote_revision,
                                              commit);
        });
        if (!kept) return std::unexpected(kept.error());
        if (*kept) continue;

        if (conflict.remote_deleted) continue;
        if (!conflict.remote_updated_at || !common::parse_rfc3339(*conflict.remote_updated_at)) {
            continue;
        }
        if (conflict.remote_folder_id && !common::Uuid::parse(*conflict.remote_folder_id)) continue;

        auto merged = session_->with_db([&](storage::Database& db) {
            return merge_sides(db, *session_, conflict, *item_id, remote_revision, commit);
        });
        if (!merged) return std::unexpected(merged.error());
        if (*merged) ++merged_count;
    }
    if (merged_count > 0) {
        if (auto rebuilt = session_->rebuild_search_index(); !rebuilt) {
            return std::unexpected(rebuilt.error());
        }
    }
    return merged_count;
}

CoreResult<void> SyncManager::resolve_conflict_if_unchanged(
    std::string_view item_id_text, std::string_view keep,
    std::optional<std::string_view> expected_detected_at,
    std::optional<std::string_view> expected_local_updated_at) {
    auto held = sync_mutex_.try_lock();
    if (!held) return std::unexpected(CoreError::invalid_input(std::string(kSyncInProgress)));
    auto parsed_id = common::Uuid::parse(item_id_text);
    if (!parsed_id) return std::unexpected(CoreError::invalid_input(parsed_id.error()));
    const common::Uuid item_id = *parsed_id;
    const std::string id_text = item_id.to_string();

    auto resolved = session_->with_db([&](storage::Database& db) -> CoreResult<void> {
        return db.deferred_transaction([&]() -> CoreResult<void> {
            auto found = db.newest_conflict(item_id);
            // A failing lookup counts as no row.
            std::optional<storage::RemoteConflictFields> row;
            if (found && *found) row = std::move(**found);
            if (!row) {
                if (expected_detected_at) return std::unexpected(CoreError::sync_conflict(id_text));
                return {};
            }
            if (auto same = still_as_shown(db, item_id, id_text, *row, expected_detected_at,
                                           expected_local_updated_at);
                !same) {
                return same;
            }

            if (keep == "local") {
                if (auto kept = keep_local(db, *session_, item_id, *row); !kept) return kept;
            } else if (keep == "remote") {
                if (auto kept = keep_remote(db, *session_, item_id, id_text, *row); !kept)
                    return kept;
            } else {
                return std::unexpected(CoreError::other("invalid conflict resolution '" +
                                                        std::string(keep) +
                                                        "' (expected 'local' or 'remote')"));
            }
            if (auto r = db.delete_conflicts_for_item(id_text); !r) {
                return std::unexpected(engine_error(r.error()));
            }
            return before_commit();
        });
    });
    if (!resolved) return resolved;
    // The rows were written past the search index: the item's entry now follows the kept
    // side (another name, or the trash). The resolution itself stands either way.
    if (auto indexed = session_->reindex_items(std::span(&item_id, 1)); !indexed) {
        common::log_warn("Search index not updated after resolving a conflict on item " + id_text +
                         ": " + indexed.error().message());
    }
    return {};
}

}  // namespace corvane::core::sync
