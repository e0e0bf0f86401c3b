// Links of the application's own scheme, "corvane:", opened elsewhere on the machine.
// The backend does not interpret them: each is handed to the windows as a "deep-link"
// event in a normalised text form, and the interface decides what it means. The links
// can carry an e-mail address and a Secret Key, so they are never written to the log.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::desktop {

class Shell;

inline constexpr std::string_view kDeepLinkScheme = "corvane";

// Longer texts are not links anyone means to open.
inline constexpr std::size_t kMaxDeepLinkLength = 8192;

// The link in the form of a parsed URL: surrounding spaces and control characters cut,
// tabs and line breaks dropped, the scheme lower-cased, every byte that cannot stand in
// a URL (spaces, controls, non-ASCII, quotes and angle brackets) percent-encoded. None
// for another scheme, a text without a scheme, or a text that is too long.
std::optional<std::string> normalize_deep_link(std::string_view text);

// The event's payload: {"url": url}.
std::string deep_link_payload(std::string_view url);

// For each link in order: log "Deep link received" and emit "deep-link" to every
// window. Links of other schemes are dropped. The normalised links that were emitted.
std::size_t handle_deep_links(std::span<const std::string> links, Shell& shell);

}  // namespace corvane::desktop
