#include "desktop/services/lock_sequence.hpp"

#include <string>

#include "common/log.hpp"
#include "core/account/context.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/bridge/pending_candidates.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop {

namespace {

// Steps shared by both forms, up to the runtime lock. A ceremony goes first, so that a
// sign-in installed under it is rolled back while its session is still the current one.
void cancel_ceremonies_and_disconnect(AppState& app) {
    app.passkeys()->cancel_all();
    app.ws_client()->disconnect();
}

// Only a copy the clipboard still holds goes; the clear is posted, never awaited.
void clear_leftovers(AppState& app) {
    app.clipboard()->clear_owned();
    app.held_secret_key()->clear();
    app.account().pending_sign_in->clear();
    bridge::clear_pending_candidates(*app.live_ipc());
}

}  // namespace

void run_lock_sequence(AppState& app, Shell& shell) {
    cancel_ceremonies_and_disconnect(app);
    // The runtime forgets the sync configuration before the session locks.
    app.runtime()->lock();
    clear_leftovers(app);
    shell.emit(kAutoLockEvent, "null");
}

void run_reduced_lock_sequence(AppState& app) {
    cancel_ceremonies_and_disconnect(app);
    app.sync_manager()->clear();
    clear_leftovers(app);
}

bool lock_if_unlocked(AppState& app, Shell& shell) {
    if (!app.session()->is_unlocked()) return false;
    run_lock_sequence(app, shell);
    return true;
}

LockCallback make_lock_callback(AppState& app, Shell& shell) {
    return std::make_shared<const std::function<void()>>(
        [&app, &shell] { run_lock_sequence(app, shell); });
}

std::string_view lock_event_name(os::LockEvent event) {
    switch (event) {
        case os::LockEvent::Sleep:
            return "PrepareForSleep";
        case os::LockEvent::ScreenSaver:
            return "ScreenSaver.ActiveChanged";
        case os::LockEvent::SessionLock:
            return "Session.Lock";
        case os::LockEvent::SessionInactive:
            return "Session.Inactive";
    }
    return "unknown";
}

std::function<void(os::LockEvent)> lock_event_handler(AppState& app, Shell& shell) {
    return [&app, &shell](os::LockEvent event) {
        if (!app.session()->is_unlocked()) return;
        if (event == os::LockEvent::ScreenSaver || event == os::LockEvent::SessionLock) {
            common::log_info("Screen lock received → locking vault");
        } else {
            common::log_info("System event '" + std::string(lock_event_name(event)) +
                             "' received → locking vault");
        }
        run_lock_sequence(app, shell);
    };
}

}  // namespace corvane::desktop
