/*
 * Judges whether a domain is public enough to fetch an icon for, and keeps icons as JSON rows in
 * the settings table. Reading and storing meet through favicon_key, which takes the domain as it
 * stands. Callers must therefore use one spelling for both, as the trimming and lower-casing in
 * is_fetchable_domain never leave that function.
 */
#include "desktop/services/favicon_cache.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "vault/site_match.hpp"

namespace corvane::desktop {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool is_ipv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

bool is_fetchable_domain(std::string_view domain) {
    const std::string_view trimmed = trim(domain);
    if (trimmed.empty() || trimmed.size() > 253) return false;
    if (!std::ranges::all_of(trimmed, is_domain_char)) return false;
    std::string lower(trimmed);
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // IPv6 needs ":", which the character rule already refused.
    if (is_ipv4(lower)) return false;
    // The leading dot limits the match to whole labels: "printer.local" is refused here, "mylocal"
    // is not.
    if (lower == "localhost" || lower.ends_with(".localhost") || lower.ends_with(".local"))
        return false;
    return vault::is_public_host(lower);
}

std::string favicon_key(std::string_view domain) {
    std::string key(kFaviconKeyPrefix);
    key.append(domain);
    return key;
}

bool is_fresh(common::Timestamp fetched_at, common::Timestamp now) {
    // Fetched at 0.9 s and read at 604,800.1 s, the seconds differ by 604,800; taking one off
    // leaves 604,799, still fresh. At 604,800.9 s it is stale.
    std::int64_t elapsed = now.seconds - fetched_at.seconds;
    // Whole seconds, truncated toward zero.
    if (elapsed > 0 && now.nanos < fetched_at.nanos) --elapsed;
    return elapsed < kFaviconLifetimeSeconds;
}

std::expected<std::optional<FaviconEntry>, std::string> get_cached_favicon(
    storage::Database& db, std::string_view domain) {
    auto row = db.get_setting(favicon_key(domain));
    if (!row) return std::unexpected(row.error().message());
    // The outer result tells a storage failure, the inner one a missing row, which is an ordinary
    // miss.
    if (!*row) return std::optional<FaviconEntry>();
    auto entry = common::json::read<FaviconEntry>(std::string_view(**row));
    if (!entry) return std::unexpected(entry.error().to_string());
    auto fetched_at = common::parse_rfc3339(entry->fetched_at);
    // A miss deletes nothing: the old row stays until cache_favicon replaces it.
    if (!fetched_at || !is_fresh(*fetched_at, db.clock().now()))
        return std::optional<FaviconEntry>();
    return std::optional<FaviconEntry>(std::move(*entry));
}

std::expected<void, std::string> cache_favicon(storage::Database& db, const FaviconEntry& entry) {
    // The caller must fill in fetched_at, as the row's age is judged by it alone.
    auto stored = db.set_setting(favicon_key(entry.domain), common::json::write(entry));
    if (!stored) return std::unexpected(stored.error().message());
    return {};
}

}  // namespace corvane::desktop
