/*
 * Turns the program's menu model into two GTK surfaces: an AppIndicator tray icon with a GtkMenu,
 * and a GMenu bar whose items fire "app." actions on the GtkApplication. A tray click is mapped
 * from the item's id to a handler, while a bar item works through its action on a handler, the
 * active window or the web view inside it. A language change refills the bar in place and replaces
 * the tray menu. The actions and tray items hold a raw pointer to the NativeMenus object, so its
 * destructor takes them down.
 */
#include "desktop/platform/native_menus.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "common/log.hpp"
#include "common/private_file.hpp"
#include "desktop/platform/desktop_shell.hpp"
#include "desktop/platform/main_thread.hpp"

namespace corvane::desktop::platform {
namespace {

namespace menu = os::menu;

// Object data key under which each tray item carries its model id, read back when the item is
// activated.
constexpr char kIdKey[] = "corvane-menu-id";
// Both the stem of the PNG file and the icon name given to the indicator; the two must agree for
// the host to find the image.
constexpr char kTrayIconName[] = "corvane-tray";
// In pixels. tray_png mixes this with fixed coordinates, so another size needs the padlock redrawn
// as well.
constexpr int kTrayIconSize = 44;

// GAction names allow no underscore, so each item id has an action name of its own.
struct ActionName {
    std::string_view id;
    const char* action;
};
// Read by the menu builder, by add_actions and by the destructor. add_actions dereferences the
// model's menu_event for each id, so list only ids that have an event there.
constexpr ActionName kPlainActions[] = {
    {"check_updates", "check-updates"},
    {"preferences", "preferences"},
    {"recently_deleted", "recently-deleted"},
};

struct StandardItem {
    menu::Standard which;
    const char* action;
    const char* label;
    const char* chinese;
    const char* accelerator = nullptr;  // GTK form; the page's editing keys stay the page's
};
// The standard items, in the interface's language like the rest of the bar (no system
// menu translates them here). Quit has Control+Q, this platform's form of the Command+Q
// of others.
constexpr StandardItem kStandardItems[] = {
    {menu::Standard::About, "about", "About Corvane", "关于 Corvane"},
    {menu::Standard::Quit, "quit", "Quit Corvane", "退出 Corvane", "<Primary>q"},
    {menu::Standard::Undo, "undo", "Undo", "撤销"},
    {menu::Standard::Redo, "redo", "Redo", "重做"},
    {menu::Standard::Cut, "cut", "Cut", "剪切"},
    {menu::Standard::Copy, "copy", "Copy", "复制"},
    {menu::Standard::Paste, "paste", "Paste", "粘贴"},
    {menu::Standard::SelectAll, "select-all", "Select All", "全选"},
    {menu::Standard::Minimize, "minimize", "Minimize", "最小化"},
    {menu::Standard::CloseWindow, "close-window", "Close Window", "关闭窗口"},
};

// Null for an id outside the table; callers then leave the item out of the bar and bind no
// accelerator to it.
const char* plain_action(std::string_view id) {
    for (const ActionName& entry : kPlainActions) {
        if (entry.id == id) return entry.action;
    }
    return nullptr;
}

// Falls back to the first table entry, so the reference is valid even for a value the table lacks.
const StandardItem& standard_item(menu::Standard which) {
    for (const StandardItem& entry : kStandardItems) {
        if (entry.which == which) return entry;
    }
    return kStandardItems[0];
}

// The tray image: a white padlock on a rounded blue square, readable on light and dark
// panels alike.
common::SecretBytes tray_png() {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTrayIconSize, kTrayIconSize);
    cairo_t* cr = cairo_create(surface);
    const double s = kTrayIconSize;
    // Adds a closed path of four quarter circles, clockwise from the top right; cairo draws the
    // straight edges between them. The new sub-path keeps cairo from first drawing a line from the
    // previous point.
    auto rounded = [&](double x, double y, double w, double h, double r) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
        cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
    };
    // With s = 44 the square runs from 2 to 42 both ways, which leaves a margin of 2 pixels.
    rounded(2, 2, s - 4, s - 4, 9);
    cairo_set_source_rgb(cr, 0.18, 0.43, 0.87);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 3.5);
    // The shackle: the half circle runs over the top from (15, 19) to (29, 19), and a short leg
    // goes down to y = 22 on each side. The body, drawn later from y = 21, covers the ends of the
    // legs.
    cairo_arc(cr, s / 2, 19, 7, G_PI, 2 * G_PI);
    cairo_line_to(cr, s / 2 + 7, 22);
    cairo_move_to(cr, s / 2 - 7, 19);
    cairo_line_to(cr, s / 2 - 7, 22);
    cairo_stroke(cr);
    // The body spans x from 11 to 33 and y from 21 to 36; the blue dot after it is the keyhole, so
    // it has to be painted last.
    rounded(11, 21, s - 22, 15, 3);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.18, 0.43, 0.87);
    cairo_arc(cr, s / 2, 27.5, 2.5, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_destroy(cr);

    common::SecretBytes png;
    // Cairo hands over the encoded image in pieces, which are appended in order. If the surface
    // could not be made nothing is written, and create_tray reports the empty result.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int length) {
            static_cast<common::SecretBytes*>(out)->append(std::span(data, length));
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

// Depth-first search that stops at the first web view. The list of children is a fresh copy to be
// freed, but the widgets in it stay the container's.
WebKitWebView* find_webview(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
        found = find_webview(GTK_WIDGET(child->data));
    }
    g_list_free(children);
    return found;
}

