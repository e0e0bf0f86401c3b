#include "runtime/health/breach_check.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/async/blocking.hpp"
#include "common/log.hpp"
#include "core/breach/range_answer.hpp"
#include "core/breach/range_query.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "runtime/corvane_runtime.hpp"
#include "vault/item.hpp"

namespace corvane::runtime {
namespace {

using common::async::run_blocking;
namespace breach = core::breach;
namespace rest = core::rest;
using core::CoreError;
using Results = core::CoreResult<std::vector<health::BreachResult>>;

struct Holder {
    common::Uuid id;
    common::SecretString name;
};

// One distinct password, known by its key alone, and the logins holding it, in the
// order met.
struct PasswordGroup {
    common::SecretString key;
    std::vector<Holder> holders;
    std::optional<std::uint32_t> count;  // from the cache or the service
    bool asked = false;                  // the count came from the service
    std::optional<CoreError> failure;    // its range could not be asked for
};

// Every non-empty password field of every login, grouped by password key (never by
// prefix: two passwords of one range are two groups). A deque, so that the index's
// views of the keys stay valid as groups are added.
std::deque<PasswordGroup> group_passwords(const std::vector<vault::VaultItem>& items) {
    std::deque<PasswordGroup> groups;
    std::unordered_map<std::string_view, PasswordGroup*> by_key;
    for (const auto& item : items) {
        if (item.item_type != vault::ItemType::Login) continue;
        for (const auto& section : item.sections) {
            for (const auto& field : section.fields) {
                if (field.field_type != vault::FieldType::Password || field.value.empty()) continue;
                common::SecretString key = breach::password_sha1_hex(field.value.view());
                auto found = by_key.find(key.view());
                if (found == by_key.end()) {
                    PasswordGroup& group = groups.emplace_back();
                    group.key = std::move(key);
                    found = by_key.emplace(group.key.view(), &group).first;
                }
                found->second->holders.push_back({.id = item.id, .name = item.name});
            }
        }
    }
    return groups;
}

// The ranges to ask for: one per prefix among the groups the cache did not answer,
// with the suffixes of those groups, and for each range the groups it answers.
struct RangePlan {
    std::vector<breach::RangeQuery> queries;
    std::vector<std::vector<PasswordGroup*>> groups;
};

RangePlan plan_ranges(std::deque<PasswordGroup>& groups) {
    RangePlan plan;
    std::unordered_map<std::string_view, std::size_t> by_prefix;
    for (PasswordGroup& group : groups) {
        if (group.count) continue;
        const std::string_view prefix = group.key.view().substr(0, breach::kPrefixLength);
        const auto [found, fresh] = by_prefix.try_emplace(prefix, plan.queries.size());
        if (fresh) {
            plan.queries.push_back({.prefix = std::string(prefix), .suffixes = {}});
            plan.groups.emplace_back();
        }
        plan.queries[found->second].suffixes.emplace_back(
            group.key.view().substr(breach::kPrefixLength));
        plan.groups[found->second].push_back(&group);
    }
    return plan;
}

// Rows per login: the highest count of its breached passwords (the name first
// recorded stays), highest count first, then by name.
std::vector<health::BreachResult> rows_of(std::deque<PasswordGroup>& groups) {
    std::vector<health::BreachResult> rows;
    std::unordered_map<common::Uuid, std::size_t> row_of;
    for (PasswordGroup& group : groups) {
        const std::uint32_t count = group.count.value_or(0);
        if (count == 0) continue;
        for (Holder& holder : group.holders) {
            const auto [row, fresh] = row_of.try_emplace(holder.id, rows.size());
            if (fresh) {
                rows.push_back(
                    {.item_id = holder.id, .item_name = std::move(holder.name), .count = count});
            } else {
                rows[row->second].count = std::max(rows[row->second].count, count);
            }
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const health::BreachResult& a, const health::BreachResult& b) {
                         if (a.count != b.count) return a.count > b.count;
                         return a.item_name.view() < b.item_name.view();
                     });
    return rows;
}

// Cache reads and writes go in transactions of this many rows (some tens of
// milliseconds under the database lock): a transaction per row would cost more than
// the requests, and one for all would keep other work off the vault too long.
constexpr std::size_t kCacheRowsPerLock = 1024;

}  // namespace

boost::asio::awaitable<Results> CorvaneRuntime::check_password_breaches(
    boost::asio::thread_pool& pool, breach::RangeService service,
    health::BreachCheckHooks hooks) const {
    const std::uint64_t version = sync_manager_->configuration_version();
    // The vault must still be the unlocked one, under the configuration the check
    // began with.
    const auto still_current = [&] {
        return session_->is_unlocked() && sync_manager_->configuration_version() == version;
    };
    const auto cancelled = [&] { return hooks.cancelled && hooks.cancelled(); };
    const auto called_off = [] {
        return std::unexpected(CoreError::other(health::kBreachCheckCancelled));
    };

    std::optional<core::CoreResult<std::vector<vault::VaultItem>>> items;
    try {
        items.emplace(
            co_await run_blocking(pool, [&] { return session_->get_inspection_items(); }));
    } catch (const std::exception& e) {
        co_return std::unexpected(CoreError::other(std::string("Health task failed: ") + e.what()));
    } catch (...) {
        co_return std::unexpected(CoreError::other("Health task failed: unknown failure"));
    }
    if (!*items) co_return std::unexpected(std::move(items->error()));
    if (!still_current()) co_return std::unexpected(CoreError::not_unlocked());
    std::deque<PasswordGroup> groups = group_passwords(**items);
    items.reset();  // the decrypted vault is wiped before the first request
    if (cancelled()) co_return called_off();

    // One hop to the pool for all the cache reads, in read transactions of a chunk
    // each, so that other work on the vault goes on between them.
    auto read = co_await run_blocking(pool, [&]() -> core::CoreResult<void> {
        for (std::size_t from = 0; from < groups.size(); from += kCacheRowsPerLock) {
            if (!still_current()) return std::unexpected(CoreError::not_unlocked());
            const std::size_t to = std::min(groups.size(), from + kCacheRowsPerLock);
            auto chunk = session_->with_db([&](storage::Database& db) {
                return db.deferred_transaction([&]() -> std::expected<void, storage::StorageError> {
                    for (std::size_t i = from; i < to; ++i) {
                        auto cached =
                            db.get_breach_cache(groups[i].key.view(), health::kBreachCacheDays);
                        if (!cached) return std::unexpected(std::move(cached.error()));
                        groups[i].count = *cached;
                    }
                    return {};
                });
            });
            if (!chunk) return chunk;
        }
        return {};
    });
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!still_current()) co_return std::unexpected(CoreError::not_unlocked());
    if (cancelled()) co_return called_off();

