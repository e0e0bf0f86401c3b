/*
 * Turns D-Bus signals about suspend, session locking, loss of the active session and screen savers
 * into LockEvent values for one handler. The constructor subscribes, then asks logind for a sleep
 * inhibitor and for this process's session; the replies arrive later through callbacks, and the
 * session path brings two more subscriptions. The open inhibitor descriptor holds the suspend
 * back, so on_signal runs the handler before closing it and asks for a new one after the resume.
 * Callbacks carry a raw pointer to the object, so the destructor cancels and unsubscribes before
 * it lets go of the buses.
 */
#include "desktop/platform/lock_events.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log.hpp"

namespace corvane::desktop::platform {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Each screen saver's signal is taken only from the owner of its well-known name.
constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

bool first_boolean(GVariant* parameters) {
    // The type is checked before unpacking because g_variant_get requires a matching format. A
    // PrepareForSleep of another shape thus counts as false and takes the resume path, where
    // take_inhibitor does nothing if one is held or pending.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return false;
    // GLib writes a gboolean, which is an int, so a C++ bool cannot be the target here.
    gboolean value = FALSE;
    g_variant_get(parameters, "(b)", &value);
    return value != FALSE;
}

// PropertiesChanged of a session saying that it is no longer the active one.
bool became_inactive(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return false;
    const char* interface = nullptr;
    GVariant* changed = nullptr;
    // "&s" borrows the name from parameters, "@a{sv}" returns a new reference that is released
    // below, and the null skips the third part.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    bool inactive = false;
    if (std::strcmp(interface, kLogindSession) == 0) {
        // Starts as TRUE so that only an explicit false counts: {"Active": false} gives true,
        // while {"Active": true} or a change without "Active" gives false.
        gboolean active = TRUE;
        if (g_variant_lookup(changed, "Active", "b", &active)) inactive = active == FALSE;
    }
    g_variant_unref(changed);
    return inactive;
}

}  // namespace

LockObservers::LockObservers(GDBusConnection* system_bus, GDBusConnection* session_bus,
                             Handler handler)
    : system_bus_(system_bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(system_bus)) : nullptr),
      session_bus_(session_bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(session_bus)) : nullptr),
      handler_(std::move(handler)),
      cancellable_(g_cancellable_new()) {
    // Either bus may be null; the events that come over it are then simply not watched.
    if (system_bus_ != nullptr) {
        subscribe(system_bus_, kLogind, kLogindManager, "PrepareForSleep", kLogindPath);
        take_inhibitor();
        // Asynchronous, so the session's signals are watched only once on_session_path has handled
        // the reply.
        g_dbus_connection_call(system_bus_, kLogind, kLogindPath, kLogindManager, "GetSessionByPID",
                               g_variant_new("(u)", static_cast<guint32>(::getpid())),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                               on_session_path, this);
    }
    if (session_bus_ != nullptr) {
        for (const char* name : kScreenSavers) {
            // A null path accepts the signal from any object of that sender.
            subscribe(session_bus_, name, name, "ActiveChanged", nullptr);
        }
    }
}

LockObservers::~LockObservers() {
    // Replies still on their way find the cancellable cancelled and touch nothing.
    g_cancellable_cancel(cancellable_);
    // An id means something only on the bus that issued it, which is why each entry keeps both.
    // The bus pointers there are borrowed, so the references are dropped last.
    for (const Subscription& s : ids_) g_dbus_connection_signal_unsubscribe(s.bus, s.id);
    release_inhibitor();
    g_object_unref(cancellable_);
    if (system_bus_ != nullptr) g_object_unref(system_bus_);
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
}

void LockObservers::subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                              const char* member, const char* path) {
    // GDBus delivers signals in the main context that is the thread's default at this call, so
    // that context must be running for events to arrive.
    const guint id =
        g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    ids_.push_back({bus, id});
}

void LockObservers::watch_session(const char* path) {
    subscribe(system_bus_, kLogind, kLogindSession, "Lock", path);
    subscribe(system_bus_, kLogind, kProperties, "PropertiesChanged", path);
    // Has to match the number of subscribe calls above.
    session_subscriptions_ += 2;
}

void LockObservers::on_session_path(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // Cancelled means that the observers are being destroyed, so self must not be touched.
        // After any other error the sleep and screen saver signals are still watched.
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (!cancelled) {
            common::log_info(std::string("No login session to watch for lock requests: ") +
                             error->message);
        }
        g_error_free(error);
        return;
    }
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // The path is borrowed from the reply, so the reply is released only after this call.
    static_cast<LockObservers*>(self)->watch_session(path);
    g_variant_unref(reply);
}

