/*
 * Classifies an address by its leading text, without parsing it, and combines the class with the
 * two flags into a verdict. The comparison is case-sensitive, so it relies on a lower-case scheme
 * and host.
 */
#include "desktop/services/navigation.hpp"

namespace corvane::desktop {

namespace {

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

}  // namespace

bool is_app_uri(std::string_view uri) {
    constexpr std::string_view kPrefix = "app://localhost";
    if (!uri.starts_with(kPrefix)) return false;
    return uri.size() == kPrefix.size() || ends_authority(uri[kPrefix.size()]);
}

bool is_https_uri(std::string_view uri) {
    constexpr std::string_view kPrefix = "https://";
    if (!uri.starts_with(kPrefix)) return false;
    const std::string_view rest = uri.substr(kPrefix.size());
    return !rest.empty() && !ends_authority(rest.front());
}

NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture) {
    if (is_app_uri(uri)) return new_window ? NavigationVerdict::Refuse : NavigationVerdict::Allow;
    // A link the user followed; never a page that moves itself away on its own.
    if (is_https_uri(uri) && user_gesture) return NavigationVerdict::OpenInBrowser;
    return NavigationVerdict::Refuse;
}

}  // namespace corvane::desktop
