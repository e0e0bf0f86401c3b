// The site-icon cache: one row of the vault's settings table per domain, so icons are
// only readable while the vault is unlocked and a site is asked at most once a week.
// The row format is read back by every later version: compact JSON with the keys
// domain, data (a number array, not base64), content_type, fetched_at.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/json.hpp"
#include "common/time.hpp"
#include "storage/database.hpp"

namespace corvane::desktop {

inline constexpr std::string_view kFaviconKeyPrefix = "favicon:";
inline constexpr std::int64_t kFaviconLifetimeSeconds = 604'800;  // 7 days

struct FaviconEntry {
    std::string domain;  // as the caller gave it, also part of the key
    std::vector<std::uint8_t> data;
    std::string content_type;
    std::string fetched_at;  // RFC 3339, UTC
};

constexpr auto json_record(std::type_identity<FaviconEntry>) {
    namespace j = common::json;
    return j::record<FaviconEntry>("FaviconEntry", j::required("domain", &FaviconEntry::domain),
                                   j::required("data", &FaviconEntry::data),
                                   j::required("content_type", &FaviconEntry::content_type),
                                   j::required("fetched_at", &FaviconEntry::fetched_at));
}

// Only public names: no IP address, no local name, a known public suffix with a
// registrable domain under it. Looks at the trimmed, lower-cased text.
bool is_fetchable_domain(std::string_view domain);

std::string favicon_key(std::string_view domain);

// Fresh while fewer than 604,800 whole seconds have passed since `fetched_at`; a time
// in the future is fresh.
bool is_fresh(common::Timestamp fetched_at, common::Timestamp now);

// None for no row, a time that does not parse or a stale entry (by the database's
// clock); a row that is not entry JSON, or a storage failure, is the error text.
std::expected<std::optional<FaviconEntry>, std::string> get_cached_favicon(storage::Database& db,
                                                                           std::string_view domain);
// Inserts or replaces the entry's row.
std::expected<void, std::string> cache_favicon(storage::Database& db, const FaviconEntry& entry);

}  // namespace corvane::desktop
