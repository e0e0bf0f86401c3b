// Where the webview may go: only the application's own pages. An https link the user
// follows opens in the default browser instead; everything else is refused, and so is
// every request for a new window.
#pragma once

#include <string_view>

#include "desktop/os/navigation_policy.hpp"

namespace corvane::desktop {

using os::NavigationVerdict;

// `uri` as WebKit normalised it (lower-case scheme and host). The windows' navigation
// policy.
NavigationVerdict judge_navigation(std::string_view uri, bool new_window, bool user_gesture);

// "app://localhost", alone or followed by a path, query or fragment.
bool is_app_uri(std::string_view uri);
// "https://" followed by a host.
bool is_https_uri(std::string_view uri);

}  // namespace corvane::desktop
