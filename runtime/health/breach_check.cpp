#include "runtime/health/breach_check.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/log.hpp"
#include "core/breach/range_query.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::runtime {
namespace {

using common::async::run_blocking;
namespace rest = core::rest;
using core::CoreError;
using Results = core::CoreResult<std::vector<health::BreachResult>>;

struct Holder {
    common::Uuid id;
    common::SecretString name;
};

// One distinct password and the logins holding it, in the order met.
struct PasswordGroup {
    common::SecretString key;
    common::SecretString password;
    std::vector<Holder> holders;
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
                common::SecretString key = core::breach::password_sha1_hex(field.value.view());
                auto found = by_key.find(key.view());
                if (found == by_key.end()) {
                    PasswordGroup& group = groups.emplace_back(PasswordGroup{
                        .key = std::move(key), .password = field.value, .holders = {}});
                    found = by_key.emplace(group.key.view(), &group).first;
                }
                PasswordGroup* group = found->second;
                group->holders.push_back({.id = item.id, .name = item.name});
            }
        }
    }
    return groups;
}

}  // namespace

boost::asio::awaitable<Results> CorvaneRuntime::check_password_breaches(
    boost::asio::thread_pool& pool, core::breach::RangeService service) const {
    const std::uint64_t version = sync_manager_->configuration_version();
    // The vault must still be the unlocked one, under the configuration the check
    // began with.
    const auto still_current = [&] {
        return session_->is_unlocked() && sync_manager_->configuration_version() == version;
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

    const rest::CurlTransport client = core::breach::range_http_client(service);
    std::vector<health::BreachResult> rows;
    std::unordered_map<common::Uuid, std::size_t> row_of;
    for (PasswordGroup& group : groups) {
        if (!still_current()) co_return std::unexpected(CoreError::not_unlocked());
        auto cached = co_await run_blocking(pool, [&] {
            return session_->with_db([&](storage::Database& db) {
                return db.get_breach_cache(group.key.view(), health::kBreachCacheDays);
            });
        });
        if (!cached) co_return std::unexpected(std::move(cached.error()));
        std::uint32_t count = 0;
        if (*cached) {
            count = **cached;
        } else {
            auto checked = co_await run_blocking(pool, [&] {
                return core::breach::check_password(client, service.base, group.password.view());
            });
            if (!checked) co_return std::unexpected(std::move(checked.error()));
            if (!still_current()) co_return std::unexpected(CoreError::not_unlocked());
            count = *checked;
            auto stored = co_await run_blocking(pool, [&] {
                return session_->with_db([&](storage::Database& db) {
                    return db.upsert_breach_cache(group.key.view(), count);
                });
            });
            // Only costs a request next time.
            if (!stored) common::log_warn("Breach count not cached: " + stored.error().message());
        }
        group.password.clear();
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
    if (!still_current()) co_return std::unexpected(CoreError::not_unlocked());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const health::BreachResult& a, const health::BreachResult& b) {
                         if (a.count != b.count) return a.count > b.count;
                         return a.item_name.view() < b.item_name.view();
                     });
    co_return rows;
}

}  // namespace corvane::runtime
