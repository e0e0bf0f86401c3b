/*
 * Runs a script from a file in the main window's page and lets it drive the program from outside
 * the page. The hooks must be in place before the windows are made: creation registers the message
 * handler, and the main page's first load starts the script. The script then posts messages, and
 * answers return as calls into the main page, while timings, errors and results go to standard
 * output. Code meant for another window waits in a queue until that window's page has loaded. When
 * the script ends, its result is printed, a screenshot is taken if an output directory was given,
 * and the page asks the program to exit.
 */
#include "desktop/platform/automation.hpp"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/json/writer.hpp"
#include "common/log.hpp"
#include "desktop/platform/windows.hpp"

#include <algorithm>
#include <memory>

namespace corvane::desktop::platform {

namespace {

constexpr std::string_view kScriptFlag = "--automation-script=";
constexpr std::string_view kOutputFlag = "--automation-output=";
// The page reaches the handler under this name. The signal detail in window_created spells it out
// again, so the two must change together.
constexpr const char* kHandler = "corvaneAutomation";

// Writes one line such as "automation loaded 812". The flush matters when standard output is a
// pipe, where the line would otherwise sit in the buffer while a reader waits for it.
void report(std::string_view kind, std::string_view text) {
    std::string line = "automation ";
    line += kind;
    line += ' ';
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string js_to_json(JSCValue* value) {
    // Undefined has no JSON form, so a script that returns nothing is reported as null.
    if (value == nullptr || jsc_value_is_undefined(value)) return "null";
    char* json = jsc_value_to_json(value, 0);
    std::string out = json != nullptr ? json : "null";
    g_free(json);
    return out;
}

// A missing member or one of another type gives an empty string, which callers treat as "not
// given". The property getter returns a new reference, hence the unref on the way out.
std::string string_member(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    std::string out;
    if (jsc_value_is_string(member)) {
        char* text = jsc_value_to_string(member);
        out = text;
        g_free(text);
    }
    g_object_unref(member);
    return out;
}

// The labels of a menu shell's items, separators left out.
void write_labels(common::json::Writer& out, GtkWidget* shell) {
    out.begin_array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* child = children; child != nullptr; child = child->next) {
        if (!GTK_IS_MENU_ITEM(child->data)) continue;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
        // A separator is a menu item to GTK as well, so it passes the type test above; its empty
        // label is what keeps it out of the array.
        if (label != nullptr && *label != '\0') out.string(label);
    }
    g_list_free(children);
    out.end_array();
}

// Anything that is not a number counts as 0, so a click without coordinates lands on the page's
// top left corner.
double number_member(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    const double out = jsc_value_is_number(member) ? jsc_value_to_double(member) : 0.0;
    g_object_unref(member);
    return out;
}

// The window as a person sees it: its title, and the menu bar it shows (the application
// window holds it as an internal child), with the items of its first menu; and the items
// of the tray's menu, where there is a tray.
std::string window_report(GtkWindow* window, GtkMenu* tray) {
    GtkWidget* bar = nullptr;
    // The forall walk also visits internal children, which gtk_container_get_children would leave
    // out. It looks only at the window's direct children.
    gtk_container_forall(
        GTK_CONTAINER(window),
        [](GtkWidget* child, gpointer found) {
            if (GTK_IS_MENU_BAR(child)) *static_cast<GtkWidget**>(found) = child;
        },
        &bar);
    common::json::Writer out;
    out.begin_object();
    out.key("title");
    const char* title = gtk_window_get_title(window);
    out.string(title != nullptr ? title : "");
    out.key("menuBarShown");
    // A bar can exist and still be hidden, so the report asks whether it is mapped.
    out.boolean(bar != nullptr && gtk_widget_get_mapped(bar));
    out.key("menuBar");
    if (bar != nullptr) {
        write_labels(out, bar);
    } else {
        out.begin_array();
        out.end_array();
    }
    // The items of each of the bar's menus, in its order.
    std::vector<GtkWidget*> submenus;
    if (bar != nullptr) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
        for (GList* item = items; item != nullptr; item = item->next) {
            if (!GTK_IS_MENU_ITEM(item->data)) continue;
            // Only bar items with a submenu are collected, so "firstMenu" is the first menu that
            // exists, not necessarily the first item's. With items A (menu), B (no menu) and C
            // (menu), "menus" holds two arrays and "firstMenu" repeats A's. The pointers are
            // borrowed from the items and used only within this call.
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item->data)))
                submenus.push_back(submenu);
        }
        g_list_free(items);
    }
    out.key("firstMenu");
    if (!submenus.empty()) {
        write_labels(out, submenus.front());
    } else {
        out.begin_array();
        out.end_array();
    }
    out.key("menus");
    out.begin_array();
    for (GtkWidget* submenu : submenus) write_labels(out, submenu);
    out.end_array();
    out.key("trayMenu");
    // Null tells a session without a tray from a tray whose menu is empty, which would give an
    // empty array.
    if (tray != nullptr)
        write_labels(out, GTK_WIDGET(tray));
    else
        out.null();
    out.end_object();
    return out.take_string();
}

