// Shared by the storage benchmarks: the fixed bench key, failure exit, and the
// two ways of opening a vault file (SQLCipher, or the plain-file anchor through
// the same engine with the same connection settings but no key).
#pragma once

#include <sqlcipher/sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "storage/database.hpp"
#include "storage/schema.hpp"

namespace corvane::storage::bench {

inline constexpr std::size_t kSealedItemSize = 600;  // a typical sealed login item
inline constexpr std::size_t kSealedKeySize = 72;

inline crypto::DatabaseKey bench_key() {
    crypto::DatabaseKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key.bytes()[i] = static_cast<std::uint8_t>(0xa5 ^ i);
    return key;
}

[[noreturn]] inline void fail(const std::string& what, const StorageError& error) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message().c_str());
    std::abort();
}

// The anchor: the handle's open without the key and its pragma, with the same
// flags, journal mode, probe and migrations check.
inline Database open_plain(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(
            path.c_str(), &raw,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
            nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), sqlite3_errmsg(raw));
        std::abort();
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    Database db = Database::adopt(raw, std::make_shared<common::SystemClock>());
    for (const std::string_view sql :
         {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA cache_size = -16384",
          "SELECT count(*) FROM sqlite_master"}) {
        if (auto done = db.execute_batch(sql); !done) fail("plain open", done.error());
    }
    if (auto migrated = run_migrations(db); !migrated) fail("plain migrations", migrated.error());
    return db;
}

inline Database open_vault(const std::filesystem::path& path, bool encrypted) {
    if (!encrypted) return open_plain(path);
    auto db = Database::open_or_create(path, bench_key(), std::make_shared<common::SystemClock>());
    if (!db) fail("open " + path.string(), db.error());
    return std::move(*db);
}

}  // namespace corvane::storage::bench
