// SessionHandle: the vault session of the process. While unlocked it owns the open
// vault database, the account's symmetric key, the vault and sharing keys and the
// decrypted search index; a 64-bit generation tells readers that the session was
// locked, unlocked or given another database since they last looked.
//
// Lock order: the database mutex first; under it, or alone, at most one of the
// three read-write locks (index, symmetric key, key material) at a time, and never
// the database mutex while one of them is held. The database mutex is not
// re-entrant: a closure given to with_db must not call back into an operation that
// takes it (debug builds abort if one does).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/session/import.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/session/verified_backup.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed_blob.hpp"
#include "crypto/secret_key.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "vault/item.hpp"
#include "vault/search_index.hpp"
#include "vault/summary.hpp"

namespace corvane::core::session {

class SessionHandle;

namespace detail {

// What opening the live rows keeps of each: the item, only its summary, or only
// its search index entry.
enum class RowsWanted : std::uint8_t { Items, Summaries, Entries };

// What the snapshot reads of a live row when the index gives the rest.
struct LiveRowTime {
    common::Uuid id;
    common::Timestamp updated_at;
    std::optional<common::Uuid> folder_id;  // the row's column
};

// The live rows in list order and the folders, as read at one change count and
// data version of the connection: the same while both stay the same.
struct ListedRows {
    std::vector<LiveRowTime> rows;
    std::vector<storage::FolderRecord> folders;
    std::unordered_set<common::Uuid> live_folders;
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
};

// Holds a session's database mutex and notes it for the current thread, so that a
// second acquisition by the same thread is caught in debug builds instead of
// deadlocking.
class DbLockGuard {
public:
    explicit DbLockGuard(const SessionHandle& session);
    ~DbLockGuard();
    DbLockGuard(const DbLockGuard&) = delete;
    DbLockGuard& operator=(const DbLockGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    const SessionHandle* previous_;
};

template <class R>
struct CoreResultOf;
template <class T, class E>
requires std::is_convertible_v<E, CoreError>
struct CoreResultOf<std::expected<T, E>> {
    using type = CoreResult<T>;
};

}  // namespace detail

// Generation and "database open and symmetric key present", read together.
struct SessionSnapshot {
    std::uint64_t generation = 0;
    bool unlocked = false;
};

// What the vault window shows: the live items, newest row change first, and the
// live folders.
struct VaultSnapshot {
    std::vector<vault::VaultItemSummary> items;
    std::vector<storage::FolderRecord> folders;
};

// An item sealed for its row: the sealed JSON and the wrapped item key.
struct SealedItem {
    crypto::SealedBlob data;
    crypto::SealedBlob enc_item_key;
};

// Places inside the long operations where a test may act, with no session lock
// held, to drive a race deterministically.
enum class TestPoint {
    UnlockRowsDecrypted,  // unlock_with_session: rows opened, index not yet installed
    RebuildRowsRead,      // rebuild_search_index: rows opened, index not yet installed
    SnapshotRowsOpened,   // vault_snapshot: rows opened, result not yet returned
    SnapshotFromIndex,    // vault_snapshot: taken from the index, before SnapshotRowsOpened
    TrashRowsOpened,      // list_deleted_summaries: rows opened, result not yet returned
};

class SessionHandle {
public:
    // `clock` stamps what the session writes; the databases it is given are opened
    // with the same one.
    explicit SessionHandle(std::shared_ptr<const common::Clock> clock) : clock_(std::move(clock)) {}
    ~SessionHandle();
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;

    // Runs `body(Database&)` under the database mutex. `body` returns a
    // std::expected whose error converts into CoreError; "Not unlocked" without
    // running it when no database is open.
    template <class Body>
    auto with_db(Body&& body) ->
        typename detail::CoreResultOf<std::invoke_result_t<Body&, storage::Database&>>::type {
        using Result =
            typename detail::CoreResultOf<std::invoke_result_t<Body&, storage::Database&>>::type;
        detail::DbLockGuard guard(*this);
        if (!db_) return std::unexpected(CoreError::not_unlocked());
        const std::int64_t changes = db_->total_changes();
        auto result = body(*db_);
        note_outside_changes(changes);
        if (!result) return Result(std::unexpect, CoreError(std::move(result.error())));
        if constexpr (std::is_void_v<typename Result::value_type>) {
            return {};
        } else {
            return Result(std::move(*result));
        }
    }

