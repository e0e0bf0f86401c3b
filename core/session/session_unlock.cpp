// Unlocking a session: every live row opened with its item key, unreadable rows set
// aside (logged, left out of the index, never deleted), the index built, and the
// key installed together with the index; and the sealing of item plaintext.
#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "common/log.hpp"
#include "core/session/item_rows.hpp"
#include "core/session/perf_log.hpp"
#include "core/session/session_handle.hpp"
#include "storage/row_decoders.hpp"
#include "vault/summary.hpp"

namespace corvane::core::session {
namespace detail {

// Why a row could not be read.
struct RowFailure {
    bool decoding = false;  // the failure is in the JSON, not in the sealing
    std::string message;
};

// What opening a row gave: the form of its item that was wanted, or the failure.
// One of them rather than a place for each, since there is one per row at once.
using RowOutcome =
    std::variant<RowFailure, vault::VaultItem, vault::VaultItemSummary, vault::SearchEntry>;

// Rows as they come off the statement, and what opening them gave.
struct RowBatch {
    std::vector<storage::VaultItemRecord> rows;
    std::vector<RowOutcome> outcomes;
};

}  // namespace detail

struct SessionHandle::OpenedRows {
    // In list order: newest updated_at first.
    std::vector<const storage::VaultItemRecord*> rows;
    std::vector<detail::RowOutcome*> outcomes;
    std::vector<std::unique_ptr<detail::RowBatch>> batches;  // owns both
    // The connection's change count and the engine's data version as the rows were
    // read: an index made of them stands for the rows while both stay the same.
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
};

namespace {

using Clock = std::chrono::steady_clock;
using detail::RowBatch;
using detail::RowFailure;
using detail::RowOutcome;
using detail::RowsWanted;

// The rows are read in table order, front to back through the file. Read in the
// order of the updated_at index they would be fetched at random, and a vault
// larger than the engine's page cache would decrypt most of its pages many times
// over; the list order is restored in memory instead.
constexpr std::string_view kLiveRowsSql =
    "SELECT id, data, revision, updated_at, deleted, folder_id, favorite, enc_item_key "
    "FROM vault_items WHERE deleted = 0";
constexpr std::size_t kBatchRows = 256;

// The index's entries by id for one snapshot: one flat table with linear probing,
// since a node per entry cost the snapshot more than the lookups themselves.
class EntriesById {
public:
    // For at most `count` entries: the table stays at most half full, so every probe ends.
    explicit EntriesById(std::size_t count)
        : slots_(std::bit_ceil(std::max<std::size_t>(16, count * 2))) {}

    // False when the id is already there.
    bool add(const vault::SearchEntry* entry) {
        for (std::size_t at = start(entry->summary.id);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == nullptr) {
                slots_[at] = entry;
                return true;
            }
            if (slots_[at]->summary.id == entry->summary.id) return false;
        }
    }
    const vault::SearchEntry* find(const common::Uuid& id) const {
        for (std::size_t at = start(id);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == nullptr || slots_[at]->summary.id == id) return slots_[at];
        }
    }

private:
    std::size_t start(const common::Uuid& id) const {
        return std::hash<common::Uuid>{}(id) & (slots_.size() - 1);
    }
    std::vector<const vault::SearchEntry*> slots_;  // at most half of them used
};
// What the snapshot needs of each live row when the index gives the rest.
constexpr std::string_view kLiveRowTimesSql =
    "SELECT id, updated_at, folder_id FROM vault_items WHERE deleted = 0";

// The order of Database::list_items over rows read in table order: newest first;
// among equal times the later row first, as the descending scan of the updated_at
// index gives them.
template <class TimeOf>
std::vector<std::size_t> list_order(std::size_t count, TimeOf time_of) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = count - 1 - i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return time_of(a) > time_of(b); });
    return order;
}

// Changes by other connections to the file (none are expected) move it.

