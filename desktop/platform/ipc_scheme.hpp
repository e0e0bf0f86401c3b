// The command channel: the page POSTs to "ipc://localhost/<name>" with the JSON argument
// object (or raw bytes, Content-Type application/octet-stream) as the body. Each request
// becomes one invocation, answered exactly once with the JSON result (200) or error (400),
// or the framework's not-found text (404). A request the page makes on its own (a timer,
// an event) carries the header "Corvane-Activity: background", and never counts as the
// user's activity.
#pragma once

#include <functional>
#include <string_view>

#include "desktop/ipc/invocation.hpp"
#include "desktop/platform/web_context.hpp"

namespace corvane::desktop::platform {

inline constexpr std::string_view kActivityHeader = "Corvane-Activity";
inline constexpr std::string_view kBackgroundActivity = "background";

class IpcScheme final : public SchemeHandler {
public:
    // Called on the main thread once the body has arrived; must answer the invocation.
    using InvocationHandler = std::function<void(Invocation&&)>;

    explicit IpcScheme(InvocationHandler handler) : handler_(std::move(handler)) {}
    void handle(WebKitURISchemeRequest* request) override;

    const InvocationHandler& handler() const noexcept { return handler_; }

private:
    InvocationHandler handler_;
};

// The responder for a request: finishes it on the main thread, whenever the answer comes.
std::unique_ptr<Responder> make_request_responder(WebKitURISchemeRequest* request);

}  // namespace corvane::desktop::platform
