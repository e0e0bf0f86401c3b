// What the sharing and emergency protocols run with: the session (the account's
// sharing keys and the local item rows), the transport, and a copy of the cloud
// sign-in taken once when the context is made, so that every request of one flow
// carries the same token whatever the sign-in does meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sync/sync_manager.hpp"

namespace corvane::core::sharing {

inline constexpr std::string_view kNotConfigured = "Cloud sync not configured";
inline constexpr std::string_view kNoKeys = "v1 keys not loaded \u2014 cloud-login again";

// The session and the transport must outlive the context.
struct Context {
    session::SessionHandle& session;
    const rest::Transport& transport;
    std::string server_url;
    common::SecretString access_token;
};

// The context with the sign-in copied now; other "Cloud sync not configured" without
// one.
[[nodiscard]] CoreResult<Context> make_context(session::SessionHandle& session,
                                               const rest::Transport& transport,
                                               const sync::SyncManager& sync_manager);

// A copy of the session's sharing keys, wiped when dropped; other `missing` when the
// session holds none (never loaded, or wiped by a lock).
[[nodiscard]] CoreResult<session::V1KeyMaterial> sharing_keys(const Context& context,
                                                              std::string_view missing = kNoKeys);

}  // namespace corvane::core::sharing
