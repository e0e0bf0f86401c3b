// The browser bridge's local API on loopback, the real server over an unlocked vault,
// each figure printed beside its target:
//   - GET /api/status round trip on one kept-alive connection (target: median < 1 ms);
//   - 32 clients x 200 mixed status and lock requests at once, every answer 200 or the
//     429 the per-route limits predict (the limiter's clock stands still, so exactly the
//     first 600 status and 30 lock requests pass).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "desktop/bridge/ipc_server.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/http_client.hpp"
#include "storage/database.hpp"

namespace corvane::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole program with status 1, from whichever thread calls it. std::exit does not unwind
// the stack, so the destructor of a live Bridge does not run and its folder stays on disk.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bridge_bench: %s\n", what.c_str());
    std::exit(1);
}

// A vault file in a fresh folder, unlocked, and the local API started over it.
class Bridge {
public:
    // The steps build on each other: the folder, the vault in it, the unlocked session over that
    // vault, and then the server that is given the session. Any failed step ends the run, so a
    // constructed Bridge has a port and a started server.
    Bridge() {
        dir_ = std::filesystem::temp_directory_path() /
               ("corvane-bridge-bench-" + std::to_string(::getpid()));
        // The name depends on the process id alone, so every Bridge of one run uses the same path.
        // Emptying it first means the vault below is created new, which lets a fixed key open it.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::array<std::uint8_t, 32> raw{};
        raw.fill(9);
        auto db = storage::Database::open_or_create(
            dir_ / "vault.db",
            crypto::DatabaseKey(crypto::Key32(std::span<const std::uint8_t, 32>(raw))), clock_);
        if (!db) fail("open vault: " + db.error().message());
        session_->set_db(std::move(*db));
        if (!session_->unlock_with_session(
                crypto::UnlockedSession(crypto::SymmetricKey::generate().value()))) {
            fail("unlock");
        }
        bridge::IpcServerConfig config;
        config.data_dir = dir_;
        config.session = session_;
        // The figure is the server's, not the lock sequence's: the lock route's callback
        // does nothing here.
        config.lock_callback = std::make_shared<const std::function<void()>>([] {});
        config.update_gate = gate_;
        config.clock = clock_;
        // The start runs as a coroutine on the runtime's executor while get() blocks this thread,
        // so the port and the token file are read only after the start has finished.
        running_ = boost::asio::co_spawn(runtime_.executor(), bridge::start_ipc_server(config),
                                         boost::asio::use_future)
                       .get();
        if (!running_) fail("the local API did not start");
        port_ = running_->server->port();
        // The folder was emptied above, so a token found here was written since then; reading it
        // before the server starts would find nothing.
        std::ifstream in(dir_ / "api_token");
        std::getline(in, token_);
    }
    // The server is closed while its runtime still runs, and the object holding it is released
    // only once the runtime has stopped. The folder goes last in the body; session_ is destroyed
    // after that.
    ~Bridge() {
        running_->server->close();
        runtime_.stop();
        running_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Gives the full request text with this server's port and token. Both benchmarks build it once
    // before timing and send the same text again and again.
    std::string request(std::string_view method, std::string_view path) const {
        return testing::http_request(method, path,
                                     {{"Host", "127.0.0.1:" + std::to_string(port_)},
                                      {"Authorization", "Bearer " + token_}});
    }
    std::uint16_t port() const { return port_; }
    // The same clock object that the vault, the session and the server were given, so advancing it
    // moves time for all of them.
    common::FakeClock& clock() { return *clock_; }

private:
    std::filesystem::path dir_;
    // Declared before session_, whose initializer uses it; members are initialized in declaration
    // order.
    std::shared_ptr<common::FakeClock> clock_ =
        std::make_shared<common::FakeClock>(common::Timestamp{1'700'000'000, 0});
    std::shared_ptr<core::session::SessionHandle> session_ =
        std::make_shared<core::session::SessionHandle>(clock_);
    std::shared_ptr<UpdateRecoveryState> gate_ = std::make_shared<UpdateRecoveryState>();
    AsyncRuntime runtime_{2, 4};
    std::optional<bridge::RunningIpcServer> running_;
    std::uint16_t port_ = 0;
    std::string token_;
};

struct Figure {
    std::string value;
    std::string target;
    bool met = false;
};
// Filled by the benchmarks and printed by main after they have run. A benchmark left out by a
// filter adds no row, and a later result under the same name replaces the earlier one.
std::map<std::string, Figure> figures;

void BM_StatusRoundTrip(benchmark::State& state) {
    Bridge bridge;
    testing::RawHttpClient client(bridge.port());
    const std::string request = bridge.request("GET", "/api/status");
    std::vector<double> times;
    for (auto _ : state) {
        // The limiter's window slides by a second a request: 600 a minute never fill it.
        bridge.clock().advance(std::chrono::seconds(1));
        const auto start = Clock::now();
        if (!client.send(request)) fail("send");
        const auto answer = client.receive();
        const auto elapsed = Clock::now() - start;
        if (!answer || answer->status != 200) fail("status did not answer 200");
        times.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    std::sort(times.begin(), times.end());
    // With 2000 sorted times the median is index 1000, the upper of the two middle values, and p99
    // is index 1980, with 19 slower times above it.
    const double median = times[times.size() / 2];
    const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["median_us"] = median;
    char text[96];
    std::snprintf(text, sizeof text, "median %.0f us, p99 %.0f us", median, p99);
    // The verdict uses the unrounded median: 999.6 us prints as 1000 us and still meets the
    // target.
    figures["status round trip"] = {text, "median < 1000 us", median < 1000.0};
}
BENCHMARK(BM_StatusRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_MixedLoad(benchmark::State& state) {
    constexpr int kClients = 32;
    constexpr int kRequests = 200;
    bool all_predicted = true;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new server for each iteration, because the expected counts hold only when no earlier
        // requests have used up the limits.
        Bridge bridge;
        std::atomic<int> status_ok{0}, status_limited{0}, lock_ok{0}, lock_limited{0}, other{0};
        std::vector<std::thread> clients;
        const std::string status = bridge.request("GET", "/api/status");
        const std::string lock = bridge.request("POST", "/api/lock");
        state.ResumeTiming();
        // Taken before the threads start, so the time includes starting 32 threads and making
        // their clients as well as the requests.
        const auto start = Clock::now();
        for (int c = 0; c < kClients; ++c) {
            // The client number c is captured by value because the loop changes it. The rest is
            // captured by reference, which holds because every thread is joined before the
            // iteration ends.
            clients.emplace_back([&, c] {
                testing::RawHttpClient client(bridge.port());
                // Whatever its offset, a client sends 20 locks in 200 requests: client 3 locks at
                // i = 7, 17, up to 197. The offsets keep the clients from all locking at the same
                // step.
                for (int i = 0; i < kRequests; ++i) {
                    // Every tenth request of a client locks, offset per client.
                    const bool locks = (i + c) % 10 == 0;
                    if (!client.send(locks ? lock : status)) {
                        other.fetch_add(1);
                        return;
                    }
                    const auto answer = client.receive();
                    // A missing answer becomes code 0 and is counted under other, which fails the
                    // prediction.
                    const unsigned code = answer ? answer->status : 0;
                    if (code == 200) {
                        (locks ? lock_ok : status_ok).fetch_add(1);
                    } else if (code == 429) {
                        (locks ? lock_limited : status_limited).fetch_add(1);
                    } else {
                        other.fetch_add(1);
                    }
                }
            });
        }
        for (auto& client : clients) client.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        // 32 x 200 / 10 gives 640 locks, leaving 5760 status requests. The division matches the
        // clients' real count because 200 is a multiple of 10.
        constexpr int kLocks = kClients * kRequests / 10;
        constexpr int kStatuses = kClients * kRequests - kLocks;
        // One iteration off the prediction keeps the verdict at NO, though the printed counts are
        // those of the last iteration. The limits 30 and 600 stand here as literals and again in
        // the target text below, so they must change together.
        all_predicted = all_predicted && other.load() == 0 && lock_ok.load() == 30 &&
                        lock_limited.load() == kLocks - 30 && status_ok.load() == 600 &&
                        status_limited.load() == kStatuses - 600;
        state.PauseTiming();
        char text[160];
        std::snprintf(text, sizeof text,
                      "status 200/429 %d/%d, lock 200/429 %d/%d, other %d, %.0f req/s",
                      status_ok.load(), status_limited.load(), lock_ok.load(), lock_limited.load(),
                      other.load(), kClients * kRequests / seconds);
        figures["32 clients x 200 mixed"] = {text, "600/5160, 30/610, other 0", all_predicted};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MixedLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvane::desktop

int main(int argc, char** argv) {
    // Setting the variable to any value, even an empty one, turns on info logging, as only its
    // presence is tested.
    spdlog::set_level(std::getenv("CORVANE_BENCH_LOG") ? spdlog::level::info : spdlog::level::err);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using corvane::desktop::figures;
    std::printf("\n%-26s %-62s %-28s %s\n", "", "figure", "target", "ok");
    for (const auto& [name, f] : figures) {
        std::printf("%-26s %-62s %-28s %s\n", name.c_str(), f.value.c_str(), f.target.c_str(),
                    f.met ? "yes" : "NO");
    }
    // A missed target shows only as NO in the table; the exit status is still 0.
    return 0;
}
