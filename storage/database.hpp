// Database: the one handle to the encrypted vault database. It owns exactly one
// SQLCipher connection, keyed with a raw 256-bit key that only the engine keeps,
// and every statement of the storage library runs through it.
//
// The connection is opened without the engine's own mutex: the handle may move
// between threads but must never be used by two at once (its owner, the vault
// session, serialises all use under its database mutex). The handle is
// move-only; a moved-from handle holds no connection and may only be destroyed
// or assigned to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "crypto/db_key.hpp"
#include "storage/error.hpp"
#include "storage/item_records.hpp"
#include "storage/row_decoders.hpp"
#include "storage/statement.hpp"
#include "storage/sync_records.hpp"

struct sqlite3;

namespace corvane::storage {

inline constexpr std::size_t kDatabaseKeySize = 32;
using DatabaseKey = std::span<const std::uint8_t, kDatabaseKeySize>;

// Defined with the folder operations in storage/folders.hpp.
struct FolderRecord;
struct DirtyFolder;

// The text SQLCipher takes as a raw page key: x'<64 lower-case hex digits>'.
// It never goes to a log or into an error.
common::SecretString database_key_text(DatabaseKey key);

class Transaction;

class Database {
public:
    // Opens, keys, probes and migrates the existing vault file at `path`. A
    // missing or empty file, or a database without a file, fails: an unlock, a
    // restore or the check of a copy must never find a new empty vault where
    // the user's was. On failure nothing stays open and nothing is created.
    // The times the handle writes (archives, trash, breach checks) and the ages it
    // compares against are read from `clock` (never null).
    static std::expected<Database, StorageError> open(const std::filesystem::path& path,
                                                      const crypto::DatabaseKey& key,
                                                      std::shared_ptr<const common::Clock> clock);
    // Like open, but creates the file when nothing is at `path` (an empty file
    // becomes a new vault too). Only for the paths that mean to make a vault,
    // and for databases without a file (":memory:").
    static std::expected<Database, StorageError> open_or_create(
        const std::filesystem::path& path, const crypto::DatabaseKey& key,
        std::shared_ptr<const common::Clock> clock);

    // Takes over a connection that is already open (and keyed, if it is to be
    // encrypted); no pragma, probe or migration is run. For tools and tests that
    // need the handle's statements over a connection they built themselves.
    static Database adopt(sqlite3* connection,
                          std::shared_ptr<const common::Clock> clock) noexcept {
        return Database(connection, std::move(clock));
    }

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() = default;

    // Keying and maintenance: database.cpp.

    // Re-encrypts the whole file under `new_key`. Success is reported only once
    // a fresh connection has read the file with the new key; the handle then
    // runs on that connection (an earlier connection() pointer is stale) and
    // the log is checkpointed, so the main file alone no longer opens with the
    // old key. On failure the handle goes on under the old key. Fails inside a
    // transaction.
    std::expected<void, StorageError> rekey(const crypto::DatabaseKey& new_key);
    // true when the engine reports the file sound; false (logged) otherwise.
    std::expected<bool, StorageError> integrity_check();
    // Copies the write-ahead log into the main file and truncates the log.
    std::expected<void, StorageError> wal_checkpoint();

    // Statements.

    // The underlying connection, for code of the system that runs statements of
    // its own on it (the sync engine). Same threading rule as the handle.
    sqlite3* connection() const noexcept { return connection_.get(); }
    // The clock the handle was opened with.
    const common::Clock& clock() const noexcept { return *clock_; }

    std::expected<Statement, StorageError> prepare(std::string_view sql);
    template <class... Params>
    std::expected<Statement, StorageError> prepare_bound(std::string_view sql,
                                                         const Params&... params) {
        auto statement = prepare(sql);
        if (!statement) return statement;
        if (auto bound = statement->bind_all(params...); !bound)
            return std::unexpected(bound.error());
        return statement;
    }
    // Runs one statement to its end and returns the number of rows it changed.
    template <class... Params>
    std::expected<std::int64_t, StorageError> execute(std::string_view sql,
                                                      const Params&... params) {
        auto statement = prepare_bound(sql, params...);
        if (!statement) return std::unexpected(statement.error());
        if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
        return changes();
    }
    // Runs a batch of statements without parameters, discarding their rows.
    std::expected<void, StorageError> execute_batch(std::string_view sql);

