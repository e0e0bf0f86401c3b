// Serves the embedded interface on "app://localhost": MIME types, the entry page for any
// path that is not an asset, and the content-security policy in the response headers.
#pragma once

#include "desktop/assets/asset_server.hpp"
#include "desktop/platform/web_context.hpp"

namespace corvane::desktop::platform {

class AssetScheme final : public SchemeHandler {
public:
    explicit AssetScheme(const assets::AssetServer& server) : server_(server) {}
    void handle(WebKitURISchemeRequest* request) override;

private:
    const assets::AssetServer& server_;
};

// The host of a URI, or empty when it has none or does not parse.
std::string uri_host(const char* uri);

// Finishes `request` with `body`, taking it over; `headers` may be null.
void finish_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                    const char* content_type, GBytes* body, SoupMessageHeaders* headers);

}  // namespace corvane::desktop::platform
