// Turning a login answer into a working cloud session: the account's vault and sharing
// keys unwrapped with the master key into the vault session and sealed into the account
// file, the cloud configuration installed in the sync manager and the vault settings,
// the re-authentication mark cleared, the notification client with its listener and the
// periodic sync started, and one first sync run before the sign-in answers.
//
// Every step after a wait checks the context captured before the login request, so that
// a lock, another unlock or another sign-in in the meantime ends this one with
// "session_locked" instead of installing a configuration into a session it did not start
// in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/master_key.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/shell.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

inline constexpr std::string_view kCloudServerUrlKey = "cloud_server_url";
inline constexpr std::string_view kCloudDeviceIdKey = "cloud_device_id";
inline constexpr std::string_view kCloudRefreshTokenKey = "cloud_refresh_token";
inline constexpr std::string_view kCloudNeedsReauthKey = "cloud_needs_reauth";

inline constexpr std::string_view kSessionChanged = "Vault or cloud session changed";

// The vault session generation and the cloud configuration version when a sign-in
// started. A plain value: copied, never shared.
struct CloudSessionContext {
    std::uint64_t session_generation = 0;
    std::uint64_t config_version = 0;

    // From a snapshot already taken and the configuration version now.
    static CloudSessionContext capture(const core::session::SessionSnapshot& snapshot,
                                       const core::sync::SyncManager& sync);

    // Same generation, unlocked, same configuration version.
    bool is_current(const core::session::SessionHandle& session,
                    const core::sync::SyncManager& sync) const;
    // "session_locked" "Vault or cloud session changed" unless is_current.
    AppResult<void> ensure_current(const core::session::SessionHandle& session,
                                   const core::sync::SyncManager& sync) const;
    // This context once its own configure_if_current succeeded, which moves the
    // configuration version by one.
    CloudSessionContext configured() const {
        return {.session_generation = session_generation, .config_version = config_version + 1};
    }
};

// The answer of every completed sign-in; compact JSON "device_id", "server_url".
struct CloudLoginResult {
    std::string device_id;   // lower-case hyphenated UUID text
    std::string server_url;  // the base the sign-in used

    bool operator==(const CloudLoginResult&) const = default;
};

// Opens the vault key and both sharing secret keys with the master key, checks their
// lengths and that each secret key yields its public key, and installs them with the
// answer's generation. "key_material_invalid" otherwise; nothing is installed then.
AppResult<void> unwrap_v1_keys_into_session(core::session::SessionHandle& session,
                                            const crypto::MasterKey& master_key,
                                            const sync_protocol::LoginResponse& response);

// The whole establishment, first sync included, in the caller's task. `shell` emits
// the events; `state` gives the session, the sync manager, the WebSocket client and the
// account data folder.
boost::asio::awaitable<AppResult<CloudLoginResult>> establish_cloud_session_in_context(
    Shell& shell, AppState& state, sync_protocol::LoginResponse response, std::string server_url,
    crypto::MasterKey master_key, CloudSessionContext context);

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::CloudLoginResult);
