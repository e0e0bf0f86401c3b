// The sync cycle's durable state in the vault database: the queue of local changes,
// the revision reached by the last complete pull, one pulled page, one push answer,
// the refresh token and the sealing of folder names. Every step is one with_db call;
// the writes of server data are all-or-nothing per page and per answer.
#include <charconv>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/sync_support.hpp"
#include "crypto/sealed_blob.hpp"
#include "storage/items.hpp"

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

std::string open_folder_name(const crypto::SymmetricKey& key,
                             const sync_protocol::EncryptedFolder& folder) {
    auto opened = crypto::aead::decrypt(key, folder.name);
    if (opened) {
        const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
        if (common::is_valid_utf8(text)) return std::string(text);
        common::log_warn("Folder " + folder.id.to_string() + " name is not valid UTF-8");
        return "?";
    }
    // A name that was never sealed travels as its plain UTF-8 bytes.
    const std::string_view raw(reinterpret_cast<const char*>(folder.name.data()),
                               folder.name.size());
    if (common::is_valid_utf8(raw)) return std::string(raw);
    common::log_warn("Folder " + folder.id.to_string() + " name decrypt failed");
    return "?";
}

storage::VaultItemRecord pulled_record(const sync_protocol::EncryptedItem& item) {
    return storage::VaultItemRecord{
        .id = item.id,
        .data = item.data,
        .revision = item.revision,
        .updated_at = item.updated_at,
        .deleted = item.deleted,
        .folder_id = item.folder_id,
        .favorite = item.favorite,
        .enc_item_key = item.enc_item_key,
    };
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
    // Folder names are opened before the database mutex is taken.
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
    const std::string detected_at = storage::sync_time_text(common::now_utc());
    std::vector<storage::VaultItemRecord> records;
    records.reserve(page.items.size());
    for (const auto& item : page.items) records.push_back(pulled_record(item));

    return session_->with_db([&](storage::Database& db) -> CoreResult<PulledPageCounts> {
        if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) {
            return std::unexpected(engine_error(begun.error()));
        }
        auto write_page = [&]() -> CoreResult<void> {
            if (auto written = db.write_pulled_items(records, detected_at); !written) {
                return std::unexpected(CoreError(written.error()));
            }
            for (const DecodedFolder& folder : folders) {
                auto dirty = db.folder_sync_dirty(folder.id);
                if (!dirty) return std::unexpected(CoreError(dirty.error()));
                // The local change wins until it is pushed.
                if (*dirty && **dirty) continue;
                if (!folder.contents) {
                    if (auto removed = db.remove_folder_local(folder.id); !removed) {
                        return std::unexpected(CoreError(removed.error()));
                    }
                    continue;
                }
                if (auto written = db.upsert_folder(folder.id, folder.contents->first,
                                                    folder.contents->second, folder.revision);
                    !written) {
                    return std::unexpected(CoreError(written.error()));
                }
            }
            if (!page.has_more) {
                if (auto stored =
                        db.set_setting(kSyncRevisionKey, std::to_string(page.current_revision));
                    !stored) {
                    return std::unexpected(CoreError(stored.error()));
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
        return PulledPageCounts{.items = page.items.size(), .folders = page.folders.size()};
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
    return session_->with_db([&](storage::Database& db) -> CoreResult<void> {
        auto transaction = db.begin_deferred();
        if (!transaction) return std::unexpected(engine_error(transaction.error()));
        for (const common::Uuid& id : accepted) {
            const QueueEntry* sent = nullptr;
            for (const QueueEntry& entry : sent_entries) {
                if (entry.item_id == id) {
                    sent = &entry;
                    break;
                }
            }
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
        for (const auto& conflict : conflicts) {
            auto local = db.get_item(conflict.item_id);
            if (!local) return std::unexpected(CoreError(local.error()));
            const auto& local_data = *local ? (*local)->data : conflict.client_item.data;
            const auto& server = conflict.server_item;
            // The server's own time, normalised to the one stored form.
            auto stored = db.insert_conflict(
                conflict.item_id, local_data, server.data, key_span(server.enc_item_key),
                server.revision, server.updated_at, server.deleted, server.folder_id,
                server.favorite, storage::sync_time_text(conflict.detected_at));
            if (!stored) return std::unexpected(CoreError(stored.error()));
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
