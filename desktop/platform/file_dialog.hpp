// The desktop's own file dialogs (through the portal when the session has one).
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::desktop::platform {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
    std::optional<std::string> default_path;  // a file name, or a path to preselect
    std::vector<DialogFilter> filters;
    std::string title;  // empty: the toolkit's own, which is the program's file name
};

struct OpenDialogOptions {
    bool multiple = false;
    bool directory = false;
    std::vector<DialogFilter> filters;
    std::string title;
};

// What a file dialog is for, which its title says.
enum class FileDialogKind : std::uint8_t { Save, OpenFile, OpenFiles, OpenFolder };

// The title of our dialogs, in the interface's language (Chinese or English).
std::string file_dialog_title(FileDialogKind kind, bool chinese);

// Each calls `done` once, on the main thread: the chosen path(s), or none when cancelled.
void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::move_only_function<void(std::optional<std::string>)> done);
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::move_only_function<void(std::optional<std::vector<std::string>>)> done);

}  // namespace corvane::desktop::platform
