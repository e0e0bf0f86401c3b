#include "desktop/services/update_manifest.hpp"

#include <cstdlib>
#include <set>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "common/json/reader.hpp"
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

namespace json = common::json;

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

namespace {

// A text member, or none when it is null.
std::expected<std::optional<std::string>, std::string> read_text(json::TextReader& reader,
                                                                 std::string_view key) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error().to_string());
    if (*kind == json::Kind::Null) {
        if (auto read = reader.read_null(); !read) return std::unexpected(read.error().to_string());
        return std::nullopt;
    }
    if (*kind != json::Kind::String)
        return std::unexpected("member \"" + std::string(key) + "\" is not a string");
    std::string text;
    if (auto read = reader.read_string(text); !read)
        return std::unexpected(read.error().to_string());
    return text;
}

}  // namespace

std::expected<std::optional<UpdateMetadata>, std::string> read_update_manifest(
    std::string_view body) {
    json::TextReader reader(body);
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error().to_string());
    if (*kind != json::Kind::Object) return std::unexpected("the manifest is not an object");
    if (auto begun = reader.begin_object(); !begun)
        return std::unexpected(begun.error().to_string());

    std::optional<std::string> priority_text;
    std::optional<std::string> reason;
    std::optional<std::string> local_access;
    // Two readers of one manifest must never see two different updates: a member named
    // twice, read here or by the updater, makes the whole manifest unreadable.
    std::set<std::string, std::less<>> seen;
    std::string scratch;
    for (bool first = true;; first = false) {
        std::string_view name;
        auto more = reader.next_member(first, name, scratch);
        if (!more) return std::unexpected(more.error().to_string());
        if (!*more) break;
        if (!seen.emplace(name).second)
            return std::unexpected("member \"" + std::string(name) + "\" occurs twice");
        std::optional<std::string>* target = nullptr;
        if (name == "update_priority")
            target = &priority_text;
        else if (name == "critical_reason")
            target = &reason;
        else if (name == "critical_local_access")
            target = &local_access;
        if (target == nullptr) {
            if (auto skipped = reader.skip_value(); !skipped)
                return std::unexpected(skipped.error().to_string());
            continue;
        }
        const std::string key(name);
        auto text = read_text(reader, key);
        if (!text) return std::unexpected(std::move(text.error()));
        *target = std::move(*text);
    }
    if (auto finished = reader.finish(); !finished)
        return std::unexpected(finished.error().to_string());

    UpdateMetadata metadata;
    if (priority_text) {
        bool known = false;
        for (std::size_t i = 0; i < kUpdatePriorityNames.size(); ++i) {
            if (*priority_text == kUpdatePriorityNames[i]) {
                metadata.priority = static_cast<UpdatePriority>(i);
                known = true;
            }
        }
        if (!known) return std::unexpected("unknown update_priority \"" + *priority_text + "\"");
    }
    if (metadata.priority == UpdatePriority::Optional && !reason) return std::nullopt;
    metadata.critical_reason = std::move(reason);
    if (local_access && (*local_access == "blocked" || *local_access == "read_only"))
        metadata.critical_local_access = std::move(local_access);
    return metadata;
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
