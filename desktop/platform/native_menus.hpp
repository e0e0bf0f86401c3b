// The tray icon (libayatana-appindicator3, seen only where a StatusNotifier host runs, and
// never an error where none does) and the application menu bar of the GtkApplication, drawn
// from the program's menu model. Main thread only, except where said.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/os/menu.hpp"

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
    // The tray image is written into `icon_dir`, where the tray host reads it. `model`
    // outlives the menus.
    NativeMenus(GtkApplication* application, const os::MenuModel& model, MenuHandlers handlers,
                std::filesystem::path icon_dir);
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

    bool has_tray() const noexcept { return indicator_ != nullptr; }
    GtkMenu* tray_menu() const noexcept { return tray_menu_; }
    const std::vector<os::menu::Item>* application_menu() const noexcept {
        return bar_installed_ ? &bar_ : nullptr;
    }

private:
    GtkMenu* localized_menu(bool chinese);
    void install_bar();
    void add_actions();

    GtkApplication* application_;
    const os::MenuModel& model_;
    MenuHandlers handlers_;
    std::filesystem::path icon_dir_;
    GObject* indicator_ = nullptr;
    GtkMenu* tray_menu_ = nullptr;
    std::vector<os::menu::Item> bar_;
    GMenu* bar_menu_ = nullptr;  // the one model the application's windows show
    bool bar_installed_ = false;
    bool chinese_ = false;  // the language last asked for
};

// The handlers of the program's shell: show and focus the main window, run `lock`, exit
// through the guard, emit to every window.
MenuHandlers shell_menu_handlers(DesktopShell& shell, std::function<void()> lock);

// From any thread: relabels `menus` on the main thread and waits for it (called on the
// main thread, it does the work at once). No menus: nothing to relabel.
std::expected<void, std::string> relabel_from_any_thread(NativeMenus* menus, bool chinese);

}  // namespace corvane::desktop::platform