// A key press and its release, sent to `surface` through the X server.
bool press_key(GdkWindow* surface, guint keyval, GdkModifierType modifiers) {
    // VoidSymbol is what GDK returns for a key name it does not know. The chain stops at the first
    // failure, so no release is sent for a press that did not go out.
    return keyval != GDK_KEY_VoidSymbol &&
           gdk_test_simulate_key(surface, -1, -1, keyval, modifiers, GDK_KEY_PRESS) &&
           gdk_test_simulate_key(surface, -1, -1, keyval, modifiers, GDK_KEY_RELEASE);
}

// A click of the first button at a point of `window`'s page, put into GDK's queue as the X
// server's events come out of it: a click sent through the X server (XSendEvent) is
// delivered only where the window happens to select it at that moment.
bool click_at(WebviewWindow& window, double x, double y) {
    GtkWidget* view = GTK_WIDGET(window.view());
    GdkWindow* surface = gtk_widget_get_window(view);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    // A view that is not realized yet has no surface to put in the event, and a display without a
    // seat has no pointer device to name as its source.
    if (surface == nullptr || pointer == nullptr) return false;
    if (!gtk_widget_get_has_window(view)) {
        // Drawn into its parent's window: the page's point is offset by where it sits.
        GtkAllocation at;
        // The allocation is relative to the parent's window. A page point (10, 20) in a view
        // placed at (0, 30) therefore becomes (10, 50) in the event.
        gtk_widget_get_allocation(view, &at);
        x += at.x;
        y += at.y;
    }
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // The event owns a reference to its window, which gdk_event_free drops, so one is taken
        // here. Putting the event on the queue copies it, which is why it can be freed right
        // after; the main loop delivers the click later, after this function has returned.
        event->button.window = GDK_WINDOW(g_object_ref(surface));
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = 1;
        gdk_event_set_device(event, pointer);
        gdk_display_put_event(display, event);
        gdk_event_free(event);
    }
    return true;
}

// The file dialog the program shows, once it is on the screen: GTK's own chooser, which the
// native dialog falls back to in a session without a desktop portal.
GtkWindow* shown_file_dialog() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
            found = GTK_WINDOW(it->data);
    }
    // Frees the list's nodes only; the windows in it are not referenced, so the result is a
    // borrowed pointer for immediate use.
    g_list_free(windows);
    return found;
}

// Answers the file dialog as a person does: selects the name it offers, types `text` over
// it and presses Return. The dialog comes once the page's request reaches the shell, so it
// is looked for at each check until it is there, at most kDialogChecks times.
struct DialogAnswer {
    std::string text;
    int checks_left;
};
// 1200 checks, 50 ms apart, give the dialog about 60 seconds to appear.
constexpr int kDialogChecks = 1200;
constexpr guint kDialogCheckMs = 50;

// A timeout callback that owns its DialogAnswer: the answer is deleted on each path that removes
// the timer and kept while it continues. It gives up with an error on the check that brings
// checks_left to 0.
gboolean answer_file_dialog(gpointer data) {
    auto* answer = static_cast<DialogAnswer*>(data);
    GtkWindow* dialog = shown_file_dialog();
    if (dialog == nullptr) {
        if (--answer->checks_left > 0) return G_SOURCE_CONTINUE;
        report("error", "no file dialog");
        delete answer;
        return G_SOURCE_REMOVE;
    }
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(dialog));
    const auto none = static_cast<GdkModifierType>(0);
    // Control+A selects the offered name so that the first typed character replaces it. From here
    // on `typed` carries failure forward: once a key cannot be sent, the rest of the text and the
    // Return are skipped and one error is reported.
    bool typed = surface != nullptr && press_key(surface, GDK_KEY_a, GDK_CONTROL_MASK);
    for (const char c : answer->text) {
        if (!typed) break;
        typed = press_key(surface, gdk_unicode_to_keyval(static_cast<unsigned char>(c)), none);
    }
    if (!typed || !press_key(surface, GDK_KEY_Return, none))
        report("error", "cannot type into the file dialog");
    delete answer;
    return G_SOURCE_REMOVE;
}

}  // namespace

