// Shared set-up of the item, folder, import and backup tests: a fresh vault file
// with a fixed key, a fake clock, and small builders and counters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "storage/tests/test_support.hpp"

namespace corvane::storage::testing {

// 2024-05-01T08:00:00Z.
inline constexpr std::int64_t kStartSeconds = 1'714'550'400;

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Only the low 16 bits of n reach the id: 258 gives byte 14 = 1 and byte 15 = 2, while 65537 gives
// the same two bytes as 1. Tests that need distinct ids should keep n within 0 to 65535.
inline common::Uuid uuid(int n) {
    common::Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[6] = 0x40;  // version 4 form, so the ids read as ordinary ones
    id.bytes[8] = 0x80;
    return id;
}

class RowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<common::FakeClock>(common::Timestamp{kStartSeconds, 0});
        auto opened = Database::open_or_create(dir_.file("vault.db"), test_key(7), clock_);
        // A fatal failure in SetUp makes gtest skip the test body, so db() is not called on an
        // empty pointer. TearDown still runs, and resetting a null pointer does nothing.
        ASSERT_TRUE(opened.has_value()) << describe(opened);
        db_ = std::make_unique<Database>(std::move(*opened));
    }
    void TearDown() override { db_.reset(); }

    Database& db() { return *db_; }
    common::Timestamp now() const { return clock_->now(); }
    // The product must fit in 64 signed bits, which limits one call to about 9.2 billion seconds.
    void advance_seconds(std::int64_t seconds) { clock_->advance_nanos(seconds * 1'000'000'000); }

    // The number goes into id, data and key alike, so item(3) holds "sealed-3" and "key-3" and a
    // mixed-up row shows in any of them. The time is the clock's at the call, so advance the clock
    // before building a record that should be newer.
    VaultItemRecord item(int n, std::string_view data = "sealed", std::int64_t revision = 1) const {
        VaultItemRecord record;
        record.id = uuid(n);
        record.data = bytes(std::string(data) + "-" + std::to_string(n));
        record.revision = revision;
        record.updated_at = clock_->now();
        record.enc_item_key = bytes("key-" + std::to_string(n));
        return record;
    }

    // A failed query is reported here and then yields -1, a value no row count can equal, so the
    // caller's comparison fails as well.
    std::int64_t count(std::string_view sql) {
        auto value = db().query_one(sql, [](const Row& row) { return row.get_int64(0); });
        EXPECT_TRUE(value.has_value()) << describe(value);
        return value.value_or(-1);
    }
    std::string text(std::string_view sql) {
        auto value = db().query_one(sql, [](const Row& row) { return row.get_text(0); });
        EXPECT_TRUE(value.has_value()) << describe(value);
        return value.value_or("<error>");
    }
    void exec(std::string_view sql) { exec_ok(db(), sql); }

    TempDir dir_;
    std::shared_ptr<common::FakeClock> clock_;
    std::unique_ptr<Database> db_;
};

// Something that must succeed; the message carries the storage error.
#define ASSERT_OK(expr)                                                                 \
    do {                                                                                \
        auto corvane_result_ = (expr);                                                  \
        ASSERT_TRUE(corvane_result_.has_value())                                        \
            << #expr << ": " << ::corvane::storage::testing::describe(corvane_result_); \
    } while (false)

}  // namespace corvane::storage::testing
