// The update manifest that the update service publishes for each platform, architecture
// and installed version, and the shell's own request for the three members that say how
// urgent an update is and whether the vault may be used until it is installed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "desktop/services/update_signature.hpp"

namespace corvane::core::rest {
class Transport;
}

namespace corvane::desktop {

class AppState;

enum class UpdatePriority { Optional, Recommended, Critical };

inline constexpr std::array<std::string_view, 3> kUpdatePriorityNames = {"optional", "recommended",
                                                                         "critical"};
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<UpdatePriority>) {
    return kUpdatePriorityNames;
}

struct UpdateMetadata {
    UpdatePriority priority = UpdatePriority::Optional;
    std::optional<std::string> critical_reason;
    // Only "blocked" or "read_only".
    std::optional<std::string> critical_local_access;
};

// Written with every member, in this order, an absent one as null.
constexpr auto json_record(std::type_identity<UpdateMetadata>) {
    namespace j = common::json;
    return j::record<UpdateMetadata>(
        "UpdateMetadata", j::required("priority", &UpdateMetadata::priority),
        j::optional("critical_reason", &UpdateMetadata::critical_reason),
        j::optional("critical_local_access", &UpdateMetadata::critical_local_access));
}

// The update service's base, ending in "/v1": CORVANE_UPDATE_BASE when it is set and not
// empty, else the value compiled in (our own service, beside the built-in API base).
inline constexpr std::string_view kUpdateBaseVariable = "CORVANE_UPDATE_BASE";
std::string update_base();

// This build's platform, architecture and version, as the manifest's path holds them.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
std::string_view update_current_version();
// The base, "/", the platform, "/", the architecture, "/", the version.
std::string manifest_url();

// A larger manifest is refused unread: it is a few members long.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kManifestTimeout{10'000};

// The three members of a manifest body: none when the update is optional and gives no
// reason. Larger than kMaxManifestBytes, not JSON, not an object, a member twice, or a
// member that breaks its rule: the error text (without the "parse manifest json failed: "
// that the request puts before it).
std::expected<std::optional<UpdateMetadata>, std::string> read_update_manifest(
    std::string_view body);

inline constexpr std::string_view kManifestParseFailed = "parse manifest json failed: ";

// The most of a critical reason that is shown.
inline constexpr std::size_t kMaxCriticalReasonBytes = 300;

// A reason as the interface shows it: plain text, every control character (C0, DEL,
// C1) left out, at most kMaxCriticalReasonBytes bytes cut on a character boundary.
std::string plain_reason(std::string_view text);

// The three members as the release signature vouches for them. A service publishes the
// manifest, so a critical priority is acted upon only when this platform's build
// signature verifies under `key` and its trusted comment, tab-separated "name:value"
// fields, holds "update_priority:critical" and a "version:" that is the manifest's and
// newer than `current_version`; the local access and the reason are then the comment's
// "critical_local_access:" and "critical_reason:". Any other critical manifest may only
// offer the update: it reads as recommended, with neither.
std::expected<std::optional<UpdateMetadata>, std::string> checked_update_metadata(
    std::string_view body, std::string_view current_version,
    const std::optional<UpdatePublicKey>& key);

// One GET of the manifest through `transport` (no headers, no body), given up after
// `timeout`: its body, none for 204, or the error text with its fixed prefix. Blocks.
std::expected<std::optional<std::string>, std::string> fetch_manifest_body(
    const core::rest::Transport& transport, const std::string& url,
    std::chrono::milliseconds timeout = kManifestTimeout);

// One GET of the manifest through `transport` (no headers, no body), answered as the
// shell's commands report it: the metadata as checked_update_metadata reads it under the
// build's update key, none (204, or nothing urgent), or the error text with its fixed
// prefix. Blocks: runs on the blocking pool.
std::expected<std::optional<UpdateMetadata>, std::string> request_update_manifest(
    const core::rest::Transport& transport, const std::string& url);

// The manifest request of the commands: the application's transport, on the blocking pool.
boost::asio::awaitable<std::expected<std::optional<UpdateMetadata>, std::string>>
fetch_update_metadata(AppState& state);

}  // namespace corvane::desktop