// Returns none when no script was named, even if an output directory was, so the program then runs
// as usual. An argument with neither prefix is an error, and a repeated flag takes its last value.
// "--automation-script=/tmp/a.js" gives the script "/tmp/a.js"; an empty value still counts as a
// script and fails later, in the constructor.
std::expected<std::optional<AutomationOptions>, std::string> parse_automation_options(int argc,
                                                                                      char** argv) {
    AutomationOptions options;
    bool any = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(kScriptFlag)) {
            options.script = std::string(arg.substr(kScriptFlag.size()));
            any = true;
        } else if (arg.starts_with(kOutputFlag)) {
            options.output = std::string(arg.substr(kOutputFlag.size()));
        } else {
            return std::unexpected("unknown argument " + std::string(arg));
        }
    }
    if (!any) return std::nullopt;
    return options;
}

// Reads the whole script up front. A file that cannot be opened, or is empty, is reported on
// standard output but does not stop construction.
Automation::Automation(AutomationOptions options, std::chrono::steady_clock::time_point started)
    : options_(std::move(options)), started_(started) {
    std::ifstream in(options_.script, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    script_ = std::move(text).str();
    if (!in || script_.empty()) report("error", "cannot read " + options_.script.string());
}

// The hooks capture this object by pointer, so it must outlive the shell's use of them.
void Automation::add_hooks(DesktopShell::Hooks& hooks) {
    hooks.window_created = [this](WebviewWindow& window) { window_created(window); };
    hooks.page_loaded = [this](WebviewWindow& window) { page_loaded(window); };
    hooks.navigation_refused = [this](WebviewWindow& window) { navigation_refused(window); };
}

// Counted from the start time the caller passed in, on the steady clock, so a change of the system
// time does not distort the figures.
long Automation::elapsed_ms() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started_)
                                 .count());
}

void Automation::window_created(WebviewWindow& window) {
    // A window made again under a label has not loaded its page yet.
    std::erase(loaded_, window.label());
    if (window.label() == kMainWindow) {
        // The window's first frame on the screen, whatever the page shows by then.
        g_signal_connect_after(
            window.gtk_window(), "draw",
            G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer self) -> gboolean {
                auto* automation = static_cast<Automation*>(self);
                // Disconnects itself at the first draw, so later frames report nothing. Returning
                // FALSE lets the drawing carry on as if the handler were not there.
                g_signal_handlers_disconnect_by_data(widget, self);
                report("window-painted", std::to_string(automation->elapsed_ms()));
                return FALSE;
            }),
            this);
    }
    // The signal is connected before the handler is registered, so no message can arrive while
    // nobody listens. This is done for each window created, so a page other than the main one can
    // post messages too.
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window.view());
    g_signal_connect(manager, "script-message-received::corvaneAutomation", G_CALLBACK(on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler(manager, kHandler);
}

// Splits by window: any other window is marked as loaded and gets the code that waited for it,
// while the main window starts the script.
void Automation::page_loaded(WebviewWindow& window) {
    if (window.label() != kMainWindow) {
        if (std::ranges::find(loaded_, window.label()) == loaded_.end())
            loaded_.push_back(window.label());
        // The queue is taken out and rebuilt, because entries for other windows have to go back
        // in. With code waiting for windows A, B, A, a load of A runs the first and third in that
        // order and leaves B's queued. The clear gives the moved-from vector a known state before
        // it is filled again.
        auto waiting = std::move(pending_);
        pending_.clear();
        for (Eval& eval : waiting) {
            if (eval.window == window.label())
                run_eval(window, std::move(eval));
            else
                pending_.push_back(std::move(eval));
        }
        return;
    }
    // A reload of the main page must not start the script a second time.
    if (ran_) return;
    ran_ = true;
    report("loaded", std::to_string(elapsed_ms()));
    // The script runs as the body of an async function, so it may use await, and what it returns
    // reaches script_finished. The main loop keeps running meanwhile, which is what lets the
    // script's own messages be served.
    webkit_web_view_call_async_javascript_function(
        window.view(), script_.c_str(), static_cast<gssize>(script_.size()), nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            static_cast<Automation*>(self)->script_finished(WEBKIT_WEB_VIEW(source), result);
        },
        this);
}

