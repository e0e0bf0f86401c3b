// Where a window's webview may go: the program's rule, which the windows ask before every
// navigation and every new window.
#pragma once

#include <functional>
#include <string_view>

namespace corvane::desktop::os {

enum class NavigationVerdict { Allow, OpenInBrowser, Refuse };

// `uri` as WebKit normalised it (lower-case scheme and host). A window without a policy
// refuses everything.
using NavigationPolicy =
    std::function<NavigationVerdict(std::string_view uri, bool new_window, bool user_gesture)>;

}  // namespace corvane::desktop::os