    // The first row decoded by `decode` (Row -> std::expected<T, StorageError>),
    // or nullopt when the statement returns no row.
    template <class Decode, class... Params>
    auto query_optional(std::string_view sql, Decode&& decode, const Params&... params)
        -> std::expected<
            std::optional<typename std::invoke_result_t<Decode&, const Row&>::value_type>,
            StorageError> {
        using T = typename std::invoke_result_t<Decode&, const Row&>::value_type;
        auto statement = prepare_bound(sql, params...);
        if (!statement) return std::unexpected(statement.error());
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return std::optional<T>();
        auto value = decode(statement->row());
        if (!value) return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }
    // Like query_optional, but no row is an error ("Query returned no rows").
    template <class Decode, class... Params>
    auto query_one(std::string_view sql, Decode&& decode, const Params&... params)
        -> std::expected<typename std::invoke_result_t<Decode&, const Row&>::value_type,
                         StorageError> {
        auto found = query_optional(sql, decode, params...);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(StorageError::database("Query returned no rows"));
        return std::move(**found);
    }
    // Every row in statement order; the first row that fails to decode fails
    // the whole list.
    template <class Decode, class... Params>
    auto
    query_list(std::string_view sql, Decode&& decode, const Params&... params) -> std::expected<
        std::vector<typename std::invoke_result_t<Decode&, const Row&>::value_type>, StorageError> {
        using T = typename std::invoke_result_t<Decode&, const Row&>::value_type;
        auto statement = prepare_bound(sql, params...);
        if (!statement) return std::unexpected(statement.error());
        std::vector<T> rows;
        for (;;) {
            auto stepped = statement->step();
            if (!stepped) return std::unexpected(stepped.error());
            if (!*stepped) break;
            auto value = decode(statement->row());
            if (!value) return std::unexpected(value.error());
            rows.push_back(std::move(*value));
        }
        return rows;
    }

    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    // Rows changed on this connection since it was opened; it only grows.
    std::int64_t total_changes() const noexcept;
    // true while a transaction is open on the connection (not in autocommit).
    bool in_transaction() const noexcept;

    // Transaction forms.

    // Immediate scope: with no transaction open, runs "BEGIN IMMEDIATE", the
    // body, then "COMMIT" (or "ROLLBACK" and the body's error). Inside an open
    // transaction the body simply joins it. `body` returns std::expected<T,
    // StorageError>.
    template <class Body>
    auto immediate_scope(Body&& body) -> std::invoke_result_t<Body&> {
        using Result = std::invoke_result_t<Body&>;
        if (in_transaction()) return body();
        if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) {
            return Result(std::unexpect, begun.error());
        }
        Result result = body();
        if (!result) {
            rollback_quietly();
            return result;
        }
        if (auto committed = commit(); !committed) return Result(std::unexpect, committed.error());
        return result;
    }

    // Deferred transaction: "BEGIN DEFERRED"; the returned object rolls back
    // when it is released without commit(). Fails when a transaction is open.
    std::expected<Transaction, StorageError> begin_deferred();
    // The deferred transaction around `body`: committed when it succeeds,
    // rolled back when it fails.
    template <class Body>
    auto deferred_transaction(Body&& body) -> std::invoke_result_t<Body&>;

    // "COMMIT". When it fails and a transaction is still open, it is rolled
    // back, so that no later statement joins a transaction that can never
    // commit and reports success for writes that would then be lost.
    std::expected<void, StorageError> commit();
    // "ROLLBACK", ignoring its failure.
    void rollback_quietly() noexcept;

    // Settings: settings.cpp.

    std::expected<std::optional<std::string>, StorageError> get_setting(std::string_view key);
    std::expected<void, StorageError> set_setting(std::string_view key, std::string_view value);
    // The pairs whose key starts with exactly the bytes of `prefix` (case and
    // wildcard characters are not special), ordered by key bytes.
    std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
    list_settings_with_prefix(std::string_view prefix);

    // Breach cache: breach_cache.cpp.

    // The cached count when it was stored less than `max_age_days` whole days
    // ago; nullopt when missing, stale or its time is unreadable.
    std::expected<std::optional<std::uint32_t>, StorageError> get_breach_cache(
        std::string_view password_hash, std::int64_t max_age_days);
    std::expected<void, StorageError> upsert_breach_cache(std::string_view password_hash,
                                                          std::uint32_t breach_count);

