// The breach check over an unlocked vault file, against a local https stand-in of
// the range service (trusted through its own test authority), with the clock
// injected for the cache's seven days.
#include "runtime/health/breach_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/blocking.hpp"
#include "common/time.hpp"
#include "core/breach/range_answer.hpp"
#include "core/breach/range_query.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/testing/tls_test_server.hpp"
#include "core/tests/vault_fixture.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::runtime {
namespace {
namespace breach_check_test {

using core::breach::password_sha1_hex;
using core::testing::TestResponse;
using core::testing::TlsTestServer;
using health::BreachCheckHooks;
using health::BreachResult;

constexpr std::int64_t kDay = 86'400;
constexpr common::Timestamp kStart{.seconds = 1'700'000'000, .nanos = 0};

// Two passwords whose keys share the range AD18B.
constexpr std::string_view kSameRangeA = "shared-range-200";
constexpr std::string_view kSameRangeB = "shared-range-1554";

std::string prefix_of(std::string_view password) {
    return std::string(password_sha1_hex(password).view().substr(0, 5));
}

class BreachCheck : public ::testing::Test {
protected:
    void SetUp() override {
        auto& session = *runtime.session();
        session.set_v1_keys(account.material);
        session.set_db(core::testing::create_database(dir.path() / "vault.db", key, clock));
        auto unlocked = session.unlock_with_session(account.opened());
        ASSERT_TRUE(unlocked) << unlocked.error().message();
    }
    void TearDown() override { pool.join(); }

    // A login saved now; later saves are newer, so the check meets them first.
    common::Uuid login(std::string_view name, std::vector<std::string_view> passwords) {
        auto item = vault::VaultItem::create(vault::ItemType::Login, common::SecretString(name),
                                             clock->now());
        auto section = vault::Section::create("default", "Details");
        for (std::size_t i = 0; i < passwords.size(); ++i)
            section.add_field(vault::Field::password("p" + std::to_string(i), "P", passwords[i]));
        item.sections.push_back(std::move(section));
        save(item);
        return item.id;
    }
    void save(const vault::VaultItem& item) {
        clock->advance_nanos(1'000'000'000);
        auto saved = runtime.session()->save_item(item);
        ASSERT_TRUE(saved) << saved.error().message();
    }

    // The range of `password` answers `count` for it among padding entries; every
    // range asked for without an answer of its own is the stand-in's 404.
    void answer(std::string_view password, std::uint32_t count) {
        const auto hash = password_sha1_hex(password);
        const std::string prefix(hash.view().substr(0, 5));
        auto& counts = ranges[prefix];
        counts[std::string(hash.view().substr(5))] = count;
        std::string body = "0000000000000000000000000000000000A:0\r\n";
        for (const auto& [suffix, n] : counts) body += suffix + ":" + std::to_string(n) + "\r\n";
        server.on("/range/" + prefix, {200, {}, body, false});
    }

    core::CoreResult<std::vector<BreachResult>> check(BreachCheckHooks hooks = {}) {
        return check_with(service(), std::move(hooks));
    }
    core::CoreResult<std::vector<BreachResult>> check_with(core::breach::RangeService range,
                                                           BreachCheckHooks hooks = {}) {
        boost::asio::io_context io;
        std::optional<core::CoreResult<std::vector<BreachResult>>> result;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                result = co_await runtime.check_password_breaches(pool, range, hooks);
            },
            boost::asio::detached);
        io.run();
        common::async::wait_for_blocking_tasks(io);
        EXPECT_TRUE(result.has_value());
        return result ? std::move(*result) : std::unexpected(core::CoreError::other("not run"));
    }
    core::breach::RangeService service() const {
        return {.base = "https://localhost:" + std::to_string(server.port()),
                .ca_file = server.ca_file(),
                .timeout = core::breach::kRangeTimeout};
    }

    // "[name:count,...]", or "error: " and the message.
    static std::string rows(const core::CoreResult<std::vector<BreachResult>>& result) {
        if (!result) return "error: " + result.error().message();
        std::string out;
        for (const auto& row : *result)
            out += (out.empty() ? "" : ",") + std::string(row.item_name.view()) + ":" +
                   std::to_string(row.count);
        return "[" + out + "]";
    }
    // Logins "n0", "n1", ... with passwords of `count` different ranges.
    std::vector<std::string> logins_in_distinct_ranges(std::size_t count) {
        std::vector<std::string> passwords;
        std::set<std::string> prefixes;
        for (std::size_t i = 0; passwords.size() < count; ++i) {
            std::string password = "distinct-" + std::to_string(i);
            if (!prefixes.insert(prefix_of(password)).second) continue;
            login("n" + std::to_string(passwords.size()), {password});
            answer(password, 0);
            passwords.push_back(std::move(password));
        }
        return passwords;
    }
    std::optional<std::uint32_t> cached(std::string_view password) {
        auto count = runtime.session()->with_db([&](storage::Database& db) {
            return db.get_breach_cache(password_sha1_hex(password).view(),
                                       health::kBreachCacheDays);
        });
        EXPECT_TRUE(count) << count.error().message();
        return count ? *count : std::nullopt;
    }

    std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>(kStart);
    core::testing::TempDir dir;
    crypto::DatabaseKey key = core::testing::raw_key(7);
    core::testing::TestAccount account;
    CorvaneRuntime runtime{clock};
    boost::asio::thread_pool pool{2};
    TlsTestServer server{dir.path(), {"localhost"}};
    std::map<std::string, std::map<std::string, std::uint32_t>> ranges;
};

TEST_F(BreachCheck, NothingToAskWithoutALoginPassword) {
    login("no password", {});
    login("empty password", {""});
    auto note = vault::VaultItem::create(vault::ItemType::SecureNote, "note", clock->now());
    auto section = vault::Section::create("s", "S");
    section.add_field(vault::Field::password("p", "P", "password"));
    note.sections.push_back(std::move(section));
    save(note);

    EXPECT_EQ(rows(check()), "[]");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BreachCheck, OneRequestPerRangeRowsByCountThenName) {
    login("Zed", {"breached-1"});
    login("Amy", {"breached-1"});
    login("Bob", {"clean"});
    login("Cat", {"breached-2"});
    // Two passwords of one range: one request, each password its own count.
    login("Same A", {kSameRangeA});
    login("Same B", {kSameRangeB});
    // The higher of an item's counts; the name first recorded stays.
    login("Two", {"small", "large"});
    answer("breached-1", 40);
    answer("breached-2", 900);
    answer("clean", 0);
    answer(kSameRangeA, 3);
    answer(kSameRangeB, 0);
    answer("small", 5);
    answer("large", 1000);
    ASSERT_EQ(prefix_of(kSameRangeA), prefix_of(kSameRangeB));

    EXPECT_EQ(rows(check()), "[Two:1000,Cat:900,Amy:40,Zed:40,Same A:3]");
    auto asked = server.requests();
    EXPECT_EQ(asked.size(), 6u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/range/" + prefix_of(kSameRangeA)), 1);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());
    for (const auto& target : asked) EXPECT_EQ(target.size(), std::string("/range/AD18B").size());
    EXPECT_EQ(cached(kSameRangeA), 3u);
    EXPECT_EQ(cached(kSameRangeB), 0u);

    // A range of which only one password is cached is asked for the other.
    server.clear_requests();
    ASSERT_TRUE(runtime.session()->with_db([&](storage::Database& db) {
        return db.execute("DELETE FROM password_breach_cache WHERE password_hash = ?1",
                          password_sha1_hex(kSameRangeB).view());
    }));
    EXPECT_EQ(rows(check()), "[Two:1000,Cat:900,Amy:40,Zed:40,Same A:3]");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/range/" + prefix_of(kSameRangeB)});
}

TEST_F(BreachCheck, CountsAreCachedForSevenWholeDaysZeroIncluded) {
    login("Breached", {"breached"});
    login("Clean", {"clean"});
    answer("breached", 12);
    answer("clean", 0);
    ASSERT_EQ(rows(check()), "[Breached:12]");
    EXPECT_EQ(cached("clean"), 0u);
    EXPECT_EQ(server.requests().size(), 2u);
    const common::Timestamp checked = clock->now();

    // A service that has since changed its mind is not asked within the week.
    answer("breached", 99);
    server.clear_requests();
    clock->set({.seconds = checked.seconds + 7 * kDay - 3600, .nanos = 0});
    EXPECT_EQ(rows(check()), "[Breached:12]");
    EXPECT_TRUE(server.requests().empty());

    clock->set({.seconds = checked.seconds + 7 * kDay, .nanos = checked.nanos});
    EXPECT_EQ(rows(check()), "[Breached:99]");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(BreachCheck, AFailedRangeFailsTheWholeCheckAndCachesNothingForIt) {
    login("Later", {"later"});
    login("Broken", {"broken"});
    login("Also broken", {"broken"});
    login("First", {"first"});
    answer("first", 4);
    answer("later", 8);
    struct Case {
        const char* what;
        TestResponse response;
        std::string error;
    };
    const Case cases[] = {
        {"rate limited",
         {429, {}, "", false},
         "error: Network error: hibp status 429 Too Many Requests"},
        {"not a range answer",
         {200, {}, "Service Unavailable", false},
         "error: Network error: hibp body: line 1 of the answer is not a hash suffix and a count"},
        {"a count that does not read",
         {200, {}, std::string(password_sha1_hex("broken").view().substr(5)) + ":many", false},
         "error: Network error: hibp body: line 1 of the answer is not a hash suffix and a count"},
        {"an answer over the size limit",
         {200, {}, std::string(core::breach::kMaxRangeAnswerBytes + 1, '0'), false},
         "error: Network error: hibp body: response body too large"},
    };
    for (const auto& c : cases) {
        server.on("/range/" + prefix_of("broken"), c.response);
        // No rows at all, even with the other ranges answered: the failed one is never
        // taken for "not breached", nor kept.
        EXPECT_EQ(rows(check()), c.error) << c.what;
        EXPECT_EQ(cached("broken"), std::nullopt) << c.what;
    }
    // Once the range answers, the check gives every row.
    answer("broken", 0);
    EXPECT_EQ(rows(check()), "[Later:8,First:4]");
    EXPECT_EQ(cached("broken"), 0u);
}

TEST_F(BreachCheck, AtMostEightRangesInFlightAndProgressCountsEachOnce) {
    constexpr std::size_t kRanges = 20;
    logins_in_distinct_ranges(kRanges);
    // Each request is held until eight are held together, or until every range has
    // been asked for; from then on they pass.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    std::size_t most_held = 0;
    std::size_t arrived = 0;
    bool open = false;
    server.before_answer([&](const std::string&) {
        std::unique_lock lock(mutex);
        ++arrived;
        most_held = std::max(most_held, ++held);
        if (held == core::breach::kRangesInFlight || arrived == kRanges) open = true;
        changed.notify_all();
        // The bound only keeps a client that never sends eight at once from hanging
        // the test: the first to give up lets every other through.
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; })) open = true;
        changed.notify_all();
        --held;
    });
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    BreachCheckHooks hooks{
        .cancelled = nullptr,
        .progress = [&](std::size_t done, std::size_t total) { seen.emplace_back(done, total); }};

