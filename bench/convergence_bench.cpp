// Many seeds of the two-device convergence trial (the test suite runs four): each a
// seeded mix of item and folder changes on two devices, offline periods and the
// service's faults, checked for lost edits, divergence and anything left to push.
// Prints every failing seed with its problems, and the count beside its target of
// none. CORVANE_BENCH_SEEDS sets how many seeds (each with and without faults).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "cloud/client_tests/convergence_trial.hpp"

namespace {

namespace trial = corvane::cloud::trial;

void BM_ConvergenceTrials(benchmark::State& state) {
    spdlog::set_level(spdlog::level::off);
    const char* wanted = std::getenv("CORVANE_BENCH_SEEDS");
    const int seeds = wanted ? std::max(1, std::atoi(wanted)) : 200;
    int trials = 0;
    int failing = 0;
    for (auto _ : state) {
        for (int seed = 1; seed <= seeds; ++seed) {
            for (const bool faults : {true, false}) {
                const auto report = trial::run_trial(
                    {.seed = static_cast<std::uint64_t>(seed), .steps = 160, .faults = faults});
                ++trials;
                if (report.problems.empty()) continue;
                ++failing;
                std::fprintf(stderr, "seed %d %s faults:\n", seed, faults ? "with" : "without");
                for (const auto& problem : report.problems) {
                    std::fprintf(stderr, "  %s\n", problem.c_str());
                }
            }
        }
    }
    state.counters["trials"] = trials;
    state.counters["failing"] = failing;
    state.SetLabel(std::to_string(failing) + " of " + std::to_string(trials) +
                   " trials failing; target 0");
}
BENCHMARK(BM_ConvergenceTrials)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
