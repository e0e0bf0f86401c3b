// The system-wide shortcuts as the setup hook registers them, pressed as the shortcut
// service calls them back: through the press function handed to registration.
#include "desktop/app/shortcut_steps.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop {
namespace {
namespace shortcut_steps_test {

// Keeps what each registration was handed, as the X11 grab keeps its callback; refuses the
// combinations it is told to, as a display that holds them already.
class HeldShortcuts final : public platform::GlobalShortcuts {
public:
    std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                       std::function<void()> on_press) override {
        if (refused == accelerator) return std::unexpected(std::string("taken"));
        presses[std::string(accelerator)] = std::move(on_press);
        return {};
    }
    void press(std::string_view accelerator) { presses.at(std::string(accelerator))(); }

    std::string refused;
    std::map<std::string, std::function<void()>> presses;
};

class ShortcutSteps : public testing::LockedStateTest {
protected:
    SetupSteps registered() {
        SetupSteps steps;
        add_shortcut_steps(
            steps, shortcuts_, *state_, shell_,
            {.show = [this] { log_.add("show handler"); },
             .lock =
                 [this] {
                     log_.add(std::string("lock handler, vault ") +
                              (state_->session()->is_unlocked() ? "open" : "locked"));
                 }});
        EXPECT_TRUE(steps.register_show_shortcut());
        EXPECT_TRUE(steps.register_lock_shortcut());
        return steps;
    }

    HeldShortcuts shortcuts_;
};

TEST_F(ShortcutSteps, ThePressesRunTheirHandlersAndTheLockLocksFirst) {
    unlock();
    const SetupSteps steps = registered();
    ASSERT_EQ(shortcuts_.presses.size(), 2U);

    shortcuts_.press(platform::kShowShortcut);
    EXPECT_TRUE(state_->session()->is_unlocked());  // showing touches no vault
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"show handler"}));

    log_.clear();
    shortcuts_.press(platform::kLockShortcut);
    EXPECT_FALSE(state_->session()->is_unlocked());
    const auto locked = log_.entries();
    ASSERT_FALSE(locked.empty());
    // The lock sequence's event to the windows, then the shell's handler over a locked vault.
    EXPECT_EQ(locked.front(), "emit auto-lock null");
    EXPECT_EQ(locked.back(), "lock handler, vault locked");

    // Locked already: the handler still brings the window forward, with no second sequence.
    log_.clear();
    shortcuts_.press(platform::kLockShortcut);
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"lock handler, vault locked"}));
}

TEST_F(ShortcutSteps, ACombinationTheDisplayRefusesIsTheStepsError) {
    shortcuts_.refused = std::string(platform::kLockShortcut);
    SetupSteps steps;
    add_shortcut_steps(steps, shortcuts_, *state_, shell_, {});
    EXPECT_TRUE(steps.register_show_shortcut());
    const auto lock = steps.register_lock_shortcut();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "taken");
    EXPECT_EQ(shortcuts_.presses.count(std::string(platform::kLockShortcut)), 0U);
}

}  // namespace shortcut_steps_test
}  // namespace
}  // namespace corvane::desktop
