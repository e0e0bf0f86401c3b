// The guarded exit: while the main window's editor holds unsaved changes, a request to
// exit is stopped and turned into a question to the user, unless the user has already
// approved leaving (or an application restart).
#pragma once

#include <atomic>

#include "desktop/os/exit_guard.hpp"

namespace corvane::desktop {

class LifecycleState final : public os::ExitGuard {
public:
    bool unsaved_editor() const noexcept { return unsaved_editor_.load(); }
    bool exit_approved() const noexcept { return exit_approved_.load(); }

    // A new report of unsaved changes withdraws an earlier approval, so the next exit
    // after a fresh edit is asked again.
    void set_unsaved_editor(bool dirty) noexcept {
        unsaved_editor_.store(dirty);
        if (dirty) exit_approved_.store(false);
    }
    void set_exit_approved(bool approved) noexcept { exit_approved_.store(approved); }

    bool exit_may_proceed() const noexcept override { return !unsaved_editor() || exit_approved(); }
    ExitDecision exit_decision(bool main_window_exists) const noexcept override {
        if (exit_may_proceed() || !main_window_exists) return ExitDecision::Proceed;
        return ExitDecision::AskUser;
    }

private:
    // Single flags read at the moment of the request: atomics, no lock.
    std::atomic<bool> unsaved_editor_{false};
    std::atomic<bool> exit_approved_{false};
};

}  // namespace corvane::desktop