GtkWindow* active_window(GtkApplication* application) {
    return gtk_application_get_active_window(application);
}

// Does nothing when no window is active or the active one holds no web view.
void edit_in_active_window(GtkApplication* application, const char* command) {
    GtkWindow* window = active_window(application);
    if (window == nullptr) return;
    if (WebKitWebView* view = find_webview(GTK_WIDGET(window))) {
        webkit_web_view_execute_editing_command(view, command);
    }
}

// Each run of items between separators becomes one section, which GTK sets apart with a line.
// Empty runs are skipped: A, separator, separator, B gives two sections, not three. The caller
// owns the returned reference.
GMenu* build_submenu(const std::vector<menu::Item>& items, bool chinese) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
            g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        }
        // The submenu took its own reference when the section was appended, so ours is dropped in
        // both cases. A fresh section follows even after the last call, which is why one more
        // unref comes after the loop.
        g_object_unref(section);
        section = g_menu_new();
    };
    for (const menu::Item& item : items) {
        switch (item.kind) {
            case menu::Item::Kind::Separator:
                close_section();
                break;
            case menu::Item::Kind::Standard: {
                const StandardItem& entry = standard_item(item.standard);
                // GtkApplication exposes its actions to menus under the "app" prefix, so "quit" is
                // addressed as "app.quit" here but added to the action map without the prefix.
                const std::string action = std::string("app.") + entry.action;
                GMenuItem* standard =
                    g_menu_item_new(chinese ? entry.chinese : entry.label, action.c_str());
                if (entry.accelerator != nullptr) {
                    g_menu_item_set_attribute(standard, "accel", "s", entry.accelerator);
                }
                g_menu_append_item(section, standard);
                g_object_unref(standard);
                break;
            }
            case menu::Item::Kind::Plain: {
                const char* name = plain_action(item.id);
                // An id without an action is left out, since its entry could not do anything.
                if (name == nullptr) break;
                const std::string action = std::string("app.") + name;
                GMenuItem* entry = g_menu_item_new(item.text.c_str(), action.c_str());
                // Keeps the model's own id on the entry, as the action name may be spelled
                // differently ("check_updates" against "check-updates").
                g_menu_item_set_attribute(entry, "corvane-id", "s", item.id.c_str());
                if (!item.accelerator.empty()) {
                    g_menu_item_set_attribute(entry, "accel", "s", item.accelerator.c_str());
                }
                g_menu_append_item(section, entry);
                g_object_unref(entry);
                break;
            }
            // Submenus are one level deep: one nested inside another is not shown.
            case menu::Item::Kind::Submenu:
                break;
        }
    }
    close_section();
    g_object_unref(section);
    return submenu;
}

// The indicator without the library's fallback to a GtkStatusIcon when no StatusNotifier
// host runs: that path is deprecated GTK and crashes now and then inside the library, and
// without a host the tray is meant to be absent, not drawn some other way.
struct CorvaneIndicator {
    // GObject requires the parent instance to be the first member; the same holds for the class
    // structure below.
    AppIndicator parent;
};
struct CorvaneIndicatorClass {
    AppIndicatorClass parent_class;
};

