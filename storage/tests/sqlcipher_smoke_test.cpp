// The engine itself: our pinned SQLCipher is the one linked, it encrypts pages
// with a raw 32-byte key, and it refuses another key.
#include <sqlcipher/sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "storage/tests/test_support.hpp"

namespace corvane::storage {
namespace {
namespace sqlcipher_smoke_test {

using testing::open_raw;
using testing::TempDir;
using testing::test_key;

// Gives a test one string to compare for success and failure alike: the first column of the first
// row, or the engine's message after "error: ". A query with no row, or with NULL in that column,
// also takes the error branch.
std::string single_text(sqlite3* connection, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        // Copied now because the column text belongs to the statement and dies with the finalize
        // below.
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    } else {
        text = "error: " + std::string(sqlite3_errmsg(connection));
    }
    // Finalizing null does nothing, so a failed prepare needs no branch of its own. A statement
    // left open would make sqlite3_close refuse with SQLITE_BUSY.
    sqlite3_finalize(statement);
    return text;
}

TEST(SqlcipherSmoke, LinkedEngineIsThePinnedSqlcipher) {
    // The macro comes from the header and the function from the linked library, so a mismatch
    // shows that the two differ.
    EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
    TempDir dir;
    sqlite3* connection = open_raw(dir.file("v.db"), test_key(1));
    EXPECT_EQ(single_text(connection, "PRAGMA cipher_version").rfind("4.5", 0), 0u)
        << single_text(connection, "PRAGMA cipher_version");
    EXPECT_EQ(single_text(connection, "PRAGMA cipher_provider"), "openssl");
    sqlite3_close(connection);
}

TEST(SqlcipherSmoke, RawKeyEncryptsAndOnlyThatKeyReopens) {
    TempDir dir;
    const auto path = dir.file("v.db");

    sqlite3* writer = open_raw(path, test_key(1));
    ASSERT_EQ(
        sqlite3_exec(writer, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('hello-plaintext')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(writer);
    sqlite3_close(writer);

    // Neither the SQLite header nor the written text is visible in the file.
    const std::string bytes = testing::read_text(path);
    // A missing or empty file would let the two checks below pass without proving anything.
    ASSERT_GE(bytes.size(), 4096u);
    EXPECT_NE(bytes.rfind("SQLite format 3", 0), 0u);
    EXPECT_EQ(bytes.find("hello-plaintext"), std::string::npos);

    sqlite3* reader = open_raw(path, test_key(1));
    EXPECT_EQ(single_text(reader, "SELECT v FROM t"), "hello-plaintext");
    sqlite3_close(reader);

    // Setting a key reads no page, so open_raw succeeds even with the wrong one; the first query
    // is what fails.
    sqlite3* intruder = open_raw(path, test_key(2));
    EXPECT_EQ(single_text(intruder, "SELECT v FROM t"), "error: file is not a database");
    sqlite3_close(intruder);

    // Without a key the engine expects a plain SQLite header, so the encrypted first page gets the
    // same refusal.
    sqlite3* keyless = open_raw(path, std::nullopt);
    EXPECT_EQ(single_text(keyless, "SELECT v FROM t"), "error: file is not a database");
    sqlite3_close(keyless);
}

}  // namespace sqlcipher_smoke_test
}  // namespace
}  // namespace corvane::storage