CoreResult<std::int64_t> data_version(storage::Database& db) {
    auto version = db.query_one("PRAGMA data_version",
                                [](const storage::Row& row) { return row.get_int64(0); });
    if (!version) return std::unexpected(CoreError(version.error()));
    return *version;
}

// The live rows in list order with what the snapshot needs of them, and the folders.
std::optional<detail::ListedRows> list_live_rows(storage::Database& db) {
    detail::ListedRows listed;
    auto folders = db.list_folders();
    auto ids = live_folders(db);
    if (!folders || !ids) return std::nullopt;
    listed.folders = std::move(*folders);
    listed.live_folders = std::move(*ids);
    auto statement = db.prepare(kLiveRowTimesSql);
    if (!statement) return std::nullopt;
    std::vector<detail::LiveRowTime> rows;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return std::nullopt;
        if (!*stepped) break;
        const storage::Row row = statement->row();
        auto id = storage::parse_uuid_col(row, 0);
        auto time = storage::parse_datetime_col(row, 1);
        auto folder = storage::parse_optional_uuid_col(row, 2);
        if (!id || !time || !folder) return std::nullopt;
        rows.push_back({.id = *id, .updated_at = *time, .folder_id = *folder});
    }
    const std::vector<std::size_t> order =
        list_order(rows.size(), [&](std::size_t i) { return rows[i].updated_at; });
    listed.rows.reserve(rows.size());
    for (const std::size_t i : order) listed.rows.push_back(rows[i]);
    return listed;
}

CoreResult<common::SecretBytes> open_sealed_row(const V1KeyMaterial* material,
                                                const std::optional<std::vector<std::uint8_t>>& key,
                                                std::span<const std::uint8_t> data) {
    if (!key) return std::unexpected(CoreError::decryption());
    if (!material) return std::unexpected(CoreError::not_unlocked());
    const auto item_key = crypto::ItemKey::unwrap_from(material->vault_key, *key);
    if (!item_key) return std::unexpected(CoreError(item_key.error()));
    auto plaintext = item_key->decrypt(data);
    if (!plaintext) return std::unexpected(CoreError(plaintext.error()));
    return std::move(*plaintext);
}

RowOutcome open_row(const storage::VaultItemRecord& row, const V1KeyMaterial* material,
                    const LiveFolders& live, RowsWanted wanted) {
    const auto plaintext = open_sealed_row(material, row.enc_item_key, row.data);
    if (!plaintext) return RowFailure{.decoding = false, .message = plaintext.error().message()};
    auto item = vault::deserialize(plaintext->span());
    if (!item) return RowFailure{.decoding = true, .message = item_parse_message(item.error())};
    if (item->id != row.id)
        return RowFailure{.decoding = false, .message = std::string(kForeignSealedItem)};
    apply_row_columns(*item, row, live);
    // A summary or an entry is made here and the item dropped on this worker
    // thread, so its many wiping strings are not all freed by the one thread
    // that reads the rows, and no more than a batch of whole items is ever held.
    switch (wanted) {
        case RowsWanted::Summaries:
            return vault::VaultItemSummary::from(*item);
        case RowsWanted::Entries:
            return vault::make_search_entry(*item);
        case RowsWanted::Items:
            break;
    }
    return std::move(*item);
}

// A row's sealed bytes are not needed once it is opened; a large vault would
// otherwise hold all of them until the last row is open.
void drop_sealed_bytes(storage::VaultItemRecord& row) {
    std::vector<std::uint8_t>().swap(row.data);
    row.enc_item_key.reset();
}

// Opens batches on helper threads as the reader hands them over; the reading
// thread joins in once it has read everything.
class RowOpener {
public:
    // `live` must be filled before the first batch is added.
    RowOpener(const V1KeyMaterial* material, const LiveFolders* live, RowsWanted wanted)
        : material_(material),
          live_(live),
          wanted_(wanted),
          max_helpers_(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8) -
                       1) {}
    RowOpener(const RowOpener&) = delete;
    RowOpener& operator=(const RowOpener&) = delete;
    ~RowOpener() { finish(); }

    // Called by the reading thread only. A helper starts with each batch, up to
    // the limit, so a small vault starts few threads.
    void add(std::unique_ptr<RowBatch> batch) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(batch.get());
            batches_.push_back(std::move(batch));
        }
        ready_.notify_one();
        if (helpers_.size() < max_helpers_) helpers_.emplace_back([this] { work(); });
    }

    // No more batches: opens what is left, waits for the helpers, hands back
    // every batch in the order added.
    std::vector<std::unique_ptr<RowBatch>> finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        work();
        helpers_.clear();  // joins
        return std::move(batches_);
    }

