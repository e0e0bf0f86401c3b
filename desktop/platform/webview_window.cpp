/*
 * Builds a GTK window around one WebKit view and turns their signals into calls of the owner's
 * hooks, which decide on navigation, closing and links. The static handlers get the object back
 * through the signal's data pointer, so they are disconnected before the object goes. Construction
 * leaves the window hidden and the page unloaded; load and show are separate steps. Closing by the
 * window button or by request_close asks the same hook, and a destroyed window ends in on_destroy,
 * which reports it to the owner last.
 */
#include "desktop/platform/webview_window.hpp"

#include <vector>

#include "common/json/writer.hpp"
#include "common/log.hpp"

namespace corvane::desktop::platform {

namespace {

// The view carries a pointer to its window's label under this key; the constructor sets it and
// window_label_of reads it.
constexpr const char* kLabelKey = "corvane-window-label";

// Ignoring the decision drops the load, so the page stays as it is.
void refuse_logged(WebKitPolicyDecision* decision, const char* what) {
    common::log_warn(std::string("Refused ") + what + " outside the application");
    webkit_policy_decision_ignore(decision);
}

// A page's file chooser, open until the person answers it.
struct FileChooserRun {
    // Both pointers are references this struct has to give back; on_file_chooser_response releases
    // them.
    GtkFileChooserNative* dialog;
    WebKitFileChooserRequest* request;
};

// Ends one chooser run: answers WebKit's request, then releases the dialog, the request and the
// run itself. The request gets exactly one answer, a selection or a cancel.
void on_file_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* run = static_cast<FileChooserRun*>(data);
    GSList* files = response == GTK_RESPONSE_ACCEPT
                        ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native))
                        : nullptr;
    // Also taken when the dialog was accepted but returned no file names.
    if (files == nullptr) {
        webkit_file_chooser_request_cancel(run->request);
    } else {
        std::vector<const gchar*> paths;
        for (GSList* it = files; it != nullptr; it = it->next) {
            paths.push_back(static_cast<const gchar*>(it->data));
        }
        // WebKit finds the end of the array by this null entry.
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(run->request, paths.data());
        // Freed only now, because the array passed above borrows these strings.
        g_slist_free_full(files, g_free);
    }
    g_object_unref(run->request);
    g_object_unref(run->dialog);
    delete run;
}

}  // namespace

// Null when the key was never set on the view. The pointer leads into the WebviewWindow, so it
// must not be kept beyond that object's life.
const std::string* window_label_of(WebKitWebView* view) {
    return static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), kLabelKey));
}

// The hooks are kept by reference, not copied, so they must outlive the window.
WebviewWindow::WebviewWindow(GtkApplication* application, WebKitWebContext* context,
                             WindowSpec spec, const WindowHooks& hooks, bool console_to_stdout)
    : spec_(std::move(spec)), hooks_(hooks) {
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window_, spec_.title.c_str());
    gtk_window_set_default_size(window_, spec_.width, spec_.height);
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_width;
    geometry.min_height = spec_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);

    // The context can only be given at construction, hence g_object_new with the property.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    // Stores the address of the member without a copy or a release function. It stays valid
    // because the object can be neither copied nor moved.
    g_object_set_data(G_OBJECT(view_), kLabelKey, &spec_.label);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_run_file_chooser), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    // The container takes over the view's floating reference, so destroying the window releases
    // the view and view_ needs no unref of its own.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Only the view is made visible; the window itself waits for show().
    gtk_widget_show(GTK_WIDGET(view_));
}

void WebviewWindow::load() { webkit_web_view_load_uri(view_, spec_.url.c_str()); }

