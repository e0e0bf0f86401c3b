// Key derivation and sealing speeds. The master-key derivation is anchored to the
// reference argon2 command-line tool with the same costs, run in the same process
// start, and must stay within 1.15 times its time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/db_key.hpp"
#include "crypto/kdf.hpp"
#include "crypto/sealed_blob.hpp"

extern char** environ;

namespace {

using namespace corvane::crypto;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kEmail = "alice@example.com";
constexpr std::array<std::uint8_t, 16> kSecretKey = {1, 2,  3,  4,  5,  6,  7,  8,
                                                     9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kArgon2Cli = "/usr/bin/argon2";
constexpr double kMaxRatio = 1.15;

void BM_MasterKeyDefaultCosts(benchmark::State& state) {
    for (auto _ : state) {
        auto key = derive_master_key(kPassword, kSecretKey, kEmail);
        if (!key) {
            state.SkipWithError("derivation failed");
            return;
        }
        benchmark::DoNotOptimize(key->data());
    }
}

// One run of `argon2 SALT -id -m 16 -t 3 -p 4 -l 32` (2^16 KiB, the default costs)
// with the password on standard input, timed from spawn to exit. Without -r the
// tool also verifies its own encoded hash, i.e. derives twice; with -r (raw output
// only) it derives once, as we do: that is the comparison the limit applies to.
bool run_argon2_cli(bool raw_only) {
    int in[2];
    if (::pipe(in) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("argon2"),
                    const_cast<char*>("corvane-bench-salt"),
                    const_cast<char*>("-id"),
                    const_cast<char*>("-m"),
                    const_cast<char*>("16"),
                    const_cast<char*>("-t"),
                    const_cast<char*>("3"),
                    const_cast<char*>("-p"),
                    const_cast<char*>("4"),
                    const_cast<char*>("-l"),
                    const_cast<char*>("32"),
                    raw_only ? const_cast<char*>("-r") : nullptr,
                    nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kArgon2Cli, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(in[1]);
        return false;
    }
    const bool wrote = ::write(in[1], kPassword.data(), kPassword.size()) ==
                       static_cast<ssize_t>(kPassword.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ReferenceArgon2Cli(benchmark::State& state) {
    if (::access(kArgon2Cli, X_OK) != 0) {
        state.SkipWithError("reference argon2 tool not installed");
        return;
    }
    for (auto _ : state) {
        if (!run_argon2_cli(state.range(0) != 0)) {
            state.SkipWithError("reference argon2 tool failed");
            return;
        }
    }
}

void BM_AuthHash(benchmark::State& state) {
    const MasterKey master_key;
    for (auto _ : state) {
        auto hash = derive_auth_hash(master_key);
        benchmark::DoNotOptimize(hash.data());
    }
}

void BM_DbKey(benchmark::State& state) {
    for (auto _ : state) {
        auto key = derive_db_key(kPassword, kSecretKey, kEmail);
        benchmark::DoNotOptimize(key.data());
    }
}

const Key32 kKey = [] {
    Key32 key;
    std::fill(key.bytes().begin(), key.bytes().end(), std::uint8_t{0x42});
    return key;
}();

void BM_Seal(benchmark::State& state) {
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto blob = aead::encrypt(kKey, plaintext);
        benchmark::DoNotOptimize(blob->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
    const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    const auto blob = *aead::encrypt(kKey, plaintext);
    for (auto _ : state) {
        auto opened = aead::decrypt(kKey, blob);
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Both Argon2id runs are wall-clock: the lanes run on several threads.
BENCHMARK(BM_MasterKeyDefaultCosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ReferenceArgon2Cli)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_AuthHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seal)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Open)->Arg(1 << 10)->Arg(1 << 20);

// Keeps each run's mean wall time per iteration so the anchor ratio can be printed.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                seconds[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.seconds.find("BM_MasterKeyDefaultCosts/min_time:3.000/real_time");
    const auto twice = reporter.seconds.find("BM_ReferenceArgon2Cli/0/min_time:3.000/real_time");
    const auto single = reporter.seconds.find("BM_ReferenceArgon2Cli/1/min_time:3.000/real_time");
    if (ours == reporter.seconds.end() || single == reporter.seconds.end()) {
        std::printf("master-key anchor: not measured in this run\n");
        return 0;
    }
    // Like with like: the tool's raw mode derives once, as we do.
    const double ratio = ours->second / single->second;
    std::printf(
        "master key (64 MiB, 3 passes, 4 lanes): %.1f ms; reference argon2 tool, one "
        "derivation (-r): %.1f ms; ratio %.3f (limit %.2f): %s\n",
        ours->second * 1e3, single->second * 1e3, ratio, kMaxRatio,
        ratio <= kMaxRatio ? "within" : "OVER");
    if (twice != reporter.seconds.end()) {
        std::printf("(the tool without -r derives twice, to verify its own hash: %.1f ms)\n",
                    twice->second * 1e3);
    }
    return 0;
}
