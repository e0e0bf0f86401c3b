/*
 * Takes what an attachment operation needs from the session and the sync manager, and turns what
 * is missing into an error. Uploads and downloads alike start from the context with its copied
 * configuration. A download also records a binding, which is later compared with the live state
 * through that context.
 */
#include "core/attachments/context.hpp"

namespace corvane::core::attachments {

CoreResult<Context> connect(session::SessionHandle& session, sync::SyncManager& sync,
                            const rest::Transport& transport, boost::asio::thread_pool& pool) {
    auto config = sync.get_config();
    if (!config) return std::unexpected(CoreError::other(std::string(kNotConfigured)));
    // Only the cloud part is owned here; the other four members are references, so their objects
    // must outlive the context.
    return Context{.session = session,
                   .sync = sync,
                   .transport = transport,
                   .pool = pool,
                   .cloud = CloudCopy{.server_url = std::move(config->server_url),
                                      .token = std::move(config->access_token)}};
}

CoreResult<crypto::VaultKey> require_vault_key(const session::SessionHandle& session) {
    auto material = session.get_v1_keys();
    if (!material) return std::unexpected(CoreError::invalid_argument(std::string(kNeedsV1Keys)));
    return material->vault_key;  // the rest of the copy is wiped with it
}

bool DownloadBinding::holds(const Context& context) const {
    const auto snapshot = context.session.session_snapshot();
    // Being unlocked is not enough: an unlocked session of another generation fails too.
    return snapshot.unlocked && snapshot.generation == generation &&
           context.sync.configuration_version() == config_version;
}

CoreResult<void> DownloadBinding::check(const Context& context) const {
    if (!holds(context))
        return std::unexpected(CoreError::session_locked(std::string(kSessionChanged)));
    return {};
}

CoreResult<DownloadBinding> bind_download(const session::SessionHandle& session,
                                          const sync::SyncManager& sync) {
    // One snapshot serves both the lock test and the generation, so the two belong together.
    const auto snapshot = session.session_snapshot();
    if (!snapshot.unlocked)
        return std::unexpected(CoreError::session_locked(std::string(kVaultLocked)));
    return DownloadBinding{.generation = snapshot.generation,
                           .config_version = sync.configuration_version()};
}

}  // namespace corvane::core::attachments
