/*
 * Builds the menus as trees of plain data and turns the ids of chosen items back into actions or
 * event names. The ids tie the steps together: the builders put them on items, relabel finds texts
 * by them, and menu_event and tray_action receive them again, so an id has to be spelled alike in
 * all these places. Tray texts come from the label table at once, while the menu bar starts with
 * literal English texts that relabel later overwrites in place. The class at the end forwards to
 * these functions and keeps no data.
 */
#include "desktop/services/menu_model.hpp"

#include <array>

namespace corvane::desktop::menu {
namespace {

struct Label {
    std::string_view id;
    std::string_view english;
    std::string_view chinese;
};

// label takes the first row whose id matches. The English text for "preferences" differs from the
// one application_menu starts with, so relabelling turns "Preferences…" into "Settings…" even when
// the language is English.
constexpr std::array kLabels = {
    Label{"show", "Show Corvane", "显示 Corvane"},
    Label{"lock", "Lock Vault", "锁定密码库"},
    Label{"quit", "Quit", "退出"},
    Label{"edit-menu", "Edit", "编辑"},
    Label{"view-menu", "View", "显示"},
    Label{"window-menu", "Window", "窗口"},
    Label{"preferences", "Settings…", "设置…"},
    Label{"check_updates", "Check for Updates…", "检查更新…"},
    Label{"recently_deleted", "Recently Deleted", "最近删除"},
};

Item plain(std::string id, std::string text, std::string accelerator = {}) {
    Item item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.accelerator = std::move(accelerator);
    return item;
}

Item standard(Standard which) {
    Item item;
    item.kind = Item::Kind::Standard;
    item.standard = which;
    return item;
}

Item separator() {
    Item item;
    item.kind = Item::Kind::Separator;
    return item;
}

Item submenu(std::string id, std::string title, std::vector<Item> items) {
    Item item = plain(std::move(id), std::move(title));
    item.kind = Item::Kind::Submenu;
    item.items = std::move(items);
    return item;
}

// The first submenu of the bar has an empty id and so keeps its title.
bool is_relabelled_submenu(std::string_view id) {
    return id == "window-menu" || id == "edit-menu" || id == "view-menu";
}

bool is_relabelled_item(std::string_view id) {
    return id == "preferences" || id == "check_updates" || id == "recently_deleted";
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view label(std::string_view id, bool chinese) {
    for (const Label& entry : kLabels) {
        if (entry.id == id) return chinese ? entry.chinese : entry.english;
    }
    return "Corvane";
}

std::vector<Item> tray_menu(bool chinese) {
    std::vector<Item> items;
    for (std::string_view id : {"show", "lock", "quit"}) {
        items.push_back(plain(std::string(id), std::string(label(id, chinese))));
    }
    return items;
}

std::vector<Item> application_menu() {
    return {
        submenu(
            {}, "Corvane",
            {standard(Standard::About), separator(), plain("check_updates", "Check for Updates…"),
             plain("preferences", "Preferences…"), separator(), standard(Standard::Quit)}),
        submenu("edit-menu", "Edit",
                {standard(Standard::Undo), standard(Standard::Redo), separator(),
                 standard(Standard::Cut), standard(Standard::Copy), standard(Standard::Paste),
                 standard(Standard::SelectAll)}),
        submenu("view-menu", "View",
                {plain("recently_deleted", "Recently Deleted", "<Shift><Primary>d")}),
        submenu("window-menu", "Window",
                {standard(Standard::Minimize), separator(), standard(Standard::CloseWindow)}),
    };
}

void relabel(std::vector<Item>& bar, bool chinese) {
    for (Item& top : bar) {
        if (top.kind != Item::Kind::Submenu) continue;
        // The id is tested first because label answers "Corvane" for an unknown one, which would
        // otherwise become the title.
        if (is_relabelled_submenu(top.id)) top.text = std::string(label(top.id, chinese));
        // Goes one level down only: an item inside a nested submenu would keep its text.
        for (Item& item : top.items) {
            if (item.kind == Item::Kind::Plain && is_relabelled_item(item.id)) {
                item.text = std::string(label(item.id, chinese));
            }
        }
    }
}

std::optional<std::string_view> menu_event(std::string_view id) {
    if (id == "check_updates") return "menu-check-updates";
    if (id == "preferences") return "menu-open-settings";
    if (id == "recently_deleted") return "menu-open-trash";
    return std::nullopt;
}

TrayAction tray_action(std::string_view id) {
    if (id == "show") return TrayAction::Show;
    if (id == "lock") return TrayAction::Lock;
    if (id == "quit") return TrayAction::Quit;
    return TrayAction::None;
}

namespace {

// The "menu::" in front of each forwarded call is needed: inside the class the bare name finds the
// member itself, which would then call itself without end.
class ProgramMenus final : public os::MenuModel {
public:
    std::string_view tray_id() const override { return kTrayId; }
    std::string_view tray_tooltip() const override { return kTrayTooltip; }
    std::vector<Item> tray_menu(bool chinese) const override { return menu::tray_menu(chinese); }
    TrayAction tray_action(std::string_view id) const override { return menu::tray_action(id); }
    std::vector<Item> application_menu() const override { return menu::application_menu(); }
    void relabel(std::vector<Item>& bar, bool chinese) const override {
        menu::relabel(bar, chinese);
    }
    std::optional<std::string_view> menu_event(std::string_view id) const override {
        return menu::menu_event(id);
    }
};

}  // namespace

const os::MenuModel& model() {
    // Built on the first call, once even if several threads arrive together, and kept until the
    // program exits, so callers may hold on to the reference.
    static const ProgramMenus menus;
    return menus;
}

}  // namespace corvane::desktop::menu
