// A randomized trial of two devices on one account against the service in-process:
// a seeded mix of item and folder changes on both devices, offline periods, lost
// answers, refused requests and expired tokens, then syncs until both settle. It
// reports every broken promise: an edit that is neither in a vault nor kept in a
// conflict for review, a sync that fails for a reason other than the injected
// faults, and, once the conflicts are resolved, any difference between the two
// vaults or between them and the service's copy, a row whose folder column says
// otherwise than its sealed item, and anything left to push. A folder renamed on one
// device while the other deletes it is among the changes of every trial.
// Shared by the test (a few seeds) and the benchmark-style program (many).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::cloud::trial {

struct TrialOptions {
    std::uint64_t seed = 1;
    int steps = 120;
    bool faults = true;
    // Each operation and sync on standard error, to follow a failing seed.
    bool trace = false;
};

struct TrialReport {
    std::vector<std::string> problems;  // empty: every promise held
    int syncs = 0;
    int failed_syncs = 0;  // failures the injected faults explain
    int conflicts_resolved = 0;
    int renames_against_deletes = 0;  // a folder renamed on one device, deleted on the other
    int items = 0;
    int folders = 0;
};

TrialReport run_trial(const TrialOptions& options);

}  // namespace corvane::cloud::trial
