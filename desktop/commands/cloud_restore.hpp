// Bringing the cloud session back after an unlock, without asking the user: after a
// password unlock a silent sign-in with what the unlock derived against the built-in API
// base; after a biometric unlock the configuration stored in the vault settings with its
// tokens renewed (core/account/cloud_restore.hpp). Both return at once and report only
// through events and the log; the unlock has already answered.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "core/account/unlock.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

// Skipped (with "force-reauth" {"reason":"needs_reauth"}) while the account is marked
// for re-authentication; otherwise a detached task on `executor` signs in. The
// credentials are the unlock's own: no password is kept for it.
void establish_cloud_session_after_unlock(boost::asio::any_io_executor executor, Shell& shell,
                                          AppState& state,
                                          core::account::UnlockedCredentials credentials);

// Installs the stored configuration and starts a detached task on `executor` that
// renews its tokens and starts the notification client and the periodic sync.
void try_restore_sync(boost::asio::any_io_executor executor, Shell& shell, AppState& state);

}  // namespace corvane::desktop::commands
