// The system events that lock the vault on Linux, watched through GDBus: logind's
// PrepareForSleep on the system bus (holding a delay inhibitor, so the vault is locked
// before the machine suspends), the screen savers' ActiveChanged on the session bus, and
// logind's Lock signal and loss of activity for this program's own login session (screen
// lock requests and switching to another user). Main thread only: the signals are
// delivered on the main loop that was current when the observers were installed.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace corvane::desktop {
class AppState;
class Shell;
}  // namespace corvane::desktop

namespace corvane::desktop::platform {

enum class LockEvent {
    Sleep,            // logind PrepareForSleep(true)
    ScreenSaver,      // a screen saver became active
    SessionLock,      // logind asked this session to lock
    SessionInactive,  // this session was switched away from
};

// The name that the log line gives the event.
std::string_view lock_event_name(LockEvent event);

class LockObservers {
public:
    using Handler = std::function<void(LockEvent)>;

    // Either bus may be null (not reachable); its observers are then missing.
    LockObservers(GDBusConnection* system_bus, GDBusConnection* session_bus, Handler handler);
    ~LockObservers();
    LockObservers(const LockObservers&) = delete;
    LockObservers& operator=(const LockObservers&) = delete;

    // Signal subscriptions made at once (the session's own come when logind names it).
    int subscriptions() const noexcept {
        return static_cast<int>(ids_.size()) - session_subscriptions_;
    }
    // logind named this program's session and its signals are watched.
    bool session_watched() const noexcept { return session_subscriptions_ > 0; }
    // A sleep delay inhibitor is held.
    bool inhibiting_sleep() const noexcept { return inhibitor_fd_ >= 0; }

private:
    static void on_signal(GDBusConnection*, const char* sender, const char* path,
                          const char* interface, const char* member, GVariant* parameters,
                          gpointer self);
    static void on_inhibited(GObject* source, GAsyncResult* result, gpointer self);
    static void on_session_path(GObject* source, GAsyncResult* result, gpointer self);

    void subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                   const char* member, const char* path);
    void take_inhibitor();
    void release_inhibitor();
    void watch_session(const char* path);

    GDBusConnection* system_bus_ = nullptr;
    GDBusConnection* session_bus_ = nullptr;
    Handler handler_;
    GCancellable* cancellable_ = nullptr;
    struct Subscription {
        GDBusConnection* bus;
        guint id;
    };
    std::vector<Subscription> ids_;
    int session_subscriptions_ = 0;  // of `ids_`, the session's own
    int inhibitor_fd_ = -1;
    bool inhibitor_pending_ = false;
};

// What the program does on each event: lock only an unlocked vault, with a log line.
LockObservers::Handler lock_event_handler(AppState& app, Shell& shell);

// Connects to the system and session buses and installs the observers with the
// handler above; logs how many were registered, or why the buses were unreachable.
std::unique_ptr<LockObservers> install_observers(AppState& app, Shell& shell);

}  // namespace corvane::desktop::platform
