#include "core/sync/sync_manager.hpp"

#include <mutex>

namespace corvane::core::sync {

std::string_view sync_state_name(SyncState state) noexcept {
    switch (state) {
        case SyncState::NotConfigured:
            return "not_configured";
        case SyncState::Idle:
            return "idle";
        case SyncState::Syncing:
            return "syncing";
        case SyncState::Error:
            return "error";
        case SyncState::Offline:
            return "offline";
    }
    return "not_configured";
}

std::shared_ptr<SyncManager> SyncManager::with_client(
    std::shared_ptr<session::SessionHandle> session, SharedHttpClient http_client) {
    return std::shared_ptr<SyncManager>(
        new SyncManager(std::move(session), std::move(http_client)));
}

void SyncManager::clear() {
    std::optional<SyncConfig> dropped;
    std::unique_lock generation(generation_mutex_);
    ++generation_;
    {
        std::unique_lock lock(config_mutex_);
        dropped = std::exchange(config_, std::nullopt);
    }
    {
        std::unique_lock lock(state_mutex_);
        state_ = SyncState::NotConfigured;
    }
    {
        std::unique_lock lock(last_sync_mutex_);
        last_sync_.reset();
    }
    {
        std::unique_lock lock(last_error_mutex_);
        last_error_.reset();
    }
    // The tokens in `dropped` wipe themselves.
}

std::uint64_t SyncManager::configuration_version() const {
    std::shared_lock lock(generation_mutex_);
    return generation_;
}

std::optional<SyncConfig> SyncManager::get_config() const {
    std::shared_lock lock(config_mutex_);
    return config_;
}

SyncState SyncManager::state() const {
    std::shared_lock lock(state_mutex_);
    return state_;
}

std::optional<std::string> SyncManager::last_sync() const {
    std::shared_lock lock(last_sync_mutex_);
    return last_sync_;
}

std::optional<std::string> SyncManager::last_error() const {
    std::shared_lock lock(last_error_mutex_);
    return last_error_;
}

}  // namespace corvane::core::sync