// The static local registers the type once, at first use. Class initialisation runs after the
// parent's fields have been copied in, so clearing the two hooks here affects this subclass and
// not AppIndicator itself.
GType corvane_indicator_get_type() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "CorvaneIndicator", sizeof(CorvaneIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
            indicator_class->fallback = nullptr;
            indicator_class->unfallback = nullptr;
        },
        sizeof(CorvaneIndicator), nullptr, GTypeFlags{});
    return type;
}

}  // namespace

// Installs nothing yet. A null application is accepted here and refused by
// install_application_menu; create_tray does not use it.
NativeMenus::NativeMenus(GtkApplication* application, const os::MenuModel& model,
                         MenuHandlers handlers, std::filesystem::path icon_dir)
    : application_(application),
      model_(model),
      handlers_(std::move(handlers)),
      icon_dir_(std::move(icon_dir)) {}

NativeMenus::~NativeMenus() {
    // The actions point at this object: none may outlive it.
    if (bar_installed_) {
        // The bar is detached from the application before its actions go, so no entry is left
        // pointing at a removed action.
        gtk_application_set_menubar(application_, nullptr);
        g_object_unref(bar_menu_);
        for (const ActionName& entry : kPlainActions) {
            g_action_map_remove_action(G_ACTION_MAP(application_), entry.action);
        }
        for (const StandardItem& entry : kStandardItems) {
            g_action_map_remove_action(G_ACTION_MAP(application_), entry.action);
        }
    }
    // The tray items' handlers hold this object too, so the menu is destroyed outright instead of
    // only losing a reference.
    if (tray_menu_ != nullptr) gtk_widget_destroy(GTK_WIDGET(tray_menu_));
    if (indicator_ != nullptr) {
        app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
}

// Builds a whole new menu in the given language; the caller stores it and must destroy the one it
// replaces.
GtkMenu* NativeMenus::localized_menu(bool chinese) {
    GtkWidget* tray = gtk_menu_new();
    for (const menu::Item& item : model_.tray_menu(chinese)) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        // The entry gets its own copy of the id, freed with the entry, so it does not depend on
        // how long the model's list lives.
        g_object_set_data_full(G_OBJECT(entry), kIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self) {
                             const auto* id = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(activated), kIdKey));
                             const auto* menus = static_cast<NativeMenus*>(self);
                             const MenuHandlers& h = menus->handlers_;
                             // The id is resolved at the click, so the items need no handler of
                             // their own. A handler that was not set makes its item do nothing.
                             switch (menus->model_.tray_action(id != nullptr ? id : "")) {
                                 case menu::TrayAction::Show:
                                     if (h.show) h.show();
                                     break;
                                 case menu::TrayAction::Lock:
                                     if (h.lock) h.lock();
                                     break;
                                 case menu::TrayAction::Quit:
                                     if (h.quit) h.quit();
                                     break;
                                 case menu::TrayAction::None:
                                     break;
                             }
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(tray), entry);
    }
    // GTK 3 widgets start hidden; without this the menu would open empty.
    gtk_widget_show_all(tray);
    return GTK_MENU(tray);
}

// Each step that can fail comes before the indicator is stored, so has_tray() turns true only once
// the icon, its menu and its status are in place.
std::expected<void, std::string> NativeMenus::create_tray() {
    // The host reads the image by name from this folder.
    if (auto made = common::ensure_private_dir(icon_dir_); !made) {
        return std::unexpected("Create tray icon folder: " + made.error().message);
    }
    const auto png = tray_png();
    if (png.empty()) return std::unexpected(std::string("Draw tray icon: no image"));
    if (auto written = common::write_private_file(icon_dir_ / (std::string(kTrayIconName) + ".png"),
                                                  png.span(), common::WriteMode::Replace);
        !written) {
        return std::unexpected("Write tray icon: " + written.error().message);
    }
    // Made with g_object_new because app_indicator_new would create the base type, with its
    // fallback still set. The properties name the icon and the folder written above.
    AppIndicator* indicator = APP_INDICATOR(
        g_object_new(corvane_indicator_get_type(), "id", std::string(model_.tray_id()).c_str(),
                     "category", "ApplicationStatus", "icon-name", kTrayIconName, "icon-theme-path",
                     icon_dir_.c_str(), nullptr));
    if (indicator == nullptr) return std::unexpected(std::string("Create tray icon failed"));
    app_indicator_set_title(indicator, std::string(model_.tray_tooltip()).c_str());
    tray_menu_ = localized_menu(false);
    app_indicator_set_menu(indicator, tray_menu_);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = G_OBJECT(indicator);
    return {};
}