private:
    void work() {
        for (;;) {
            RowBatch* batch = nullptr;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return done_ || !pending_.empty(); });
                if (pending_.empty()) return;
                batch = pending_.front();
                pending_.pop_front();
            }
            batch->outcomes.reserve(batch->rows.size());
            for (auto& row : batch->rows) {
                batch->outcomes.push_back(open_row(row, material_, *live_, wanted_));
                drop_sealed_bytes(row);
            }
        }
    }

    const V1KeyMaterial* material_;
    const LiveFolders* live_;
    RowsWanted wanted_;
    std::size_t max_helpers_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<RowBatch*> pending_;
    std::vector<std::unique_ptr<RowBatch>> batches_;
    bool done_ = false;
    std::vector<std::jthread> helpers_;
};

// Reads the live rows into batches for `opener`.
CoreResult<void> read_live_rows(storage::Database& db, RowOpener& opener) {
    auto statement = db.prepare(kLiveRowsSql);
    if (!statement) return std::unexpected(CoreError(statement.error()));
    auto batch = std::make_unique<RowBatch>();
    batch->rows.reserve(kBatchRows);
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(CoreError(stepped.error()));
        if (!*stepped) break;
        auto row = storage::row_to_item_record(statement->row());
        if (!row) return std::unexpected(CoreError(row.error()));
        batch->rows.push_back(std::move(*row));
        if (batch->rows.size() == kBatchRows) {
            opener.add(std::move(batch));
            batch = std::make_unique<RowBatch>();
            batch->rows.reserve(kBatchRows);
        }
    }
    if (!batch->rows.empty()) opener.add(std::move(batch));
    return {};
}

// The readable rows in the form wanted, in list order, and the ids of the others.
template <class T>
struct Collected {
    std::vector<T> values;
    std::vector<common::Uuid> unreadable;
};

}  // namespace

CoreResult<SessionHandle::OpenedRows> SessionHandle::open_live_rows(std::uint64_t& generation,
                                                                    detail::RowsWanted wanted) {
    const std::optional<V1KeyMaterial> material = get_v1_keys();
    LiveFolders live;
    std::int64_t changes = 0;
    std::int64_t read_version = 0;
    RowOpener opener(material ? &*material : nullptr, &live, wanted);
    {
        detail::DbLockGuard guard(*this);
        if (!db_) return std::unexpected(CoreError::not_unlocked());
        generation = generation_.load(std::memory_order_acquire);
        auto folders = live_folders(*db_);
        if (!folders) return std::unexpected(std::move(folders.error()));
        live = std::move(*folders);
        if (auto read = read_live_rows(*db_, opener); !read) {
            return std::unexpected(std::move(read.error()));  // the opener drains as it goes
        }
        changes = db_->total_changes();
        auto version = data_version(*db_);
        if (!version) return std::unexpected(std::move(version.error()));
        read_version = *version;
    }
    OpenedRows opened;
    opened.batches = opener.finish();
    for (auto& batch : opened.batches) {
        for (std::size_t i = 0; i < batch->rows.size(); ++i) {
            opened.rows.push_back(&batch->rows[i]);
            opened.outcomes.push_back(&batch->outcomes[i]);
        }
    }
    const std::vector<std::size_t> order =
        list_order(opened.rows.size(), [&](std::size_t i) { return opened.rows[i]->updated_at; });
    OpenedRows sorted;
    sorted.batches = std::move(opened.batches);
    sorted.changes = changes;
    sorted.data_version = read_version;
    sorted.rows.reserve(order.size());
    sorted.outcomes.reserve(order.size());
    for (const std::size_t i : order) {
        sorted.rows.push_back(opened.rows[i]);
        sorted.outcomes.push_back(opened.outcomes[i]);
    }
    return sorted;
}