// A null window_ means GTK has destroyed the window already. Otherwise the handlers are
// disconnected first, so that destroying the widget here does not run on_destroy and call the
// destroyed hook for an object that is already going.
WebviewWindow::~WebviewWindow() {
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

void WebviewWindow::emit(std::string_view event, std::string_view payload_json) {
    common::json::Writer name;
    // The name is written as a JSON string, quotes and escapes included, while the payload is
    // inserted as it stands. An event "ready" with payload 1 ends the script with ("ready",1).
    name.string(event);
    std::string script = "typeof window.__corvaneEvent==='function'&&window.__corvaneEvent(";
    script += name.take_string();
    script += ',';
    script += payload_json;
    script += ')';
    // No callback is passed, so the outcome of the script is not observed.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebviewWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }
void WebviewWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void WebviewWindow::focus() { gtk_window_present(window_); }
void WebviewWindow::unminimize() { gtk_window_deiconify(window_); }
bool WebviewWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool WebviewWindow::focused() const { return gtk_window_is_active(window_); }

// A hook that returns true keeps the window; without a hook the window is destroyed. As with
// destroy(), the caller must not count on the object afterwards.
void WebviewWindow::request_close() {
    if (hooks_.close_requested && hooks_.close_requested(*this)) return;
    destroy();
}

// GTK emits "destroy" during this call, so on_destroy and the owner's hook run before it returns.
void WebviewWindow::destroy() { gtk_widget_destroy(GTK_WIDGET(window_)); }

// TRUE stops GTK's default handling and keeps the window; FALSE lets GTK destroy it, which leads
// to on_destroy.
gboolean WebviewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebviewWindow*>(self);
    return window->hooks_.close_requested && window->hooks_.close_requested(*window) ? TRUE : FALSE;
}

void WebviewWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<WebviewWindow*>(self);
    g_signal_handlers_disconnect_by_data(window->view_, window);
    g_signal_handlers_disconnect_by_data(window->window_, window);
    // Cleared before the hook runs, so that a destructor started from there does not destroy the
    // widget again. The hook comes last because the object may be gone once it returns.
    window->window_ = nullptr;
    if (window->hooks_.destroyed) window->hooks_.destroyed(*window);
}

// Returning TRUE tells WebKit that the decision is dealt with here; FALSE leaves it to WebKit's
// default.
gboolean WebviewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
    auto* window = static_cast<WebviewWindow*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        // Following a link in place and opening a new window go through the same policy; only the
        // new_window flag tells them apart.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A std::string cannot be built from null, so a missing address becomes an empty one.
            const std::string target = uri != nullptr ? uri : "";
            const os::NavigationVerdict verdict =
                window->hooks_.navigation_policy
                    ? window->hooks_.navigation_policy(
                          target, new_window, webkit_navigation_action_is_user_gesture(action))
                    : os::NavigationVerdict::Refuse;
            switch (verdict) {
                case os::NavigationVerdict::Allow:
                    webkit_policy_decision_use(decision);
                    return TRUE;
                case os::NavigationVerdict::OpenInBrowser:
                    // The load is dropped in the webview first; the address then goes to the hook,
                    // and the page stays where it was.
                    webkit_policy_decision_ignore(decision);
                    if (window->hooks_.open_in_browser)
                        window->hooks_.open_in_browser(*window, target);
                    return TRUE;
                case os::NavigationVerdict::Refuse:
                    refuse_logged(decision, new_window ? "a new window" : "a navigation");
                    if (window->hooks_.navigation_refused)
                        window->hooks_.navigation_refused(*window);
                    return TRUE;
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Only what the webview can show; never a download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_use(decision);
            } else {
                refuse_logged(decision, "a download");
            }
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* WebviewWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no page opens windows of its own
}

void WebviewWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<WebviewWindow*>(self);
    // WebKit reports this event after a failed load too, so the hook means that loading ended, not
    // that it succeeded.
    if (event == WEBKIT_LOAD_FINISHED && window->hooks_.page_loaded)
        window->hooks_.page_loaded(*window);
}

// The chooser of a page's file input, as WebKit's own but titled by us: the toolkit's
// default title is the program's file name.
gboolean WebviewWindow::on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                            gpointer self) {
    auto* window = static_cast<WebviewWindow*>(self);
    if (!window->hooks_.file_chooser_title) return FALSE;  // WebKit's own chooser
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    const std::string title = window->hooks_.file_chooser_title(multiple);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), window->window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    // The input's accepted types; the chooser keeps its own reference.
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
        gtk_file_chooser_set_filter(chooser, filter);
    }
    // The answer comes after this handler has returned, so the request needs a reference of its
    // own until then.
    g_object_ref(request);
    auto* run = new FileChooserRun{dialog, request};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_chooser_response), run);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    // TRUE keeps WebKit from opening its own chooser for the same request.
    return TRUE;
}

void WebviewWindow::on_web_process_terminated(WebKitWebView* view,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
    auto* window = static_cast<WebviewWindow*>(self);
    // A process ended on purpose through the API is not a crash and is not reloaded.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    common::log_error("The interface of window \"" + window->label() +
                      "\" stopped unexpectedly; reloading it");
    // Loads the window's starting address, not the one the page had reached.
    webkit_web_view_load_uri(view, window->spec_.url.c_str());
}

}  // namespace corvane::desktop::platform
