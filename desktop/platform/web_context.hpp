// The one WebKit context every window shares: a persistent website-data folder (so both
// windows see the same local storage) and the two URI schemes of the program, the asset
// scheme that serves the interface and the "ipc" scheme that carries commands.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string_view>

namespace corvane::desktop::platform {

// The interface's origin is "app://localhost"; it is not the deep-link scheme "corvane".
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

// A handler of one scheme's requests, called on the main thread.
class SchemeHandler {
public:
    virtual ~SchemeHandler() = default;
    virtual void handle(WebKitURISchemeRequest* request) = 0;
};

class WebContext {
public:
    // `website_data` holds local storage and the webview's caches. The handlers must
    // outlive the context.
    WebContext(const std::filesystem::path& website_data, SchemeHandler& assets,
               SchemeHandler& ipc);
    ~WebContext();
    WebContext(const WebContext&) = delete;
    WebContext& operator=(const WebContext&) = delete;

    WebKitWebContext* get() const noexcept { return context_; }

private:
    WebKitWebContext* context_ = nullptr;
};

}  // namespace corvane::desktop::platform
