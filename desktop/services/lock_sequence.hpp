// The one lock sequence of the desktop application. Every path that locks the vault runs
// it: the `lock` command, the auto-lock thread, the tray's lock item, sleep, screen lock
// and session switch, and the local API's lock callback. Each step is best-effort, guards
// its own state and is safe to repeat, so the sequence may run on several threads at once
// and on a vault that is already locked.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/os/lock_event.hpp"

namespace corvane::desktop {

class AppState;
class Shell;

// The event every window receives after each full run; the interface shows its lock screen.
inline constexpr const char* kAutoLockEvent = "auto-lock";

// The full lock sequence, in this order: cancel passkey ceremonies, disconnect the
// WebSocket, lock the runtime (the sync configuration is forgotten first, then the
// session locks), clear the clipboard if it still holds our copy, drop the browser
// bridge's pending save candidates, emit "auto-lock" (null) to every window. Never fails.
// Callable from any thread; it never waits for the main thread.
void run_lock_sequence(AppState& app, Shell& shell);

// The same without its two session steps, for the critical-update gate: the cloud
// configuration is forgotten but the vault stays unlocked, and no event is emitted.
void run_reduced_lock_sequence(AppState& app);

// The full sequence only while the vault is unlocked (auto-lock and the lock events);
// true when it ran.
bool lock_if_unlocked(AppState& app, Shell& shell);

// A shared function object without arguments that runs the full sequence; handed to the
// local HTTP API for its lock route. `app` and `shell` must outlive every copy.
using LockCallback = std::shared_ptr<const std::function<void()>>;
LockCallback make_lock_callback(AppState& app, Shell& shell);

// The name that the log line gives a system lock event.
std::string_view lock_event_name(os::LockEvent event);

// What the program does on each system lock event (sleep, screen lock, session switch):
// lock only an unlocked vault, with a log line.
std::function<void(os::LockEvent)> lock_event_handler(AppState& app, Shell& shell);

}  // namespace corvane::desktop
