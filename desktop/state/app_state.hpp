// AppState: the one process-wide record that every command, background task and shell
// hook shares. Created once before the application is built; shut down once at exit.
// Every field is a shared handle, so handing one to a task never copies the object.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

// The fields' types are only named here: whoever uses a field includes its header.
namespace corvane::common {
class Clock;
}
namespace corvane::common::async {
class AsyncMutex;
}
namespace corvane::core::account {
struct AccountContext;
class PasswordChangeGuard;
}  // namespace corvane::core::account
namespace corvane::core::rest {
class Transport;
}
namespace corvane::core::session {
class SessionHandle;
}
namespace corvane::core::sync {
class SyncManager;
class WsClient;
}  // namespace corvane::core::sync
namespace corvane::runtime {
class CorvaneRuntime;
}
namespace corvane::desktop::os {
class Biometric;
class Keychain;
}  // namespace corvane::desktop::os

namespace corvane::desktop::passkey {
class PasskeyManager;
class PasskeyPlatform;
}  // namespace corvane::desktop::passkey

namespace corvane::desktop {

class AutoLockManager;
class ClipboardService;
class FrontendEventWindow;
class LiveIpc;
template <class T>
class PendingSlot;
struct PendingAccountRecovery;
struct PendingPasswordReset;
struct PendingRecoveryCode;
class UpdateRecoveryState;
class HeldSecretKey;

// The steps of `AppState::shutdown`, in their order. The browser bridge's candidates join
// as that subsystem is built.
enum class ShutdownStep {
    CancelPasskeyCeremonies,
    ClearPendingFlows,
    DisconnectWebSocket,
    StopAutoLock,
    LockRuntime,
    ClearClipboard,
};

// The keychain and the biometric service the commands use: the platform's own, which
// start-up builds, or the stand-ins of a test.
struct KeychainServices {
    std::shared_ptr<os::Keychain> keychain;
    std::shared_ptr<os::Biometric> biometric;
};

class AppState {
public:
    // The runtime is built for `data_dir`, with its session locked. `clock` is the
    // program's one clock, handed to everything here that reads the time.
    AppState(std::filesystem::path data_dir, KeychainServices keychain,
             std::shared_ptr<const common::Clock> clock);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    const std::shared_ptr<const common::Clock>& clock() const noexcept { return clock_; }

    // The one passkey ceremony allowed at a time, and what a ceremony runs on (start-up
    // installs the main thread and the authenticator into it).
    const std::shared_ptr<passkey::PasskeyManager>& passkeys() const noexcept { return passkeys_; }
    const std::shared_ptr<passkey::PasskeyPlatform>& passkey_platform() const noexcept {
        return passkey_platform_;
    }

    const std::shared_ptr<runtime::CorvaneRuntime>& runtime() const noexcept { return runtime_; }
    // The runtime's own session and sync manager, the same objects.
    const std::shared_ptr<core::session::SessionHandle>& session() const noexcept {
        return session_;
    }
    const std::shared_ptr<AutoLockManager>& auto_lock() const noexcept { return auto_lock_; }
    // The transport of the commands' own cloud requests (rest::kApplicationTimeout); the
    // sync engine and the WebSocket ticket go through the runtime's.
    const std::shared_ptr<core::rest::Transport>& http_client() const noexcept {
        return http_client_;
    }
    const std::shared_ptr<core::sync::SyncManager>& sync_manager() const noexcept {
        return sync_manager_;
    }
    // Made without a connection: the cloud session connects it, and every path that ends
    // the session disconnects it.
    const std::shared_ptr<core::sync::WsClient>& ws_client() const noexcept { return ws_client_; }
    const std::shared_ptr<os::Keychain>& keychain() const noexcept { return keychain_.keychain; }
    const std::shared_ptr<os::Biometric>& biometric() const noexcept { return keychain_.biometric; }
    // The Secret Key of this session when the keychain could not keep it.
    const std::shared_ptr<HeldSecretKey>& held_secret_key() const noexcept {
        return held_secret_key_;
    }
    // The clipboard with expiry; start-up installs the system clipboard into it.
    const std::shared_ptr<ClipboardService>& clipboard() const noexcept { return clipboard_; }
    // Held by whoever runs a backup or restore, so that two never overlap.
    const std::shared_ptr<common::async::AsyncMutex>& backup_lock() const noexcept {
        return backup_lock_;
    }
    const std::shared_ptr<PendingSlot<PendingAccountRecovery>>& pending_account_recovery()
        const noexcept {
        return pending_account_recovery_;
    }
    const std::shared_ptr<PendingSlot<PendingRecoveryCode>>& pending_recovery_code()
        const noexcept {
        return pending_recovery_code_;
    }
    const std::shared_ptr<PendingSlot<PendingPasswordReset>>& pending_password_reset()
        const noexcept {
        return pending_password_reset_;
    }

