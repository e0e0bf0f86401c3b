// GET /api/status and POST /api/lock: the two routes that need no body and no session
// binding, and that stay open while a critical update blocks everything else, so that an
// extension can still see the vault's state and lock it.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/bridge/http_server.hpp"
#include "desktop/bridge/ipc_state.hpp"

namespace corvane::desktop::bridge {

// What the extension may rely on, in this order.
inline constexpr std::string_view kCapabilities[] = {
    "credential_update", "session_binding",       "idempotent_save", "vault_lock",
    "clipboard_copy",    "credential_candidates", "items_by_ids",
};

// 200 {"unlocked", "version", "capabilities", "session_id"}, generation and lock state
// read in one snapshot.
boost::asio::awaitable<HttpResponse> handle_status(std::shared_ptr<IpcState> state,
                                                   HttpRequest request);

// Runs the lock sequence (any body is ignored); 200 {"unlocked"} as read afterwards.
boost::asio::awaitable<HttpResponse> handle_lock(std::shared_ptr<IpcState> state,
                                                 HttpRequest request);

}  // namespace corvane::desktop::bridge
