/*
 * Judges requests to the local API and builds the refusals they get. The three head guards return
 * an empty optional to let a request go on, while verify_token and bridge_context return
 * std::expected with the refusal as its error. Header values read here come through header_text,
 * which turns a missing or unprintable one into an empty string. IpcState carries what the checks
 * share: the update gate, the rate limiter, the token, the time of last contact, the session and
 * its candidates.
 */
#include "desktop/bridge/guards.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "common/json/json.hpp"
#include "common/log.hpp"
#include "core/core_error.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/bridge/extension_bridge.hpp"
#include "desktop/state/update_recovery.hpp"

namespace corvane::desktop::bridge {

constexpr auto json_record(std::type_identity<IpcError>) {
    namespace j = common::json;
    return j::record<IpcError>("IpcError", j::required("code", &IpcError::code),
                               j::required("message", &IpcError::message));
}

namespace {

// Matched whole, so a longer path under one of these does not count. A new entry needs the array
// size raised with it.
constexpr std::array<std::string_view, 6> kReadOnlyPaths = {
    "/api/fill", "/api/totp", "/api/search", "/api/match", "/api/clipboard", "/api/items-by-ids",
};

bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

// The Host value as a quoted string, for the log line: quote and backslash escaped (the
// value holds nothing else that needs it, see header_text).
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\t') {
            out += "\\t";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

HttpResponse forbidden() { return empty_response(403); }

}  // namespace

HttpResponse ipc_error(unsigned status, const IpcError& error) {
    return json_response(status, common::json::write(error));
}

HttpResponse err_invalid_input(std::string message) {
    return ipc_error(400, {"invalid_input", std::move(message)});
}

HttpResponse err_vault_locked() { return ipc_error(423, {"vault_locked", "Vault is locked"}); }

// Gives a view into the request's own headers, so it must not outlive the request. The name has to
// be lower case, as the lookup compares exactly.
std::string_view header_text(const HttpRequest& request, std::string_view name) {
    const auto value = request.header(name);
    if (!value || !visible_ascii(*value)) return {};
    return *value;
}

bool local_host_allowed(std::string_view host) {
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = host.substr(0, colon);
    const std::string_view port = host.substr(colon + 1);
    if (name != "127.0.0.1" && name != "localhost") return false;
    if (port.empty()) return false;
    std::uint32_t value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at or below 65535 before the next multiplication,
        // so a long run of digits cannot wrap round: "65536" goes from 6553 to 65536 and fails.
        if (value > 65535) return false;
    }
    return value != 0;
}

bool ipc_path_allowed(std::string_view path, bool blocked, bool read_only) {
    // These two come before the flags so that they work even while blocked. After them, blocked
    // outranks read_only.
    if (path == "/api/status" || path == "/api/lock") return true;
    if (blocked) return false;
    if (read_only) {
        return std::find(kReadOnlyPaths.begin(), kReadOnlyPaths.end(), path) !=
               kReadOnlyPaths.end();
    }
    return true;
}

std::optional<HttpResponse> origin_and_host_guard(const HttpRequest& request) {
    // The path is already percent-decoded, so "/a%0Ab" holds a real line break; it is escaped
    // before it enters a log line.
    const std::string path = common::log_escape(request.path);
    // A browser page names its origin; nothing but the host program may use this API.
    if (request.header("origin")) {
        common::log_warn("IPC request rejected: unexpected Origin header (path=" + path + ")");
        return forbidden();
    }
    if (request.method == "OPTIONS") {
        common::log_warn("IPC request rejected: OPTIONS preflight (path=" + path + ")");
        return forbidden();
    }
    // A page that rebinds a name of its own to 127.0.0.1 still sends that name.
    const std::string_view host = header_text(request, "host");
    // A missing or unprintable Host arrives as an empty string, which has no colon and so fails
    // too.
    if (!local_host_allowed(host)) {
        common::log_warn("IPC request rejected: non-local Host header: " + quoted(host) +
                         " (path=" + path + ")");
        return forbidden();
    }
    return std::nullopt;
}

std::optional<HttpResponse> update_policy_guard(const HttpRequest& request, const IpcState& state) {
    // Without an update gate both flags are false and each path passes.
    const bool blocked = state.update_gate && state.update_gate->blocked();
    const bool read_only = state.update_gate && state.update_gate->read_only();
    if (ipc_path_allowed(request.path, blocked, read_only)) return std::nullopt;
    return ipc_error(403, {"update_required",
                           "Security update restricts vault access; update and restart Corvane"});
}

std::optional<HttpResponse> rate_limit_guard(const HttpRequest& request, IpcState& state) {
    if (state.rate_limiter.check(request.path)) return std::nullopt;
    common::log_warn("IPC request rate-limited: path=" + common::log_escape(request.path));
    return empty_response(429);
}

std::expected<void, HttpResponse> verify_token(const HttpRequest& request, const IpcState& state) {
    if (!state.token.accepts(header_text(request, "authorization"))) {
        return std::unexpected(ipc_error(401, {"unauthorized", "Invalid IPC token"}));
    }
    // Stored only after the token is accepted, so refused requests do not make the extension look
    // connected. Relaxed order is enough because the timestamp stands alone.
    if (state.last_seen)
        state.last_seen->store(unix_seconds(*state.clock), std::memory_order_relaxed);
    return {};
}

std::expected<BridgeContext, HttpResponse> bridge_context(
    IpcState& state, const std::optional<std::string>& expected_session_id) {
    // Tests the block again, so one that starts after update_policy_guard ran on the head still
    // stops the route. Read-only mode is not looked at here.
    if (state.update_gate && state.update_gate->blocked()) {
        return std::unexpected(ipc_error(403, {"update_required", "Security update required"}));
    }
    const auto snapshot = state.session->session_snapshot();
    if (!snapshot.unlocked) {
        state.candidates.clear();
        return std::unexpected(err_vault_locked());
    }
    BridgeContext context{snapshot.generation, state.session_id(snapshot.generation)};
    // Runs before the id comparison, so pruning happens even when the request ends in 409.
    state.candidates.prune(context.session_id, state.clock->monotonic());
    if (expected_session_id && *expected_session_id != context.session_id) {
        return std::unexpected(
            ipc_error(409, {"session_changed", "Vault session changed; reopen the extension"}));
    }
    return context;
}

HttpResponse map_core_err(const core::CoreError& error) {
    using Kind = core::CoreError::Kind;
    switch (error.kind()) {
        case Kind::SyncConflict:
            return ipc_error(409, {"sync_conflict", "Login changed; reload before updating"});
        case Kind::ItemNotFound:
            return ipc_error(404, {"item_not_found", "Item not found"});
        // The vault can lock after bridge_context saw it open, so the core's report gets the same
        // 423 answer.
        case Kind::NotUnlocked:
            return err_vault_locked();
        default:
            // Kinds without a case of their own send the core's message text to the client.
            return ipc_error(500, {"internal", error.message()});
    }
}

}  // namespace corvane::desktop::bridge
