// Settings: free-text key-value rows that live with the vault.
#include "storage/database.hpp"

namespace corvane::storage {

std::expected<std::optional<std::string>, StorageError> Database::get_setting(
    std::string_view key) {
    return query_optional(
        "SELECT value FROM settings WHERE key = ?1", [](const Row& row) { return row.get_text(0); },
        key);
}

std::expected<void, StorageError> Database::set_setting(std::string_view key,
                                                        std::string_view value) {
    auto written = execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
    if (!written) return std::unexpected(written.error());
    return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, StorageError>
Database::list_settings_with_prefix(std::string_view prefix) {
    // An exact comparison of the leading characters: LIKE would ignore ASCII
    // case and read "_" and "%" in the prefix as wildcards, handing callers
    // rows of other key families.
    return query_list(
        "SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key",
        [](const Row& row) -> std::expected<std::pair<std::string, std::string>, StorageError> {
            auto key = row.get_text(0);
            if (!key) return std::unexpected(key.error());
            auto value = row.get_text(1);
            if (!value) return std::unexpected(value.error());
            return std::pair{std::move(*key), std::move(*value)};
        },
        prefix);
}

}  // namespace corvane::storage