void LockObservers::take_inhibitor() {
    // Keeps it to one inhibitor: a resume signal that comes while a request is in flight, or while
    // a descriptor is held, starts no second request.
    if (inhibitor_fd_ >= 0 || inhibitor_pending_) return;
    inhibitor_pending_ = true;
    // The lock comes back as a file descriptor, so the variant with a descriptor list is needed;
    // the "(h)" in the reply is only an index into that list. "delay" postpones the suspend for a
    // limited time and does not forbid it.
    g_dbus_connection_call_with_unix_fd_list(
        system_bus_, kLogind, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Corvane", "Lock the vault before the computer sleeps",
                      "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable_, on_inhibited,
        this);
}

void LockObservers::on_inhibited(GObject* source, GAsyncResult* result, gpointer self) {
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                      &fds, result, &error);
    if (reply == nullptr) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            // Cleared so that the next resume can try again; after a cancellation self may be
            // gone, so it is left alone then.
            static_cast<LockObservers*>(self)->inhibitor_pending_ = false;
            // Sleep still locks the vault, only possibly after the suspend has begun.
            common::log_warn(std::string("Sleep delay inhibitor unavailable: ") + error->message);
        }
        g_error_free(error);
        return;
    }
    auto* observers = static_cast<LockObservers*>(self);
    observers->inhibitor_pending_ = false;
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
        // Returns a duplicate that the caller owns, so the descriptor stays open when the list is
        // released below. On failure it gives -1, which the test after that catches.
        fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (fds != nullptr) g_object_unref(fds);
    if (fd < 0) {
        common::log_warn("Sleep delay inhibitor unavailable: no descriptor in the answer");
        return;
    }
    observers->release_inhibitor();
    observers->inhibitor_fd_ = fd;
}

void LockObservers::release_inhibitor() {
    if (inhibitor_fd_ < 0) return;
    ::close(inhibitor_fd_);
    // The -1 makes a second call harmless; closing the old number again could hit an unrelated
    // descriptor that has since reused it.
    inhibitor_fd_ = -1;
}

void LockObservers::on_signal(GDBusConnection*, const char*, const char*, const char* interface,
                              const char* member, GVariant* parameters, gpointer self) {
    auto* observers = static_cast<LockObservers*>(self);
    if (std::strcmp(member, "PrepareForSleep") == 0) {
        if (first_boolean(parameters)) {
            // The handler must have locked the vault by the time it returns, because the next step
            // lets the suspend proceed.
            observers->handler_(os::LockEvent::Sleep);
            // Locked: the suspend may go on. A new inhibitor is taken after the resume.
            observers->release_inhibitor();
        } else {
            observers->take_inhibitor();
        }
        return;
    }
    if (std::strcmp(member, "ActiveChanged") == 0) {
        // Only the start of the screen saver is reported; ActiveChanged with false is dropped.
        if (first_boolean(parameters)) observers->handler_(os::LockEvent::ScreenSaver);
        return;
    }
    if (std::strcmp(interface, kLogindSession) == 0 && std::strcmp(member, "Lock") == 0) {
        observers->handler_(os::LockEvent::SessionLock);
        return;
    }
    // This signal also reports changes that do not matter here, so became_inactive picks out the
    // loss of the active state.
    if (std::strcmp(member, "PropertiesChanged") == 0 && became_inactive(parameters)) {
        observers->handler_(os::LockEvent::SessionInactive);
    }
}

std::unique_ptr<LockObservers> install_observers(LockObservers::Handler handler) {
    GError* error = nullptr;
    GDBusConnection* system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (system_bus == nullptr) {
        common::log_error(std::string("System bus unavailable: sleep will not lock the vault: ") +
                          error->message);
        // Frees the error and resets the pointer to null, which the second g_bus_get_sync needs,
        // as GLib expects an empty error location.
        g_clear_error(&error);
    }
    GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session_bus == nullptr) {
        common::log_error(
            std::string("Session bus unavailable: screen lock will not lock the vault: ") +
            error->message);
        g_clear_error(&error);
    }
    auto observers = std::make_unique<LockObservers>(system_bus, session_bus, std::move(handler));
    // The observers took their own references in the constructor, so the ones from g_bus_get_sync
    // are given back here.
    if (system_bus != nullptr) g_object_unref(system_bus);
    if (session_bus != nullptr) g_object_unref(session_bus);
    // With both buses the constructor has subscribed three times, once for sleep and twice for
    // screen savers; the two for the session follow when logind's reply is handled.
    common::log_info("Registered " + std::to_string(observers->subscriptions()) +
                     " system lock observers");
    return observers;
}

}  // namespace corvane::desktop::platform