    // with_db, run only while the session is still the unlocked one of
    // `generation`: under the database mutex, then a shared lock on the symmetric
    // key held for the whole of `body`, so that a lock waits for it to end and a
    // body that would start after a lock or another unlock does not run ("Not
    // unlocked").
    template <class Body>
    auto with_db_in_session(std::uint64_t generation, Body&& body) ->
        typename detail::CoreResultOf<std::invoke_result_t<Body&, storage::Database&>>::type {
        using Result =
            typename detail::CoreResultOf<std::invoke_result_t<Body&, storage::Database&>>::type;
        detail::DbLockGuard guard(*this);
        if (!db_) return std::unexpected(CoreError::not_unlocked());
        std::shared_lock key_lock(key_mutex_);
        if (!symmetric_key_ || generation_.load(std::memory_order_acquire) != generation)
            return std::unexpected(CoreError::not_unlocked());
        const std::int64_t changes = db_->total_changes();
        auto result = body(*db_);
        note_outside_changes(changes);
        if (!result) return Result(std::unexpect, CoreError(std::move(result.error())));
        if constexpr (std::is_void_v<typename Result::value_type>) {
            return {};
        } else {
            return Result(std::move(*result));
        }
    }

    // Drops the database, advances the generation, wipes both keys, empties the
    // index. Also on a locked session (it still advances the generation).
    void lock();
    // lock() without its log line, only when the generation is still `expected`.
    bool lock_if_generation(std::uint64_t expected);
    // Installs a database in place of any open one; the symmetric key and the index
    // go, the key material stays, the generation advances.
    void set_db(storage::Database db);

    SessionSnapshot session_snapshot() const;
    // The symmetric key is present (the database may be gone during a lock).
    bool is_unlocked() const;
    std::uint64_t generation() const noexcept {
        return generation_.load(std::memory_order_acquire);
    }
    const std::shared_ptr<const common::Clock>& clock() const noexcept { return clock_; }

    std::optional<V1KeyMaterial> get_v1_keys() const;
    void set_v1_keys(V1KeyMaterial material);
    // A copy of the symmetric key, or "Not unlocked".
    CoreResult<crypto::SymmetricKey> get_symmetric_key_bytes() const;

    // The key material sealed under the symmetric key; none without key material
    // (so a locked session gives none), "Not unlocked" without a symmetric key.
    CoreResult<std::optional<crypto::SealedBlob>> export_encrypted_v1_key_material() const;
    // Opens `blob` under `key` (not installed here) and installs the material it
    // holds; on any failure the session's material is unchanged.
    CoreResult<void> restore_encrypted_v1_key_material(const crypto::UnlockedSession& key,
                                                       std::span<const std::uint8_t> blob);

    // Opens the symmetric key at the default costs, then unlock_with_session.
    CoreResult<void> unlock(std::string_view password, const crypto::SecretKey& secret_key,
                            std::string_view email,
                            std::span<const std::uint8_t> enc_symmetric_key);
    // Needs a database installed by set_db. Opens every live row, sets aside those
    // it cannot read (logged, kept in the database), builds the index and installs
    // it with the key, unless the session changed meanwhile ("Not unlocked").
    CoreResult<void> unlock_with_session(crypto::UnlockedSession opened);

    // One row's sealed JSON opened with its item key.
    CoreResult<common::SecretBytes> decrypt_item_payload(
        std::optional<std::span<const std::uint8_t>> enc_item_key,
        std::span<const std::uint8_t> data) const;
    // Seals plaintext for a row: under the given wrapped item key (returned
    // unchanged), or under a fresh item key when none is given.
    CoreResult<SealedItem> encrypt_item_payload(
        std::optional<std::span<const std::uint8_t>> enc_item_key,
        std::span<const std::uint8_t> plaintext) const;
    // Every live row's item in row order (row columns win for updated_at,
    // folder_id and favorite). With `strict` the first unreadable row fails it;
    // without, unreadable rows are logged and skipped.
    CoreResult<std::vector<vault::VaultItem>> read_decrypted_items(bool strict);
    // Rebuilds the index from the rows; the result is installed only while the
    // session is still the unlocked one it was read from ("Not unlocked" otherwise).
    CoreResult<void> rebuild_search_index();
    // Brings the index up to date for these items alone, as their rows now are:
    // a live readable row is indexed afresh, a trashed, missing or unreadable one
    // leaves the index (an unreadable one is set aside as at unlock). For a few
    // changed rows, where a rebuild would open every row again.
    CoreResult<void> reindex_items(std::span<const common::Uuid> ids);

