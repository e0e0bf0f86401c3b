// The native menus as data: the tray's three items, the application menu bar with its
// four submenus, their labels in English and Simplified Chinese, and what each item does.
// The platform layer draws these through model() and hands the items' ids back here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/os/menu.hpp"

namespace corvane::desktop::menu {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Corvane";

using os::menu::Item;
using os::menu::Standard;
using os::menu::TrayAction;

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

TrayAction tray_action(std::string_view id);

// The menus above as the platform's native menus read them.
const os::MenuModel& model();

}  // namespace corvane::desktop::menu
