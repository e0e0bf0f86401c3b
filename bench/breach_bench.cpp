// The breach check of a vault of 10,000 logins against a local https stand-in of the
// range service, through the runtime's check as the command runs it, with nothing in
// the vault's breach cache: the time of the whole check (item read, cache, requests,
// answers, cache writes), the median of five runs beside its target of 2 s and the
// worst beside it, and the requests sent beside the distinct ranges of the passwords
// (one request per range). Each answer holds 800
// padding entries besides the vault's own suffixes, as the service's padded answers do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench/bench_support.hpp"
#include "common/async/blocking.hpp"
#include "core/breach/range_answer.hpp"
#include "core/breach/range_query.hpp"
#include "core/session/session_handle.hpp"
#include "core/testing/tls_test_server.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/share.hpp"
#include "runtime/corvane_runtime.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using corvane::bench::must;

constexpr std::size_t kLogins = 10'000;
// Every tenth login shares its password with an earlier one, as people reuse them.
constexpr std::size_t kReuseEvery = 10;
constexpr std::size_t kPadding = 800;
constexpr std::size_t kPaddingBlocks = 64;
constexpr std::size_t kLineBytes = 35 + 4;  // suffix, ":0", CR LF
constexpr double kTargetSeconds = 2.0;

std::string hex35(std::mt19937_64& random) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string out(core::breach::kSuffixLength, '0');
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 16 == 0) bits = random();
        out[i] = kDigits[bits & 0x0f];
        bits >>= 4;
    }
    return out;
}

struct Fixture {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("corvane-breach-bench-" + std::to_string(std::random_device{}()));
    runtime::CorvaneRuntime runtime{bench::system_clock()};
    std::unique_ptr<core::testing::TlsTestServer> server;
    // Per range, the vault's suffixes in it with their counts.
    std::map<std::string, std::vector<std::pair<std::string, std::uint32_t>>, std::less<>> ranges;
    std::size_t breached = 0;

    Fixture() {
        std::filesystem::create_directories(folder);
        server = std::make_unique<core::testing::TlsTestServer>(
            folder, std::vector<std::string>{"localhost"});
        make_vault();
        server->otherwise([this](const std::string& target) { return answer(target); });
    }
    ~Fixture() {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void make_vault() {
        const core::session::V1KeyMaterial material = bench::fresh_key_material();
        crypto::DatabaseKey key;
        for (std::size_t i = 0; i < key.size(); ++i)
            key.bytes()[i] = static_cast<std::uint8_t>(0x5a ^ i);
        auto& session = *runtime.session();
        session.set_v1_keys(material);
        session.set_db(must(
            storage::Database::open_or_create(folder / "vault.db", key, session.clock()), "vault"));
        const auto symmetric = must(crypto::SymmetricKey::generate(), "key");
        must(session.unlock_with_session(crypto::UnlockedSession(symmetric)), "unlock");

        std::mt19937_64 random(2026);
        std::vector<std::string> passwords;
        std::vector<vault::VaultItem> items;
        for (std::size_t i = 0; i < kLogins; ++i) {
            std::string password = i % kReuseEvery == kReuseEvery - 1
                                       ? passwords[random() % passwords.size()]
                                       : "pw-" + std::to_string(random()) + "-Xq9!";
            passwords.push_back(password);
            auto item = vault::VaultItem::create(vault::ItemType::Login,
                                                 common::SecretString("Site " + std::to_string(i)),
                                                 session.clock()->now());
            auto section = vault::Section::create("default", "Details");
            section.add_field(vault::Field::text("username", "Username",
                                                 "user" + std::to_string(i) + "@mail.example"));
            section.add_field(vault::Field::password("password", "Password", password));
            item.sections.push_back(std::move(section));
            items.push_back(std::move(item));
        }
        must(session.batch_save_items(items), "write items");
        std::set<std::string> distinct(passwords.begin(), passwords.end());
        for (const auto& password : distinct) {
            const auto hash = core::breach::password_sha1_hex(password);
            // One password in twenty is in a breach.
            const auto count =
                static_cast<std::uint32_t>(random() % 20 == 0 ? 1 + random() % 5000 : 0);
            breached += count > 0 ? 1 : 0;
            ranges[std::string(hash.view().substr(0, 5))].emplace_back(
                std::string(hash.view().substr(5)), count);
        }
    }

    // The padding is made once, so that the stand-in's own work stays small beside the
    // client's: the halves of one of a few blocks around the range's own entries.
    std::vector<std::string> padding = [] {
        std::mt19937_64 random(11);
        std::vector<std::string> blocks(kPaddingBlocks);
        for (auto& block : blocks) {
            for (std::size_t i = 0; i < kPadding; ++i) block += hex35(random) + ":0\r\n";
        }
        return blocks;
    }();

    core::testing::TestResponse answer(const std::string& target) {
        const std::string_view prefix =
            std::string_view(target).substr(std::string_view("/range/").size());
        const std::string& block = padding[std::hash<std::string_view>{}(prefix) % padding.size()];
        const std::size_t half = block.size() / 2 / kLineBytes * kLineBytes;
        std::string body;
        body.reserve(block.size() + 4 * kLineBytes);
        body.append(block, 0, half);
        if (const auto own = ranges.find(prefix); own != ranges.end()) {
            for (const auto& [suffix, count] : own->second)
                body += suffix + ":" + std::to_string(count) + "\r\n";
        }
        body.append(block, half);
        return {200, {}, std::move(body), false};
    }

    core::breach::RangeService service() const {
        return {.base = "https://localhost:" + std::to_string(server->port()),
                .ca_file = server->ca_file(),
                .timeout = core::breach::kRangeTimeout};
    }
};

void BM_BreachCheck10000Passwords(benchmark::State& state) {
    Fixture f;
    boost::asio::thread_pool pool(4);  // the program's blocking pool
    std::vector<double> times;
    std::size_t requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        must(f.runtime.session()->with_db([](storage::Database& db) {
            return db.execute("DELETE FROM password_breach_cache");
        }),
             "empty the cache");
        f.server->clear_requests();
        state.ResumeTiming();

        const auto start = Clock::now();
        boost::asio::io_context io;
        std::optional<core::CoreResult<std::vector<runtime::health::BreachResult>>> result;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                result = co_await f.runtime.check_password_breaches(pool, f.service());
            },
            boost::asio::detached);
        io.run();
        common::async::wait_for_blocking_tasks(io);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds);

        if (!result || !*result) {
            state.SkipWithError(result ? (*result).error().message().c_str() : "not run");
            break;
        }
        requests = f.server->requests().size();
        if ((*result)->empty()) {
            state.SkipWithError("the check found no breached password");
            break;
        }
    }
    pool.join();
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    char text[220];
    std::snprintf(text, sizeof text,
                  "median %.2f s (worst %.2f s), target <= %.0f s (%s); %zu requests for %zu "
                  "distinct ranges (%s)",
                  median, times.back(), kTargetSeconds,
                  median <= kTargetSeconds ? "met" : "NOT MET", requests, f.ranges.size(),
                  requests == f.ranges.size() ? "equal" : "NOT EQUAL");
    state.SetLabel(text);
}

}  // namespace

BENCHMARK(BM_BreachCheck10000Passwords)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);  // odd, for the median

BENCHMARK_MAIN();
