// Settings rows and the breach cache.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "storage/database.hpp"
#include "storage/tests/test_support.hpp"

namespace corvane::storage {
namespace {
namespace settings_test {

using testing::describe;
using testing::exec_ok;
using testing::TempDir;
using testing::test_key;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// db_ needs a value before SetUp can open the file, so it starts around null handles and is then
// move-assigned. db_clock_ is a member and not a local of SetUp so that a derived fixture can
// replace it before the open. db_ is declared last and so destroyed first, while the directory and
// clock still exist.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = Database::open_or_create(dir_.file("vault.db"), test_key(1), db_clock_);
        ASSERT_TRUE(db.has_value()) << describe(db);
        db_ = std::move(*db);
    }

    TempDir dir_;
    std::shared_ptr<const common::Clock> db_clock_ = testing::system_clock();
    Database db_ = Database::adopt(nullptr, nullptr);
};

TEST_F(SettingsStore, GetAndSetReplaceInPlace) {
    EXPECT_EQ(db_.get_setting("auto_lock_seconds").value(), std::nullopt);
    ASSERT_TRUE(db_.set_setting("auto_lock_seconds", "300").has_value());
    ASSERT_TRUE(db_.set_setting("auto_lock_seconds", "600").has_value());
    // An empty value is a stored value: reading it back must give "", not the nullopt of a missing
    // key.
    ASSERT_TRUE(db_.set_setting("empty", "").has_value());
    EXPECT_EQ(db_.get_setting("auto_lock_seconds").value(), "600");
    EXPECT_EQ(db_.get_setting("AUTO_LOCK_SECONDS").value(), std::nullopt);
    EXPECT_EQ(db_.get_setting("empty").value(), "");
    // Two writes to one key must leave one row; reading the value alone would not reveal a
    // leftover older one.
    auto rows = db_.query_one("SELECT count(*) FROM settings WHERE key = 'auto_lock_seconds'",
                              [](const Row& row) { return row.get_int64(0); });
    EXPECT_EQ(rows.value_or(-1), 1);
}

TEST_F(SettingsStore, NonTextValueIsAnError) {
    // A TEXT column does not convert blobs, so the value really is stored as a blob and the typed
    // read has to refuse it.
    exec_ok(db_, "INSERT INTO settings (key, value) VALUES ('blob', x'00ff')");
    auto value = db_.get_setting("blob");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind(), StorageError::Kind::Database);
}

TEST_F(SettingsStore, PrefixMatchesExactBytesInKeyOrder) {
    // The keys are chosen to break a lookup built on plain LIKE: "_" would let queue_meta: match
    // queueXmeta:2, "%" would let 100% match 100abc, and case folding would let import-map: match
    // IMPORT-MAP:x. They go in unsorted, so the order of the results must come from the query.
    for (const char* key :
         {"import-map:1password:item:b", "import-map:1password:item:a", "IMPORT-MAP:x",
          "import_map:y", "import-map:", "import-mapz", "queue_meta:1", "queueXmeta:2", "100%:a",
          "100abc", "\xc3\xa9t\xc3\xa9:1", "theme"}) {
        ASSERT_TRUE(db_.set_setting(key, std::string("v-") + key).has_value());
    }
    const struct {
        std::string prefix;
        std::vector<std::string> keys;
    } cases[] = {
        {"import-map:",
         {"import-map:", "import-map:1password:item:a", "import-map:1password:item:b"}},
        {"import-map:1password:item:",
         {"import-map:1password:item:a", "import-map:1password:item:b"}},
        {"queue_meta:", {"queue_meta:1"}},
        {"100%", {"100%:a"}},
        {"import_", {"import_map:y"}},
        {"\xc3\xa9t", {"\xc3\xa9t\xc3\xa9:1"}},
        {"nothing", {}},
        {"",
         {"100%:a", "100abc", "IMPORT-MAP:x", "import-map:", "import-map:1password:item:a",
          "import-map:1password:item:b", "import-mapz", "import_map:y", "queueXmeta:2",
          "queue_meta:1", "theme", "\xc3\xa9t\xc3\xa9:1"}},
    };
    // Results are compared as a list, so order counts. It is byte order: digits, then capitals,
    // then small letters, with "-" before "_" and the two-byte UTF-8 letter last. An empty prefix
    // lists all rows and an unmatched one gives an empty list, not an error.
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix '" + c.prefix + "'");
        auto listed = db_.list_settings_with_prefix(c.prefix);
        ASSERT_TRUE(listed.has_value()) << describe(listed);
        Pairs expected;
        for (const auto& key : c.keys) expected.emplace_back(key, "v-" + key);
        EXPECT_EQ(*listed, expected);
    }
}

