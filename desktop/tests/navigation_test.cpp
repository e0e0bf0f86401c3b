/*
 * Runs judge_navigation over one table of addresses and compares each verdict with the expected
 * one. The verdict depends on the URI, on whether a new window is asked for and on whether the
 * user acted. Rows share no state, so their order is free and a failing row does not stop the
 * others.
 */
#include "desktop/services/navigation.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::desktop {
namespace {
namespace navigation_test {

TEST(Navigation, OnlyTheApplicationsOwnPagesLoadAndFollowedHttpsLinksOpenOutside) {
    using V = NavigationVerdict;
    struct Case {
        const char* uri;
        bool new_window;
        bool user_gesture;
        V verdict;
    };
    const std::vector<Case> cases = {
        {"app://localhost", false, false, V::Allow},
        {"app://localhost/", false, false, V::Allow},
        {"app://localhost/settings?section=security", false, false, V::Allow},
        {"app://localhost#top", false, true, V::Allow},
        // Another host of the scheme, or a look-alike authority, is not the application.
        {"app://localhost.evil.example/", false, false, V::Refuse},
        {"app://evil/", false, false, V::Refuse},
        {"app://localhost:8080/", false, false, V::Refuse},
        {"app://user@localhost/", false, false, V::Refuse},
        // The application's pages never open in a window of their own.
        {"app://localhost/settings", true, true, V::Refuse},
        {"https://example.com/help", false, true, V::OpenInBrowser},
        {"https://example.com/help", true, true, V::OpenInBrowser},
        // A page that moves itself away, without the user, goes nowhere.
        {"https://example.com/", false, false, V::Refuse},
        {"https://example.com/", true, false, V::Refuse},
        {"https://", false, true, V::Refuse},
        {"http://example.com/", false, true, V::Refuse},
        {"http://127.0.0.1:47821/", false, true, V::Refuse},
        {"file:///etc/passwd", false, true, V::Refuse},
        {"data:text/html,hi", false, true, V::Refuse},
        {"javascript:alert(1)", false, true, V::Refuse},
        {"about:blank", false, false, V::Refuse},
        {"corvane://restore?email=a@b.c", false, true, V::Refuse},
        {"ipc://localhost/get_app_status", false, true, V::Refuse},
        {"", false, false, V::Refuse},
    };
    for (const Case& c : cases) {
        // The inputs are printed because a verdict mismatch alone would not tell which row failed.
        EXPECT_EQ(judge_navigation(c.uri, c.new_window, c.user_gesture), c.verdict)
            << c.uri << " new_window=" << c.new_window << " gesture=" << c.user_gesture;
    }
}

}  // namespace navigation_test
}  // namespace
}  // namespace corvane::desktop
