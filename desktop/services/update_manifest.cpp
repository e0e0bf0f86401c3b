#include "desktop/services/update_manifest.hpp"

#include <cstdlib>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "core/rest/transport.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"

#ifndef CORVANE_DEFAULT_UPDATE_BASE
#error "CORVANE_DEFAULT_UPDATE_BASE is set by desktop/services/CMakeLists.txt"
#endif
#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by desktop/services/CMakeLists.txt"
#endif

namespace corvane::desktop {

std::string update_base() {
    const std::string name(kUpdateBaseVariable);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
    return CORVANE_DEFAULT_UPDATE_BASE;
}

std::string_view update_current_version() { return CORVANE_VERSION; }

std::string manifest_url() {
    std::string url = update_base();
    for (std::string_view part : {kUpdatePlatform, kUpdateArch, update_current_version()}) {
        url += '/';
        url += part;
    }
    return url;
}

std::expected<std::optional<std::string>, std::string> fetch_manifest_body(
    const core::rest::Transport& transport, const std::string& url,
    std::chrono::milliseconds timeout) {
    core::rest::HttpRequest request;
    request.method = core::rest::Method::Get;
    request.url = url;
    request.max_body_bytes = kMaxManifestBytes;
    request.timeout = timeout;
    auto response = transport.send(request);
    if (!response) return std::unexpected("fetch manifest failed: " + response.error().description);
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299) {
        namespace http = boost::beast::http;
        return std::unexpected(
            "manifest endpoint returned " + std::to_string(response->status) + " " +
            std::string(http::obsolete_reason(static_cast<http::status>(response->status))));
    }
    if (response->body_too_large)
        return std::unexpected(std::string(kManifestParseFailed) + "the manifest is larger than " +
                               std::to_string(kMaxManifestBytes) + " bytes");
    if (response->body_error)
        return std::unexpected(std::string(kManifestParseFailed) + *response->body_error);
    return std::string(response->body.view());
}

std::expected<std::optional<UpdateMetadata>, std::string> request_update_manifest(
    const core::rest::Transport& transport, const std::string& url) {
    auto body = fetch_manifest_body(transport, url);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::nullopt;
    auto metadata = read_update_manifest(**body);
    if (!metadata) return std::unexpected(std::string(kManifestParseFailed) + metadata.error());
    return metadata;
}

boost::asio::awaitable<std::expected<std::optional<UpdateMetadata>, std::string>>
fetch_update_metadata(AppState& state) {
    auto transport = state.http_client();
    auto work = [transport, url = manifest_url()] {
        return request_update_manifest(*transport, url);
    };
    co_return co_await on_blocking_pool(std::move(work));
}

}  // namespace corvane::desktop
