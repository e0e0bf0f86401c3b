// The application configuration built into the program.
#pragma once

#include <string_view>

namespace corvane::desktop {

inline constexpr std::string_view kAppVersion = CORVANE_VERSION;

struct MainWindowConfig {
    std::string_view label = "main";
    std::string_view url = "app://localhost/";  // the entry page, through the fallback
    std::string_view title = "Corvane";         // what task bars and window switchers show
    int width = 1100;
    int height = 700;
    int min_width = 900;
    int min_height = 600;
};

}  // namespace corvane::desktop