    EXPECT_EQ(rows(check(std::move(hooks))), "[]");
    EXPECT_EQ(most_held, core::breach::kRangesInFlight);
    EXPECT_EQ(server.requests().size(), kRanges);
    ASSERT_EQ(seen.size(), kRanges + 1);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], std::make_pair(i, kRanges)) << i;

    // Every connection was kept: another check opens none.
    const std::size_t connections = server.connections();
    EXPECT_LE(connections, core::breach::kRangesInFlight);
    server.before_answer(nullptr);
    ASSERT_TRUE(runtime.session()->with_db(
        [](storage::Database& db) { return db.execute("DELETE FROM password_breach_cache"); }));
    EXPECT_EQ(rows(check()), "[]");
    EXPECT_EQ(server.connections(), connections);
}

TEST_F(BreachCheck, ACancelAsksForNothingMoreAndFailsAsCancelled) {
    logins_in_distinct_ranges(30);
    login("Breached", {"breached"});
    answer("breached", 5);
    std::atomic<bool> cancel{false};
    server.before_answer([&](const std::string&) { cancel = true; });
    BreachCheckHooks hooks{.cancelled = [&] { return cancel.load(); }, .progress = nullptr};

    auto called_off = check(std::move(hooks));
    ASSERT_FALSE(called_off);
    EXPECT_EQ(called_off.error(), core::CoreError::other(health::kBreachCheckCancelled));
    EXPECT_EQ(rows(called_off), "error: The breach check was cancelled");
    // Only what was already on the wire when the first request arrived.
    EXPECT_LE(server.requests().size(), core::breach::kRangesInFlight);

    // Called off before the first request: none.
    server.clear_requests();
    BreachCheckHooks early{.cancelled = [] { return true; }, .progress = nullptr};
    EXPECT_EQ(rows(check(std::move(early))), "error: The breach check was cancelled");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BreachCheck, ARangeUnansweredWithinTheTimeLimitFailsTheCheck) {
    login("Slow", {"slow"});
    login("Quick", {"quick"});
    answer("quick", 2);
    server.on("/range/" + prefix_of("slow"), {200, {}, "", true});
    auto range = service();
    // Long enough for the quick range on a busy machine; the slow one is held for good.
    range.total_time = std::chrono::milliseconds(2500);

    EXPECT_EQ(rows(check_with(range)),
              "error: Network error: hibp: no answer within the check's time limit of 3 s");
    EXPECT_EQ(cached("slow"), std::nullopt);
    // The quick range's count, fetched meanwhile, is kept for the next check.
    EXPECT_EQ(cached("quick"), 2u);
}

TEST_F(BreachCheck, LockOrReconfigurationWhileARequestIsPendingEndsIt) {
    login("Victim", {"pending"});
    answer("pending", 77);

    // Sign-out (the configuration goes) while the service holds the answer.
    server.before_answer([&](const std::string&) { runtime.sync_manager()->clear(); });
    EXPECT_EQ(rows(check()), "error: Not unlocked");
    EXPECT_EQ(cached("pending"), std::nullopt);

    // The lock sequence while the answer is held.
    server.before_answer([&](const std::string&) { runtime.lock(); });
    EXPECT_EQ(rows(check()), "error: Not unlocked");
    EXPECT_EQ(server.requests().size(), 2u);

    // Locked from the start: the items cannot be read.
    server.before_answer(nullptr);
    EXPECT_EQ(rows(check()), "error: Not unlocked");
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace breach_check_test
}  // namespace
}  // namespace corvane::runtime
