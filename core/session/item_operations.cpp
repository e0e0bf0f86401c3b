// What the unlocked session does with items: read one, list and search the index,
// match a page, the vault snapshot and the trash list, saves with the optimistic
// precondition and the item's own history, the trash, and every item decrypted
// for the health report and the exports.
//
// Saves, deletes and restores change the index while they still hold the
// database mutex: a lock waits for that mutex, so it can never come between the
// write and the index update and leave a decrypted summary in a locked session.
#include <algorithm>
#include <limits>
#include <string>

#include "common/log.hpp"
#include "core/session/item_rows.hpp"
#include "core/session/session_handle.hpp"
#include "storage/items.hpp"

namespace corvane::core::session {
namespace {

// The span is a view into the row's own bytes, so the row must outlive it; a row without an item
// key gives nullopt.
std::optional<std::span<const std::uint8_t>> item_key_of(const storage::VaultItemRecord& row) {
    if (!row.enc_item_key) return std::nullopt;
    return std::span<const std::uint8_t>(*row.enc_item_key);
}

// The content a save compares: everything but the id, the history and the two times.
bool same_content(const vault::VaultItem& stored, const vault::VaultItem& incoming) {
    // Sections are compared as JSON text, the other fields directly. The favourite flag and the
    // folder count as content too: a save that flips just the flag gives false here and so adds a
    // history entry.
    return stored.item_type == incoming.item_type && stored.name == incoming.name &&
           stored.notes == incoming.notes && stored.tags == incoming.tags &&
           stored.folder_id == incoming.folder_id && stored.favorite == incoming.favorite &&
           stored.passkey_data == incoming.passkey_data &&
           stored.schema_version == incoming.schema_version &&
           vault::sections_json(stored.sections) == vault::sections_json(incoming.sections);
}

// Takes the results by value so that each summary can be moved out instead of copied; the order
// stays that of the search.
std::vector<vault::VaultItemSummary> summaries_of(std::vector<vault::SearchResult> results) {
    std::vector<vault::VaultItemSummary> summaries;
    summaries.reserve(results.size());
    for (auto& result : results) summaries.push_back(std::move(result.summary));
    return summaries;
}

// The WARN lines of a list that skips what it cannot read.
struct SkipTexts {
    // A line is prefix, item id, suffix and error message in that order. The views own nothing, so
    // they must point at text that outlives them, as the literals below do.
    std::string_view opening_prefix;
    std::string_view opening_suffix;
    std::string_view decoding_prefix;
    std::string_view decoding_suffix;
};

constexpr SkipTexts kSnapshotSkips{
    .opening_prefix = "Item ",
    .opening_suffix = " cannot be decrypted for vault snapshot (ciphertext preserved): ",
    .decoding_prefix = "Item ",
    .decoding_suffix = " cannot be decoded for vault snapshot (ciphertext preserved): ",
};
constexpr SkipTexts kTrashSkips{
    .opening_prefix = "Trash item ",
    .opening_suffix = " 解密失败（已跳过）: ",
    .decoding_prefix = "Trash item ",
    .decoding_suffix = " 反序列化失败（已跳过）: ",
};

}  // namespace

// Row and live folders are read under one hold of the mutex, so they belong to the same state of
// the database; decryption runs after the release. The deleted flag is not looked at, so an item
// in the trash can be read as well.
CoreResult<vault::VaultItem> SessionHandle::get_item(const common::Uuid& id) {
    std::optional<storage::VaultItemRecord> row;
    LiveFolders live;
    {
        detail::DbLockGuard guard(*this);
        if (!db_) return std::unexpected(CoreError::not_unlocked());
        auto found = db_->get_item(id);
        if (!found) return std::unexpected(CoreError(found.error()));
        row = std::move(*found);
        auto folders = live_folders(*db_);
        if (!folders) return std::unexpected(std::move(folders.error()));
        live = std::move(*folders);
    }
    // A missing row is not a storage error: the lookup succeeds with an empty optional, which
    // becomes item_not_found here.
    if (!row) return std::unexpected(CoreError::item_not_found());
    auto item = read_row_item(*this, *row);
    if (!item) return std::unexpected(std::move(item.error().error));
    // The editor sends this change time back as its precondition, which is
    // compared with the row's.
    apply_row_columns(*item, *row, live);
    return std::move(*item);
}

std::vector<vault::VaultItemSummary> SessionHandle::list_items() const {
    // Relies on the index taking an empty query as a match for all items; the largest size_t means
    // no limit.
    return search("", std::numeric_limits<std::size_t>::max());
}

std::vector<vault::VaultItemSummary> SessionHandle::search(std::string_view query,
                                                           std::size_t limit) const {
    // Readers share this lock, while saves, deletes and restores take it exclusively. It is held
    // until the summaries have been moved into the returned vector. The answer comes from the
    // index alone, so a locked session is not reported as an error.
    std::shared_lock lock(index_mutex_);
    return summaries_of(index_.search(query, limit));
}

std::vector<vault::VaultItemSummary> SessionHandle::match_uri(std::string_view page,
                                                              std::size_t limit) const {
    std::vector<vault::VaultItemSummary> matches;
    {
        std::shared_lock lock(index_mutex_);
        matches = index_.match_uri(page);
    }
    // The matches are a local copy by now, so cutting them needs no lock. The first ones in index
    // order stay: 7 matches with a limit of 5 lose the last 2, and a limit of 0 gives an empty
    // list.
    if (matches.size() > limit) matches.resize(limit);
    return matches;
}

// The caller reads rows, live folders and generation under one hold of the mutex and releases it
// before calling. An unreadable row costs its own entry and a log line, not the whole list, so the
// result can be shorter than the input.
CoreResult<std::vector<vault::VaultItemSummary>> SessionHandle::summaries_of_rows(
    const std::vector<storage::VaultItemRecord>& rows, const LiveFolders& live,
    std::uint64_t generation, bool trash) {
    const SkipTexts& texts = trash ? kTrashSkips : kSnapshotSkips;
    std::vector<vault::VaultItemSummary> summaries;
    summaries.reserve(rows.size());
    for (const auto& row : rows) {
        auto item = read_row_item(*this, row);
        if (!item) {
            const std::string id = row.id.to_string();
            // The opening flag tells a payload that could not be decrypted from one that was
            // decrypted but could not be decoded.
            common::log_warn(item.error().opening ? std::string(texts.opening_prefix) + id +
                                                        std::string(texts.opening_suffix) +
                                                        item.error().error.message()
                                                  : std::string(texts.decoding_prefix) + id +
                                                        std::string(texts.decoding_suffix) +
                                                        item.error().error.message());
            continue;
        }
        // Must come before the summary is built, since the summary is to show the row's columns
        // and the live folders rather than what was sealed in the payload.
        apply_row_columns(*item, row, live);
        summaries.push_back(vault::VaultItemSummary::from(*item));
    }
    reach(trash ? TestPoint::TrashRowsOpened : TestPoint::SnapshotRowsOpened);
    // Decrypted without the mutex: only a session that is still the one the rows
    // came from may hand them out.
    detail::DbLockGuard guard(*this);
    // An open database alone proves too little, because the session may have been locked and
    // unlocked again meanwhile. Rows read at generation 4 are dropped if it is 5 by now, even
    // though db_ is set.
    if (!db_ || generation_.load(std::memory_order_acquire) != generation) {
        return std::unexpected(CoreError::not_unlocked());
    }
    return summaries;
}

CoreResult<std::vector<vault::VaultItemSummary>> SessionHandle::list_deleted_summaries() {
    std::vector<storage::VaultItemRecord> rows;
    LiveFolders live;
    std::uint64_t generation = 0;
    {
        detail::DbLockGuard guard(*this);
        if (!db_) return std::unexpected(CoreError::not_unlocked());
        // Read under the same hold as the rows; taken later, it could already be that of a
        // following session, and the final check would pass wrongly.
        generation = generation_.load(std::memory_order_acquire);
        auto listed = db_->list_deleted_items();
        if (!listed) return std::unexpected(CoreError(listed.error()));
        rows = std::move(*listed);
        auto folders = live_folders(*db_);
        if (!folders) return std::unexpected(std::move(folders.error()));
        live = std::move(*folders);
    }
    return summaries_of_rows(rows, live, generation, true);
}

// Shared body of the three public saves; a nullopt switches off the check it belongs to. The mutex
// is held from reading the stored row through to the index update, so the row that was checked is
// the row that gets replaced.
CoreResult<void> SessionHandle::save_item_with_precondition(
    const vault::VaultItem& item, std::optional<common::Timestamp> expected_updated_at,
    std::optional<std::uint64_t> expected_generation) {
    // The caller's history is never stored, and a long one is most of the item: it is
    // left out of the copy rather than copied and dropped.
    vault::VaultItem saved = vault::copy_without_history(item);
    detail::DbLockGuard guard(*this);
    if (!db_) return std::unexpected(CoreError::not_unlocked());
    // The database may be open again under a new session; an edit begun in the earlier one is
    // refused as if the vault were locked.
    if (expected_generation &&
        *expected_generation != generation_.load(std::memory_order_acquire)) {
        return std::unexpected(CoreError::not_unlocked());
    }
    auto found = db_->get_item(saved.id);
    if (!found) return std::unexpected(CoreError(found.error()));
    const std::optional<storage::VaultItemRecord>& previous = *found;
    // An expected time demands a live row with exactly that time, so a missing row, a trashed one
    // and a newer one all end in sync_conflict. Without it a missing row means a new item, and a
    // trashed row is overwritten by a record marked not deleted.
    if (expected_updated_at &&
        (!previous || previous->deleted || previous->updated_at != *expected_updated_at)) {
        return std::unexpected(CoreError::sync_conflict(saved.id.to_string()));
    }

    std::vector<vault::HistoryEntry> history;
    std::int64_t revision = 1;
    bool changed = true;
    if (previous) {
        auto stored = read_row_item(*this, *previous);
        // An unreadable stored item stops the save, so its ciphertext and the history inside it
        // are not overwritten.
        if (!stored) return std::unexpected(std::move(stored.error().error));
        // Rises even when the content is the same: revision 7 becomes 8. A new item starts at 1.
        revision = previous->revision + 1;
        // As the editor was shown it (a deleted folder is detached in the row only);
        // the history keeps the sealed change time.
        auto live = live_folders(*db_);
        if (!live) return std::unexpected(std::move(live.error()));
        const common::Timestamp sealed_time = stored->updated_at;
        apply_row_columns(*stored, *previous, *live);
        stored->updated_at = sealed_time;
        // The earlier entries live inside the sealed payload, so they must be carried over by hand
        // or the save would lose them.
        history = std::move(stored->history);
        // Without a change no history entry is added, yet the item is still written with a new
        // time and revision.
        changed = !same_content(*stored, saved);
        if (changed) {
            // Keeps a history entry from containing a history of its own; a moved-from vector is
            // also not guaranteed to be empty. With entry A stored under content B, saving C
            // leaves the entries A, B and C as the item.
            stored->history.clear();
            history.push_back(vault::HistoryEntry{.data = vault::serialize(*stored),
                                                  .timestamp = stored->updated_at});
            trim_history(history);
        }
    }  // the stored item wipes itself here

    saved.history = std::move(history);
    // Set before serializing, so the sealed payload and the row's column carry the same time.
    saved.updated_at = clock_->now();
    const common::SecretString json = vault::serialize(saved);
    // An existing item hands over its present item key, a new one has none. The key is a view into
    // the previous row, which stays alive until the method returns.
    auto sealed =
        encrypt_item_payload(previous ? item_key_of(*previous) : std::nullopt, json.bytes());
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const storage::VaultItemRecord record{
        .id = saved.id,
        .data = std::move(sealed->data),
        .revision = revision,
        .updated_at = saved.updated_at,
        .deleted = false,
        .folder_id = saved.folder_id,
        .favorite = saved.favorite,
        .enc_item_key = std::move(sealed->enc_item_key),
    };
    // The replaced row is passed along just when its content changed; for a new item or an
    // unchanged one it is null. A failed write returns before the index is touched.
    if (auto written = db_->save_local_item(record, changed && previous ? &*previous : nullptr,
                                            storage::kReasonUserEdit);
        !written) {
        return std::unexpected(CoreError(written.error()));
    }
    {
        // Lock order is database mutex first, index mutex second, as in delete and restore; the
        // reverse order elsewhere could deadlock.
        std::unique_lock lock(index_mutex_);
        index_.update_item(saved);
    }
    common::log_info("Saved item " + saved.id.to_string());
    return {};
}

CoreResult<void> SessionHandle::save_item(const vault::VaultItem& item) {
    // With neither check, the last writer wins.
    return save_item_with_precondition(item, std::nullopt, std::nullopt);
}

CoreResult<void> SessionHandle::save_item_if_unchanged(const vault::VaultItem& item,
                                                       common::Timestamp expected_updated_at) {
    // The expected time is the one get_item returned, which comes from the row and not from the
    // payload.
    return save_item_with_precondition(item, expected_updated_at, std::nullopt);
}

CoreResult<void> SessionHandle::save_item_in_session(
    const vault::VaultItem& item, std::uint64_t generation,
    std::optional<common::Timestamp> expected_updated_at) {
    // The generation is mandatory here, while a missing time skips just the conflict check.
    return save_item_with_precondition(item, expected_updated_at, generation);
}

CoreResult<void> SessionHandle::delete_item(const common::Uuid& id) {
    detail::DbLockGuard guard(*this);
    if (!db_) return std::unexpected(CoreError::not_unlocked());
    // Storage goes first: if it fails, the item stays findable in the index.
    if (auto deleted = db_->delete_local_item(id); !deleted) {
        return std::unexpected(CoreError(deleted.error()));
    }
    {
        std::unique_lock lock(index_mutex_);
        index_.remove_item(id);
    }
    common::log_info("Deleted item " + id.to_string());
    return {};
}

CoreResult<void> SessionHandle::restore_item(const common::Uuid& id) {
    detail::DbLockGuard guard(*this);
    if (!db_) return std::unexpected(CoreError::not_unlocked());
    auto found = db_->get_item(id);
    if (!found) return std::unexpected(CoreError(found.error()));
    // An unknown id and an item that is not in the trash get the same answer.
    if (!*found || !(*found)->deleted) return std::unexpected(CoreError::item_not_found());
    // Decrypted before anything is written, so an item that cannot be read stays in the trash.
    auto item = read_row_item(*this, **found);
    if (!item) return std::unexpected(std::move(item.error().error));
    if (auto restored = db_->restore_item(id); !restored) {
        return std::unexpected(CoreError(restored.error()));
    }
    // The row read earlier still describes the trashed state, so the columns for the index are
    // taken from a fresh read. The decrypted payload is reused.
    auto reread = db_->get_item(id);
    if (!reread) return std::unexpected(CoreError(reread.error()));
    if (!*reread) return std::unexpected(CoreError::item_not_found());
    auto live = live_folders(*db_);
    if (!live) return std::unexpected(std::move(live.error()));
    apply_row_columns(*item, **reread, *live);
    std::unique_lock lock(index_mutex_);
    index_.update_item(*item);
    return {};
}

CoreResult<std::vector<vault::VaultItem>> SessionHandle::get_inspection_items() {
    const SessionSnapshot before = session_snapshot();
    if (!before.unlocked) return std::unexpected(CoreError::not_unlocked());
    // Reading and decrypting happen between the snapshot and the check below, which decides
    // whether the result may leave the session.
    auto items = read_decrypted_items(true);
    if (!items) return std::unexpected(std::move(items.error()));
    detail::DbLockGuard guard(*this);
    // Three things must hold: the database is open, the generation is that of the snapshot, and
    // the key is still present. The key has its own mutex, taken while the database mutex is held.
    bool same = db_ && generation_.load(std::memory_order_acquire) == before.generation;
    if (same) {
        std::shared_lock lock(key_mutex_);
        same = symmetric_key_.has_value();
    }
    if (!same) return std::unexpected(CoreError::not_unlocked());
    return items;
}

CoreResult<std::vector<vault::VaultItem>> SessionHandle::get_export_items() {
    // Exports get the same list under the same check, so a session that ended midway yields
    // not_unlocked and no items.
    return get_inspection_items();
}

}  // namespace corvane::core::session
