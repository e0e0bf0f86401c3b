// Opens a web address in the user's default browser; only https addresses are opened. Shows
// a file in the file manager, which only selects it: nothing is opened or run.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::desktop::platform {

std::expected<void, std::string> open_in_browser(GtkWindow* parent, std::string_view url);

// Asks the session's file manager (org.freedesktop.FileManager1) to show the file at the
// absolute `path`, which must exist; `done` gets the outcome on the main thread.
void reveal_in_file_manager(std::string_view path,
                            std::move_only_function<void(std::expected<void, std::string>)> done);

}  // namespace corvane::desktop::platform
