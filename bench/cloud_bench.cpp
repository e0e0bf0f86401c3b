// corvane-cloud over loopback: a full pull of 10,000 items in pages, a push of 50
// changes, and small requests per second with 1 and 50 concurrent clients, each
// beside its target. The server keeps its state in a file, as the program does.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/test_server.hpp"
#include "common/json/json.hpp"
#include "common/uuid.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/sync_messages.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace wire = corvane::sync_protocol;
using corvane::cloud::AccountSpec;
using corvane::cloud::StoredItem;
using corvane::cloud::TestServer;

constexpr int kItems = 10'000;
constexpr std::size_t kItemBytes = 800;  // a sealed login item of typical size
constexpr std::size_t kItemKeyBytes = 72;
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One keep-alive connection, as an HTTP client pool would hold it.
class Connection {
public:
    explicit Connection(std::uint16_t port) : stream_(io_) {
        stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    http::response<http::string_body> send(http::verb verb, const std::string& target,
                                           const std::string& token, std::string body = {},
                                           int key_generation = 0) {
        http::request<http::string_body> request{verb, "/api/v1" + target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
        if (key_generation != 0) request.set("x-key-generation", std::to_string(key_generation));
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = std::move(body);
        }
        request.keep_alive(true);
        request.prepare_payload();
        http::write(stream_, request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read(stream_, buffer_, parser);
        return parser.release();
    }

private:
    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

struct Fixture {
    fs::path folder = fs::temp_directory_path() /
                      ("corvane-cloud-bench-" + corvane::common::Uuid::new_v4().to_string());
    std::unique_ptr<TestServer> server;
    std::string pull_token;
    std::string push_token;
    std::string small_token;
    std::size_t pull_bytes = 0;

    Fixture() {
        server = std::make_unique<TestServer>(corvane::cloud::ServiceOptions{}, folder);
        for (const char* email : {"bench@example.com", "push@example.com"}) {
            AccountSpec spec;
            spec.email = email;
            spec.auth_hash = kHash;
            server->create_account(spec);
        }
        for (int start = 0; start < kItems; start += 500) {
            std::vector<StoredItem> items;
            for (int n = start; n < start + 500; ++n) {
                StoredItem item;
                item.id = corvane::common::Uuid::new_v4();
                item.data = std::vector<std::uint8_t>(kItemBytes, static_cast<std::uint8_t>(n));
                item.enc_item_key = std::vector<std::uint8_t>(kItemKeyBytes, 7);
                item.updated_at = corvane::common::Timestamp{1714551330 + n, 0};
                items.push_back(std::move(item));
            }
            server->write_as_other_device("bench@example.com", std::move(items));
        }
        pull_token = server->create_device("bench@example.com")->access_token;
        small_token = server->create_device("bench@example.com")->access_token;
        push_token = server->create_device("push@example.com")->access_token;
        std::printf("corpus: %d items of %zu sealed bytes with a %zu-byte item key\n", kItems,
                    kItemBytes, kItemKeyBytes);
    }
    ~Fixture() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The client's walk: pages of 500 from revision 0, each read into the shared
// record, following the cursor until has_more is false.
void BM_Pull10000Items(benchmark::State& state) {
    Fixture& f = fixture();
    Connection connection(f.server->port());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t items = 0;
        std::string cursor;
        bytes = 0;
        for (;;) {
            auto response = connection.send(
                http::verb::get, "/sync?since_revision=0&limit=500" + cursor, f.pull_token);
            bytes += response.body().size();
            auto page = corvane::common::json::read<wire::SyncPullResponse>(response.body());
            if (!page) {
                state.SkipWithError("page did not read");
                return;
            }
            items += page->items.size();
            if (!page->has_more) break;
            const auto& last = page->items.back();
            cursor = "&after_revision=" + std::to_string(last.revision) +
                     "&after_id=" + last.id.to_string();
        }
        if (items != kItems) state.SkipWithError("pull incomplete");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.SetLabel("target < 1000 ms per full pull");
}

void BM_Push50Changes(benchmark::State& state) {
    Fixture& f = fixture();
    Connection connection(f.server->port());
    for (auto _ : state) {
        state.PauseTiming();
        wire::SyncPushRequest request;
        for (int i = 0; i < 50; ++i) {
            wire::EncryptedItem item;
            item.id = corvane::common::Uuid::new_v4();
            item.data = std::vector<std::uint8_t>(kItemBytes, 9);
            item.enc_item_key = std::vector<std::uint8_t>(kItemKeyBytes, 7);
            item.updated_at = corvane::common::Timestamp{1714551330, 0};
            request.changes.push_back(
                wire::ItemChange{.item = std::move(item), .base_revision = 0});
        }
        std::string body = corvane::common::json::write(request);
        state.ResumeTiming();
        auto response =
            connection.send(http::verb::post, "/sync", f.push_token, std::move(body), 1);
        auto answer = corvane::common::json::read<wire::SyncPushResponse>(response.body());
        if (!answer || answer->accepted.size() != 50) state.SkipWithError("push refused");
    }
    state.SetLabel("50 changes, committed to disk before the answer");
}

// Small authorised reads (the account summary) from concurrent clients, each on
// its own keep-alive connection.
void BM_SmallRequests(benchmark::State& state) {
    Fixture& f = fixture();
    Connection connection(f.server->port());
    for (auto _ : state) {
        auto response = connection.send(http::verb::get, "/auth/devices", f.small_token);
        if (response.result_int() != 200) state.SkipWithError("request refused");
    }
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0)
        state.SetLabel(state.threads() >= 50 ? "target >= 2000 requests/s in all" : "one client");
}

BENCHMARK(BM_Pull10000Items)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Push50Changes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRequests)->Threads(1)->Threads(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
