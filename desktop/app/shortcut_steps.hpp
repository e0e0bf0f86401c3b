// The setup hook's two shortcut steps: the system-wide show and lock combinations registered
// with the system's shortcut service, each press running its action. The lock press locks the
// vault here at once, before the windows hear of it: a page busy with long work would answer
// the shortcut's event only when it is done.
#pragma once

#include <functional>

#include "desktop/app/setup_hook.hpp"
#include "desktop/platform/global_shortcuts.hpp"

namespace corvane::desktop {

class Shell;

// What a press does beyond the lock: the shell's handlers (bring the main window forward;
// and, for the lock, tell every window).
struct ShortcutHandlers {
    std::function<void()> show;
    std::function<void()> lock;
};

// Fills `register_show_shortcut` and `register_lock_shortcut`. `shortcuts`, `app`, `shell`
// and the handlers outlive every press.
void add_shortcut_steps(SetupSteps& steps, platform::GlobalShortcuts& shortcuts, AppState& app,
                        Shell& shell, ShortcutHandlers handlers);

}  // namespace corvane::desktop
