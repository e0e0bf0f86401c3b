// Schema version 10 and the way there from every earlier version. Old files are
// rebuilt from the statements their builds ran (tests/data/schema), so a step
// whose text changes after release shows up as a schema that differs.
#include "storage/schema.hpp"

#include <sqlcipher/sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "storage/database.hpp"
#include "storage/tests/test_support.hpp"

namespace corvane::storage {
namespace {
namespace schema_test {

using common::LogCapture;
using common::LogLevel;
using testing::describe;
using testing::exec_ok;
using testing::TempDir;
using testing::test_key;

const std::filesystem::path kFixtures = std::filesystem::path(CORVANE_TEST_DATA_DIR) / "schema";

// The bookkeeping table exactly as the runner creates it.
constexpr std::string_view kSchemaVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')))";

constexpr std::string_view kItemId = "6f1c2b3a-0d4e-4f50-8a61-7b8c9d0e1f20";

// A keyed file at `version` as a build of that version left it, with a few rows.
void build_at_version(const std::filesystem::path& path, std::uint32_t version,
                      std::vector<std::uint32_t> recorded = {}) {
    // This connection must leave the file unmigrated, because the callers expect the next open to
    // start from `version`.
    Database db = testing::adopt_raw(path, test_key(1));
    // The journal mode persists in the file, so the later open meets a database that is already in
    // WAL mode.
    exec_ok(db, "PRAGMA journal_mode = WAL");
    exec_ok(db, kSchemaVersionTable);
    // Step numbers are padded to two digits, so step 7 reads step07.sql and step 10 reads
    // step10.sql. At version 0 the loop does not run and the file holds the bookkeeping table
    // alone.
    for (std::uint32_t step = 1; step <= version; ++step) {
        char name[32];
        std::snprintf(name, sizeof name, "step%02u.sql", step);
        const std::string body = testing::read_text(kFixtures / name);
        // An assertion here leaves only this helper, not the calling test. Checking the body first
        // puts the name of a missing or empty script at the top of the failures that follow.
        ASSERT_FALSE(body.empty()) << name;
        exec_ok(db, body);
    }
    // An empty list means that each step up to `version` is recorded. A caller who wants gaps
    // passes the rows explicitly, as {1, 5} does for a file that has really been through steps 1
    // to 5.
    if (recorded.empty()) {
        for (std::uint32_t step = 1; step <= version; ++step) recorded.push_back(step);
    }
    for (const std::uint32_t step : recorded) {
        ASSERT_TRUE(
            db.execute("INSERT INTO schema_version (version) VALUES (?1)", step).has_value());
    }
    // The inserts name only columns that exist from version 1 on, so the same text works at each
    // later version. Columns added by other steps are left to their defaults, which is what the
    // migration test then checks.
    if (version >= 1) {
        exec_ok(db, "INSERT INTO vault_items (id, data, revision, updated_at, deleted) VALUES ('" +
                        std::string(kItemId) + "', x'0102', 3, '2024-01-01T00:00:00+00:00', 0)");
        exec_ok(db, "INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
        exec_ok(db,
                "INSERT INTO folders (id, name, created_at) VALUES "
                "('00000000-0000-4000-8000-000000000001', 'Work', '2024-01-01T00:00:00+00:00')");
    }
    // Exactly two rows, because the expected warning for versions 1 and 2 counts them.
    if (version == 1 || version == 2) {
        exec_ok(db,
                "INSERT INTO sync_queue (id, item_id, operation, data, created_at) VALUES "
                "('q1', 'i', 'Upsert', x'01', '2024-01-01T00:00:00+00:00'),"
                "('q2', 'i', 'Delete', x'01', '2024-01-02T00:00:00+00:00')");
    }
    // From version 4 on, a queued change has to survive the migration. Version 3 gets no queue row
    // at all, so its test case expects an empty queue and no warning.
    if (version >= 4) {
        exec_ok(db,
                "INSERT INTO sync_queue (id, item_id, operation, data, created_at) VALUES "
                "('q3', 'i', 'Upsert', x'01', '2024-01-03T00:00:00+00:00')");
    }
}

// Returns one line per schema object, with the SQL text SQLite keeps for it, so two files compare
// equal only if even spacing and column order agree. Sorting removes the order of creation.
// Automatic indexes have NULL as their SQL, and joining NULL would turn the whole line into NULL,
// hence the coalesce.
std::vector<std::string> catalogue(Database& db) {
    auto rows = db.query_list(
        "SELECT type || ' ' || name || ' ' || tbl_name || ': ' || coalesce(sql, '') FROM "
        "sqlite_master "
        "ORDER BY type, name",
        [](const Row& row) { return row.get_text(0); });
    EXPECT_TRUE(rows.has_value()) << describe(rows);
    return rows.value_or(std::vector<std::string>{});
}

std::int64_t single_int(Database& db, std::string_view sql) {
    auto value = db.query_one(sql, [](const Row& row) { return row.get_int64(0); });
    EXPECT_TRUE(value.has_value()) << describe(value) << " in " << sql;
    return value.value_or(-1);
}

// Keeps the order of logging, so callers can compare the whole sequence and notice a message that
// is extra, missing or out of place.
std::vector<std::string> messages(const LogCapture& logs, LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& record : logs.records()) {
        if (record.level == level) texts.push_back(record.message);
    }
    return texts;
}

// A failed query gives an empty list without a message of its own; it shows when the caller
// compares the versions. The lambda spells out its return type because its two returns have
// different types. The cast is unchecked, so this helper suits only files whose versions fit in 32
// bits.
std::vector<std::uint32_t> recorded_versions(Database& db) {
    auto rows = db.query_list("SELECT version FROM schema_version ORDER BY version",
                              [](const Row& row) -> std::expected<std::uint32_t, StorageError> {
                                  auto v = row.get_int64(0);
                                  if (!v) return std::unexpected(v.error());
                                  return static_cast<std::uint32_t>(*v);
                              });
    return rows.value_or(std::vector<std::uint32_t>{});
}

class Schema : public ::testing::Test {
protected:
    // ASSERT macros need a void function, so a failed open is recorded with EXPECT and a Database
    // around null handles is returned to satisfy the return type. The test goes on after such a
    // failure; read the first message, not the later ones.
    Database open_ok(const std::filesystem::path& path) {
        auto db = Database::open_or_create(path, test_key(1), testing::system_clock());
        EXPECT_TRUE(db.has_value()) << describe(db);
        return db ? std::move(*db) : Database::adopt(nullptr, nullptr);
    }

