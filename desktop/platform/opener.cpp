#include "desktop/platform/opener.hpp"

#include "common/log.hpp"

namespace corvane::desktop::platform {

std::expected<void, std::string> open_in_browser(GtkWindow* parent, std::string_view url) {
    const std::string text(url);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    const bool https = parsed != nullptr && g_strcmp0(g_uri_get_scheme(parsed), "https") == 0 &&
                       g_uri_get_host(parsed) != nullptr && g_uri_get_host(parsed)[0] != '\0';
    if (parsed != nullptr) g_uri_unref(parsed);
    if (!https) return std::unexpected(std::string("Only https addresses can be opened"));
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(parent, text.c_str(), GDK_CURRENT_TIME, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        common::log_warn("Could not open the browser: " + message);
        return std::unexpected(message);
    }
    return {};
}

}  // namespace corvane::desktop::platform
