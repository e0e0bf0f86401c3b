// ipc_bench: the real corvane-desktop under Xvfb in a D-Bus session of its own.
//  - a no-op command's round trip from page script to the backend and back
//    (target: median under 1 ms);
//  - start-up to the first paint of the window, from starting the process (target: under
//    400 ms), and, beside it, to the interface's first screen painted in the window (the
//    lock screen of an existing account, so no key derivation is involved).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "desktop/testing/headless.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::desktop::testing::DesktopOptions;
using corvane::desktop::testing::DesktopRun;

const char* kSessionMarker = "CORVANE_IPC_BENCH_SESSION";

std::string g_display;
std::vector<double> g_round_trips_ms;
std::vector<double> g_window_paints_ms;
std::vector<double> g_interface_paints_ms;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One home folder for the whole run, so the font and shader caches beneath it are warm
// after the first launch, as they are for someone who has run any program before; each
// launch gets a fresh data folder.
fs::path fresh_home() {
    static const fs::path home =
        fs::temp_directory_path() / ("corvane-ipc-bench-" + std::to_string(::getpid()));
    fs::remove_all(home / "data");
    fs::create_directories(home);
    return home;
}

// A stored account, so the program starts into its lock screen.
void store_account(const fs::path& home) {
    corvane::core::account::AccountMeta meta;
    meta.email = "bench@example.com";
    meta.created_at = "2024-05-01T08:15:30Z";
    const fs::path data = home / "data" / "io.tervik.corvane";
    fs::create_directories(data);
    if (!corvane::core::account::AccountStore(data).save(meta))
        std::fprintf(stderr, "no account\n");
}

DesktopOptions options_for(const fs::path& home, const char* script) {
    DesktopOptions options;
    options.binary = CORVANE_DESKTOP_BINARY;
    options.script = script;
    options.home = home;
    options.display = g_display;
    options.log = home / "corvane-desktop.log";
    return options;
}

void BM_IpcRoundTrip(benchmark::State& state) {
    if (g_round_trips_ms.empty()) {
        const fs::path home = fresh_home();
        store_account(home);
        const DesktopRun run =
            corvane::desktop::testing::run_desktop(options_for(home, CORVANE_BENCH_ROUNDTRIP));
        const auto result = corvane::desktop::testing::report(run, "result");
        auto parsed = corvane::common::json::parse(result.value_or(""));
        if (!parsed || !parsed->contains("mean_ms_per_batch")) {
            state.SkipWithError("the program did not report its round trips");
            return;
        }
        for (const auto& value : parsed->at("mean_ms_per_batch")) {
            g_round_trips_ms.push_back(value.template get<double>());
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        state.SetIterationTime(g_round_trips_ms[i++ % g_round_trips_ms.size()] / 1000.0);
    }
    state.counters["median_ms"] = median(g_round_trips_ms);
}
BENCHMARK(BM_IpcRoundTrip)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// One launch: the time from starting the process to the window's first frame, and to
// the interface's first screen painted in it.
struct Launch {
    double window_ms = 0;
    double interface_ms = 0;
};

std::optional<Launch> launch_once() {
    const fs::path home = fresh_home();
    store_account(home);
    DesktopOptions options = options_for(home, CORVANE_BENCH_PAINT);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    Clock::time_point window{};
    Clock::time_point interface {};
    options.on_line = [&](const std::string& line) {
        if (line.starts_with("automation window-painted ")) window = Clock::now();
        if (line.starts_with("automation painted ")) interface = Clock::now();
    };
    const DesktopRun run = corvane::desktop::testing::run_desktop(options);
    if (window == Clock::time_point{} || interface == Clock::time_point{} || run.exit_status != 0)
        return std::nullopt;
    using Ms = std::chrono::duration<double, std::milli>;
    return Launch{Ms(window - started).count(), Ms(interface - started).count()};
}

void BM_StartupToFirstPaint(benchmark::State& state) {
    (void)launch_once();  // warms the caches; not counted
    for (auto _ : state) {
        const auto launch = launch_once();
        if (!launch) {
            state.SkipWithError("the program did not report its first paint");
            return;
        }
        g_window_paints_ms.push_back(launch->window_ms);
        g_interface_paints_ms.push_back(launch->interface_ms);
        state.SetIterationTime(launch->window_ms / 1000.0);
    }
    state.counters["median_ms"] = median(g_window_paints_ms);
    state.counters["interface_median_ms"] = median(g_interface_paints_ms);
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each launch claims the application's unique name: a session bus of its own keeps
    // it from reaching a Corvane the user is running.
    if (std::getenv(kSessionMarker) == nullptr) {
        ::setenv(kSessionMarker, "1", 1);
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                                   argv[0]};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("dbus-run-session", args.data());
        std::perror("ipc_bench: dbus-run-session");
        return 1;
    }
    corvane::desktop::testing::VirtualDisplay display;
    if (display.name().empty()) {
        std::fprintf(stderr, "ipc_bench: %s\n", display.error().c_str());
        return 1;
    }
    g_display = display.name();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(fresh_home());

    std::printf("\nipc round trip of a no-op command: median %.3f ms (target: under 1 ms)\n",
                median(g_round_trips_ms));
    std::printf("start-up to first paint of the window: median %.0f ms (target: under 400 ms)\n",
                median(g_window_paints_ms));
    std::printf("start-up to the interface's first screen painted: median %.0f ms (no target)\n",
                median(g_interface_paints_ms));
    return 0;
}