// Tells the page whose navigation was refused, through a function it may define. The typeof test
// makes the call do nothing on a page that has not defined it.
void Automation::navigation_refused(WebviewWindow& window) {
    constexpr std::string_view kNotify =
        "typeof window.__corvaneAutomationRefused==='function'&&"
        "window.__corvaneAutomationRefused()";
    webkit_web_view_evaluate_javascript(window.view(), kNotify.data(),
                                        static_cast<gssize>(kNotify.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void Automation::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                            gpointer self) {
    static_cast<Automation*>(self)->message(message);
}

void Automation::message(WebKitJavascriptResult* message) {
    // This value belongs to the message and is not unreferenced here, unlike the members fetched
    // from it.
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    std::string type;
    // A message that is not an object leaves the type empty and so falls through to the last
    // branch, which prints it as it came.
    if (jsc_value_is_object(value)) {
        JSCValue* member = jsc_value_object_get_property(value, "type");
        if (jsc_value_is_string(member)) {
            char* text = jsc_value_to_string(member);
            type = text;
            g_free(text);
        }
        g_object_unref(member);
    }
    if (type == "painted") {
        report("painted", std::to_string(elapsed_ms()));
    } else if (type == "request-exit") {
        // As the tray's Quit does: through the exit guard.
        if (shell_ != nullptr) shell_->exit_requested(0);
    } else if (type == "file-dialog") {
        // The timer takes over the DialogAnswer. The page gets no reply: success is silent, and
        // failure shows up as an error line on standard output.
        g_timeout_add(kDialogCheckMs, answer_file_dialog,
                      new DialogAnswer{string_member(value, "text"), kDialogChecks});
    } else if (type == "menu") {
        // What choosing the menu item does: its application action.
        if (shell_ != nullptr)
            g_action_group_activate_action(G_ACTION_GROUP(shell_->application()),
                                           string_member(value, "action").c_str(), nullptr);
    } else if (type == "eval" || type == "snapshot") {
        const std::string id = string_member(value, "id");
        const std::string label = string_member(value, "window");
        WebviewWindow* target = shell_ != nullptr && shell_->windows() != nullptr
                                    ? shell_->windows()->find(label)
                                    : nullptr;
        if (type == "snapshot") {
            // A snapshot of a window that does not exist is answered at once with null, while code
            // for such a window is queued below until it is created and loaded.
            if (target == nullptr) return reply(id, "null");
            return snapshot(*target, id, string_member(value, "name"));
        }
        Eval eval{id, label, string_member(value, "code")};
        // The main window is accepted without a look at loaded_, because page_loaded records only
        // the other windows there.
        const bool ready =
            target != nullptr &&
            (label == kMainWindow || std::ranges::find(loaded_, label) != loaded_.end());
        if (ready)
            run_eval(*target, std::move(eval));
        else
            pending_.push_back(std::move(eval));
    } else if (type == "windows") {
        common::json::Writer out;
        out.begin_array();
        if (shell_ != nullptr && shell_->windows() != nullptr) {
            for (std::string_view label : {kMainWindow, kSettingsWindow}) {
                if (shell_->windows()->find(label) != nullptr) out.string(label);
            }
        }
        out.end_array();
        reply(string_member(value, "id"), out.take_string());
    } else if (type == "clipboard" || type == "clipboard-change") {
        // A "clipboard-change" message without "from" passes an empty string and so behaves like a
        // plain "clipboard" read.
        watch_clipboard(string_member(value, "id"),
                        type == "clipboard" ? std::string() : string_member(value, "from"));
    } else if (type == "auto-lock") {
        // The sign is checked before the cast because converting a negative double to an unsigned
        // integer is undefined. A fraction is cut off, so 1500.9 becomes 1500; a missing member
        // counts as 0 and still asks the probe. Without a probe the answer is null.
        const double advance = number_member(value, "advance");
        reply(string_member(value, "id"),
              auto_lock_probe_ && advance >= 0
                  ? auto_lock_probe_(static_cast<std::uint64_t>(advance))
                  : std::string("null"));
    } else if (type == "window" || type == "key" || type == "click") {
        // A "window" message is about the main window whatever its "window" member says; keys and
        // clicks use that member and fall back to the main window when it is empty.
        std::string label = type == "window" ? std::string() : string_member(value, "window");
        if (label.empty()) label = kMainWindow;
        WebviewWindow* target = shell_ != nullptr && shell_->windows() != nullptr
                                    ? shell_->windows()->find(label)
                                    : nullptr;
        if (target == nullptr) {
            report("error", "no window " + label);
        } else if (type == "window") {
            const std::string shown =
                window_report(target->gtk_window(), tray_menu_ ? tray_menu_() : nullptr);
            const std::string id = string_member(value, "id");
            // Without an id there is no caller to answer, so the report goes to standard output
            // instead.
            if (id.empty())
                report("window", shown);
            else
                reply(id, shown);
        } else if (type == "click") {
            if (!click_at(*target, number_member(value, "x"), number_member(value, "y")))
                report("error", "cannot click in " + label);
        } else {
            // A real key press through the X server (XTest), with Control held when asked:
            // what the window does with it is the program's own handling.
            const std::string key = string_member(value, "key");
            // Converted by JavaScript's own truth rules, so a missing "control" member is
            // undefined and means no modifier.
            JSCValue* control = jsc_value_object_get_property(value, "control");
            const auto modifiers =
                jsc_value_to_boolean(control) ? GDK_CONTROL_MASK : static_cast<GdkModifierType>(0);
            g_object_unref(control);
            // The key goes to the toplevel's surface, not the web view's, so it takes the window's
            // normal key handling from the start. The surface is null until the window is
            // realized.
            GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(target->gtk_window()));
            if (surface == nullptr ||
                !press_key(surface, gdk_keyval_from_name(key.c_str()), modifiers)) {
                report("error", "cannot press " + key);
            }
        }
    } else {
        report("message", js_to_json(value));
    }
}

// Answers land in the main window's page, also when the code ran in another window, because that
// is where the script waits. `json` is pasted in as it is and must already be valid JSON; without
// a main window the answer is dropped.
void Automation::reply(const std::string& id, const std::string& json) {
    WebviewWindow* main = shell_ != nullptr && shell_->windows() != nullptr
                              ? shell_->windows()->find(kMainWindow)
                              : nullptr;
    if (main == nullptr) return;
    common::json::Writer key;
    // Written as a JSON string so that quotes or backslashes in the id cannot break the call. The
    // id a1 with the answer null ends in the arguments ("a1",null).
    key.string(id);
    const std::string script =
        "typeof window.__corvaneAutomationReply==='function'&&window.__corvaneAutomationReply(" +
        key.take_string() + "," + json + ")";
    webkit_web_view_evaluate_javascript(main->view(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Runs the code as an async function body and sends its result back under the id. The Call lives
// on the heap until the callback, where the unique_ptr frees it on both paths.
void Automation::run_eval(WebviewWindow& window, Eval eval) {
    struct Call {
        Automation* self;
        std::string id;
    };
    webkit_web_view_call_async_javascript_function(
        window.view(), eval.code.c_str(), static_cast<gssize>(eval.code.size()), nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                // A failure is sent as an object with an "error" member, so the waiting script
                // gets an answer instead of waiting on.
                common::json::Writer failure;
                failure.begin_object();
                failure.key("error");
                failure.string(error != nullptr ? error->message : "the script failed");
                failure.end_object();
                if (error != nullptr) g_error_free(error);
                call->self->reply(call->id, failure.take_string());
                return;
            }
            call->self->reply(call->id, js_to_json(value));
            g_object_unref(value);
        },
        new Call{this, std::move(eval.id)});
}

void Automation::snapshot(WebviewWindow& window, const std::string& id, const std::string& name) {
    struct Shot {
        Automation* self;
        std::string id;
        std::string path;
    };
    // The name gets ".png" and is placed in the output directory: "/tmp/out" and "settings" give
    // "/tmp/out/settings.png". With no output directory the path is relative to the working
    // directory.
    const std::string path = (options_.output / (name + ".png")).string();
    webkit_web_view_get_snapshot(
        window.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            bool written = false;
            if (surface != nullptr) {
                written =
                    cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            // The page learns the path only when the file was written; a failed capture or a
            // failed write answers null.
            if (written) report("screenshot", shot->path);
            common::json::Writer out;
            if (written)
                out.string(shot->path);
            else
                out.null();
            shot->self->reply(shot->id, out.take_string());
        },
        new Shot{this, id, path});
}

// With `from` empty: the clipboard's text now. Otherwise the text once it is no longer `from`,
// looked at again at every change of the clipboard's owner.
void Automation::watch_clipboard(std::string id, std::string from) {
    struct Watch {
        Automation* self;
        std::string id;
        std::string from;
        GtkClipboard* clipboard;
        gulong handler = 0;
        // A watch frees itself, so this count decides when it may. Two quick owner changes can put
        // two requests on the way: the first answer that settles the matter sets done and leaves
        // asking at 1, and the second, finding nothing left to do, deletes the watch.
        int asking = 0;  // requests on the way, each holding the watch
        bool done = false;

        void ask() {
            // Counted before the request goes out, so the callback finds itself included whenever
            // it runs. The callback may delete the watch, so nothing after the request may touch
            // it.
            ++asking;
            gtk_clipboard_request_text(
                clipboard,
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    auto* w = static_cast<Watch*>(data);
                    --w->asking;
                    // A clipboard without text counts as a change from `from` and is answered with
                    // null. Once done is set, later answers only lower the count.
                    if (!w->done && (w->from.empty() || text == nullptr || w->from != text)) {
                        w->done = true;
                        // Without the handler no new request can start, so asking can only fall to
                        // 0 from here.
                        if (w->handler != 0) g_signal_handler_disconnect(w->clipboard, w->handler);
                        common::json::Writer out;
                        if (text != nullptr)
                            out.string(text);
                        else
                            out.null();
                        w->self->reply(w->id, out.take_string());
                    }
                    if (w->done && w->asking == 0) delete w;
                },
                this);
        }
    };
    auto* watch =
        new Watch{this, std::move(id), std::move(from), gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)};
    // A plain read needs a single request and no handler. For a change, the handler is connected
    // before the first request, so a change right after that request is still noticed; the first
    // request covers one that has already happened.
    if (!watch->from.empty()) {
        watch->handler = g_signal_connect(watch->clipboard, "owner-change",
                                          G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) {
                                              static_cast<Watch*>(data)->ask();
                                          }),
                                          watch);
    }
    watch->ask();
}

