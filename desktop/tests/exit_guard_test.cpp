/*
 * Runs the exit decision through a table of states, where the user is asked only if an editor has
 * unsaved changes, the exit is not yet approved and a main window exists.
 */
#include <gtest/gtest.h>

#include "desktop/state/lifecycle_state.hpp"

namespace corvane::desktop {
namespace {
namespace exit_guard_test {

TEST(ExitGuard, AsksOnlyWhenThereIsAMainWindowToAnswer) {
    using Decision = LifecycleState::ExitDecision;
    struct Case {
        bool dirty;
        bool approved;
        bool main_window;
        Decision decision;
    };
    const Case cases[] = {
        {false, false, true, Decision::Proceed},
        {false, false, false, Decision::Proceed},
        {true, false, true, Decision::AskUser},
        {true, true, true, Decision::Proceed},
        // Nobody could answer the question: the exit is not stopped for good.
        {true, false, false, Decision::Proceed},
    };
    // A new state for each row keeps flags from carrying over; a failure prints them as digits,
    // such as 101 for the row that asks.
    for (const Case& c : cases) {
        LifecycleState lifecycle;
        lifecycle.set_unsaved_editor(c.dirty);
        lifecycle.set_exit_approved(c.approved);
        EXPECT_EQ(lifecycle.exit_decision(c.main_window), c.decision)
            << c.dirty << c.approved << c.main_window;
    }
}

}  // namespace exit_guard_test
}  // namespace
}  // namespace corvane::desktop