    // Item rows, versions and sync bookkeeping.

    std::expected<std::vector<VaultItemRecord>, StorageError> list_items();
    std::expected<std::vector<VaultItemRecord>, StorageError> list_all_items();
    std::expected<std::vector<VaultItemRecord>, StorageError> list_deleted_items();
    std::expected<std::optional<VaultItemRecord>, StorageError> get_item(const common::Uuid& id);
    std::expected<std::vector<ItemVersionRecord>, StorageError> list_all_item_versions();
    std::expected<std::optional<std::int64_t>, StorageError> get_item_server_revision(
        const common::Uuid& id);
    std::expected<std::optional<std::int64_t>, StorageError> sync_queue_base_revision(
        const common::Uuid& item_id);
    std::expected<void, StorageError> upsert_item(const VaultItemRecord& item);
    // `previous` may be null (no version is archived).
    std::expected<void, StorageError> upsert_item_with_version(const VaultItemRecord& item,
                                                               const VaultItemRecord* previous,
                                                               std::string_view reason);
    std::expected<void, StorageError> save_local_item(const VaultItemRecord& item,
                                                      const VaultItemRecord* previous,
                                                      std::string_view reason);
    std::expected<void, StorageError> soft_delete_item(const common::Uuid& id);
    std::expected<void, StorageError> delete_local_item(const common::Uuid& id);
    std::expected<void, StorageError> restore_item(const common::Uuid& id);
    std::expected<void, StorageError> purge_item(const common::Uuid& id);
    std::expected<std::uint64_t, StorageError> purge_old_deleted(std::int64_t days);
    std::expected<void, StorageError> enqueue_local_item(const VaultItemRecord& item,
                                                         std::string_view operation);
    std::expected<void, StorageError> set_item_server_revision(const common::Uuid& id,
                                                               std::int64_t server_revision);
    std::expected<void, StorageError> insert_conflict(
        const common::Uuid& item_id, std::span<const std::uint8_t> local_data,
        std::span<const std::uint8_t> remote_data,
        std::optional<std::span<const std::uint8_t>> remote_enc_item_key,
        std::int64_t remote_revision, common::Timestamp remote_updated_at, bool remote_deleted,
        const std::optional<common::Uuid>& remote_folder_id, bool remote_favorite,
        std::string_view detected_at);

    // Sync bookkeeping: sync_bookkeeping.cpp.

    // The newest row of every queued item, the oldest of those first.
    std::expected<std::vector<QueueRow>, StorageError> list_sync_queue_heads(std::int64_t limit);
    // The service already holds what this device queued for the item (its answer
    // was lost, or both sides made the same change): the server revision becomes
    // `server_revision`, and the item's queue rows, queued override and conflict
    // rows go. Joins an open transaction.
    std::expected<void, StorageError> settle_queued_item(const common::Uuid& item_id,
                                                         std::int64_t server_revision);
    // Distinct queued items plus folders marked for push.
    std::expected<std::int64_t, StorageError> count_pending_sync_changes();
    // Every queue row of the item up to `row_id`, only while the row `queue_row_id`
    // (the one that was pushed) still exists.
    std::expected<void, StorageError> remove_pushed_queue_rows(const common::Uuid& item_id,
                                                               std::int64_t row_id,
                                                               std::string_view queue_row_id);
    std::expected<void, StorageError> rebase_sync_queue(const common::Uuid& item_id,
                                                        std::int64_t base_revision);
    std::expected<void, StorageError> delete_sync_queue_for_item(std::string_view item_id);
    // One 'Upsert' row with retry count 0 and a new row id.
    std::expected<void, StorageError> insert_merged_queue_row(
        std::string_view item_id, std::span<const std::uint8_t> data, common::Timestamp created_at,
        std::int64_t base_revision, std::optional<std::span<const std::uint8_t>> enc_item_key,
        const std::optional<common::Uuid>& folder_id, bool favorite);
    std::expected<void, StorageError> delete_setting(std::string_view key);
    // The newest conflict row of every item, newest first.
    std::expected<std::vector<ConflictRecord>, StorageError> list_current_conflicts();
    std::expected<std::optional<RemoteConflictFields>, StorageError> newest_conflict(
        const common::Uuid& item_id);
    std::expected<void, StorageError> delete_conflicts_for_item(std::string_view item_id);

