// SyncManager: the one object of the process that knows whether and how the vault
// is connected to the cloud service: the cloud configuration, the sync state, the
// last sync time and failure, and the configuration generation that lets a cloud
// operation notice that the configuration was replaced or dropped while it waited
// for the network. It also keeps the sync bookkeeping in the vault database (the
// queue of local changes, the pulled revision, pull pages and push answers) and
// the conflicts with their automatic and user resolution.
//
// Shared by reference; every operation may be called from any thread and holds its
// locks only to copy. Lock order: the generation lock first; under it at most one
// of the configuration, state, last-sync and last-error locks at a time. The
// session's database mutex may be taken under the generation lock, never the
// other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/async_mutex.hpp"
#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "storage/folders.hpp"
#include "storage/sync_records.hpp"
#include "sync_protocol/sync_messages.hpp"

namespace corvane::core::sync {

// Numeric values 0 to 4 in this order; the names are what the interface is sent.
enum class SyncState { NotConfigured, Idle, Syncing, Error, Offline };

std::string_view sync_state_name(SyncState state) noexcept;

struct SyncConfig {
    std::string server_url;             // the REST base URL; endpoint paths are appended
    common::SecretString access_token;  // may be empty until the first refresh
    common::SecretString refresh_token;
    std::string device_id;  // this device's UUID text at the cloud service
};

struct SyncStatus {
    SyncState state = SyncState::NotConfigured;
    std::optional<std::string> last_sync;
    std::uint64_t pending_changes = 0;
    std::optional<std::string> last_error;
};

// One queued local change as read for a push: the newest row of its item.
struct QueueEntry {
    std::string id;         // the queue row's own UUID text
    std::string operation;  // "Upsert" or "Delete"
    std::vector<std::uint8_t> data;
    std::string created_at;  // RFC 3339
    std::optional<std::vector<std::uint8_t>> enc_item_key;
    common::Uuid item_id;
    std::int64_t row_id = 0;
    std::int64_t base_revision = 0;  // NULL reads as 0
    std::optional<common::Uuid> folder_id;
    bool favorite = false;
};

// The newest conflict row of one item.
using ConflictInfo = storage::ConflictRecord;

// Counts of one pull page written by merge_pulled_items.
struct PulledPageCounts {
    std::size_t items = 0;
    std::size_t folders = 0;
    // Items that left a folder the page deleted: rewritten here, beside the page's own.
    std::vector<common::Uuid> moved;
};

// Revisions are the service's counters, one step per push. One above this bound is
// no counter of a real service (it is also the largest integer that every JSON
// reader holds exactly): an answer holding a revision outside 0 to kMaxRevision is
// refused whole, before anything of it is written.
inline constexpr std::int64_t kMaxRevision = (std::int64_t{1} << 53) - 1;
inline constexpr std::string_view kRevisionOutOfRange =
    "Sync answer holds a revision outside the accepted range";

// The most that one pull may bring over all its pages; a service that keeps saying
// "more" ends the pull with an error rather than keep it running for ever.
struct PullLimits {
    std::size_t pages = 2'000;         // a million items at 500 a page
    std::size_t rows = 1'000'000;      // items and folders
    std::uint64_t bytes = 4ull << 30;  // sealed item data and folder names
};
inline constexpr std::string_view kPullTooLarge = "Sync pull exceeded the most one pull may bring";
inline constexpr std::string_view kConflictOutsideRequest =
    "Sync reported a conflict outside the request";

class SyncManager {
public:
    // No configuration, state "not_configured", no last sync time, no last error,
    // generation 0, both mutexes free.
    static std::shared_ptr<SyncManager> with_client(std::shared_ptr<session::SessionHandle> session,
                                                    rest::SharedTransport http_client);

    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // ---- Configuration, state and generation.

    std::optional<SyncConfig> get_config() const;
    // The configuration, or the free-text error "Sync not configured".
    CoreResult<SyncConfig> require_config() const;
    bool is_configured() const;
    std::optional<common::SecretString> get_access_token() const;
    // Replaces both tokens of the installed configuration; without one, nothing.
    // The generation does not change.
    void update_tokens(common::SecretString access_token, common::SecretString refresh_token);

