// The sync cycle's durable state in the vault database: the queue of local changes,
// the revision reached by the last complete pull, one pulled page, one push answer,
// the refresh token and the sealing of folder names. Every step is one with_db call;
// the writes of server data are all-or-nothing per page and per answer.
#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/session/folder_deletion.hpp"
#include "core/sync/merge.hpp"
#include "core/sync/remote_item.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/sync_support.hpp"
#include "crypto/sealed_blob.hpp"
#include "storage/items.hpp"
#include "storage/pulled_page.hpp"

namespace corvane::core::sync {
namespace {

constexpr std::int64_t kQueueReadLimit = 50;
constexpr std::string_view kSyncRevisionKey = "sync_revision";
constexpr std::string_view kRefreshTokenKey = "cloud_refresh_token";

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_revision(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// "queue_meta:{}" is "<folder id or empty>|<true, 1 or anything else>".
void apply_queue_meta(std::string_view meta, QueueEntry& entry) {
    const std::size_t bar = meta.find('|');
    const std::string_view folder = meta.substr(0, bar);
    auto parsed = common::Uuid::parse(folder);
    entry.folder_id = parsed ? std::optional<common::Uuid>(*parsed) : std::nullopt;
    std::string_view flag;
    if (bar != std::string_view::npos) {
        flag = meta.substr(bar + 1);
        flag = flag.substr(0, flag.find('|'));
    }
    entry.favorite = flag == "true" || flag == "1";
}

struct DecodedFolder {
    common::Uuid id;
    std::int64_t revision = 0;
    // None for a deletion.
    std::optional<std::pair<std::string, std::optional<common::Uuid>>> contents;
};

// What a folder shows when its name cannot be read.
constexpr std::string_view kUnreadableFolderName = "?";

std::string open_folder_name(const crypto::SymmetricKey& key,
                             const sync_protocol::EncryptedFolder& folder) {
    auto opened = crypto::aead::decrypt(key, folder.name);
    if (!opened) {
        // Never the bytes as they came: a service could make any text a folder name.
        common::log_warn("Folder " + folder.id.to_string() + " name decrypt failed");
        return std::string(kUnreadableFolderName);
    }
    const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
    if (common::is_valid_utf8(text)) return std::string(text);
    common::log_warn("Folder " + folder.id.to_string() + " name is not valid UTF-8");
    return std::string(kUnreadableFolderName);
}

bool in_range(std::int64_t revision) { return revision >= 0 && revision <= kMaxRevision; }

CoreResult<void> check_revisions(const sync_protocol::SyncPullResponse& page) {
    bool fine = in_range(page.current_revision);
    for (const auto& item : page.items) fine = fine && in_range(item.revision);
    for (const auto& folder : page.folders) fine = fine && in_range(folder.revision);
    if (!fine) return std::unexpected(CoreError::invalid_input(std::string(kRevisionOutOfRange)));
    return {};
}

// The highest revision a page brings.
std::int64_t highest_revision(const sync_protocol::SyncPullResponse& page, std::int64_t from) {
    for (const auto& item : page.items) from = std::max(from, item.revision);
    for (const auto& folder : page.folders) from = std::max(from, folder.revision);
    return from;
}

CoreResult<void> stored(std::expected<void, storage::StorageError> written) {
    if (!written) return std::unexpected(CoreError(written.error()));
    return {};
}

// One pulled item that opened, against what it meets here.
// `superseded` counts the versions kept for review as already replaced here.
CoreResult<void> apply_pulled_item(const session::SessionHandle& session, storage::Database& db,
                                   storage::PulledPageWriter& writer, RemoteItem remote,
                                   common::Timestamp now, std::size_t& superseded) {
    auto context = writer.context(remote.item.id);
    if (!context) return std::unexpected(CoreError(context.error()));
    const std::optional<storage::VaultItemRecord>& local = context->local;
    storage::VaultItemRecord& record = remote.record;
    // The trash keeps an item for 30 days from when this device learned of its
    // deletion; the time a service states must not shorten that.
    if (record.deleted) record.updated_at = local && local->deleted ? local->updated_at : now;
    const std::vector<std::uint8_t> no_local_data;

    if (context->queue_base) {
        // A queued change made on the revision the service has, or a later one,
        // already includes it; one made on an older revision is a conflict, unless
        // the service already holds the same (a push whose answer was lost).
        if (*context->queue_base >= record.revision) return {};
        if (local) {
            const auto local_item = open_local_row(session, *local);
            if (local_item && local->deleted == record.deleted &&
                merge::same_state(*local_item, remote.item)) {
                return stored(db.settle_queued_item(record.id, record.revision));
            }
        }
        return stored(writer.conflict(local ? local->data : no_local_data, record));
    }
    if (context->server_revision && *context->server_revision >= record.revision) return {};
    if (local) {
        const auto local_item = open_local_row(session, *local);
        if (local_item && merge::is_rollback(*local_item, remote.item)) {
            ++superseded;
            return stored(writer.conflict(local->data, record));
        }
    }
    return stored(writer.write(record, local));
}

// `moved` gets the items that left a deleted folder here.
CoreResult<void> apply_pulled_folders(const session::SessionHandle& session, storage::Database& db,
                                      const std::vector<DecodedFolder>& folders,
                                      std::vector<common::Uuid>& moved) {
    // A folder the service has sent before, or an older one, is not taken again:
    // an old version served anew must not roll a name or a place back.
    const auto wanted = [&](const DecodedFolder& folder) -> CoreResult<bool> {
        auto revision = db.folder_server_revision(folder.id);
        if (!revision) return std::unexpected(CoreError(revision.error()));
        if (*revision && **revision >= folder.revision) return false;
        auto dirty = db.folder_sync_dirty(folder.id);
        if (!dirty) return std::unexpected(CoreError(dirty.error()));
        // The local change wins until it is pushed.
        return !(*dirty && **dirty);
    };
    for (const DecodedFolder& folder : folders) {
        if (folder.contents) continue;
        auto take = wanted(folder);
        if (!take) return std::unexpected(take.error());
        if (!*take) continue;
        // Without a row of the folder here, this device deleted it itself and moved its
        // items out then. An item the other device moved in meanwhile is moved out by
        // that device, which has the folder; cleared here in the column alone, it would
        // say otherwise than its sealed copy.
        auto known = db.folder_server_revision(folder.id);
        if (!known) return std::unexpected(CoreError(known.error()));
        if (!*known) continue;
        // The device that deleted the folder moved out every item it had in it, in the
        // same push, each sealed anew. What this device still has in it (moved in here
        // meanwhile, changed here and not yet pushed, or moved out by an older build in
        // the row's column only) moves out the same way, from here.
        auto out = session::move_items_out_of_folder(session, db, folder.id, {},
                                                     storage::kReasonSyncRemote);
        if (!out) return std::unexpected(std::move(out.error()));
        moved.insert(moved.end(), out->begin(), out->end());
        if (auto removed = stored(db.remove_folder_local(folder.id)); !removed) return removed;
    }

    // Parents before children: the service lists folders by revision and id, so a
    // sub-folder made in the same push as its parent may come first. A parent that
    // has no row once its turn has come (gone, or only on a loop of the page's own
    // folders) leaves the folder at the top level.
    std::unordered_map<common::Uuid, const DecodedFolder*> upserts;
    for (const DecodedFolder& folder : folders) {
        if (folder.contents) upserts.insert_or_assign(folder.id, &folder);
    }
    enum class Mark { Visiting, Done };
    std::unordered_map<common::Uuid, Mark> marks;
    std::function<CoreResult<void>(const DecodedFolder&)> place =
        [&](const DecodedFolder& folder) -> CoreResult<void> {
        if (marks.contains(folder.id)) return {};
        marks.emplace(folder.id, Mark::Visiting);
        std::optional<common::Uuid> parent = folder.contents->second;
        if (parent) {
            if (const auto found = upserts.find(*parent); found != upserts.end()) {
                if (auto placed = place(*found->second); !placed) return placed;
            }
            auto parent_row = db.folder_server_revision(*parent);
            if (!parent_row) return std::unexpected(CoreError(parent_row.error()));
            if (!*parent_row) parent.reset();
        }
        auto take = wanted(folder);
        if (!take) return std::unexpected(take.error());
        if (*take) {
            if (auto written = stored(
                    db.upsert_folder(folder.id, folder.contents->first, parent, folder.revision));
                !written) {
                return written;
            }
        }
        marks[folder.id] = Mark::Done;
        return {};
    };
    for (const DecodedFolder& folder : folders) {
        if (!folder.contents) continue;
        if (auto placed = place(folder); !placed) return placed;
    }
    return {};
}

}  // namespace

CoreResult<std::vector<QueueEntry>> SyncManager::read_sync_queue() {
    return session_->with_db([](storage::Database& db) -> CoreResult<std::vector<QueueEntry>> {
        auto rows = db.list_sync_queue_heads(kQueueReadLimit);
        if (!rows) return std::unexpected(engine_error(rows.error()));
        std::vector<QueueEntry> entries;
        entries.reserve(rows->size());
        for (storage::QueueRow& row : *rows) {
            auto item_id = common::Uuid::parse(row.item_id);
            if (!item_id) {
                common::log_warn("Corrupt sync_queue entry: invalid UUID '" + row.item_id + "'");
                continue;
            }
            std::optional<common::Uuid> folder;
            if (row.folder_id) {
                if (auto parsed = common::Uuid::parse(*row.folder_id)) folder = *parsed;
            }
            QueueEntry entry{
                .id = std::move(row.id),
                .operation = std::move(row.operation),
                .data = std::move(row.data),
                .created_at = std::move(row.created_at),
                .enc_item_key = std::move(row.enc_item_key),
                .item_id = *item_id,
                .row_id = row.row_id,
                .base_revision = row.base_revision.value_or(0),
                .folder_id = folder,
                .favorite = row.favorite,
            };
            auto meta =
                db.get_setting(std::string(storage::kQueueMetaPrefix) + entry.item_id.to_string());
            if (!meta) return std::unexpected(CoreError(meta.error()));
            if (*meta) apply_queue_meta(**meta, entry);
            entries.push_back(std::move(entry));
        }
        return entries;
    });
}

CoreResult<std::int64_t> SyncManager::get_local_revision() {
    return session_->with_db([](storage::Database& db) -> CoreResult<std::int64_t> {
        auto stored = db.get_setting(kSyncRevisionKey);
        if (!stored) return std::unexpected(CoreError(stored.error()));
        if (!*stored) return 0;
        if (auto revision = parse_revision(**stored)) return *revision;
        common::log_warn("sync_revision corrupted (value='" + **stored + "'), resetting to 0");
        if (auto reset = db.set_setting(kSyncRevisionKey, "0"); !reset) {
            return std::unexpected(CoreError(reset.error()));
        }
        return 0;
    });
}

CoreResult<PulledPageCounts> SyncManager::merge_pulled_items(
    const sync_protocol::SyncPullResponse& page) {
    if (auto checked = check_revisions(page); !checked) return std::unexpected(checked.error());
    auto since = get_local_revision();
    if (!since) return std::unexpected(since.error());
    return merge_pulled_items(page, highest_revision(page, *since));
}

CoreResult<PulledPageCounts> SyncManager::merge_pulled_items(
    const sync_protocol::SyncPullResponse& page, std::int64_t reached) {
    if (auto checked = check_revisions(page); !checked) return std::unexpected(checked.error());
    // Folder names and items are opened before the database mutex is taken.
    std::vector<DecodedFolder> folders;
    if (!page.folders.empty()) {
        auto key = session_->get_symmetric_key_bytes();
        if (!key) return std::unexpected(key.error());
        folders.reserve(page.folders.size());
        for (const auto& folder : page.folders) {
            DecodedFolder decoded{.id = folder.id, .revision = folder.revision, .contents = {}};
            if (!folder.deleted) {
                decoded.contents.emplace(open_folder_name(*key, folder), folder.parent_id);
            }
            folders.push_back(std::move(decoded));
        }
    }
    std::vector<RemoteItem> items;
    items.reserve(page.items.size());
    std::size_t refused = 0;
    const common::Uuid* first_refused = nullptr;
    for (const auto& item : page.items) {
        if (auto opened = open_remote_item(*session_, item)) {
            items.push_back(std::move(*opened));
        } else if (refused++ == 0) {
            first_refused = &item.id;
        }
    }
    if (refused > 0) {
        // One line per page, whatever a service sends.
        common::log_warn("Refused " + std::to_string(refused) +
                         " items from the cloud service that do not open as items of this "
                         "vault, the first " +
                         first_refused->to_string() + "; the local copies are kept");
    }
    const common::Timestamp now = session_->clock()->now();
    const std::int64_t revision = std::min(page.current_revision, reached);

    std::vector<common::Uuid> moved;
    return session_->with_db([&](storage::Database& db) -> CoreResult<PulledPageCounts> {
        if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) {
            return std::unexpected(engine_error(begun.error()));
        }
        auto write_page = [&]() -> CoreResult<void> {
            auto writer = storage::PulledPageWriter::prepare(db, storage::sync_time_text(now));
            if (!writer) return std::unexpected(CoreError(writer.error()));
            std::size_t superseded = 0;
            for (RemoteItem& item : items) {
                if (auto applied =
                        apply_pulled_item(*session_, db, *writer, std::move(item), now, superseded);
                    !applied) {
                    return applied;
                }
            }
            if (superseded > 0) {
                common::log_warn("The cloud service sent " + std::to_string(superseded) +
                                 " item versions this device has already replaced; they are kept "
                                 "as conflicts for review");
            }
            if (auto placed = apply_pulled_folders(*session_, db, folders, moved); !placed) {
                return placed;
            }
            if (!page.has_more) {
                // Never past what was received: a revision claimed beyond it would
                // make every later pull skip the changes in between.
                if (auto kept = db.set_setting(kSyncRevisionKey, std::to_string(revision)); !kept) {
                    return std::unexpected(CoreError(kept.error()));
                }
            }
            return {};
        };
        if (auto written = write_page(); !written) {
            db.rollback_quietly();
            return std::unexpected(written.error());
        }
        if (auto committed = db.commit(); !committed) {
            return std::unexpected(engine_error(committed.error()));
        }
        return PulledPageCounts{
            .items = page.items.size(), .folders = page.folders.size(), .moved = std::move(moved)};
    });
}

CoreResult<std::uint64_t> SyncManager::count_pending_changes() const {
    return session_->with_db([](storage::Database& db) -> CoreResult<std::uint64_t> {
        auto count = db.count_pending_sync_changes();
        // Any failure but a locked vault shows as nothing pending.
        if (!count || *count < 0) return std::uint64_t{0};
        return static_cast<std::uint64_t>(*count);
    });
}

CoreResult<void> SyncManager::apply_push_response(
    std::span<const common::Uuid> accepted, std::span<const sync_protocol::SyncConflict> conflicts,
    std::int64_t new_revision, std::span<const QueueEntry> sent_entries,
    std::span<const storage::DirtyFolder> sent_folders) {
    const auto sent_entry = [&](const common::Uuid& id) -> const QueueEntry* {
        for (const QueueEntry& entry : sent_entries) {
            if (entry.item_id == id) return &entry;
        }
        return nullptr;
    };
    bool fine = in_range(new_revision);
    for (const auto& conflict : conflicts) fine = fine && in_range(conflict.server_item.revision);
    if (!fine) return std::unexpected(CoreError::invalid_input(std::string(kRevisionOutOfRange)));
    // The service's side of each conflict, opened before the database mutex is taken.
    std::vector<std::optional<RemoteItem>> servers;
    servers.reserve(conflicts.size());
    for (const auto& conflict : conflicts) {
        if (conflict.server_item.id != conflict.item_id ||
            sent_entry(conflict.item_id) == nullptr) {
            return std::unexpected(CoreError::invalid_input(std::string(kConflictOutsideRequest)));
        }
        servers.push_back(open_remote_item(*session_, conflict.server_item));
    }

    return session_->with_db([&](storage::Database& db) -> CoreResult<void> {
        auto transaction = db.begin_deferred();
        if (!transaction) return std::unexpected(engine_error(transaction.error()));
        for (const common::Uuid& id : accepted) {
            const QueueEntry* sent = sent_entry(id);
            if (sent == nullptr) {
                return std::unexpected(
                    CoreError::invalid_input("Sync accepted an item outside the request"));
            }
            if (auto revised = db.set_item_server_revision(id, new_revision); !revised) {
                return std::unexpected(CoreError(revised.error()));
            }
            if (auto removed = db.remove_pushed_queue_rows(id, sent->row_id, sent->id); !removed) {
                return std::unexpected(engine_error(removed.error()));
            }
            if (auto rebased = db.rebase_sync_queue(id, new_revision); !rebased) {
                return std::unexpected(engine_error(rebased.error()));
            }
            auto left = db.sync_queue_base_revision(id);
            if (!left) return std::unexpected(CoreError(left.error()));
            if (!*left) {
                if (auto dropped =
                        db.delete_setting(std::string(storage::kQueueMetaPrefix) + id.to_string());
                    !dropped) {
                    return std::unexpected(engine_error(dropped.error()));
                }
            }
        }
        const common::Timestamp now = session_->clock()->now();
        for (std::size_t i = 0; i < conflicts.size(); ++i) {
            const auto& conflict = conflicts[i];
            // A service copy that does not open as this item is kept for review all
            // the same, as unreadable: it can only be answered by keeping the local
            // copy, which then replaces it at the service.
            storage::VaultItemRecord server =
                servers[i] ? servers[i]->record : envelope_record(conflict.server_item);
            auto local = db.get_item(conflict.item_id);
            if (!local) return std::unexpected(CoreError(local.error()));
            if (server.deleted) {
                server.updated_at = *local && (*local)->deleted ? (*local)->updated_at : now;
            }
            if (*local && servers[i]) {
                const auto local_item = open_local_row(*session_, **local);
                if (local_item && (*local)->deleted == server.deleted &&
                    merge::same_state(*local_item, servers[i]->item)) {
                    if (auto settled = db.settle_queued_item(conflict.item_id, server.revision);
                        !settled) {
                        return std::unexpected(CoreError(settled.error()));
                    }
                    continue;
                }
            }
            const auto& local_data = *local ? (*local)->data : conflict.client_item.data;
            // The service's time, normalised to the one stored form; never a later
            // one than now, which would hide every later conflict of the item.
            const common::Timestamp detected = std::min(conflict.detected_at, now);
            auto kept = db.insert_conflict(conflict.item_id, local_data, server.data,
                                           key_span(server.enc_item_key), server.revision,
                                           server.updated_at, server.deleted, server.folder_id,
                                           server.favorite, storage::sync_time_text(detected));
            if (!kept) return std::unexpected(CoreError(kept.error()));
        }
        for (const storage::DirtyFolder& folder : sent_folders) {
            if (auto acknowledged = db.acknowledge_folder_snapshot(folder, new_revision);
                !acknowledged) {
                return std::unexpected(CoreError(acknowledged.error()));
            }
        }
        if (auto committed = transaction->commit(); !committed) {
            return std::unexpected(engine_error(committed.error()));
        }
        return {};
    });
}

CoreResult<std::vector<storage::DirtyFolder>> SyncManager::list_dirty_folders() {
    return session_->with_db([](storage::Database& db) { return db.list_dirty_folders(); });
}

CoreResult<void> SyncManager::store_refresh_token(std::string_view refresh_token) {
    return session_->with_db(
        [&](storage::Database& db) { return db.set_setting(kRefreshTokenKey, refresh_token); });
}

CoreResult<std::vector<std::uint8_t>> SyncManager::encrypt_folder_name(std::string_view name) {
    auto key = session_->get_symmetric_key_bytes();
    if (!key) return std::unexpected(key.error());
    auto sealed = crypto::aead::encrypt(
        *key, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    if (!sealed) {
        return std::unexpected(
            CoreError::other("Encrypt folder name failed: " + sealed.error().message()));
    }
    return std::move(*sealed);
}

}  // namespace corvane::core::sync