    const std::shared_ptr<UpdateRecoveryState>& update_recovery() const noexcept {
        return update_recovery_;
    }

    // Unix seconds at which the local API last accepted the extension's token; 0 until
    // then. The local API writes it (relaxed stores, in any order), the status reads it.
    const std::shared_ptr<std::atomic<std::uint64_t>>& extension_last_seen() const noexcept {
        return extension_last_seen_;
    }

    // Moved on by each cancel of the breach check: a check stops once it differs from the
    // value it began with, so a cancel reaches every check running then and none after.
    const std::shared_ptr<std::atomic<std::uint64_t>>& breach_cancel_epoch() const noexcept {
        return breach_cancel_epoch_;
    }

    // The slot through which the lock sequence and the exit reach the running local API.
    const std::shared_ptr<LiveIpc>& live_ipc() const noexcept { return live_ipc_; }

    // The interface's failure reports accepted in the last minute, from every window.
    const std::shared_ptr<FrontendEventWindow>& frontend_events() const noexcept {
        return frontend_events_;
    }

    // One master password change at a time, and its local steps' test hook.
    const std::shared_ptr<core::account::PasswordChangeGuard>& password_change() const noexcept {
        return password_change_;
    }
    // What the account protocols run over: the fields above (data folder, session,
    // transport, sync manager, the keychain with the held Secret Key, the backup lock,
    // the password-change guard) and the master-key derivation, which tests replace.
    core::account::AccountContext& account() const noexcept { return *account_; }

    // At exit: cancels the passkey ceremony, empties the pending slots that no flow holds
    // (never waiting), disconnects the WebSocket, stops the auto-lock checker, locks the
    // runtime and takes the owned clipboard copy off the clipboard. Emits no event.
    void shutdown();

    // Tests watch the order of the steps.
    void set_shutdown_observer(std::function<void(ShutdownStep)> observer) {
        shutdown_observer_ = std::move(observer);
    }

private:
    void step(ShutdownStep s) const {
        if (shutdown_observer_) shutdown_observer_(s);
    }

    std::filesystem::path data_dir_;
    std::shared_ptr<const common::Clock> clock_;
    std::shared_ptr<passkey::PasskeyManager> passkeys_;
    std::shared_ptr<runtime::CorvaneRuntime> runtime_;
    std::shared_ptr<core::session::SessionHandle> session_;
    std::shared_ptr<AutoLockManager> auto_lock_;
    std::shared_ptr<core::rest::Transport> http_client_;
    std::shared_ptr<core::sync::SyncManager> sync_manager_;
    std::shared_ptr<core::sync::WsClient> ws_client_;
    KeychainServices keychain_;
    std::shared_ptr<HeldSecretKey> held_secret_key_;
    std::shared_ptr<common::async::AsyncMutex> backup_lock_;
    std::shared_ptr<ClipboardService> clipboard_;
    std::shared_ptr<PendingSlot<PendingAccountRecovery>> pending_account_recovery_;
    std::shared_ptr<PendingSlot<PendingRecoveryCode>> pending_recovery_code_;
    std::shared_ptr<PendingSlot<PendingPasswordReset>> pending_password_reset_;
    std::shared_ptr<UpdateRecoveryState> update_recovery_;
    std::shared_ptr<std::atomic<std::uint64_t>> extension_last_seen_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> breach_cancel_epoch_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<LiveIpc> live_ipc_;
    std::shared_ptr<FrontendEventWindow> frontend_events_;
    std::shared_ptr<passkey::PasskeyPlatform> passkey_platform_;
    std::shared_ptr<core::account::PasswordChangeGuard> password_change_;
    std::shared_ptr<core::account::AccountContext> account_;
    std::function<void(ShutdownStep)> shutdown_observer_;
};

}  // namespace corvane::desktop
