// Helpers for the storage tests: temporary folders, fixed keys, and raw
// connections for building files the way other programs (or older builds) left
// them.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "storage/database.hpp"

namespace corvane::storage::testing {

using common::testing::TempDir;

// A key whose bytes are seed, seed + 1, ... so that different seeds differ in
// every byte.
inline crypto::DatabaseKey test_key(std::uint8_t seed) {
    crypto::DatabaseKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key.bytes()[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

// The clock of the tests that read no time: the system's, as the program's is.
inline std::shared_ptr<const common::Clock> system_clock() {
    return std::make_shared<common::SystemClock>();
}

inline std::vector<char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// A connection opened straight through the engine, keyed when a key is given
// (with the key pragma, as any SQLCipher client would), without the handle's
// pragmas, probe or migrations. Wrap it with Database::adopt to run statements.
inline sqlite3* open_raw(const std::filesystem::path& path,
                         const std::optional<crypto::DatabaseKey>& key) {
    sqlite3* connection = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &connection,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(connection);
    if (key) {
        const auto text = database_key_text(key->bytes());
        const std::string pragma = "PRAGMA key = \"" + std::string(text.view()) + "\"";
        EXPECT_EQ(sqlite3_exec(connection, pragma.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(connection);
    }
    return connection;
}

inline Database adopt_raw(const std::filesystem::path& path,
                          const std::optional<crypto::DatabaseKey>& key) {
    return Database::adopt(open_raw(path, key), system_clock());
}

// Runs SQL that must succeed.
inline void exec_ok(Database& db, std::string_view sql) {
    auto done = db.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << sql;
}

template <class T>
std::string describe(const std::expected<T, StorageError>& result) {
    return result ? std::string("success") : result.error().message();
}

}  // namespace corvane::storage::testing
