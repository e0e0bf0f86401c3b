// Reduces the free-text web addresses of items to host names and registrable
// domains, so a site can be shown beside an item and a page matched to its items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::vault {

// The lower-cased host of a URL as a user or a browser wrote it: the text is parsed
// as an absolute URL; if that fails, it is trimmed and parsed again behind
// "https://". A text the first parse accepts is never retried, so "mailto:" and
// "name:port" texts have no host; nor is one that names a scheme of its own.
[[nodiscard]] std::optional<std::string> extract_host(std::string_view text);

// The registrable domain of a host (the label in front of its public suffix, with
// the suffix), lower-cased; none for a bare suffix or a single unlisted label.
[[nodiscard]] std::optional<std::string> registrable_domain(std::string_view host);

// True when the host lies under a suffix that the list names and has a
// registrable domain.
[[nodiscard]] bool is_public_host(std::string_view host);

}  // namespace corvane::vault