// Registers one action for each entry of both tables. The names given below must match
// kStandardItems, since the menu entries, the accelerators and the removal in the destructor all
// go by that table.
void NativeMenus::add_actions() {
    GActionMap* map = G_ACTION_MAP(application_);
    auto add = [&](const char* name, std::function<void(NativeMenus&)> run) {
        GSimpleAction* action = g_simple_action_new(name, nullptr);
        // What the signal handler needs, kept on the heap because the action outlives this call.
        // The connection owns it and deletes it when the closure goes, that is, when the action is
        // destroyed.
        struct Bound {
            NativeMenus* self;
            std::function<void(NativeMenus&)> run;
        };
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                auto* bound = static_cast<Bound*>(data);
                bound->run(*bound->self);
            }),
            new Bound{this, std::move(run)},
            [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags{});
        g_action_map_add_action(map, G_ACTION(action));
        // The action map holds its own reference, so removing the action from the map later can
        // free it.
        g_object_unref(action);
    };
    for (const ActionName& entry : kPlainActions) {
        // Each emits the event of its id; emit failures are the shell's to drop.
        add(entry.action, [event = *model_.menu_event(entry.id)](NativeMenus& m) {
            if (m.handlers_.emit) m.handlers_.emit(event);
        });
    }
    add("about", [](NativeMenus& m) {
        gtk_show_about_dialog(active_window(m.application_), "program-name", "Corvane", "version",
                              CORVANE_VERSION, "logo-icon-name", "dialog-password", nullptr);
    });
    add("quit", [](NativeMenus& m) {
        if (m.handlers_.quit) m.handlers_.quit();
    });
    add("undo",
        [](NativeMenus& m) { edit_in_active_window(m.application_, WEBKIT_EDITING_COMMAND_UNDO); });
    add("redo",
        [](NativeMenus& m) { edit_in_active_window(m.application_, WEBKIT_EDITING_COMMAND_REDO); });
    add("cut",
        [](NativeMenus& m) { edit_in_active_window(m.application_, WEBKIT_EDITING_COMMAND_CUT); });
    add("copy",
        [](NativeMenus& m) { edit_in_active_window(m.application_, WEBKIT_EDITING_COMMAND_COPY); });
    add("paste", [](NativeMenus& m) {
        edit_in_active_window(m.application_, WEBKIT_EDITING_COMMAND_PASTE);
    });
    add("select-all", [](NativeMenus& m) {
        edit_in_active_window(m.application_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    });
    add("minimize", [](NativeMenus& m) {
        if (GtkWindow* window = active_window(m.application_)) gtk_window_iconify(window);
    });
    add("close-window", [](NativeMenus& m) {
        // Acts like the window's close button: a delete-event handler can still refuse or replace
        // the closing.
        if (GtkWindow* window = active_window(m.application_)) gtk_window_close(window);
    });
}

void NativeMenus::install_bar() {
    // One bar for the program's life, refilled in place: a window shown already keeps the
    // model it took up, so a new model set later would never reach its menu bar.
    const bool first = bar_menu_ == nullptr;
    if (first) {
        bar_menu_ = g_menu_new();
    } else {
        g_menu_remove_all(bar_menu_);
    }
    for (const menu::Item& top : bar_) {
        // The top level of a menu bar holds only submenus; other kinds of item are passed over.
        if (top.kind != menu::Item::Kind::Submenu) continue;
        GMenu* submenu = build_submenu(top.items, chinese_);
        GMenuItem* entry = g_menu_item_new_submenu(top.text.c_str(), G_MENU_MODEL(submenu));
        if (!top.id.empty()) g_menu_item_set_attribute(entry, "corvane-id", "s", top.id.c_str());
        g_menu_append_item(bar_menu_, entry);
        // The bar and the entry keep references of their own, so both local ones are dropped on
        // each round.
        g_object_unref(entry);
        g_object_unref(submenu);
    }
    // Needed only once: later refills change the same model, and the windows follow its change
    // signals.
    if (first) gtk_application_set_menubar(application_, G_MENU_MODEL(bar_menu_));
}

