// SyncManager: the one object of the process that knows whether and how the vault
// is connected to the cloud service: the cloud configuration, the sync state, the
// last sync time and failure, and the configuration generation that lets a cloud
// operation notice that the configuration was replaced or dropped while it waited
// for the network. Shared by reference; every operation may be called from any
// thread and holds its locks only to copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "core/http_client.hpp"
#include "core/session/session_handle.hpp"

namespace corvane::core::sync {

// Numeric values 0 to 4 in this order; the names are what the interface is sent.
enum class SyncState { NotConfigured, Idle, Syncing, Error, Offline };

std::string_view sync_state_name(SyncState state) noexcept;

struct SyncConfig {
    std::string server_url;  // the REST base URL
    common::SecretString access_token;
    common::SecretString refresh_token;
    std::string device_id;  // this device's UUID text at the cloud service
};

class SyncManager {
public:
    // No configuration, state "not_configured", generation 0.
    static std::shared_ptr<SyncManager> with_client(std::shared_ptr<session::SessionHandle> session,
                                                    SharedHttpClient http_client);

    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Advances the generation and forgets the configuration, the state, the last
    // sync time and the last error. Touches neither the session nor any file.
    void clear();

    std::uint64_t configuration_version() const;
    std::optional<SyncConfig> get_config() const;
    SyncState state() const;
    std::optional<std::string> last_sync() const;
    std::optional<std::string> last_error() const;

    const std::shared_ptr<session::SessionHandle>& session() const noexcept { return session_; }
    const SharedHttpClient& http_client() const noexcept { return http_client_; }

private:
    SyncManager(std::shared_ptr<session::SessionHandle> session, SharedHttpClient http_client)
        : http_client_(std::move(http_client)), session_(std::move(session)) {}

    SharedHttpClient http_client_;
    std::shared_ptr<session::SessionHandle> session_;

    mutable std::shared_mutex config_mutex_;
    std::optional<SyncConfig> config_;
    mutable std::shared_mutex state_mutex_;
    SyncState state_ = SyncState::NotConfigured;
    mutable std::shared_mutex last_sync_mutex_;
    std::optional<std::string> last_sync_;
    mutable std::shared_mutex last_error_mutex_;
    std::optional<std::string> last_error_;
    // Behind a lock rather than an atomic: the sync cycle holds it shared while it
    // writes into the database, so that a clear waits for that write to end.
    mutable std::shared_mutex generation_mutex_;
    std::uint64_t generation_ = 0;
};

}  // namespace corvane::core::sync
