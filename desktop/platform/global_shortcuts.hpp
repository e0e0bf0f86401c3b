// The two system-wide shortcuts, Control+Alt+Super+U (show the main window) and
// Control+Alt+Super+L (ask the interface to lock), through keybinder-3.0. Keybinder grabs
// keys on the X11 display only; in a Wayland session, or when another program holds the
// combination, registration fails and the program goes on without that shortcut.
// Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::desktop::platform {

class DesktopShell;

// Super stands where the other platform's Command key would.
inline constexpr std::string_view kShowShortcut = "<Control><Alt><Super>U";
inline constexpr std::string_view kLockShortcut = "<Control><Alt><Super>L";

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // `on_press` runs on the main thread at each press of the combination (never on its
    // release). The error says why the system refused it.
    virtual std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                               std::function<void()> on_press) = 0;
};

// The X11 grab through keybinder; the grabs end with the object.
std::unique_ptr<GlobalShortcuts> keybinder_shortcuts();

// The handlers: the show shortcut shows, unminimises and focuses the main window; the lock
// shortcut does the same, then emits "global-shortcut" {"action":"lock"} to every window,
// with or without a main window. Neither touches the vault.
void on_show_shortcut(DesktopShell& shell);
void on_lock_shortcut(DesktopShell& shell);

}  // namespace corvane::desktop::platform