// The order matters: bar_ is filled and put into the right language before install_bar reads it,
// and bar_installed_ is set last, so that until then relabel only records the language and the
// destructor removes nothing.
std::expected<void, std::string> NativeMenus::install_application_menu() {
    if (application_ == nullptr)
        return std::unexpected(std::string("No application to hold a menu"));
    bar_ = model_.application_menu();
    // The interface may have named its language before the bar was made.
    if (chinese_) model_.relabel(bar_, true);
    add_actions();
    // Binds the keys apart from the menu entries. Quit gives "app.quit" with "<Primary>q"; Copy
    // has no accelerator, so nothing is bound and its key reaches the page. Separators and ids
    // without an action leave `name` null and are skipped.
    for (const menu::Item& top : bar_) {
        for (const menu::Item& item : top.items) {
            const char* name = nullptr;
            const char* accelerator = nullptr;
            if (item.kind == menu::Item::Kind::Plain && !item.accelerator.empty()) {
                name = plain_action(item.id);
                accelerator = item.accelerator.c_str();
            } else if (item.kind == menu::Item::Kind::Standard) {
                const StandardItem& entry = standard_item(item.standard);
                name = entry.action;
                accelerator = entry.accelerator;
            }
            if (name == nullptr || accelerator == nullptr) continue;
            const std::string action = std::string("app.") + name;
            // GTK takes a null-terminated list, as an action may have several accelerators.
            const char* accels[] = {accelerator, nullptr};
            gtk_application_set_accels_for_action(application_, action.c_str(), accels);
        }
    }
    install_bar();
    bar_installed_ = true;
    return {};
}

std::expected<void, std::string> NativeMenus::relabel(bool chinese) {
    // Recorded even when there is no bar yet, for install_application_menu to apply.
    chinese_ = chinese;
    if (bar_installed_) {
        // Only labels change, so the actions and accelerators set up earlier stay as they are.
        model_.relabel(bar_, chinese);
        install_bar();
    }
    if (indicator_ != nullptr) {
        // The old menu belongs to its own pop-up window until destroyed.
        GtkMenu* old = tray_menu_;
        // The extra reference keeps the old menu valid while the indicator lets go of it. The new
        // menu is set first, so the indicator is not left holding a destroyed one.
        g_object_ref(old);
        tray_menu_ = localized_menu(chinese);
        app_indicator_set_menu(APP_INDICATOR(indicator_), tray_menu_);
        gtk_widget_destroy(GTK_WIDGET(old));
        g_object_unref(old);
    }
    return {};
}

// The handlers capture `shell` by reference, so it must outlive them.
MenuHandlers shell_menu_handlers(DesktopShell& shell, std::function<void()> lock) {
    MenuHandlers handlers;
    // The windows are looked up at each click, as they may not exist yet or may be gone; then
    // nothing happens.
    handlers.show = [&shell] {
        // Shown and focused; a minimised window stays minimised.
        if (shell.windows() == nullptr) return;
        if (WebviewWindow* main = shell.windows()->find(kMainWindow)) {
            main->show();
            main->focus();
        }
    };
    handlers.lock = std::move(lock);
    handlers.quit = [&shell] { shell.exit_requested(0); };
    // The payload is JSON text, so "null" is the null value and not a string.
    handlers.emit = [&shell](std::string_view event) { shell.emit(event, "null"); };
    return handlers;
}

// The job carries a bare pointer: `menus` must stay alive until this returns. If the loop has
// closed, the caller gets the error of run_on_main_and_wait and no label changes.
std::expected<void, std::string> relabel_from_any_thread(NativeMenus* menus, bool chinese) {
    if (menus == nullptr) return {};
    return run_on_main_and_wait([menus, chinese] { return menus->relabel(chinese); });
}

}  // namespace corvane::desktop::platform
