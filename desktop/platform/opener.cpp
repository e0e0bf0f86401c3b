/*
 * Passes web addresses to the desktop's default browser and asks the session's file manager to
 * show a file. Both check their input before anything leaves the program. Opening an address
 * answers at once, while showing a file answers through a callback, since the file manager replies
 * over D-Bus.
 */
#include "desktop/platform/opener.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "common/log.hpp"

namespace corvane::desktop::platform {

std::expected<void, std::string> open_in_browser(GtkWindow* parent, std::string_view url) {
    const std::string text(url);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    // GUri gives the scheme in lower case, so "HTTPS" passes too. An http or file address is
    // refused, as is an https one with an empty host. The result is worked out before the unref
    // because both strings belong to `parsed`.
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

// `done` is called once: before this returns when a check or the bus connection fails, otherwise
// later from the main loop when the reply or an error comes.
void reveal_in_file_manager(std::string_view path,
                            std::move_only_function<void(std::expected<void, std::string>)> done) {
    const std::filesystem::path file{std::string(path)};
    std::error_code missing;
    // The error_code form does not throw; a path that cannot be examined counts as missing.
    if (!file.is_absolute() || !std::filesystem::exists(file, missing)) {
        done(std::unexpected(std::string("There is no such file to show")));
        return;
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        done(std::unexpected(std::string("There is no such file to show")));
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (bus == nullptr) {
        std::string message = failure != nullptr ? failure->message : "no session bus";
        if (failure != nullptr) g_error_free(failure);
        // On this path no g_variant_new consumes the builder, so it has to be cleared by hand.
        g_variant_builder_clear(&uris);
        done(std::unexpected(message));
        return;
    }
    using Done = std::move_only_function<void(std::expected<void, std::string>)>;
    // Waits at most 5000 ms for the reply, without blocking the caller.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back ownership of the callback, so it is freed on both ways out.
            std::unique_ptr<Done> finish(static_cast<Done*>(data));
            GError* error = nullptr;
            GVariant* answer =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (answer == nullptr) {
                std::string message = error != nullptr ? error->message : "unknown error";
                if (error != nullptr) g_error_free(error);
                common::log_warn("No file manager showed the file: " + message);
                (*finish)(std::unexpected(message));
                return;
            }
            g_variant_unref(answer);
            (*finish)({});
        },
        new Done(std::move(done)));
    // The pending call keeps its own reference to the connection.
    g_object_unref(bus);
}

}  // namespace corvane::desktop::platform