    RangePlan plan = plan_ranges(groups);
    if (!plan.queries.empty()) {
        const rest::CurlTransport client = breach::range_http_client(service);
        std::size_t done = 0;
        // The first failed range fails the check: no further range is asked for.
        std::atomic<bool> failed{false};
        co_await run_blocking(pool, [&] {
            if (hooks.progress) hooks.progress(0, plan.queries.size());
            breach::check_ranges(
                client, service, plan.queries,
                [&](std::size_t range, breach::RangeCounts counts) {
                    std::vector<PasswordGroup*>& answered = plan.groups[range];
                    for (std::size_t i = 0; i < answered.size(); ++i) {
                        if (counts) {
                            answered[i]->count = (*counts)[i];
                            answered[i]->asked = true;
                        } else {
                            answered[i]->failure = counts.error();
                            failed.store(true);
                        }
                    }
                    if (hooks.progress) hooks.progress(++done, plan.queries.size());
                },
                [&] { return failed.load() || cancelled() || !still_current(); });
        });
        if (!still_current()) co_return std::unexpected(CoreError::not_unlocked());

        // Counts that came in are kept even when the check fails or is called off: the
        // next check need not ask for them again.
        std::vector<const PasswordGroup*> learned;
        for (const PasswordGroup& group : groups) {
            if (group.asked) learned.push_back(&group);
        }
        auto stored = co_await run_blocking(pool, [&]() -> core::CoreResult<void> {
            for (std::size_t from = 0; from < learned.size(); from += kCacheRowsPerLock) {
                const std::size_t to = std::min(learned.size(), from + kCacheRowsPerLock);
                auto written = session_->with_db([&](storage::Database& db) {
                    return db.immediate_scope([&]() -> std::expected<void, storage::StorageError> {
                        for (std::size_t i = from; i < to; ++i) {
                            auto one =
                                db.upsert_breach_cache(learned[i]->key.view(), *learned[i]->count);
                            if (!one) return one;
                        }
                        return {};
                    });
                });
                if (!written) return written;
            }
            return {};
        });
        // Only costs requests next time.
        if (!stored) common::log_warn("Breach counts not cached: " + stored.error().message());
        if (cancelled()) co_return called_off();
    }

    if (!still_current()) co_return std::unexpected(CoreError::not_unlocked());
    // A password whose range failed is neither breached nor clean: the check fails.
    for (const PasswordGroup& group : groups) {
        if (group.failure) co_return std::unexpected(*group.failure);
    }
    co_return rows_of(groups);
}

}  // namespace corvane::runtime
