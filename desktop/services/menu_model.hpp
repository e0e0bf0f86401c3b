// The native menus as data: the tray's three items, the application menu bar with its
// four submenus, their labels in English and Simplified Chinese, and what each item does.
// The platform layer draws these and hands the items' ids back here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::menu {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Corvane";

// Items the platform supplies with its own behaviour and its own label.
enum class Standard {
    About,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    CloseWindow,
};

struct Item {
    enum class Kind { Plain, Standard, Separator, Submenu };
    Kind kind = Kind::Plain;
    std::string id;           // plain items and submenus; may be empty for a submenu
    std::string text;         // plain items and submenu titles
    std::string accelerator;  // GTK form ("<Primary>" is Control); empty for none
    menu::Standard standard = Standard::About;
    std::vector<Item> items;  // a submenu's items

    bool operator==(const Item&) const = default;
};

// The label of an id in the chosen language; "Corvane" for any other id.
std::string_view label(std::string_view id, bool chinese);

// The tray menu: "show", "lock", "quit" with their labels.
std::vector<Item> tray_menu(bool chinese);

// The menu bar as it is created, always in English (the preferences item reads
// "Preferences…" until the labels are first set).
std::vector<Item> application_menu();

// Gives the Edit, View and Window submenus and the settings, update and trash items the
// labels of the chosen language; every other title and item stays as it is.
void relabel(std::vector<Item>& bar, bool chinese);

// The event an application menu item sends to every window; none for any other id.
std::optional<std::string_view> menu_event(std::string_view id);

enum class TrayAction { None, Show, Lock, Quit };
TrayAction tray_action(std::string_view id);

}  // namespace corvane::desktop::menu