class BreachCache : public SettingsStore {
protected:
    void SetUp() override {
        // Must come before the base SetUp, which hands db_clock_ to the database as it opens; set
        // later, the database would keep the system clock.
        db_clock_ = clock_;
        SettingsStore::SetUp();
    }

    // Moves the clock to `when` so that the row is stamped with that time, then puts it back, so
    // lookups after this call are made at kNow.
    void store_at(std::string_view hash, std::uint32_t count, common::Timestamp when) {
        clock_->set(when);
        ASSERT_TRUE(db_.upsert_breach_cache(hash, count).has_value());
        clock_->set(kNow);
    }

    static constexpr common::Timestamp kNow{1'714'557'330, 250'000'000};
    static constexpr std::int64_t kDay = 86'400;
    // The same clock is held here as a FakeClock, because the base class sees it only as a const
    // Clock and could not set it.
    std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>(kNow);
};

TEST_F(BreachCache, FreshnessInWholeDays) {
    // An entry counts as fresh while its age is strictly below the limit: exactly 7 days fails a
    // limit of 7, and age 0 fails a limit of 0. A time in the future has a negative age, so it
    // passes even with 0. The nanosecond case also requires the stored text to keep all nine
    // digits; rounded to .250 it would be exactly 7 days old.
    const struct {
        std::string name;
        common::Timestamp stored;
        std::int64_t max_age_days;
        bool found;
    } cases[] = {
        {"now, 7 days", kNow, 7, true},
        {"now, 0 days", kNow, 0, false},
        {"6 days 23 hours ago", {kNow.seconds - 6 * kDay - 23 * 3600, kNow.nanos}, 7, true},
        {"a nanosecond short of 7 days", {kNow.seconds - 7 * kDay, kNow.nanos + 1}, 7, true},
        {"exactly 7 days ago", {kNow.seconds - 7 * kDay, kNow.nanos}, 7, false},
        {"a day in the future", {kNow.seconds + kDay, kNow.nanos}, 7, true},
        {"a day in the future, 0 days", {kNow.seconds + kDay, kNow.nanos}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same hash, so the outcome depends on the row just written and
        // not on earlier ones.
        store_at("hash", 12, c.stored);
        auto cached = db_.get_breach_cache("hash", c.max_age_days);
        ASSERT_TRUE(cached.has_value()) << describe(cached);
        EXPECT_EQ(*cached, c.found ? std::optional<std::uint32_t>(12) : std::nullopt);
    }
    EXPECT_EQ(db_.get_breach_cache("other", 7).value(), std::nullopt);
}

TEST_F(BreachCache, StoreReplacesCountAndTime) {
    store_at("hash", 1, {kNow.seconds - 30 * kDay, 0});
    store_at("hash", 4'000'000'000u, kNow);
    // A limit of 1 day would reject the first row's 30-day-old time, so a hit proves that the time
    // was replaced along with the count. 4,000,000,000 is above the signed 32-bit maximum but fits
    // the unsigned type.
    EXPECT_EQ(db_.get_breach_cache("hash", 1).value(), 4'000'000'000u);
    auto stored = db_.query_list("SELECT checked_at FROM password_breach_cache",
                                 [](const Row& row) { return row.get_text(0); });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, (std::vector<std::string>{"2024-05-01T09:55:30.250+00:00"}));
}

TEST_F(BreachCache, OddStoredValues) {
    // The column's text affinity stores the number 17 as '17', which is no valid time either.
    // 12:00 at +02:00 is 10:00 UTC, four and a half minutes after kNow, so that row is fresh.
    exec_ok(db_,
            "INSERT INTO password_breach_cache VALUES "
            "('not-a-time', 3, 'last tuesday'), ('number-time', 3, 17), "
            "('other-offset', 3, '2024-05-01T12:00:00+02:00'), "
            "('negative', -1, '2024-05-01T09:55:30+00:00'), ('huge', 4294967296, "
            "'2024-05-01T09:55:30+00:00')");
    EXPECT_EQ(db_.get_breach_cache("not-a-time", 7).value(), std::nullopt);
    EXPECT_EQ(db_.get_breach_cache("number-time", 7).value(), std::nullopt);
    EXPECT_EQ(db_.get_breach_cache("other-offset", 1).value(), 3u);
    // An unreadable time is only a miss, but a count outside 32 unsigned bits is an error. A plain
    // cast would turn -1 into 4294967295 and 4294967296 into 0, both of which look like real
    // counts.
    for (const char* hash : {"negative", "huge"}) {
        SCOPED_TRACE(hash);
        auto cached = db_.get_breach_cache(hash, 7);
        ASSERT_FALSE(cached.has_value());
        EXPECT_EQ(cached.error().kind(), StorageError::Kind::Database);
    }
}

}  // namespace settings_test
}  // namespace
}  // namespace corvane::storage