    // Item operations (item_operations.cpp).

    // One item, in the trash or not; folder, favourite and change time are the row's.
    CoreResult<vault::VaultItem> get_item(const common::Uuid& id);
    // From the index only: empty, not an error, on a locked session.
    std::vector<vault::VaultItemSummary> list_items() const;
    std::vector<vault::VaultItemSummary> search(std::string_view query, std::size_t limit) const;
    std::vector<vault::VaultItemSummary> match_uri(std::string_view page, std::size_t limit) const;
    // Unreadable rows are logged and left out; a lock or new unlock while the rows
    // are opened fails it ("Not unlocked") rather than returning part of the vault.
    CoreResult<VaultSnapshot> vault_snapshot();
    CoreResult<std::vector<vault::VaultItemSummary>> list_deleted_summaries();
    // Writes the item with its history grown by the stored state when the content
    // changed (30 entries at most). With `expected_updated_at` the row must exist,
    // be live and have exactly that change time ("Sync conflict: item {}"); with
    // `expected_generation` the session must still be that one ("Not unlocked").
    CoreResult<void> save_item_with_precondition(
        const vault::VaultItem& item, std::optional<common::Timestamp> expected_updated_at,
        std::optional<std::uint64_t> expected_generation);
    CoreResult<void> save_item(const vault::VaultItem& item);
    CoreResult<void> save_item_if_unchanged(const vault::VaultItem& item,
                                            common::Timestamp expected_updated_at);
    CoreResult<void> save_item_in_session(const vault::VaultItem& item, std::uint64_t generation,
                                          std::optional<common::Timestamp> expected_updated_at);
    // Moves the item to the trash.
    CoreResult<void> delete_item(const common::Uuid& id);
    // Takes a trashed item out of the trash; "Item not found" for a live one.
    CoreResult<void> restore_item(const common::Uuid& id);
    // Every live item decrypted; the first unreadable row fails the whole list.
    CoreResult<std::vector<vault::VaultItem>> get_inspection_items();
    CoreResult<std::vector<vault::VaultItem>> get_export_items();

    // Import (import.cpp). Each holds the database mutex for its whole run.

    CoreResult<ImportPreview> preview_import(std::span<const storage::FolderRecord> folders,
                                             std::span<const vault::VaultItem> items);
    CoreResult<void> batch_import(std::span<const storage::FolderRecord> folders,
                                  std::span<const vault::VaultItem> items);
    CoreResult<void> batch_save_items(std::span<const vault::VaultItem> items);
    // Writes the items as copies: matched only by id and the import map, never by equal
    // content, so that items given fresh ids are all written even beside their
    // originals. Answers the number of items written.
    CoreResult<std::uint64_t> batch_save_copies(std::span<const vault::VaultItem> items);
    // One storage transaction: a failure writes nothing and leaves the index alone.
    CoreResult<ImportOutcome> batch_import_with_options_and_alignment(
        std::span<const storage::FolderRecord> folders, std::span<const vault::VaultItem> items,
        bool restore_deleted, bool align_hierarchy);
    // The matching behind all of them; the caller holds the database mutex (it is
    // given the database by with_db).
    CoreResult<PreparedImport> prepare_import_with_db(
        storage::Database& db, std::span<const storage::FolderRecord> folders,
        std::span<const vault::VaultItem> items, bool align_hierarchy, bool restore_deleted) const;

    // Verified backup (verified_backup.cpp): copies the database file to
    // `destination` (which must not exist) only after its integrity check and
    // every item, history entry and archived version in it were read back.
    CoreResult<VerifiedBackupCounts> create_verified_database_backup(
        const std::filesystem::path& destination);
    // Before the live files are replaced by a restore: runs `step` on the open database
    // (the safety copy is taken there), then closes the session as lock() does, under one
    // hold of the database mutex, so that nothing changes the file in between. "Not
    // unlocked" without a database; a failing step (its text as the free-text error)
    // leaves the session open and unchanged.
    CoreResult<void> prepare_for_database_restore(
        const std::function<std::expected<void, std::string>(storage::Database&)>& step);