    std::uint64_t configuration_version() const;
    // "Not unlocked" when the generation is no longer `expected`.
    CoreResult<void> ensure_generation(std::uint64_t expected) const;
    // Installs `config` only while the generation is `expected_generation` and the
    // vault is still the unlocked session `expected_session_generation`; the
    // generation then becomes expected + 1. Otherwise "Not unlocked", nothing changes.
    CoreResult<void> configure_if_current(SyncConfig config, std::uint64_t expected_generation,
                                          std::uint64_t expected_session_generation);
    // Advances the generation and forgets the configuration, the state, the last
    // sync time and the last error. Touches neither the session nor any file.
    void clear();
    // clear() only while the generation is `expected`; true when it cleared.
    bool clear_if_current(std::uint64_t expected);
    void mark_offline();
    SyncStatus status() const;
    // Records the outcome of a sync or pull that started at `generation`; nothing
    // when the generation moved on meanwhile.
    template <class T>
    void finish_operation(std::uint64_t generation, const CoreResult<T>& outcome) {
        finish_operation_with(generation, outcome ? nullptr : &outcome.error());
    }
    void finish_operation_with(std::uint64_t generation, const CoreError* error);

    // 409 with a first "x-error-code" of exactly "key_generation_mismatch".
    static bool is_key_generation_mismatch(int status,
                                           std::optional<std::string_view> first_error_code);
    static bool is_key_generation_mismatch(const rest::HttpResponse& response);

    SyncState state() const;
    std::optional<std::string> last_sync() const;
    std::optional<std::string> last_error() const;
    // For the sync cycle: "syncing" once its start check passed.
    void set_state(SyncState state);
    // For the sync cycle: the time of a complete sync, only while the generation
    // is still `generation`; false (and nothing set) otherwise.
    bool set_last_sync_if_current(std::uint64_t generation, std::string rfc3339);

    // Runs `body()` holding the generation lock shared, only while the generation
    // is `expected` ("Not unlocked" otherwise). A configuration change waits until
    // it returns: the sync cycle writes each pull page and push answer inside it.
    template <class Body>
    auto with_generation(std::uint64_t expected, Body&& body) -> std::invoke_result_t<Body&> {
        using Result = std::invoke_result_t<Body&>;
        std::shared_lock lock(generation_mutex_);
        if (generation_ != expected) return Result(std::unexpect, CoreError::not_unlocked());
        return body();
    }

    // Held by one sync or pull for its whole run; the user's conflict resolution
    // only tries it.
    common::async::AsyncMutex& sync_mutex() noexcept { return sync_mutex_; }
    // Held by one token refresh at a time.
    common::async::AsyncMutex& refresh_mutex() noexcept { return refresh_mutex_; }

    // `body(Database&)` on the session's database, exactly as SessionHandle::with_db.
    template <class Body>
    auto session_with_db(Body&& body) {
        return session_->with_db(std::forward<Body>(body));
    }

    const std::shared_ptr<session::SessionHandle>& session() const noexcept { return session_; }
    const rest::SharedTransport& http_client() const noexcept { return http_client_; }

    // ---- Bookkeeping in the vault database. Each is one SessionHandle::with_db
    // call ("Not unlocked" when locked). The writes of server data are meant to be
    // called inside with_generation; they take no lock of the manager themselves.

