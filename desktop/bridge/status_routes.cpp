/*
 * Reports the vault's state to the extension and runs the lock sequence for it. Both handlers move
 * the state and the request into a job for the blocking pool, check the token there first, and
 * answer a small JSON record. Status takes its values from one session snapshot, while lock reads
 * the state again after the callback has run.
 */
#include "desktop/bridge/status_routes.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "common/json/json.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/bridge/guards.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::bridge {

namespace {

// unlocked and session_id must come from the same snapshot, or an answer could pair one session's
// id with another's lock state.
struct StatusResponse {
    bool unlocked = false;
    std::string version;
    std::vector<std::string> capabilities;
    std::string session_id;
};

struct LockResponse {
    bool unlocked = false;
};

constexpr auto json_record(std::type_identity<StatusResponse>) {
    namespace j = common::json;
    return j::record<StatusResponse>("StatusResponse",
                                     j::required("unlocked", &StatusResponse::unlocked),
                                     j::required("version", &StatusResponse::version),
                                     j::required("capabilities", &StatusResponse::capabilities),
                                     j::required("session_id", &StatusResponse::session_id));
}

constexpr auto json_record(std::type_identity<LockResponse>) {
    namespace j = common::json;
    return j::record<LockResponse>("LockResponse",
                                   j::required("unlocked", &LockResponse::unlocked));
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_status(std::shared_ptr<IpcState> state,
                                                   HttpRequest request) {
    // The snapshot waits for the session's database lock, which long work may hold.
    auto work = [state = std::move(state), request = std::move(request)]() -> HttpResponse {
        if (auto accepted = verify_token(request, *state); !accepted) return accepted.error();
        const core::session::SessionSnapshot snapshot = state->session->session_snapshot();
        // The session id is derived from the snapshot's generation, not from a second read of the
        // session, which could already be in a later one.
        StatusResponse status{
            .unlocked = snapshot.unlocked,
            .version = CORVANE_VERSION,
            .capabilities = {std::begin(kCapabilities), std::end(kCapabilities)},
            .session_id = state->session_id(snapshot.generation),
        };
        return json_response(200, common::json::write(status));
    };
    co_return co_await on_blocking_pool(std::move(work));
}

boost::asio::awaitable<HttpResponse> handle_lock(std::shared_ptr<IpcState> state,
                                                 HttpRequest request) {
    auto work = [state = std::move(state), request = std::move(request)]() -> HttpResponse {
        if (auto accepted = verify_token(request, *state); !accepted) return accepted.error();
        // Both the slot and the function inside it may be empty; then nothing is run. The callback
        // runs on this pool thread, so the answer waits for it to return.
        if (state->lock_callback && *state->lock_callback) (*state->lock_callback)();
        // Read from the session after the callback, not assumed: if nothing was locked, the answer
        // says unlocked is true.
        const LockResponse locked{.unlocked = state->session->is_unlocked()};
        return json_response(200, common::json::write(locked));
    };
    co_return co_await on_blocking_pool(std::move(work));
}

}  // namespace corvane::desktop::bridge
