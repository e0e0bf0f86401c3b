// Two devices on one account converge whatever the order of their changes, their
// offline periods and the faults of the service: a few seeds of the randomized
// trial (bench/sync_convergence_bench runs many more).
#include "cloud/client_tests/convergence_trial.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace corvane::cloud::trial {
namespace {
namespace convergence_test {

class ConvergenceTest : public ::testing::TestWithParam<TrialOptions> {};

}  // namespace convergence_test
}  // namespace

void PrintTo(const TrialOptions& options, std::ostream* out) {
    *out << "seed " << options.seed << (options.faults ? " with faults" : " without faults");
}

namespace {
namespace convergence_test {

TEST_P(ConvergenceTest, BothDevicesEndWithTheSameVaultAndNoEditLost) {
    TrialOptions options = GetParam();
    options.trace = std::getenv("CORVANE_TRIAL_TRACE") != nullptr;
    const TrialReport report = run_trial(options);
    std::string problems;
    for (const auto& problem : report.problems) problems += "\n  " + problem;
    EXPECT_TRUE(report.problems.empty()) << "seed " << GetParam().seed << ":" << problems;
    EXPECT_GT(report.syncs, 10);
    EXPECT_GT(report.items, 0);
    EXPECT_GT(report.renames_against_deletes, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceTest,
                         ::testing::Values(TrialOptions{.seed = 1, .steps = 120, .faults = true},
                                           TrialOptions{.seed = 2, .steps = 120, .faults = true},
                                           TrialOptions{.seed = 3, .steps = 120, .faults = true},
                                           TrialOptions{.seed = 4, .steps = 120, .faults = false}),
                         [](const auto& seed_info) {
                             return "seed" + std::to_string(seed_info.param.seed) +
                                    (seed_info.param.faults ? "_with_faults" : "_without_faults");
                         });

}  // namespace convergence_test
}  // namespace
}  // namespace corvane::cloud::trial
