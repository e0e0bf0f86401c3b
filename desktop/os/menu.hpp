// The native menus as the program describes them and the platform draws them: the items
// of the tray menu and of the application menu bar, and what the platform asks of the
// description when the user picks an item or changes the language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::os {

namespace menu {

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

enum class TrayAction { None, Show, Lock, Quit };

}  // namespace menu

class MenuModel {
public:
    virtual ~MenuModel() = default;

    virtual std::string_view tray_id() const = 0;
    virtual std::string_view tray_tooltip() const = 0;
    // The tray's items in the chosen language.
    virtual std::vector<menu::Item> tray_menu(bool chinese) const = 0;
    virtual menu::TrayAction tray_action(std::string_view id) const = 0;
    // The menu bar as it is created.
    virtual std::vector<menu::Item> application_menu() const = 0;
    // The bar's labels in the chosen language.
    virtual void relabel(std::vector<menu::Item>& bar, bool chinese) const = 0;
    // The event a plain item of the bar sends to every window; none for any other id.
    virtual std::optional<std::string_view> menu_event(std::string_view id) const = 0;
};

}  // namespace corvane::desktop::os