void SessionHandle::note_index_made_of(std::int64_t changes, std::int64_t version) {
    const auto current = data_version(*db_);
    index_matches_rows_ = db_->total_changes() == changes && current && *current == version;
    indexed_data_version_ = version;
}

std::optional<CoreResult<VaultSnapshot>> SessionHandle::snapshot_from_index() {
    VaultSnapshot snapshot;
    std::shared_ptr<const detail::ListedRows> listed;
    std::uint64_t generation = 0;
    {
        detail::DbLockGuard guard(*this);
        if (!db_) return CoreResult<VaultSnapshot>(std::unexpected(CoreError::not_unlocked()));
        if (!index_matches_rows_) return std::nullopt;
        // Any failure below is left to the full path, which reports it as it always has.
        const auto version = data_version(*db_);
        if (!version || *version != indexed_data_version_) return std::nullopt;
        generation = generation_.load(std::memory_order_acquire);
        const std::int64_t changes = db_->total_changes();
        if (!listed_ || listed_->changes != changes || listed_->data_version != *version) {
            auto fresh = list_live_rows(*db_);
            if (!fresh) return std::nullopt;
            fresh->changes = changes;
            fresh->data_version = *version;
            listed_ = std::make_shared<const detail::ListedRows>(std::move(*fresh));
        }
        listed = listed_;
    }
    const std::vector<detail::LiveRowTime>& rows = listed->rows;
    const LiveFolders& live = listed->live_folders;
    snapshot.folders = listed->folders;
    {
        std::shared_lock lock(index_mutex_);
        // An unreadable row has no entry; the full path logs it as it leaves it out.
        if (index_.size() != rows.size()) return std::nullopt;
        const std::vector<const vault::SearchEntry*> entries = index_.entries();
        EntriesById by_id(entries.size());
        for (const vault::SearchEntry* entry : entries) {
            if (!by_id.add(entry)) return std::nullopt;
        }
        snapshot.items.reserve(rows.size());
        for (const detail::LiveRowTime& row : rows) {
            const vault::SearchEntry* found = by_id.find(row.id);
            if (found == nullptr || found->summary.updated_at != row.updated_at)
                return std::nullopt;
            vault::VaultItemSummary summary = found->summary;
            // As apply_row_columns shows the sealed folder: only while it lives. An
            // entry without one may have been made while the row's folder was not
            // yet known; only opening the row tells.
            if (summary.folder_id && !live.contains(*summary.folder_id)) {
                summary.folder_id.reset();
            } else if (!summary.folder_id && row.folder_id && live.contains(*row.folder_id)) {
                return std::nullopt;
            }
            snapshot.items.push_back(std::move(summary));
        }
    }
    reach(TestPoint::SnapshotFromIndex);
    reach(TestPoint::SnapshotRowsOpened);
    {
        // Only the session the rows came from may hand them out, with its folders.
        detail::DbLockGuard guard(*this);
        if (!db_ || generation_.load(std::memory_order_acquire) != generation) {
            return CoreResult<VaultSnapshot>(std::unexpected(CoreError::not_unlocked()));
        }
    }
    return CoreResult<VaultSnapshot>(std::move(snapshot));
}

