// What the windowing layer asks before it lets the application exit: whether unsaved
// editor changes stop the exit and turn it into a question to the user.
#pragma once

namespace corvane::desktop::os {

class ExitGuard {
public:
    enum class ExitDecision { Proceed, AskUser };

    // What an exit request does now: false while dirty and not approved.
    virtual bool exit_may_proceed() const noexcept = 0;
    // While dirty and unapproved the main window asks the user. Without a main window
    // nobody can answer, so the exit goes ahead instead of being stopped for good.
    virtual ExitDecision exit_decision(bool main_window_exists) const noexcept = 0;

protected:
    ~ExitGuard() = default;
};

}  // namespace corvane::desktop::os
