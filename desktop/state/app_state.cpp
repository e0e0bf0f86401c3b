#include "desktop/state/app_state.hpp"

#include "common/async/async_mutex.hpp"
#include "core/account/context.hpp"
#include "core/account/password_change.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/frontend_event_window.hpp"
#include "desktop/state/live_ipc.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/state/passkey_platform.hpp"
#include "desktop/state/pending_flows.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/state/update_recovery.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop {

namespace {

// The services a ceremony may act for: the built-in API base, which sign-in talks to, and
// the server of the cloud configuration, which the account's own requests go to.
std::vector<std::string> cloud_service_urls(const core::sync::SyncManager& sync_manager) {
    std::vector<std::string> urls{core::rest::builtin_api_base()};
    if (auto config = sync_manager.get_config()) urls.push_back(std::move(config->server_url));
    return urls;
}

// The WebSocket client's options: the program's clock, the rest as they come.
core::sync::WsClientOptions ws_options(std::shared_ptr<const common::Clock> clock) {
    core::sync::WsClientOptions options;
    options.clock = std::move(clock);
    return options;
}

}  // namespace

AppState::AppState(std::filesystem::path data_dir, KeychainServices keychain,
                   std::shared_ptr<const common::Clock> clock)
    : data_dir_(std::move(data_dir)),
      clock_(std::move(clock)),
      passkeys_(std::make_shared<passkey::PasskeyManager>(clock_)),
      runtime_(std::make_shared<runtime::CorvaneRuntime>(clock_, data_dir_)),
      session_(runtime_->session()),
      auto_lock_(std::make_shared<AutoLockManager>(clock_)),
      http_client_(std::make_shared<core::rest::CurlTransport>(
          core::rest::CurlTransport::Options{.timeout = core::rest::kApplicationTimeout})),
      sync_manager_(runtime_->sync_manager()),
      ws_client_(std::make_shared<core::sync::WsClient>(ws_options(clock_))),
      keychain_(std::move(keychain)),
      held_secret_key_(std::make_shared<HeldSecretKey>()),
      backup_lock_(std::make_shared<common::async::AsyncMutex>()),
      clipboard_(std::make_shared<ClipboardService>()),
      pending_account_recovery_(std::make_shared<PendingSlot<PendingAccountRecovery>>(clock_)),
      pending_recovery_code_(std::make_shared<PendingSlot<PendingRecoveryCode>>(clock_)),
      pending_password_reset_(std::make_shared<PendingSlot<PendingPasswordReset>>(clock_)),
      update_recovery_(std::make_shared<UpdateRecoveryState>()),
      live_ipc_(std::make_shared<LiveIpc>()),
      frontend_events_(std::make_shared<FrontendEventWindow>(kFrontendEventsPerMinute, clock_)),
      passkey_platform_(std::make_shared<passkey::PasskeyPlatform>(
          [sync = sync_manager_] { return cloud_service_urls(*sync); })),
      password_change_(std::make_shared<core::account::PasswordChangeGuard>()),
      account_(std::make_shared<core::account::AccountContext>(core::account::AccountContext{
          .data_dir = data_dir_,
          .session = session_,
          .transport = http_client_,
          .sync = sync_manager_,
          .secret_keys = std::make_shared<KeychainSecretKeys>(keychain_.keychain, held_secret_key_),
          .backup_lock = backup_lock_,
          .password_change = password_change_,
          .derive_master_key = core::account::default_master_key_derivation()})) {}

void AppState::shutdown() {
    step(ShutdownStep::CancelPasskeyCeremonies);
    passkeys_->cancel_all();
    step(ShutdownStep::ClearPendingFlows);
    // A slot a flow still holds keeps its value until the process ends: exit never waits.
    pending_account_recovery_->clear_if_free();
    pending_recovery_code_->clear_if_free();
    pending_password_reset_->clear_if_free();
    step(ShutdownStep::DisconnectWebSocket);
    // Closed rather than disconnected: a sign-in finishing now must not connect again,
    // as the runtime its connection would run on goes before this state does.
    ws_client_->close();
    step(ShutdownStep::StopAutoLock);
    auto_lock_->stop();
    step(ShutdownStep::LockRuntime);
    runtime_->lock();
    step(ShutdownStep::ClearClipboard);
    clipboard_->clear_owned();
}

}  // namespace corvane::desktop