// The summaries of the index, as long as it stands for the rows; otherwise every
// row is opened as the unlock does it, on helper threads while they are read, and
// the entries made on the way renew the index.
CoreResult<VaultSnapshot> SessionHandle::vault_snapshot() {
    if (auto served = snapshot_from_index()) return std::move(*served);
    std::uint64_t generation = 0;
    auto rows = open_live_rows(generation, RowsWanted::Entries);
    if (!rows) return std::unexpected(std::move(rows.error()));
    VaultSnapshot snapshot;
    snapshot.items.reserve(rows->rows.size());
    std::vector<vault::SearchEntry> entries;
    entries.reserve(rows->rows.size());
    std::vector<common::Uuid> unreadable;
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
        RowOutcome& outcome = *rows->outcomes[i];
        if (auto* entry = std::get_if<vault::SearchEntry>(&outcome)) {
            snapshot.items.push_back(entry->summary);
            entries.push_back(std::move(*entry));
            continue;
        }
        const auto& failure = std::get<RowFailure>(outcome);
        const common::Uuid& id = rows->rows[i]->id;
        common::log_warn(
            failure.decoding
                ? "Item " + id.to_string() +
                      " cannot be decoded for vault snapshot (ciphertext preserved): " +
                      failure.message
                : "Item " + id.to_string() +
                      " cannot be decrypted for vault snapshot (ciphertext preserved): " +
                      failure.message);
        unreadable.push_back(id);
    }
    const std::int64_t read_changes = rows->changes;
    const std::int64_t read_version = rows->data_version;
    rows->batches.clear();
    vault::SearchIndex index = vault::SearchIndex::from_entries(std::move(entries));
    reach(TestPoint::SnapshotRowsOpened);
    {
        // Only the session the rows came from may hand them out, with its folders.
        detail::DbLockGuard guard(*this);
        if (!db_ || generation_.load(std::memory_order_acquire) != generation) {
            return std::unexpected(CoreError::not_unlocked());
        }
        auto folders = db_->list_folders();
        if (!folders) return std::unexpected(CoreError(folders.error()));
        snapshot.folders = std::move(*folders);
        // Nothing was written since the rows were read: the index made of them
        // stands for them, as after an unlock.
        const auto version = data_version(*db_);
        if (is_unlocked() && db_->total_changes() == read_changes && version &&
            *version == read_version) {
            std::unique_lock lock(index_mutex_);
            std::swap(index_, index);
            std::swap(quarantined_, unreadable);
            index_matches_rows_ = true;
            indexed_data_version_ = read_version;
        }
    }
    // Already newest first: the rows come in list order and a summary's change
    // time is its row's.
    return snapshot;
}

CoreResult<void> SessionHandle::unlock(std::string_view password,
                                       const crypto::SecretKey& secret_key, std::string_view email,
                                       std::span<const std::uint8_t> enc_symmetric_key) {
    const auto start = Clock::now();
    auto opened = crypto::UnlockedSession::unlock(password, secret_key, email, enc_symmetric_key);
    if (!opened) return std::unexpected(CoreError(opened.error()));
    common::log_info("[perf] Argon2id KDF + decrypt symmetric key: " + elapsed_since(start));
    return unlock_with_session(std::move(*opened));
}