    // Runs `body(const SearchIndex&)` under the shared index lock.
    template <class Body>
    auto with_index(Body&& body) const -> std::invoke_result_t<Body&, const vault::SearchIndex&> {
        std::shared_lock lock(index_mutex_);
        return body(index_);
    }
    // Ids of the live rows the last unlock or rebuild could not read.
    std::vector<common::Uuid> quarantined_items() const;

    // For tests: called at each TestPoint. Set it before the session is used.
    void set_test_hook(std::function<void(TestPoint)> hook) { test_hook_ = std::move(hook); }

private:
    friend class detail::DbLockGuard;

    // The live rows in list order (newest updated_at first), each opened with one
    // copy of the key material. The rows are read under the database mutex and
    // opened on worker threads while the reading goes on; `generation` receives
    // the generation read with them. "Not unlocked" without a database.
    // A listing needs only the summaries, an index only the entries, made on the
    // workers from each item.
    struct OpenedRows;
    CoreResult<OpenedRows> open_live_rows(std::uint64_t& generation,
                                          detail::RowsWanted wanted = detail::RowsWanted::Items);
    // The summaries of `rows` (of the trash, or live) opened without the mutex,
    // unreadable rows logged and left out; "Not unlocked" unless the generation
    // is still `generation` once they are opened.
    CoreResult<std::vector<vault::VaultItemSummary>> summaries_of_rows(
        const std::vector<storage::VaultItemRecord>& rows,
        const std::unordered_set<common::Uuid>& live_folders, std::uint64_t generation, bool trash);
    // Steps 2 to 6 of lock(); the caller holds the database mutex. Returns the
    // old index so that it is wiped after the mutex is released.
    vault::SearchIndex clear_locked();
    // The batch import behind the public ones; without `match_content` an item is
    // matched only by its id or the import map.
    CoreResult<ImportOutcome> apply_import(std::span<const storage::FolderRecord> folders,
                                           std::span<const vault::VaultItem> items,
                                           bool restore_deleted, bool align_hierarchy,
                                           bool match_content);
    void reach(TestPoint point) const {
        if (test_hook_) test_hook_(point);
    }
    // After a body run by with_db: rows it changed were written past the index, which
    // then no longer stands for the rows. The caller holds the database mutex.
    void note_outside_changes(std::int64_t changes_before) {
        if (db_ && db_->total_changes() != changes_before) index_matches_rows_ = false;
    }
    // The snapshot as the index gives it, when the index still stands for every live
    // row; none when a row must be opened (vault_snapshot then opens them all).
    std::optional<CoreResult<VaultSnapshot>> snapshot_from_index();
    // A new index made of rows read with `changes` and `version` was installed; the
    // caller holds the database mutex.
    void note_index_made_of(std::int64_t changes, std::int64_t version);

    std::shared_ptr<const common::Clock> clock_;
    mutable std::mutex db_mutex_;
    std::optional<storage::Database> db_;
    // Under db_mutex_: the index was made from the rows as they are, and every change
    // since came through an operation that changed the index with it. Cleared by a
    // change through with_db and by a lock; other connections' commits are told by
    // the engine's data version.
    bool index_matches_rows_ = false;
    std::int64_t indexed_data_version_ = 0;
    // Under db_mutex_: the last listing of the snapshot; reset with the database.
    std::shared_ptr<const detail::ListedRows> listed_;

    mutable std::shared_mutex index_mutex_;
    vault::SearchIndex index_;
    std::vector<common::Uuid> quarantined_;

    mutable std::shared_mutex key_mutex_;
    std::optional<crypto::SymmetricKey> symmetric_key_;

    mutable std::shared_mutex material_mutex_;
    std::optional<V1KeyMaterial> v1_keys_;

    std::atomic<std::uint64_t> generation_{0};
    std::function<void(TestPoint)> test_hook_;
};

}  // namespace corvane::core::session
