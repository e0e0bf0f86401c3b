// The tray icon (libayatana-appindicator3, seen only where a StatusNotifier host runs, and
// never an error where none does) and the application menu bar of the GtkApplication, drawn
// from the menus of desktop/services/menu_model.hpp. Main thread only, except where said.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/services/menu_model.hpp"

namespace corvane::desktop::platform {

class DesktopShell;

// What the menus' items do; each runs on the main thread and reports nothing.
struct MenuHandlers {
    std::function<void()> show;                        // tray "show"
    std::function<void()> lock;                        // tray "lock": the lock sequence
    std::function<void()> quit;                        // tray "quit" and the Quit item
    std::function<void(std::string_view event)> emit;  // to every window, null payload
};

class NativeMenus {
public:
    // The tray image is written into `icon_dir`, where the tray host reads it.
    NativeMenus(GtkApplication* application, MenuHandlers handlers, std::filesystem::path icon_dir);
    ~NativeMenus();
    NativeMenus(const NativeMenus&) = delete;
    NativeMenus& operator=(const NativeMenus&) = delete;

    // The tray icon "main-tray" with its menu in English.
    std::expected<void, std::string> create_tray();
    // The menu bar with its four submenus and their actions and accelerator.
    std::expected<void, std::string> install_application_menu();
    // The labels of the chosen language on the menu bar (when installed) and the tray
    // (when created).
    std::expected<void, std::string> relabel(bool chinese);

    // The tray's lock item runs this.
    void set_lock(std::function<void()> lock) { handlers_.lock = std::move(lock); }

    bool has_tray() const noexcept { return indicator_ != nullptr; }
    GtkMenu* tray_menu() const noexcept { return tray_menu_; }
    const std::vector<menu::Item>* application_menu() const noexcept {
        return bar_installed_ ? &bar_ : nullptr;
    }

private:
    GtkMenu* localized_menu(bool chinese);
    void install_bar();
    void add_actions();

    GtkApplication* application_;
    MenuHandlers handlers_;
    std::filesystem::path icon_dir_;
    GObject* indicator_ = nullptr;
    GtkMenu* tray_menu_ = nullptr;
    std::vector<menu::Item> bar_;
    bool bar_installed_ = false;
};

// The handlers of the program's shell: show and focus the main window, run `lock`, exit
// through the guard, emit to every window.
MenuHandlers shell_menu_handlers(DesktopShell& shell, std::function<void()> lock);

// The setup hook's two steps for the running shell, on the main thread: the tray, whose
// lock item runs `lock` (the lock sequence), and the menu bar. Both are kept for
// relabelling.
std::expected<void, std::string> create_tray(DesktopShell& shell, std::function<void()> lock);
std::expected<void, std::string> build_application_menu(DesktopShell& shell);

// The menus that `relabel_installed_menus` works on (none: nothing to relabel).
void set_installed_menus(std::unique_ptr<NativeMenus> menus);

// From any thread: relabels the installed menus on the main thread and waits for it
// (called on the main thread, it does the work at once).
std::expected<void, std::string> relabel_installed_menus(bool chinese);

}  // namespace corvane::desktop::platform