CoreResult<void> SessionHandle::unlock_with_session(crypto::UnlockedSession opened) {
    const auto start = Clock::now();
    crypto::SymmetricKey key = opened.symmetric_key();
    {
        // The caller's copy goes now; only `key` remains, and it wipes itself.
        crypto::UnlockedSession dropped = std::move(opened);
    }
    std::uint64_t captured = 0;
    // Each row becomes its index entry on the worker that opens it: the whole
    // items of a large vault are never all held at once.
    auto rows = open_live_rows(captured, RowsWanted::Entries);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::size_t count = rows->rows.size();
    common::log_info("[perf] DB list_items (" + std::to_string(count) +
                     " records): " + elapsed_since(start));

    Collected<vault::SearchEntry> result;
    result.values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        RowOutcome& outcome = *rows->outcomes[i];
        if (auto* entry = std::get_if<vault::SearchEntry>(&outcome)) {
            result.values.push_back(std::move(*entry));
            continue;
        }
        const auto& failure = std::get<RowFailure>(outcome);
        const common::Uuid& id = rows->rows[i]->id;
        common::log_warn(failure.decoding
                             ? "Item " + id.to_string() +
                                   " 反序列化失败（schema 不兼容?，已隔离）: " + failure.message
                             : "Item " + id.to_string() +
                                   " 解密失败（已隔离）: " + failure.message);
        result.unreadable.push_back(id);
    }
    const std::int64_t read_changes = rows->changes;
    const std::int64_t read_version = rows->data_version;
    rows->batches.clear();
    const std::size_t readable = result.values.size();
    if (!result.unreadable.empty()) {
        common::log_warn(std::to_string(result.unreadable.size()) +
                         " 个条目无法读取，已隔离（密文保留在 DB，未删除）");
    }
    // The rows are opened while they are read; this is the time both took.
    common::log_info("[perf] Bulk decrypt " + std::to_string(readable) +
                     " items: " + elapsed_since(start));
    reach(TestPoint::UnlockRowsDecrypted);

    const auto index_start = Clock::now();
    vault::SearchIndex index = vault::SearchIndex::from_entries(std::move(result.values));
    {
        detail::DbLockGuard guard(*this);
        if (!db_ || generation_.load(std::memory_order_acquire) != captured) {
            return std::unexpected(CoreError::not_unlocked());  // index, items and key wipe
        }
        {
            std::unique_lock lock(index_mutex_);
            std::swap(index_, index);
            std::swap(quarantined_, result.unreadable);
        }
        note_index_made_of(read_changes, read_version);
        common::log_info("[perf] Search index build: " + elapsed_since(index_start));
        {
            std::unique_lock lock(key_mutex_);
            symmetric_key_ = std::move(key);
        }
        generation_.fetch_add(1, std::memory_order_seq_cst);
        common::log_info("Unlocked with " + std::to_string(readable) + " items");
    }
    return {};
}

CoreResult<common::SecretBytes> SessionHandle::decrypt_item_payload(
    std::optional<std::span<const std::uint8_t>> enc_item_key,
    std::span<const std::uint8_t> data) const {
    if (!enc_item_key) return std::unexpected(CoreError::decryption());
    std::shared_lock lock(material_mutex_);
    if (!v1_keys_) return std::unexpected(CoreError::not_unlocked());
    const crypto::VaultKey vault_key = v1_keys_->vault_key;
    const auto item_key = crypto::ItemKey::unwrap_from(vault_key, *enc_item_key);
    if (!item_key) return std::unexpected(CoreError(item_key.error()));
    auto plaintext = item_key->decrypt(data);
    if (!plaintext) return std::unexpected(CoreError(plaintext.error()));
    return std::move(*plaintext);
}

CoreResult<SealedItem> SessionHandle::encrypt_item_payload(
    std::optional<std::span<const std::uint8_t>> enc_item_key,
    std::span<const std::uint8_t> plaintext) const {
    if (!is_unlocked()) return std::unexpected(CoreError::not_unlocked());
    std::shared_lock lock(material_mutex_);
    if (!v1_keys_) return std::unexpected(CoreError::not_unlocked());
    const crypto::VaultKey vault_key = v1_keys_->vault_key;
    if (enc_item_key) {
        const auto item_key = crypto::ItemKey::unwrap_from(vault_key, *enc_item_key);
        if (!item_key) return std::unexpected(CoreError(item_key.error()));
        auto sealed = item_key->encrypt(plaintext);
        if (!sealed) return std::unexpected(CoreError(sealed.error()));
        return SealedItem{.data = std::move(*sealed),
                          .enc_item_key = {enc_item_key->begin(), enc_item_key->end()}};
    }
    const auto item_key = crypto::ItemKey::generate();
    if (!item_key) return std::unexpected(CoreError(item_key.error()));
    auto wrapped = item_key->wrap(vault_key);
    if (!wrapped) return std::unexpected(CoreError(wrapped.error()));
    auto sealed = item_key->encrypt(plaintext);
    if (!sealed) return std::unexpected(CoreError(sealed.error()));
    return SealedItem{.data = std::move(*sealed), .enc_item_key = std::move(*wrapped)};
}

