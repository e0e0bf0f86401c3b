// Breach cache: how often the breach range service reported a password hash,
// so the health report does not ask again for a few days.
#include "storage/database.hpp"

namespace corvane::storage {
namespace {

constexpr std::int64_t kNanosPerDay = 86'400LL * 1'000'000'000LL;

// Whole days from `then` to `now`, truncated toward zero (negative for a time
// in the future).
std::int64_t whole_days_between(common::Timestamp then, common::Timestamp now) {
    const __int128 nanos =
        static_cast<__int128>(now.seconds - then.seconds) * 1'000'000'000 +
        (static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(then.nanos));
    return static_cast<std::int64_t>(nanos / kNanosPerDay);
}

}  // namespace

std::expected<std::optional<std::uint32_t>, StorageError> Database::get_breach_cache(
    std::string_view password_hash, std::int64_t max_age_days) {
    struct Entry {
        std::uint32_t count;
        std::optional<common::Timestamp> checked_at;
    };
    auto entry = query_optional(
        "SELECT breach_count, checked_at FROM password_breach_cache WHERE password_hash = ?1",
        [](const Row& row) -> std::expected<Entry, StorageError> {
            auto count = row.get_int64(0);
            if (!count) return std::unexpected(count.error());
            if (*count < 0 || *count > static_cast<std::int64_t>(UINT32_MAX)) {
                return std::unexpected(row.conversion_error(
                    0, "breach count " + std::to_string(*count) + " is out of range"));
            }
            // A time that cannot be read only makes the entry stale.
            std::optional<common::Timestamp> checked_at;
            if (auto text = row.get_text(1)) {
                if (auto parsed = common::parse_rfc3339(*text)) checked_at = *parsed;
            }
            return Entry{static_cast<std::uint32_t>(*count), checked_at};
        },
        password_hash);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry || !(*entry)->checked_at) return std::nullopt;
    if (whole_days_between(*(*entry)->checked_at, clock().now()) >= max_age_days)
        return std::nullopt;
    return (*entry)->count;
}

std::expected<void, StorageError> Database::upsert_breach_cache(std::string_view password_hash,
                                                                std::uint32_t breach_count) {
    auto written = execute(
        "INSERT INTO password_breach_cache (password_hash, breach_count, checked_at) "
        "VALUES (?1, ?2, ?3) "
        "ON CONFLICT(password_hash) DO UPDATE SET "
        "breach_count = excluded.breach_count, checked_at = excluded.checked_at",
        password_hash, breach_count, clock().now());
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace corvane::storage
