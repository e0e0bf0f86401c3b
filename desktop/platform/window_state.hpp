// Keeps each window's size, position and maximised state between runs, in a small JSON
// file ("window-state.json" in the data folder).
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <string_view>

#include "common/json/value.hpp"

namespace corvane::desktop::platform {

class WindowStateStore {
public:
    explicit WindowStateStore(std::filesystem::path file);

    // Before the window is shown: the remembered geometry, if any and if sound.
    void restore(GtkWindow* window, std::string_view label) const;
    // Remembers the window's current geometry (written by `save`).
    void capture(GtkWindow* window, std::string_view label);
    // Writes the file through the private file writer (mode 0600, replaced in one step);
    // a failure is logged and otherwise ignored.
    void save() const;

private:
    std::filesystem::path file_;
    common::json::Value state_;
};

}  // namespace corvane::desktop::platform
