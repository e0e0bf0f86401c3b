#include "desktop/state/app_state.hpp"

#include "common/async/async_mutex.hpp"
#include "core/http_client.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/pending_flows.hpp"
#include "desktop/state/update_recovery.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop {

namespace {

core::SharedHttpClient build_app_client() {
    if (auto client = core::build_http_client({.timeout = kAppHttpTimeout})) return *client;
    if (auto client = core::build_http_client({})) return *client;
    return core::unavailable_http_client();
}

}  // namespace

AppState::AppState(std::filesystem::path data_dir, KeychainServices keychain)
    : data_dir_(std::move(data_dir)),
      runtime_(std::make_shared<runtime::CorvaneRuntime>(data_dir_)),
      session_(runtime_->session()),
      auto_lock_(std::make_shared<AutoLockManager>()),
      http_client_(build_app_client()),
      sync_manager_(runtime_->sync_manager()),
      ws_client_(std::make_shared<core::sync::WsClient>()),
      keychain_(std::move(keychain)),
      backup_lock_(std::make_shared<common::async::AsyncMutex>()),
      clipboard_(std::make_shared<ClipboardService>()),
      pending_clock_(std::make_shared<PendingClock>()),
      pending_account_recovery_(
          std::make_shared<PendingSlot<PendingAccountRecovery>>(pending_clock_)),
      pending_recovery_code_(std::make_shared<PendingSlot<PendingRecoveryCode>>(pending_clock_)),
      pending_password_reset_(std::make_shared<PendingSlot<PendingPasswordReset>>(pending_clock_)),
      update_recovery_(std::make_shared<UpdateRecoveryState>()) {}

void AppState::shutdown() {
    step(ShutdownStep::ClearPendingFlows);
    // A slot a flow still holds keeps its value until the process ends: exit never waits.
    pending_account_recovery_->clear_if_free();
    pending_recovery_code_->clear_if_free();
    pending_password_reset_->clear_if_free();
    step(ShutdownStep::DisconnectWebSocket);
    ws_client_->disconnect();
    step(ShutdownStep::StopAutoLock);
    auto_lock_->stop();
    step(ShutdownStep::LockRuntime);
    runtime_->lock();
    step(ShutdownStep::ClearClipboard);
    clipboard_->clear_owned();
}

}  // namespace corvane::desktop
