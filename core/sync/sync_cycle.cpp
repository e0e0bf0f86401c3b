/*
 * Runs synchronization as coroutines: a full pass pulls remote pages, merges conflicts, pushes
 * local changes, and merges and pushes again if that push left conflicts that could be combined.
 * Storage, encryption and network work goes to a thread pool. The configuration's generation is
 * captured under the sync mutex and handed to each step, so that results belonging to a replaced
 * configuration are not applied. The public entry points hold that mutex and answer an expired
 * access token with one refresh and one repeat, while the inner steps take no lock. Refreshing has
 * a mutex of its own, because it is called while the sync mutex is held.
 */
#include "core/sync/sync_cycle.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "core/rest/sign_in.hpp"
#include "core/rest/sync.hpp"
#include "core/rest/transport.hpp"

namespace corvane::core::sync {

namespace {

namespace sp = sync_protocol;
using boost::asio::awaitable;
using common::async::run_blocking;

// The failure of a pull page, a push or a refresh: a lost answer is the network error as it is;
// any answer is first checked against the captured generation, so that nothing of
// a configuration that is gone is reported as its own failure.
CoreError answer_failure(const SyncManager& manager, std::uint64_t generation,
                         const rest::EndpointError& error) {
    if (error.failure != rest::EndpointFailure::Transport) {
        if (auto current = manager.ensure_generation(generation); !current) return current.error();
    }
    return error.error;
}

// Up to this many pulled items are indexed one by one; beyond it, reopening every
// row in parallel is the quicker way.
constexpr std::size_t kIncrementalIndexLimit = 256;

// The order the service pages in: revision, then the id's bytes.
bool after(const sp::EncryptedItem& item, const rest::PullCursor& cursor) {
    // With the cursor at revision 7, an item at revision 8 is past it whatever its id, one at 6 is
    // not, and one at 7 is past it only if its id bytes are greater. The cursor's own item is
    // therefore not past it.
    if (item.revision != cursor.revision) return item.revision > cursor.revision;
    return item.id.bytes > cursor.id.bytes;
}

// One pass without locking or token refresh, which are left to the caller. The first step that
// fails ends the pass with its error, and the counts gathered so far are not returned.
awaitable<CoreResult<SyncResult>> cycle(SyncManager& manager, boost::asio::thread_pool& pool,
                                        std::uint64_t generation) {
    SyncResult result;
    auto pulled = co_await pull_inner(manager, pool, generation);
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
    result.pull = *pulled;

    auto merged =
        co_await run_blocking(pool, [&] { return manager.auto_resolve_conflicts_inner(); });
    if (!merged) co_return std::unexpected(std::move(merged.error()));
    result.auto_merged = *merged;

    auto pushed = co_await push_inner(manager, pool, generation);
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    result.items_pushed = pushed->first;

    // The push can bring back conflicts of its own, so merging is tried once more on what it left.
    // The count is added to the first: 2 merged before the push and 1 after it give 3.
    auto merged_again =
        co_await run_blocking(pool, [&] { return manager.auto_resolve_conflicts_inner(); });
    if (!merged_again) co_return std::unexpected(std::move(merged_again.error()));
    result.auto_merged += *merged_again;

    // Only a new merge calls for another push. There is no third round: conflicts that this push
    // meets wait for a later pass and are counted below.
    if (*merged_again > 0) {
        auto pushed_again = co_await push_inner(manager, pool, generation);
        if (!pushed_again) co_return std::unexpected(std::move(pushed_again.error()));
        result.items_pushed += pushed_again->first;
    }

    // The number of conflicts is read from what is still listed at the end, not summed from the
    // push answers, since some of those may have been merged in between.
    auto conflicts = co_await run_blocking(pool, [&] { return manager.list_conflicts(); });
    if (!conflicts) co_return std::unexpected(std::move(conflicts.error()));
    result.conflicts = conflicts->size();
    co_return result;
}

bool is_auth_expired(const CoreError& error) {
    return error.kind() == CoreError::Kind::AuthExpired;
}

}  // namespace

awaitable<CoreResult<PullResult>> pull_inner(SyncManager& manager, boost::asio::thread_pool& pool,
                                             std::uint64_t generation) {
    // The configuration is copied and the state set inside one generation check, so a pass that
    // began under a replaced configuration neither picks up the new one's tokens nor marks it as
    // syncing.
    auto config = manager.with_generation(generation, [&]() -> CoreResult<SyncConfig> {
        auto c = manager.require_config();
        if (c) manager.set_state(SyncState::Syncing);
        return c;
    });
    if (!config) co_return std::unexpected(std::move(config.error()));

    // Read once for the whole walk: each page is requested from this same revision and only the
    // cursor moves, even though merging a page is given a higher revision.
    auto since = co_await run_blocking(pool, [&] { return manager.get_local_revision(); });
    if (!since) co_return std::unexpected(std::move(since.error()));

    const rest::Transport& client = *manager.http_client();
    std::optional<rest::PullCursor> cursor;
    PullResult result;
    std::vector<common::Uuid> pulled_ids;
    std::size_t rewritten = 0;  // items moved out of deleted folders here
    const PullLimits limits = manager.pull_limits();
    std::size_t pages = 0;
    std::size_t rows = 0;
    std::uint64_t bytes = 0;
    std::int64_t reached = *since;
    for (;;) {
        auto page = co_await run_blocking(pool, [&] {
            return rest::pull_page(client, config->server_url, config->access_token.view(), *since,
                                   cursor);
        });
        if (!page) co_return std::unexpected(answer_failure(manager, generation, page.error()));
        // The configuration may have been replaced during the request. with_generation checks
        // again further down, at the moment the page is written.
        if (auto current = manager.ensure_generation(generation); !current) {
            co_return std::unexpected(std::move(current.error()));
        }
        // A page that says "more" must move the cursor, or the walk would never end.
        if (page->has_more &&
            (page->items.empty() || (cursor && !after(page->items.back(), *cursor)))) {
            co_return std::unexpected(CoreError::invalid_input(std::string(kCursorDidNotAdvance)));
        }
        // The limits cover the whole pull, not one page, and reaching a limit exactly is still
        // allowed. They are tested before the merge, so the page that crosses one is not merged,
        // while the pages before it already were. Bytes count only item data and folder names.
        ++pages;
        rows += page->items.size() + page->folders.size();
        for (const auto& item : page->items) bytes += item.data.size();
        for (const auto& folder : page->folders) bytes += folder.name.size();
        if (pages > limits.pages || rows > limits.rows || bytes > limits.bytes) {
            co_return std::unexpected(CoreError::invalid_input(std::string(kPullTooLarge)));
        }
        // The whole page is scanned before the merge receives the mark, so the order of its rows
        // does not matter: starting from 10, revisions 12, 15 and 11 give 15. Starting at the
        // local revision keeps the mark from ever falling below it.
        for (const auto& item : page->items) reached = std::max(reached, item.revision);
        for (const auto& folder : page->folders) reached = std::max(reached, folder.revision);
        auto counts = co_await run_blocking(pool, [&] {
            return manager.with_generation(
                generation, [&] { return manager.merge_pulled_items(*page, reached); });
        });
        if (!counts) co_return std::unexpected(std::move(counts.error()));
        result.items_received += counts->items;
        result.folders_received += counts->folders;
        rewritten += counts->moved.size();
        // The list may overshoot the limit by one page and then stops growing. With 200 ids, a
        // page of 100 makes 300 and later pages add nothing; the size above 256 is what selects
        // the full rebuild below.
        if (pulled_ids.size() <= kIncrementalIndexLimit) {
            for (const auto& item : page->items) pulled_ids.push_back(item.id);
            pulled_ids.insert(pulled_ids.end(), counts->moved.begin(), counts->moved.end());
        }
        // The cursor follows items alone, never folders: it is the revision and id of the page's
        // last item.
        if (page->has_more && !page->items.empty()) {
            cursor = rest::PullCursor{page->items.back().revision, page->items.back().id};
            continue;
        }
        result.revision = page->current_revision;
        break;
    }

    // The index is brought up to date once, after the last page. Moved items are tested separately
    // because a pull that brings only a deleted folder receives no items and may still have
    // rewritten some.
    if (result.items_received != 0 || rewritten != 0) {
        auto session = manager.session();
        auto indexed = co_await run_blocking(pool, [&] {
            return pulled_ids.size() <= kIncrementalIndexLimit ? session->reindex_items(pulled_ids)
                                                               : session->rebuild_search_index();
        });
        if (!indexed) co_return std::unexpected(std::move(indexed.error()));
    }
    co_return result;
}

// Sends queued item changes and changed folders in one request and returns the sizes of the
// answer's accepted and conflict lists. The queue and folders are read once, and those same copies
// are later used to settle the answer, so it is matched with what was sent and not with the queue
// as it stands by then.
awaitable<CoreResult<std::pair<std::size_t, std::size_t>>> push_inner(
    SyncManager& manager, boost::asio::thread_pool& pool, std::uint64_t generation) {
    using Counts = std::pair<std::size_t, std::size_t>;
    auto config = manager.with_generation(generation, [&] { return manager.require_config(); });
    if (!config) co_return std::unexpected(std::move(config.error()));

    auto queue = co_await run_blocking(pool, [&] { return manager.read_sync_queue(); });
    if (!queue) co_return std::unexpected(std::move(queue.error()));
    auto folders = co_await run_blocking(pool, [&] { return manager.list_dirty_folders(); });
    if (!folders) co_return std::unexpected(std::move(folders.error()));
    // With nothing to send, this returns before the state changes or a request is made.
    if (queue->empty() && folders->empty()) co_return Counts{0, 0};

    manager.set_state(SyncState::Syncing);

    sp::SyncPushRequest request;
    request.changes.reserve(queue->size());
    for (const auto& entry : *queue) {
        // One timestamp that does not parse fails the whole push, before anything is sent.
        auto updated = common::parse_rfc3339(entry.created_at);
        if (!updated) {
            co_return std::unexpected(
                CoreError::invalid_input("Invalid queued timestamp: " + updated.error()));
        }
        sp::ItemChange change;
        change.item.id = entry.item_id;
        change.item.data = entry.data;
        change.item.enc_item_key = entry.enc_item_key;
        // The outgoing revision stays 0; the revision the change builds on travels separately in
        // base_revision.
        change.item.revision = 0;
        change.item.updated_at = *updated;
        // Only the exact text "Delete" marks a deletion; an entry with any other operation goes
        // out as a normal write.
        change.item.deleted = entry.operation == "Delete";
        change.item.folder_id = entry.folder_id;
        change.item.favorite = entry.favorite;
        change.base_revision = entry.base_revision;
        request.changes.push_back(std::move(change));
    }
    // One clock reading serves every folder in the request.
    const common::Timestamp now = manager.session()->clock()->now();
    for (const auto& folder : *folders) {
        sp::FolderChange change;
        change.folder.id = folder.id;
        // A deleted folder goes out without a name, so nothing is encrypted for it.
        if (!folder.deleted) {
            auto name = co_await run_blocking(
                pool, [&] { return manager.encrypt_folder_name(folder.name); });
            if (!name) co_return std::unexpected(std::move(name.error()));
            change.folder.name = std::move(*name);
        }
        change.folder.parent_id = folder.parent_id;
        change.folder.revision = 0;
        change.folder.updated_at = now;
        change.folder.deleted = folder.deleted;
        change.base_revision = folder.server_revision;
        request.folder_changes.push_back(std::move(change));
    }

    // This is the generation of the keys, not the configuration's `generation`. Without keys the
    // push stops here, before the request.
    std::int32_t key_generation = 0;
    {
        auto keys = manager.session()->get_v1_keys();
        if (!keys) co_return std::unexpected(CoreError::not_unlocked());
        key_generation = keys->key_generation;
    }  // the copy of the key material is wiped here

    const rest::Transport& client = *manager.http_client();
    auto answer = co_await run_blocking(pool, [&] {
        return rest::push(client, config->server_url, config->access_token.view(), key_generation,
                          request);
    });
    if (!answer) co_return std::unexpected(answer_failure(manager, generation, answer.error()));

    // An answer that arrives after the configuration was replaced is not applied locally.
    auto applied = co_await run_blocking(pool, [&] {
        return manager.with_generation(generation, [&] {
            return manager.apply_push_response(answer->accepted, answer->conflicts,
                                               answer->new_revision, *queue, *folders);
        });
    });
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return Counts{answer->accepted.size(), answer->conflicts.size()};
}

awaitable<CoreResult<SyncResult>> sync(SyncManager& manager, boost::asio::thread_pool& pool) {
    auto held = co_await manager.sync_mutex().lock();
    // Read after the lock is held, because the configuration may change while this call waits its
    // turn.
    const std::uint64_t generation = manager.configuration_version();
    auto outcome = co_await cycle(manager, pool, generation);
    // The repeat starts again from the pull, not from the step that failed, and reads the
    // configuration anew to get the refreshed tokens. A second expiry is returned as it is.
    if (!outcome && is_auth_expired(outcome.error())) {
        auto refreshed = co_await refresh_tokens(manager, pool);
        if (!refreshed) {
            outcome = std::unexpected(std::move(refreshed.error()));
        } else {
            outcome = co_await cycle(manager, pool, generation);
        }
    }
    // Called after the retry, so an expired token that the refresh cured is not reported as a
    // failure.
    manager.finish_operation(generation, outcome);
    // The last sync time moves only when no conflict remains and no change is pending. If the
    // pending count cannot be read, the time stays as it was and the outcome is still returned.
    if (outcome && outcome->conflicts == 0) {
        auto pending = co_await run_blocking(pool, [&] { return manager.count_pending_changes(); });
        if (pending && *pending == 0) {
            manager.set_last_sync_if_current(
                generation, common::format_rfc3339_z(manager.session()->clock()->now()));
        }
    }
    co_return outcome;
}

// Uses the same lock and single retry as sync, but pushes nothing and leaves the last sync time
// alone.
awaitable<CoreResult<PullResult>> pull(SyncManager& manager, boost::asio::thread_pool& pool) {
    auto held = co_await manager.sync_mutex().lock();
    const std::uint64_t generation = manager.configuration_version();
    auto outcome = co_await pull_inner(manager, pool, generation);
    if (!outcome && is_auth_expired(outcome.error())) {
        auto refreshed = co_await refresh_tokens(manager, pool);
        if (!refreshed) {
            outcome = std::unexpected(std::move(refreshed.error()));
        } else {
            outcome = co_await pull_inner(manager, pool, generation);
        }
    }
    manager.finish_operation(generation, outcome);
    co_return outcome;
}

awaitable<CoreResult<TokenPair>> refresh_tokens(SyncManager& manager,
                                                boost::asio::thread_pool& pool) {
    // The generation is read before the configuration, so a replacement between the two makes the
    // check below fail. Both are taken before waiting for the mutex, as the old access token is
    // what reveals a refresh made meanwhile.
    const std::uint64_t generation = manager.configuration_version();
    auto config = manager.get_config();
    if (!config) co_return std::unexpected(CoreError::other("Sync not configured"));

    auto held = co_await manager.refresh_mutex().lock();
    if (auto current = manager.ensure_generation(generation); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    // Another refresh finished while this one waited: its tokens are the current ones,
    // and the refresh token copied above has already been spent.
    if (auto now = manager.get_config(); now && now->access_token != config->access_token) {
        co_return TokenPair{std::move(now->access_token), std::move(now->refresh_token)};
    }

    const rest::Transport& client = *manager.http_client();
    const sp::RefreshRequest body{.refresh_token = config->refresh_token};
    auto answer = co_await run_blocking(
        pool, [&] { return rest::refresh_tokens(client, config->server_url, body); });
    if (!answer) co_return std::unexpected(answer_failure(manager, generation, answer.error()));

    auto installed = co_await run_blocking(pool, [&] {
        return manager.with_generation(generation, [&]() -> CoreResult<void> {
            // Kept before anything can use the new pair: the service lets a device whose
            // answer was lost retry with the retired token only while nothing of the answer
            // has been used, so a use always follows the local write.
            if (auto stored = manager.store_refresh_token(answer->refresh_token.view()); !stored) {
                // A failed write is only logged. The old refresh token is already spent, so the
                // new pair is still installed in memory.
                common::log_warn("Failed to persist rotated refresh token: " +
                                 stored.error().message());
            }
            manager.update_tokens(answer->access_token, answer->refresh_token);
            return {};
        });
    });
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return TokenPair{std::move(answer->access_token), std::move(answer->refresh_token)};
}

}  // namespace corvane::core::sync
