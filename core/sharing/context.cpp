/*
 * Builds the context of a sharing flow from the sync configuration and fetches the session's
 * sharing keys, turning the absence of either into an other() error.
 */
#include "core/sharing/context.hpp"

#include <utility>

namespace corvane::core::sharing {

CoreResult<Context> make_context(session::SessionHandle& session, const rest::Transport& transport,
                                 const sync::SyncManager& sync_manager) {
    auto config = sync_manager.get_config();
    if (!config) return std::unexpected(CoreError::other(std::string(kNotConfigured)));
    // The session and transport are held by reference, while the URL and token are moved out of
    // the local configuration copy.
    return Context{.session = session,
                   .transport = transport,
                   .server_url = std::move(config->server_url),
                   .access_token = std::move(config->access_token)};
}

CoreResult<session::V1KeyMaterial> sharing_keys(const Context& context, std::string_view missing) {
    auto keys = context.session.get_v1_keys();
    if (!keys) return std::unexpected(CoreError::other(std::string(missing)));
    return std::move(*keys);
}

}  // namespace corvane::core::sharing
