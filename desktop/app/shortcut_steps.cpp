/*
 * Fills two entries of the setup steps with closures: the outer ones register a combination when
 * the hook calls them, and the lock's inner one runs at each press, locking the vault before it
 * calls the handler.
 */
#include "desktop/app/shortcut_steps.hpp"

#include <utility>

#include "desktop/services/lock_sequence.hpp"

namespace corvane::desktop {

void add_shortcut_steps(SetupSteps& steps, platform::GlobalShortcuts& shortcuts, AppState& app,
                        Shell& shell, ShortcutHandlers handlers) {
    steps.register_show_shortcut = [&shortcuts, show = std::move(handlers.show)] {
        return shortcuts.register_shortcut(platform::kShowShortcut, show);
    };
    steps.register_lock_shortcut = [&shortcuts, &app, &shell, lock = std::move(handlers.lock)] {
        return shortcuts.register_shortcut(platform::kLockShortcut, [&app, &shell, lock] {
            (void)lock_if_unlocked(app, shell);  // locked already: nothing to do
            // The handler may be empty; the lock above has been tried by then.
            if (lock) lock();
        });
    };
}

}  // namespace corvane::desktop