    TempDir dir_;
};

// The schema at version 10.

TEST_F(Schema, FreshFileRunsEveryStepOnce) {
    // The capture has to exist before the open, since the migration messages are logged during it.
    LogCapture logs;
    Database db = open_ok(dir_.file("vault.db"));
    EXPECT_EQ(recorded_versions(db), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // A new file counts as v0. The order is part of the check: one announcement, one line for each
    // step, and the success line last. No warning may appear, so the step that drops queued
    // changes has to stay silent when the queue is empty.
    std::vector<std::string> expected = {"Migrating database from v0 to v10"};
    for (int step = 1; step <= 10; ++step)
        expected.push_back("Migrated to v" + std::to_string(step));
    expected.push_back("Database opened successfully");
    EXPECT_EQ(messages(logs, LogLevel::Info), expected);
    EXPECT_TRUE(messages(logs, LogLevel::Warn).empty());
}

TEST_F(Schema, TablesColumnsIndexesAndKeysAtVersion10) {
    Database db = open_ok(dir_.file("vault.db"));
    // name type, then "nn" for NOT NULL, "=default", and "pkN" for the N-th key column.
    const std::map<std::string, std::string> tables = {
        {"schema_version", "version INTEGER pk1, applied_at TEXT nn =datetime('now')"},
        {"vault_items",
         "id TEXT nn pk1, data BLOB nn, revision INTEGER nn =0, updated_at TEXT nn, deleted "
         "INTEGER nn =0, "
         "folder_id TEXT, favorite INTEGER nn =0, server_revision INTEGER nn =0, enc_item_key "
         "BLOB"},
        {"sync_queue",
         "id TEXT nn pk1, item_id TEXT nn, operation TEXT nn, data BLOB nn, created_at TEXT nn, "
         "retry_count INTEGER nn =0, enc_item_key BLOB, base_revision INTEGER, folder_id TEXT, "
         "favorite INTEGER nn =0"},
        {"folders",
         "id TEXT nn pk1, name TEXT nn, parent_id TEXT, created_at TEXT nn, revision INTEGER nn "
         "=0, "
         "server_revision INTEGER nn =0, deleted INTEGER nn =0, sync_dirty INTEGER nn =0"},
        {"attachments",
         "id TEXT nn pk1, item_id TEXT nn, filename TEXT nn, size INTEGER nn, "
         "mime_type TEXT nn ='application/octet-stream', enc_key BLOB nn, object_key TEXT, "
         "local_path TEXT, created_at TEXT nn"},
        {"settings", "key TEXT nn pk1, value TEXT nn"},
        {"favicon_cache", "domain TEXT nn pk1, data BLOB, fetched_at TEXT nn"},
        {"sync_state", "key TEXT nn pk1, value TEXT nn"},
        {"sync_conflicts",
         "item_id TEXT nn pk1, local_data BLOB nn, remote_data BLOB nn, detected_at TEXT nn pk2, "
         "remote_enc_item_key BLOB, remote_revision INTEGER, remote_updated_at TEXT, "
         "remote_deleted INTEGER nn =0, remote_folder_id TEXT, remote_favorite INTEGER nn =0, "
         "remote_metadata_complete INTEGER nn =0"},
        {"known_share_pubkeys",
         "user_id TEXT nn pk1, email TEXT, x25519_pk BLOB nn, ed25519_pk BLOB nn, fingerprint BLOB "
         "nn, "
         "first_seen_at TEXT nn, user_verified INTEGER nn =0"},
        {"password_breach_cache",
         "password_hash TEXT nn pk1, breach_count INTEGER nn, checked_at TEXT nn"},
        {"item_versions",
         "id TEXT nn pk1, item_id TEXT nn, data BLOB nn, enc_item_key BLOB, source_revision "
         "INTEGER nn, "
         "source_updated_at TEXT nn, deleted INTEGER nn =0, folder_id TEXT, favorite INTEGER nn "
         "=0, "
         "archived_at TEXT nn, reason TEXT nn, checksum_sha256 TEXT nn"},
    };
    auto names = db.query_list("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                               [](const Row& row) { return row.get_text(0); });
    ASSERT_TRUE(names.has_value());
    std::vector<std::string> expected_names;
    // std::map iterates its keys in byte order, the same order SQLite's default collation gives
    // ORDER BY name, so the two lists can be compared directly. A table missing on either side
    // fails here, before the columns are looked at.
    for (const auto& [name, columns] : tables) expected_names.push_back(name);
    EXPECT_EQ(*names, expected_names);

    for (const auto& [table, columns] : tables) {
        SCOPED_TRACE(table);
        auto described = db.query_list(
            "SELECT name || ' ' || type || iif(\"notnull\", ' nn', '') || "
            "iif(dflt_value IS NULL, '', ' =' || dflt_value) || iif(pk > 0, ' pk' || pk, '') "
            "FROM pragma_table_info(?1) ORDER BY cid",
            [](const Row& row) { return row.get_text(0); }, table);
        ASSERT_TRUE(described.has_value()) << describe(described);
        std::string joined;
        for (const auto& column : *described) joined += (joined.empty() ? "" : ", ") + column;
        EXPECT_EQ(joined, columns);
    }

    auto indexes = db.query_list(
        "SELECT m.name || ' ' || m.tbl_name || ' (' || "
        "(SELECT group_concat(x.name || iif(x.desc, ' DESC', ''), ', ') FROM "
        "pragma_index_xinfo(m.name) x "
        "WHERE x.key) || ')' FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL "
        "ORDER BY m.name",
        [](const Row& row) { return row.get_text(0); });
    ASSERT_TRUE(indexes.has_value()) << describe(indexes);
    EXPECT_EQ(*indexes, (std::vector<std::string>{
                            "idx_attachments_item attachments (item_id)",
                            "idx_item_versions_item_time item_versions (item_id, archived_at DESC)",
                            "idx_sync_queue_created sync_queue (created_at)",
                            "idx_sync_queue_item sync_queue (item_id)",
                            "idx_vault_items_folder vault_items (folder_id)",
                            "idx_vault_items_revision vault_items (revision)",
                            "idx_vault_items_updated vault_items (updated_at)",
                        }));

    // folders.parent_id is the only foreign key, so deleting a vault item does not cascade to
    // attachments or queue rows through the schema. The query has no ORDER BY, which suffices for
    // a single row; a second key would need one.
    auto keys = db.query_list(
        "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || ' ' || "
        "f.on_delete "
        "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table'",
        [](const Row& row) { return row.get_text(0); });
    ASSERT_TRUE(keys.has_value()) << describe(keys);
    EXPECT_EQ(*keys, (std::vector<std::string>{"folders.parent_id -> folders.id SET NULL"}));
    EXPECT_EQ(
        single_int(db, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
}

TEST_F(Schema, ItemRowTakesTheDeclaredDefaults) {
    Database db = open_ok(dir_.file("vault.db"));
    exec_ok(db,
            "INSERT INTO vault_items (id, data, updated_at) VALUES ('a', x'00', "
            "'2024-01-01T00:00:00+00:00')");
    // Each column has its own decimal place, so a wrong result points at the culprit: 100 means
    // deleted came out as 1, and 10000 means enc_item_key was not NULL.
    EXPECT_EQ(single_int(db,
                         "SELECT favorite + 10 * revision + 100 * deleted + 1000 * server_revision "
                         "+ 10000 * (enc_item_key IS NOT NULL) + 100000 * (folder_id IS NOT NULL) "
                         "FROM vault_items"),
              0);
    // The sum can also reach 0 by cancelling, for example with favorite -10 and revision 1, so the
    // four numeric columns are checked one by one too.
    EXPECT_EQ(single_int(db,
                         "SELECT count(*) FROM vault_items WHERE favorite = 0 AND revision = 0 AND "
                         "deleted = 0 AND server_revision = 0"),
              1);
}

// Migration paths.

TEST_F(Schema, EveryEarlierVersionMigratesToTheFreshSchema) {
    std::vector<std::string> fresh;
    {
        Database db = open_ok(dir_.file("fresh.db"));
        fresh = catalogue(db);
    }
    ASSERT_FALSE(fresh.empty());

    // The bound follows kSchemaVersion while the expected messages and the row count say 10.
    // Raising the constant therefore makes this test fail until those are updated and the step
    // script for the old version is added. Version 0 differs from a new file in that
    // schema_version already exists.
    for (std::uint32_t version = 0; version < kSchemaVersion; ++version) {
        SCOPED_TRACE("from v" + std::to_string(version));
        const auto path = dir_.file("v" + std::to_string(version) + ".db");
        build_at_version(path, version);

        // Starts after the old file is built, so the lists below hold only what this open logs.
        LogCapture logs;
        Database db = open_ok(path);
        EXPECT_EQ(catalogue(db), fresh);

        std::vector<std::string> expected = {"Migrating database from v" + std::to_string(version) +
                                             " to v10"};
        for (std::uint32_t step = version + 1; step <= 10; ++step) {
            expected.push_back("Migrated to v" + std::to_string(step));
        }
        expected.push_back("Database opened successfully");
        EXPECT_EQ(messages(logs, LogLevel::Info), expected);
        EXPECT_EQ(recorded_versions(db).size(), 10u);

        // A version 0 file has no tables to seed, so there are no rows to follow.
        if (version == 0) continue;
        // Rows survive and take the defaults of the columns added after them.
        EXPECT_EQ(
            single_int(db,
                       "SELECT count(*) FROM vault_items WHERE revision = 3 AND favorite = 0 AND "
                       "server_revision = 0 AND folder_id IS NULL AND enc_item_key IS NULL"),
            1);
        EXPECT_EQ(
            single_int(db, "SELECT count(*) FROM folders WHERE deleted = 0 AND sync_dirty = 0"), 1);
        // value_or turns a failed read into "no value", so an error and a lost row both fail the
        // comparison with "dark".
        EXPECT_EQ(db.get_setting("theme").value_or(std::nullopt), "dark");

        // The queue of versions 1 and 2 could not be carried over; its loss is logged.
        const auto warnings = messages(logs, LogLevel::Warn);
        if (version <= 2) {
            EXPECT_EQ(single_int(db, "SELECT count(*) FROM sync_queue"), 0);
            EXPECT_EQ(warnings,
                      (std::vector<std::string>{
                          "Migration to v3 dropped 2 queued sync changes that were never pushed"}));
        } else {
            EXPECT_TRUE(warnings.empty());
            // Versions 4 to 9 keep their one queued row. Version 3 had none to keep.
            EXPECT_EQ(single_int(db, "SELECT count(*) FROM sync_queue"), version >= 4 ? 1 : 0);
        }
    }
}

TEST_F(Schema, LargestRecordedVersionCounts) {
    const auto path = dir_.file("gaps.db");
    // Steps 1 to 5 have run but only 1 and 5 are recorded. The run has to start after the maximum:
    // trying to fill the gap would execute steps 2 to 4 a second time on tables they have already
    // changed. The gap also stays in the record, as the last check shows.
    build_at_version(path, 5, {1, 5});
    LogCapture logs;
    Database db = open_ok(path);
    EXPECT_TRUE(logs.contains(LogLevel::Info, "Migrating database from v5 to v10"));
    EXPECT_FALSE(logs.contains(LogLevel::Info, "Migrated to v5"));
    EXPECT_EQ(recorded_versions(db), (std::vector<std::uint32_t>{1, 5, 6, 7, 8, 9, 10}));
}

TEST_F(Schema, FailedStepRollsBackAndStopsTheRun) {
    const auto path = dir_.file("v6.db");
    build_at_version(path, 6);
    {
        // The second statement of step 7 will now fail.
        Database db = testing::adopt_raw(path, test_key(1));
        exec_ok(db, "ALTER TABLE sync_conflicts ADD COLUMN remote_revision INTEGER");
    }
    LogCapture logs;
    // The scope above has closed the raw connection, so this open works on the file alone.
    // SQLite's own error text has to reach the caller behind the "Database error: " prefix.
    auto opened = Database::open(path, test_key(1), testing::system_clock());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "Database error: duplicate column name: remote_revision");
    EXPECT_FALSE(logs.contains(LogLevel::Info, "Migrated to v7"));
    EXPECT_FALSE(logs.contains(LogLevel::Info, "Database opened successfully"));

    // Looks at the file through a raw connection, since a normal open would try step 7 again and
    // fail in the same way. The recorded version must still be 6.
    Database db = testing::adopt_raw(path, test_key(1));
    ASSERT_TRUE(get_version(db).has_value());
    EXPECT_EQ(*get_version(db), 6u);
    // remote_enc_item_key belongs to the version 10 table, and its absence here shows that step 7
    // left nothing behind from before the failing statement.
    EXPECT_EQ(single_int(db,
                         "SELECT count(*) FROM pragma_table_info('sync_conflicts') "
                         "WHERE name = 'remote_enc_item_key'"),
              0);
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(Schema, NewerOrUnreadableVersionIsRefusedWithoutWriting) {
    // 11 is the first version past the supported one. 4294967296 is 2^32, which would become 0 if
    // cut to 32 bits and make a complete vault look like a new file, so it has to be rejected as
    // out of range before any narrowing.
    const struct {
        std::string name;
        std::int64_t recorded;
        std::string message;
    } cases[] = {
        {"newer", 11,
         "Database schema v11 is newer than this app supports (v10); opening for writes is unsafe"},
        {"beyond 32 bits", 4294967296LL,
         "Database error: schema version 4294967296 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_.file(c.name + ".db");
        { Database db = open_ok(path); }
        {
            Database raw = testing::adopt_raw(path, test_key(1));
            ASSERT_TRUE(raw.execute("INSERT INTO schema_version (version) VALUES (?1)", c.recorded)
                            .has_value());
        }
        // Taken after the raw connection's scope has ended. SQLite moves any WAL content into the
        // main file when the last connection closes, so these bytes already include the inserted
        // version row.
        const auto before = testing::read_bytes(path);
        LogCapture logs;
        auto opened = Database::open(path, test_key(1), testing::system_clock());
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message(), c.message);
        // The shortened word matches "Migrating", "Migrated" and "Migration" alike, so neither the
        // announcement nor a step may have been logged.
        EXPECT_FALSE(logs.contains_substring("Migrat"));
        EXPECT_EQ(testing::read_bytes(path), before);
    }
}

TEST_F(Schema, CurrentVersionRunsOnlyTheBookkeepingStatements) {
    // This open does all the migrating; the traced call to run_migrations below is a second run on
    // a current file.
    Database db = open_ok(dir_.file("vault.db"));
    std::vector<std::string> statements;
    // The lambda captures nothing, so it converts to the C callback SQLite expects, and the vector
    // travels through the context pointer. The vector must outlive the trace, which is switched
    // off before the results are read. sqlite3_sql returns the statement as prepared, with
    // parameters not filled in.
    sqlite3_trace_v2(
        db.connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) -> int {
            static_cast<std::vector<std::string>*>(context)->push_back(
                sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
            return 0;
        },
        &statements);
    LogCapture logs;
    ASSERT_TRUE(run_migrations(db).has_value());
    sqlite3_trace_v2(db.connection(), 0, nullptr, nullptr);
    // ASSERT rather than EXPECT, because the next lines index both entries. Two statements mean
    // that a current vault pays for one CREATE that does nothing and one read on each run, with no
    // transaction statement around them.
    ASSERT_EQ(statements.size(), 2u);
    // rfind with position 0 is a starts-with test, so the column list may change without touching
    // this check.
    EXPECT_EQ(statements[0].rfind("CREATE TABLE IF NOT EXISTS schema_version", 0), 0u);
    EXPECT_EQ(statements[1], "SELECT MAX(version) FROM schema_version");
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace schema_test
}  // namespace
}  // namespace corvane::storage
