/*
 * Wires the session, transport, sync manager and limiter together, and answers start-up questions
 * from the account store and the session. The store exists only when a data folder was given, so
 * each query tests it first.
 */
#include "runtime/corvane_runtime.hpp"

#include "core/account/account_meta.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"

namespace corvane::runtime {

// Members initialise in declaration order: `sync_manager_` needs `session_` and `http_client_`
// built before it, and `clock` may be moved only in the last initialiser, after the session has
// taken its copy.
CorvaneRuntime::CorvaneRuntime(std::shared_ptr<const common::Clock> clock,
                               std::optional<std::filesystem::path> data_dir)
    : session_(std::make_shared<core::session::SessionHandle>(clock)),
      http_client_(std::make_shared<core::rest::CurlTransport>(
          core::rest::CurlTransport::Options{.timeout = core::rest::kRuntimeTimeout})),
      sync_manager_(core::sync::SyncManager::with_client(session_, http_client_)),
      unlock_limiter_(std::move(clock)) {
    if (data_dir) account_store_.emplace(std::move(*data_dir));
}

void CorvaneRuntime::shutdown() {
    sync_manager_->clear();
    session_->lock();
}

AppStatus CorvaneRuntime::stored_app_status() const {
    if (!account_store_ || !account_store_->exists()) return AppStatus::FirstRun;
    return session_->is_unlocked() ? AppStatus::Unlocked : AppStatus::Locked;
}

std::optional<std::string> CorvaneRuntime::account_email() const {
    if (!account_store_) return std::nullopt;
    auto meta = account_store_->load();
    if (!meta) return std::nullopt;
    return std::move(meta->email);
}

}  // namespace corvane::runtime