namespace {

void log_unreadable_row(const common::Uuid& id, bool decoding, const std::string& message) {
    const std::string text = id.to_string();
    common::log_warn(decoding ? "Item " + text + " 反序列化失败（已跳过，密文保留）: " + message
                              : "Item " + text + " 解密失败（已跳过）: " + message);
}

// Rows opened for a read rather than an unlock: unreadable rows are skipped, or
// with `strict` the first one stops the read.
template <class T, class Rows>
CoreResult<Collected<T>> collect_read(Rows& rows, bool strict) {
    Collected<T> result;
    result.values.reserve(rows.rows.size());
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        RowOutcome& outcome = *rows.outcomes[i];
        if (auto* value = std::get_if<T>(&outcome)) {
            result.values.push_back(std::move(*value));
            continue;
        }
        const auto& failure = std::get<RowFailure>(outcome);
        if (strict) {
            return std::unexpected(CoreError::other(
                failure.decoding
                    ? "Operation stopped: an item could not be decoded. The vault was not modified."
                    : "Operation stopped: an item could not be decrypted. The vault was not "
                      "modified."));
        }
        log_unreadable_row(rows.rows[i]->id, failure.decoding, failure.message);
        result.unreadable.push_back(rows.rows[i]->id);
    }
    return result;
}

}  // namespace

CoreResult<std::vector<vault::VaultItem>> SessionHandle::read_decrypted_items(bool strict) {
    std::uint64_t generation = 0;
    auto rows = open_live_rows(generation);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto read = collect_read<vault::VaultItem>(*rows, strict);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->values);
}

CoreResult<void> SessionHandle::rebuild_search_index() {
    std::uint64_t captured = 0;
    auto rows = open_live_rows(captured, RowsWanted::Entries);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto read = collect_read<vault::SearchEntry>(*rows, false);
    if (!read) return std::unexpected(std::move(read.error()));
    const std::int64_t read_changes = rows->changes;
    const std::int64_t read_version = rows->data_version;
    rows->batches.clear();
    const std::size_t readable = read->values.size();
    vault::SearchIndex index = vault::SearchIndex::from_entries(std::move(read->values));
    reach(TestPoint::RebuildRowsRead);
    {
        // Installed only into the very session it was read from: a lock, a new
        // database or another unlock since the listing drops it.
        detail::DbLockGuard guard(*this);
        if (!db_ || generation_.load(std::memory_order_acquire) != captured || !is_unlocked()) {
            return std::unexpected(CoreError::not_unlocked());
        }
        {
            std::unique_lock lock(index_mutex_);
            std::swap(index_, index);
            std::swap(quarantined_, read->unreadable);
        }
        note_index_made_of(read_changes, read_version);
    }
    common::log_info("Rebuilt search index with " + std::to_string(readable) + " items");
    return {};
}

CoreResult<void> SessionHandle::reindex_items(std::span<const common::Uuid> ids) {
    // Under the database mutex throughout, so that no save, delete or lock can
    // come between reading a row and indexing it.
    detail::DbLockGuard guard(*this);
    if (!db_ || !is_unlocked()) return std::unexpected(CoreError::not_unlocked());
    auto live = live_folders(*db_);
    if (!live) return std::unexpected(std::move(live.error()));
    for (const common::Uuid& id : ids) {
        auto found = db_->get_item(id);
        if (!found) return std::unexpected(CoreError(found.error()));
        std::optional<vault::VaultItem> item;
        bool unreadable = false;
        if (*found && !(*found)->deleted) {
            auto read = read_row_item(*this, **found);
            if (read) {
                apply_row_columns(*read, **found, *live);
                item = std::move(*read);
            } else {
                log_unreadable_row(id, !read.error().opening, read.error().error.message());
                unreadable = true;
            }
        }
        std::unique_lock lock(index_mutex_);
        std::erase(quarantined_, id);
        if (item) {
            index_.update_item(*item);
        } else {
            index_.remove_item(id);
            if (unreadable) quarantined_.push_back(id);
        }
    }
    return {};
}

}  // namespace corvane::core::session
