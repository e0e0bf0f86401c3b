// The checks every request of the local API passes, in the order it meets them: three
// layers on the request head (origin and host, the security-update gate, the per-route
// rate limit), then inside a route the bearer token and, for the data routes, the vault
// session. Each refusal is the answer sent unchanged; `IpcError` is the JSON body
// {"code", "message"} of every refusal that has one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/bridge/http_server.hpp"
#include "desktop/bridge/ipc_state.hpp"

namespace corvane::core {
class CoreError;
}

namespace corvane::desktop::bridge {

struct IpcError {
    std::string code;
    std::string message;
};

// The answer carrying `error` compactly, "code" first.
HttpResponse ipc_error(unsigned status, const IpcError& error);
HttpResponse err_invalid_input(std::string message);
HttpResponse err_vault_locked();

// The first header of that name when it holds only tab and visible ASCII, else "".
std::string_view header_text(const HttpRequest& request, std::string_view name);

// "127.0.0.1" or "localhost" (case matters), a colon, and a port from 1 to 65535 in
// digits only (leading zeros allowed).
bool local_host_allowed(std::string_view host);

// Whether the local API may serve `path` under the update gate's flags: status and lock
// always; nothing else while blocked; the read routes under read-only mode.
bool ipc_path_allowed(std::string_view path, bool blocked, bool read_only);

// The three head layers; none when the request may go on.
std::optional<HttpResponse> origin_and_host_guard(const HttpRequest& request);
std::optional<HttpResponse> update_policy_guard(const HttpRequest& request, const IpcState& state);
std::optional<HttpResponse> rate_limit_guard(const HttpRequest& request, IpcState& state);

// The bearer token; records the time in `last_seen` when it is accepted.
std::expected<void, HttpResponse> verify_token(const HttpRequest& request, const IpcState& state);

struct BridgeContext {
    std::uint64_t generation = 0;
    std::string session_id;
};

// The vault-session gate of the data routes: the update gate's block, a locked vault
// (which also drops every pending candidate), and a session other than the one the
// request names. Reads the session under its database lock: call it on the blocking pool.
std::expected<BridgeContext, HttpResponse> bridge_context(
    IpcState& state, const std::optional<std::string>& expected_session_id);

HttpResponse map_core_err(const core::CoreError& error);

}  // namespace corvane::desktop::bridge