// A null value means the script threw or could not run; a script that returns nothing still yields
// a value, printed as null. Each way out ends in finish, so the program is asked to exit after a
// failure too.
void Automation::script_finished(WebKitWebView* view, GAsyncResult* result) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
    if (value == nullptr) {
        report("error", error != nullptr ? error->message : "the script failed");
        if (error != nullptr) g_error_free(error);
        finish(view);
        return;
    }
    report("result", js_to_json(value));
    g_object_unref(value);
    if (options_.output.empty()) {
        finish(view);
        return;
    }
    // The exit is asked for only in the callback, since the view has to stay alive until its
    // picture is taken. A failed capture or write is reported and the exit still follows.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* snapshot, gpointer self) {
            auto* automation = static_cast<Automation*>(self);
            auto* web_view = WEBKIT_WEB_VIEW(source);
            GError* failure = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(web_view, snapshot, &failure);
            if (surface == nullptr) {
                report("error", failure != nullptr ? failure->message : "no screenshot");
                if (failure != nullptr) g_error_free(failure);
            } else {
                const std::string path = (automation->options_.output / "main-window.png").string();
                if (cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS)
                    report("screenshot", path);
                else
                    report("error", "cannot write " + path);
                cairo_surface_destroy(surface);
            }
            automation->finish(web_view);
        },
        this);
}

void Automation::finish(WebKitWebView* view) {
    // The page itself asks to exit, through the real command channel.
    constexpr std::string_view kExit =
        "fetch('ipc://localhost/confirm_app_exit',{method:'POST',"
        "headers:{'Content-Type':'application/json'},body:'{}'})";
    // No callback is given, because the program is on its way out and nothing here waits for the
    // request's result.
    webkit_web_view_evaluate_javascript(view, kExit.data(), static_cast<gssize>(kExit.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace corvane::desktop::platform