    // Folders.

    std::expected<std::vector<FolderRecord>, StorageError> list_folders();
    std::expected<std::vector<common::Uuid>, StorageError> list_live_folder_ids();
    std::expected<std::vector<std::pair<FolderRecord, bool>>, StorageError>
    list_all_folder_states();
    std::expected<std::vector<DirtyFolder>, StorageError> list_dirty_folders();
    std::expected<std::optional<bool>, StorageError> folder_sync_dirty(const common::Uuid& id);
    // The revision the service last gave the folder; none without a row (live or
    // tombstone).
    std::expected<std::optional<std::int64_t>, StorageError> folder_server_revision(
        const common::Uuid& id);
    std::expected<void, StorageError> create_folder(const FolderRecord& folder);
    std::expected<void, StorageError> rename_folder(const common::Uuid& id, std::string_view name);
    std::expected<void, StorageError> update_folder(const common::Uuid& id, std::string_view name,
                                                    const std::optional<common::Uuid>& parent_id);
    std::expected<void, StorageError> delete_folder(const common::Uuid& id);
    std::expected<void, StorageError> upsert_folder(const common::Uuid& id, std::string_view name,
                                                    const std::optional<common::Uuid>& parent_id,
                                                    std::int64_t server_revision);
    std::expected<void, StorageError> remove_folder_local(const common::Uuid& id);
    std::expected<void, StorageError> detach_folder_children(const common::Uuid& id);
    // The items in the folder (the trash included) without a queued change.
    std::expected<std::vector<common::Uuid>, StorageError> list_settled_items_in_folder(
        const common::Uuid& id);
    // Every item whose row names the folder, the trash included.
    std::expected<std::vector<common::Uuid>, StorageError> list_items_in_folder(
        const common::Uuid& id);
    std::expected<void, StorageError> validate_folder_parent(
        const std::optional<common::Uuid>& folder_id, const std::optional<common::Uuid>& parent_id);
    std::expected<void, StorageError> acknowledge_folder_snapshot(const DirtyFolder& snapshot,
                                                                  std::int64_t server_revision);

    // Batch import.

    std::expected<void, StorageError> batch_import_folders_items_and_settings(
        std::span<const FolderRecord> folders, std::span<const VaultItemRecord> items,
        std::span<const std::pair<std::string, std::string>> settings);

    // Verified backup copy.

    std::expected<void, StorageError> backup_to(const std::filesystem::path& destination);

private:
    struct CloseConnection {
        void operator()(sqlite3* connection) const noexcept;
    };

    Database(sqlite3* connection, std::shared_ptr<const common::Clock> clock) noexcept
        : connection_(connection), clock_(std::move(clock)) {}

    // Opening steps up to the probe, without migrations.
    static std::expected<Database, StorageError> connect(
        const std::filesystem::path& path, const crypto::DatabaseKey& key, bool may_create,
        std::shared_ptr<const common::Clock> clock);
    static std::expected<Database, StorageError> open_with(
        const std::filesystem::path& path, const crypto::DatabaseKey& key, bool may_create,
        std::shared_ptr<const common::Clock> clock);
    std::expected<void, StorageError> rekey_in_place(const crypto::DatabaseKey& new_key);

    std::unique_ptr<sqlite3, CloseConnection> connection_;
    std::shared_ptr<const common::Clock> clock_;
};

// An open deferred transaction; rolls back on release unless committed.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    std::expected<void, StorageError> commit();

private:
    friend class Database;
    explicit Transaction(sqlite3* connection) noexcept : connection_(connection) {}

    sqlite3* connection_;  // null once committed, rolled back or moved from
};

template <class Body>
auto Database::deferred_transaction(Body&& body) -> std::invoke_result_t<Body&> {
    using Result = std::invoke_result_t<Body&>;
    auto transaction = begin_deferred();
    if (!transaction) return Result(std::unexpect, transaction.error());
    Result result = body();
    if (!result) return result;  // the transaction rolls back as it is released
    if (auto committed = transaction->commit(); !committed) {
        return Result(std::unexpect, committed.error());
    }
    return result;
}

}  // namespace corvane::storage
