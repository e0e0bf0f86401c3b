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
#include <vector>

#include "desktop/os/lock_event.hpp"

namespace corvane::desktop::platform {

// Sleep is logind's PrepareForSleep(true); SessionLock its Lock signal for this program's
// own session, SessionInactive that session's loss of activity.
class LockObservers {
public:
    using Handler = std::function<void(os::LockEvent)>;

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

// Connects to the system and session buses and installs the observers with `handler`;
// logs how many were registered, or why the buses were unreachable.
std::unique_ptr<LockObservers> install_observers(LockObservers::Handler handler);

}  // namespace corvane::desktop::platform
