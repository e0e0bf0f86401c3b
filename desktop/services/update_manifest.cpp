/*
 * Builds the manifest's address, fetches it with one GET and decides how far its urgency may be
 * acted upon. fetch_update_metadata puts request_update_manifest on the blocking pool; that takes
 * the body from fetch_manifest_body and hands it to checked_update_metadata. A critical priority
 * gets through only when the signed trusted comment repeats it, while a lesser one passes as read.
 * An empty optional means there is nothing to report, and an error is text.
 */
#include "desktop/services/update_manifest.hpp"

#include <cstdlib>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "core/rest/transport.hpp"
#include "desktop/services/updater.hpp"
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
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string name(kUpdateBaseVariable);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
    return CORVANE_DEFAULT_UPDATE_BASE;
}

std::string_view update_current_version() { return CORVANE_VERSION; }

std::string manifest_url() {
    std::string url = update_base();
    // Version 1.2.3 gives a path ending in "/linux/x86_64/1.2.3". The parts are appended
    // unescaped, so a version must hold only characters that a path allows.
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
    // Tested before the range below, because 204 lies within 200 to 299 and would otherwise go on
    // as an empty manifest.
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299) {
        namespace http = boost::beast::http;
        return std::unexpected(
            "manifest endpoint returned " + std::to_string(response->status) + " " +
            std::string(http::obsolete_reason(static_cast<http::status>(response->status))));
    }
    // Looked at only after the status, so an oversized error page is reported by its status and
    // not by its size.
    if (response->body_too_large)
        return std::unexpected(std::string(kManifestParseFailed) + "the manifest is larger than " +
                               std::to_string(kMaxManifestBytes) + " bytes");
    if (response->body_error)
        return std::unexpected(std::string(kManifestParseFailed) + *response->body_error);
    return std::string(response->body.view());
}

namespace {

// The value of the field `name` in a trusted comment of tab-separated "name:value" fields.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    // Goes from left to right and returns the first match, so a repeated field keeps its first
    // value. In a field "version:1.2.3" the name "version" gives "1.2.3"; the ':' test keeps it
    // from matching "versions:2", and the size test makes that index valid. The result points into
    // `comment` and must not outlive it.
    while (!comment.empty()) {
        const auto end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return field.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The trusted comment of this platform's build signature, when it verifies under `key`
// and names the manifest's version, newer than the running one.
std::optional<std::string> signed_release_comment(std::string_view body,
                                                  std::string_view current_version,
                                                  const UpdatePublicKey& key) {
    auto update = read_available_update(body, current_version);
    if (!update || !*update) return std::nullopt;
    auto comment = verify_update_comment(key, (*update)->signature);
    if (!comment) return std::nullopt;
    // The signature covers the comment, not the manifest around it. Without this test a genuine
    // comment from one release would also vouch for a manifest that names another. A missing field
    // is an empty optional, which equals no version.
    if (comment_field(*comment, "version") != std::string_view((*update)->version))
        return std::nullopt;
    return std::move(*comment);
}

}  // namespace

std::expected<std::optional<UpdateMetadata>, std::string> checked_update_metadata(
    std::string_view body, std::string_view current_version,
    const std::optional<UpdatePublicKey>& key) {
    auto metadata = read_update_manifest(body);
    // An error, an empty result and any lesser priority go back unchanged, without a signature
    // check.
    if (!metadata || !*metadata || (*metadata)->priority != UpdatePriority::Critical)
        return metadata;
    UpdateMetadata& gate = **metadata;
    // No key has the same effect as a failed check: the critical manifest is lowered to
    // recommended.
    const auto comment = key ? signed_release_comment(body, current_version, *key) : std::nullopt;
    if (!comment || comment_field(*comment, "update_priority") != "critical") {
        // Unsigned, it may only offer the update.
        return UpdateMetadata{.priority = UpdatePriority::Recommended,
                              .critical_reason = std::nullopt,
                              .critical_local_access = std::nullopt};
    }
    const auto access = comment_field(*comment, "critical_local_access");
    // Cleared first, so that the unsigned body's value does not survive when the comment has no
    // such field or an unknown value in it.
    gate.critical_local_access = std::nullopt;
    if (access == "blocked" || access == "read_only")
        gate.critical_local_access = std::string(*access);
    const auto reason = comment_field(*comment, "critical_reason");
    // Replaces the body's reason even when the comment has none. The signed text has not been
    // through plain_reason yet, so it is filtered and cut here.
    gate.critical_reason = reason ? std::optional(plain_reason(*reason)) : std::nullopt;
    return metadata;
}

std::expected<std::optional<UpdateMetadata>, std::string> request_update_manifest(
    const core::rest::Transport& transport, const std::string& url) {
    auto body = fetch_manifest_body(transport, url);
    // These errors already carry their prefix; only those of the reader get one below.
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::nullopt;
    auto metadata =
        checked_update_metadata(**body, update_current_version(), builtin_update_public_key());
    if (!metadata) return std::unexpected(std::string(kManifestParseFailed) + metadata.error());
    return metadata;
}

boost::asio::awaitable<std::expected<std::optional<UpdateMetadata>, std::string>>
fetch_update_metadata(AppState& state) {
    auto transport = state.http_client();
    // The closure holds its own transport handle and address, so the work on the pool does not
    // read `state`.
    auto work = [transport, url = manifest_url()] {
        return request_update_manifest(*transport, url);
    };
    co_return co_await on_blocking_pool(std::move(work));
}

}  // namespace corvane::desktop
