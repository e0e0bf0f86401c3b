// corvane-cloud over loopback: a full pull of 10,000 items in pages, a push of 50
// changes, small requests per second with 1 and 50 concurrent clients, and the
// empty incremental pull (the one every client makes between changes) from 50
// and from 500 clients at once, each beside its target. The server keeps its
// state in a file, as the program does.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/server.hpp"
#include "cloud/service.hpp"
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

// Drives the cloud server with real HTTP requests over loopback and reports times through Google
// Benchmark. The full pull, the push and the small requests share one Fixture, built on first use,
// and each benchmark thread talks to it through its own blocking Connection. The empty incremental
// pulls build a LiveService instead, whose server runs on its own thread, and load it with
// coroutines spread over three client threads. In both set-ups accounts, items and device tokens
// are made by direct calls, so only the requests under test go over HTTP. An answer that fails its
// check marks the run as an error rather than passing as a fast result.
constexpr int kItems = 10'000;
constexpr std::size_t kItemBytes = 800;  // a sealed login item of typical size
constexpr std::size_t kItemKeyBytes = 72;
// 64 hex digits given to each account as its auth hash. The benchmarks never log in: their tokens
// come straight from create_device.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One keep-alive connection, as an HTTP client pool would hold it.
class Connection {
public:
    // Connects once, with the throwing overload, so an object that exists has had a live
    // connection. All later requests reuse it, which keeps connection set-up out of the timed
    // loops.
    explicit Connection(std::uint16_t port) : stream_(io_) {
        stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // Sends one request and blocks until the whole answer is in. An empty token, an empty body or
    // a key generation of 0 means the matching header is left out. Transport errors throw; an HTTP
    // error status does not, so callers must check the result themselves.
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
        // Works out Content-Length from the body, so it has to come after the body is set.
        request.prepare_payload();
        http::write(stream_, request);
        http::response_parser<http::string_body> parser;
        // Beast's parsers cap the body size by default and fail the read beyond it; the cap is
        // lifted so that a large page can be read whole.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // The buffer is a member because a read may take in bytes beyond the current message, and
        // these must still be there for the next call. The parser is new each time, since one
        // parser handles one message.
        http::read(stream_, buffer_, parser);
        return parser.release();
    }

private:
    // Declared before the stream, which is built on it and must be destroyed first.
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
        // Pushes get an account of their own. Each push adds 50 new items, and on the pull account
        // these would break the check that a full pull returns exactly kItems.
        for (const char* email : {"bench@example.com", "push@example.com"}) {
            AccountSpec spec;
            spec.email = email;
            spec.auth_hash = kHash;
            server->create_account(spec);
        }
        // Writes the corpus in 20 batches of 500. Each batch is always full, so kItems has to stay
        // a multiple of 500, or more items than kItems would be stored and the pull's count would
        // not match.
        for (int start = 0; start < kItems; start += 500) {
            std::vector<StoredItem> items;
            for (int n = start; n < start + 500; ++n) {
                StoredItem item;
                item.id = corvane::common::Uuid::new_v4();
                // The fill byte is the item number modulo 256: item 300 is filled with 44.
                // Contents repeat, but the ids are unique.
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
        // The server goes first because its state lives in the folder removed next. The error code
        // overload keeps a failed removal from throwing out of a destructor.
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    // Initialisation of a function-local static is thread-safe: when the 50 threads of
    // BM_SmallRequests arrive together, one builds the corpus and the others wait.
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
        // Reset for each pull, so that after the loop it holds the size of one full pull, which is
        // then multiplied by the iteration count.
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
            // The cursor names the last item by revision and id, while since_revision stays 0 on
            // every page. This relies on a page with has_more set holding at least one item.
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
        // Making ids and writing the JSON are the client's work and stay off the clock. Fresh ids
        // with base revision 0 make every change a new item, so no iteration collides with an
        // earlier one.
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
        // Reading the answer is inside the timed part. All 50 changes must be accepted; a partial
        // success counts as a failure.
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
    // Each thread reports its own count. The library adds these up and divides by the elapsed
    // time, so the figure is the rate of all clients together.
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0)
        state.SetLabel(state.threads() >= 50 ? "target >= 2000 requests/s in all" : "one client");
}

// The program's own set-up: no test mode (nothing recorded), state in a file.
// Accounts and devices are made before the server starts, while nothing else
// touches the service.
class LiveService {
public:
    // Fills the service, then starts the server on it, then starts the thread that runs it.
    // Failure to open or start throws. Tokens are stored account by account: with 10 devices each,
    // token 27 is device 7 of account 2.
    LiveService(int accounts, int devices_per_account) {
        fs::create_directories(folder_);
        corvane::cloud::ServiceOptions options;
        auto service = corvane::cloud::Service::open(options, folder_ / "cloud.db");
        if (!service) throw std::runtime_error(service.error().message);
        service_ = std::move(*service);
        for (int a = 0; a < accounts; ++a) {
            const std::string email = "pull" + std::to_string(a) + "@example.com";
            AccountSpec spec;
            spec.email = email;
            spec.auth_hash = kHash;
            service_->create_account(spec);
            // A vault with something in it, so that "since" is a real revision.
            std::vector<StoredItem> items(20);
            for (auto& item : items) {
                item.id = corvane::common::Uuid::new_v4();
                item.data = std::vector<std::uint8_t>(kItemBytes, 3);
                item.updated_at = corvane::common::Timestamp{1714551330, 0};
            }
            // Only the last account's revision is kept, and every client pulls from it. That works
            // as long as each account has nothing newer, which is why all of them get the same
            // single write of 20 items.
            revision_ = *service_->write_as_other_device(email, std::move(items), {});
            for (int d = 0; d < devices_per_account; ++d)
                tokens_.push_back(service_->create_device(email, "Bench", "desktop")->access_token);
        }
        // Port 0 asks the system for a free port; port() gives the one chosen.
        auto server = corvane::cloud::Server::start(
            io_, *service_, {.address = "127.0.0.1", .port = 0, .log_requests = false});
        if (!server) throw std::runtime_error(server.error());
        server_ = std::move(*server);
        // Keeps run() from returning while the server has nothing to do. It must be in place
        // before the thread starts.
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LiveService() {
        // The stop is posted so that it runs on the thread that runs the server's handlers.
        // Dropping the work guard then lets run() return once the remaining work is done. Only
        // after the join can the server be destroyed, then the service it refers to, and last the
        // folder with the database.
        asio::post(io_, [this] { server_->stop(); });
        work_.reset();
        thread_.join();
        server_.reset();
        service_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::uint16_t port() const { return server_->port(); }
    const std::vector<std::string>& tokens() const { return tokens_; }
    std::int64_t revision() const { return revision_; }

private:
    fs::path folder_ = fs::temp_directory_path() /
                       ("corvane-cloud-bench-" + corvane::common::Uuid::new_v4().to_string());
    std::unique_ptr<corvane::cloud::Service> service_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::unique_ptr<corvane::cloud::Server> server_;
    std::thread thread_;
    std::vector<std::string> tokens_;
    std::int64_t revision_ = 0;
};

struct PullLoad {
    double seconds = 0;
    std::size_t pulls = 0;
    std::size_t failures = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

// One client: its own keep-alive connection and `count` empty pulls in a row,
// each timed from the request's first byte to the answer's last.
asio::awaitable<void> pull_client(std::uint16_t port, std::string target, std::string token,
                                  int count, std::vector<double>& latencies,
                                  std::atomic<std::size_t>& failures) {
    // Port, target and token are taken by value, so they live in the coroutine's frame. The two
    // references must outlive the coroutine; run_pull_load sees to that by joining its threads
    // before returning. No other client writes to this latency vector, so it needs no lock, while
    // the failure count is shared and therefore atomic.
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
    request.keep_alive(true);
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
        const auto started = std::chrono::steady_clock::now();
        co_await http::async_write(stream, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(stream, buffer, response, asio::use_awaitable);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        // Looks for the exact text of an empty list, without parsing, so it depends on the server
        // writing JSON without spaces. The latency is recorded even when the check fails.
        if (response.result_int() != 200 ||
            response.body().find("\"items\":[]") == std::string::npos)
            failures.fetch_add(1);
    }
}

PullLoad run_pull_load(const LiveService& live, int clients, int per_client) {
    asio::io_context io;
    // Sized in full up front, so the reference each client holds to its own vector stays valid.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> failures{0};
    const std::string target =
        "/api/v1/sync?since_revision=" + std::to_string(live.revision()) + "&limit=500";
    for (int c = 0; c < clients; ++c) {
        auto& mine = latencies[static_cast<std::size_t>(c)];
        mine.reserve(static_cast<std::size_t>(per_client));
        const auto& token = live.tokens()[static_cast<std::size_t>(c) % live.tokens().size()];
        // Nothing runs until a thread calls run(), so connecting falls within the measured time.
        // An exception, such as a refused connection, ends that client and counts as one failure.
        asio::co_spawn(io, pull_client(live.port(), target, token, per_client, mine, failures),
                       [&failures](std::exception_ptr error) {
                           if (error) failures.fetch_add(1);
                       });
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // The clients are spawned before these threads start, because run() returns as soon as it
    // finds no work. For the same reason each thread ends by itself when the last client is done.
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    PullLoad load;
    load.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    load.pulls = all.size();
    load.failures = failures.load();
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // Percentiles are picked by position in the sorted list: of 20,000 pulls, the median is at
        // index 10,000 and the 99th percentile at 19,800.
        load.p50_ms = all[all.size() / 2];
        load.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return load;
}

// Each connection holds a descriptor on both sides: 500 clients need more than
// a shell's customary 1024.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Raising the soft limit up to the hard one needs no privilege. Failure is ignored here;
    // connections that then cannot open show up as failed pulls.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The empty incremental pull from many clients at once: each its own device,
// keep-alive connection and loop of pulls. Throughput with 50 clients and the
// latency's 99th percentile with 500.
void BM_EmptyIncrementalPulls(benchmark::State& state) {
    raise_descriptor_limit();
    const int clients = static_cast<int>(state.range(0));
    // 50 accounts with clients / 50 devices each give every client its own token: 500 clients mean
    // 10 devices per account. The argument has to be a multiple of 50, and at least 50, since
    // run_pull_load divides by the number of tokens.
    const LiveService live(50, clients / 50);
    PullLoad load;
    for (auto _ : state) {
        // Both sizes make 20,000 pulls in all: 500 times 40 or 50 times 400. Each iteration
        // replaces the previous load, so the counters and the label describe the last one.
        load = run_pull_load(live, clients, clients >= 500 ? 40 : 400);
        state.SetIterationTime(load.seconds);
        if (load.failures != 0) state.SkipWithError("a pull failed");
    }
    const double rate = static_cast<double>(load.pulls) / load.seconds;
    state.counters["pulls_per_s"] = rate;
    state.counters["p50_ms"] = load.p50_ms;
    state.counters["p99_ms"] = load.p99_ms;
    char label[160];
    if (clients >= 500) {
        std::snprintf(label, sizeof label, "%d clients: p99 %.1f ms, target < 100 ms", clients,
                      load.p99_ms);
    } else {
        std::snprintf(label, sizeof label, "%d clients: %.0f pulls/s, target >= 5,000/s", clients,
                      rate);
    }
    state.SetLabel(label);
}

// Wall-clock time is used because the benchmark thread mostly waits for the server, and its own
// CPU time would leave that out.
BENCHMARK(BM_Pull10000Items)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Push50Changes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRequests)->Threads(1)->Threads(50)->UseRealTime();
// Manual time takes the seconds measured inside run_pull_load, which leaves out spawning the
// clients and sorting the latencies.
BENCHMARK(BM_EmptyIncrementalPulls)
    ->Arg(50)
    ->Arg(500)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
