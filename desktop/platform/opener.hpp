// Opens a web address in the user's default browser; only https addresses are opened.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <string>
#include <string_view>

namespace corvane::desktop::platform {

std::expected<void, std::string> open_in_browser(GtkWindow* parent, std::string_view url);

}  // namespace corvane::desktop::platform