    // The newest row of every queued item, oldest first, at most 50; rows with an
    // invalid item id are skipped with a warning; "queue_meta:{}" overrides the
    // folder and favourite.
    CoreResult<std::vector<QueueEntry>> read_sync_queue();
    // "sync_revision"; absent is 0; a corrupted value is reset to "0".
    CoreResult<std::int64_t> get_local_revision();
    // Writes one pull page in one "BEGIN IMMEDIATE" transaction, all of it or
    // nothing. Every item is opened first: one that does not open as that item of
    // this vault is refused and the local copy kept. A queued local change makes a
    // conflict, unless both sides hold the same state (then the queued change is
    // settled); a version this device has already superseded is kept as a conflict
    // too; any other newer version is written, with the sealed folder, favourite
    // and change time (a deletion takes the time this device learned of it).
    // Folders newer than the stored ones are written parents first (one whose
    // parent has no row goes to the top level), dirty ones kept. On the last page
    // "sync_revision" becomes `reached`, the highest revision the pull received
    // (or the stored one), but never more than the page's current_revision.
    CoreResult<PulledPageCounts> merge_pulled_items(const sync_protocol::SyncPullResponse& page,
                                                    std::int64_t reached);
    // The page as a pull of its own from the stored revision.
    CoreResult<PulledPageCounts> merge_pulled_items(const sync_protocol::SyncPullResponse& page);
    // Distinct queued items plus dirty folders; any failure but a locked vault is 0.
    CoreResult<std::uint64_t> count_pending_changes() const;
    // Applies a push answer in one transaction: accepted items take `new_revision`
    // and leave the queue, reported conflicts are stored (the service's side opened
    // first: one that does not open is dropped, one equal to the local item settles
    // its queued change), sent folders acknowledged. An accepted id or a conflict
    // that was not sent, or a revision out of range, refuses it all
    // ("Invalid input: ...").
    CoreResult<void> apply_push_response(std::span<const common::Uuid> accepted,
                                         std::span<const sync_protocol::SyncConflict> conflicts,
                                         std::int64_t new_revision,
                                         std::span<const QueueEntry> sent_entries,
                                         std::span<const storage::DirtyFolder> sent_folders);
    CoreResult<std::vector<storage::DirtyFolder>> list_dirty_folders();
    // The setting "cloud_refresh_token".
    CoreResult<void> store_refresh_token(std::string_view refresh_token);
    // The name sealed under the session's symmetric key.
    CoreResult<std::vector<std::uint8_t>> encrypt_folder_name(std::string_view name);

    // ---- Conflicts.

    // The newest row of every item, newest first.
    CoreResult<std::vector<ConflictInfo>> list_conflicts();
    // Tries the three-way merge on every current conflict; answers how many merged.
    // Meant to run inside the sync cycle, under the sync mutex.
    CoreResult<std::size_t> auto_resolve_conflicts_inner();
    // The user's choice for one item ("local" or "remote"), refused while a sync
    // runs, or when the conflict or the local item changed since the user looked.
    // Everything it writes lands in one transaction.
    CoreResult<void> resolve_conflict_if_unchanged(
        std::string_view item_id, std::string_view keep,
        std::optional<std::string_view> expected_detected_at,
        std::optional<std::string_view> expected_local_updated_at);

    PullLimits pull_limits() const { return pull_limits_; }
    // For tests: smaller bounds. Set them before the manager is shared.
    void set_pull_limits_for_testing(PullLimits limits) { pull_limits_ = limits; }

    // For tests: runs inside the resolution's and the automatic merge's
    // transaction just before they commit; an error it returns fails and rolls
    // back the operation. Set it before the manager is shared.
    void set_commit_hook_for_testing(std::function<CoreResult<void>()> hook) {
        commit_hook_ = std::move(hook);
    }

private:
    SyncManager(std::shared_ptr<session::SessionHandle> session, rest::SharedTransport http_client)
        : http_client_(std::move(http_client)), session_(std::move(session)) {}

    // The shared part of configure_if_current, clear and clear_if_current: a new
    // generation with `next` as its configuration (none for not configured), its
    // state and no last sync or error. Answers the configuration it replaced. The
    // caller holds the generation lock exclusively.
    std::optional<SyncConfig> reset_locked(std::optional<SyncConfig> next = std::nullopt);
    CoreResult<void> before_commit() const {
        return commit_hook_ ? commit_hook_() : CoreResult<void>{};
    }

    rest::SharedTransport http_client_;
    std::shared_ptr<session::SessionHandle> session_;

    mutable std::shared_mutex config_mutex_;
    std::optional<SyncConfig> config_;
    mutable std::shared_mutex state_mutex_;
    SyncState state_ = SyncState::NotConfigured;
    mutable std::shared_mutex last_sync_mutex_;
    std::optional<std::string> last_sync_;
    mutable std::shared_mutex last_error_mutex_;
    std::optional<std::string> last_error_;
    common::async::AsyncMutex sync_mutex_;
    common::async::AsyncMutex refresh_mutex_;
    // Behind a lock rather than an atomic: the sync cycle holds it shared while it
    // writes into the database, so that a clear waits for that write to end.
    mutable std::shared_mutex generation_mutex_;
    std::uint64_t generation_ = 0;

    std::function<CoreResult<void>()> commit_hook_;
    PullLimits pull_limits_;
};

}  // namespace corvane::core::sync
