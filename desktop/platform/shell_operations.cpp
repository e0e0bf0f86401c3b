/*
 * Answers the page's own calls by comparing the operation name with one branch after another; a
 * branch reads its arguments, acts and replies. Arguments are read before the action, so a bad one
 * ends the call with an error text and no side effect. Results that arrive later, from the file
 * manager or a file dialog, are answered by a callback that has taken over the reply. Branches
 * that need the calling window come after a single check that it exists.
 */
#include "desktop/platform/shell_operations.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "desktop/ipc/command.hpp"
#include "desktop/platform/desktop_shell.hpp"
#include "desktop/platform/file_dialog.hpp"
#include "desktop/platform/opener.hpp"

namespace corvane::desktop::platform {

namespace {

// The JSON shape of one dialog filter as the page sends it; to_filters copies it into the dialogs'
// own type.
struct FilterArg {
    std::string name;
    std::vector<std::string> extensions;
};

// The std::type_identity parameter carries only the type, so the members can be described without
// a FilterArg object.
constexpr auto json_record(std::type_identity<FilterArg>) {
    namespace j = common::json;
    // Both members are required, so a filter without "extensions" fails the whole "filters"
    // argument instead of being skipped.
    return j::record<FilterArg>("DialogFilter", j::required("name", &FilterArg::name),
                                j::required("extensions", &FilterArg::extensions));
}

// One member of the argument object; `required` members that are absent fail.
template <class T>
std::expected<std::optional<T>, std::string> argument(const Invocation& invocation,
                                                      std::string_view key, bool required) {
    // A body of raw bytes has no members to look up, so this fails even for optional arguments:
    // dialog_save called with bytes is refused at "defaultPath".
    if (invocation.body.kind == Body::Kind::Raw) {
        return std::unexpected(detail::invalid_args(
            key, invocation.command, detail::bytes_payload_reason(invocation.command, key)));
    }
    // null reads as absent.
    std::optional<std::optional<T>> read;
    // A member that cannot be read as T is an error even when it is optional; only absence and
    // null are tolerated.
    if (auto status = detail::read_member<std::optional<T>>(invocation.body.text(), key, read);
        !status) {
        return std::unexpected(
            detail::invalid_args(key, invocation.command, status.error().to_string()));
    }
    // Flattens two levels: an empty outer optional is a member that was not there, an empty inner
    // one a null. Both end as no value, so {"url": null} fails a required "url" just as {} does.
    std::optional<T> value = read ? std::move(*read) : std::nullopt;
    if (!value && required) {
        return std::unexpected(detail::invalid_args(
            key, invocation.command, detail::missing_key_reason(invocation.command, key)));
    }
    return value;
}

// An absent list and an empty list both give no filters.
std::vector<DialogFilter> to_filters(const std::optional<std::vector<FilterArg>>& args) {
    std::vector<DialogFilter> filters;
    if (!args) return filters;
    for (const FilterArg& arg : *args) filters.push_back({arg.name, arg.extensions});
    return filters;
}

common::SecretString json_bool(bool value) { return value ? "true" : "false"; }

common::SecretString json_paths(const std::vector<std::string>& paths) {
    return common::json::write_secret(paths);
}

}  // namespace

void run_shell_operation(DesktopShell& shell, Invocation&& invocation) {
    // Drops the six characters of "shell:", so "shell:emit" becomes "emit". A command shorter than
    // that would make substr throw, so callers must pass only prefixed commands. The view points
    // into invocation.command, which has to stay unchanged while it is in use.
    const std::string_view operation = std::string_view(invocation.command).substr(6);
    // Some branches move this reply into a callback. They must return straight afterwards, since
    // the moved-from reply can no longer answer.
    Reply& reply = invocation.reply;
    // Null when there is no window list or the caller's window is not in it. The branches before
    // the window check must cope with that.
    WebviewWindow* window = shell.windows() ? shell.windows()->find(invocation.window) : nullptr;

    if (operation == "emit") {
        auto event = argument<std::string>(invocation, "event", true);
        if (!event) return reply.error_text(event.error());
        auto payload = argument<common::json::Value>(invocation, "payload", false);
        if (!payload) return reply.error_text(payload.error());
        // Re-written from the parsed value: only JSON ever reaches the page's script.
        const std::string text = common::json::dump(payload->value_or(nullptr));
        // The first star unwraps the expected, the second the optional, which holds a value
        // because the argument was required. Without a window list the event goes nowhere and the
        // call still succeeds.
        if (shell.windows()) shell.windows()->emit_all(**event, text);
        return reply.ok("null");
    }
    if (operation == "app_version") return reply.ok(json_string(shell.config().version));
    // The links the program was started with; those opened while it runs are events.
    if (operation == "deep_link_current") {
        // No links is answered with null, not with an empty array.
        if (shell.startup_links().empty()) return reply.ok("null");
        common::json::Value links = common::json::Value::array();
        for (const std::string& link : shell.startup_links()) links.push_back(link);
        return reply.ok(common::SecretString(common::json::dump(links)));
    }
    if (operation == "relaunch") {
        // Answered before the restart is requested, so the reply does not depend on how soon the
        // restart takes effect.
        reply.ok("null");
        shell.request_restart();
        return;
    }
    if (operation == "open_url") {
        auto url = argument<std::string>(invocation, "url", true);
        if (!url) return reply.error_text(url.error());
        // The window only serves as parent here, so a missing one is passed on as null instead of
        // failing the call.
        auto opened = open_in_browser(window != nullptr ? window->gtk_window() : nullptr, **url);
        if (!opened) return reply.error_text(opened.error());
        return reply.ok("null");
    }
    // Only shows the file: a path from the page can never be opened or run through here.
    if (operation == "reveal_path") {
        auto path = argument<std::string>(invocation, "path", true);
        if (!path) return reply.error_text(path.error());
        // The closure owns the reply because the outcome may come after this function has
        // returned; it is mutable so that the reply can be used.
        reveal_in_file_manager(**path, [reply = std::move(reply)](auto shown) mutable {
            if (!shown) return reply.error_text(shown.error());
            reply.ok("null");
        });
        return;
    }

    // The branches below dereference the window unchecked and rely on these two prefixes. A new
    // operation that needs the window must carry one of them or do its own check.
    const bool window_operation =
        operation.starts_with("window_") || operation.starts_with("dialog_");
    if (window_operation && window == nullptr) {
        return reply.error_text("The calling window is not open");
    }
    if (operation == "window_show") {
        window->show();
        return reply.ok("null");
    }
    if (operation == "window_unminimize") {
        window->unminimize();
        return reply.ok("null");
    }
    if (operation == "window_focus") {
        window->focus();
        return reply.ok("null");
    }
    if (operation == "window_close") {
        // Answered first: closing may destroy the page that waits for the answer.
        reply.ok("null");
        window->request_close();
        return;
    }
    if (operation == "window_is_visible") return reply.ok(json_bool(window->visible()));
    if (operation == "window_is_focused") return reply.ok(json_bool(window->focused()));
    if (operation == "dialog_save") {
        auto default_path = argument<std::string>(invocation, "defaultPath", false);
        if (!default_path) return reply.error_text(default_path.error());
        auto filters = argument<std::vector<FilterArg>>(invocation, "filters", false);
        if (!filters) return reply.error_text(filters.error());
        SaveDialogOptions options{
            *default_path, to_filters(*filters),
            file_dialog_title(FileDialogKind::Save, shell.interface_chinese())};
        show_save_dialog(window->gtk_window(), options,
                         [reply = std::move(reply)](std::optional<std::string> path) mutable {
                             reply.ok(path ? json_string(*path) : common::SecretString("null"));
                         });
        return;
    }
    if (operation == "dialog_open") {
        auto multiple = argument<bool>(invocation, "multiple", false);
        if (!multiple) return reply.error_text(multiple.error());
        auto directory = argument<bool>(invocation, "directory", false);
        if (!directory) return reply.error_text(directory.error());
        auto filters = argument<std::vector<FilterArg>>(invocation, "filters", false);
        if (!filters) return reply.error_text(filters.error());
        const bool many = multiple->value_or(false);
        const bool folder = directory->value_or(false);
        // A folder request wins over a multiple one when the title is chosen: with both flags true
        // the kind is OpenFolder, while the options still carry both flags.
        const FileDialogKind kind = folder ? FileDialogKind::OpenFolder
                                    : many ? FileDialogKind::OpenFiles
                                           : FileDialogKind::OpenFile;
        OpenDialogOptions options{many, folder, to_filters(*filters),
                                  file_dialog_title(kind, shell.interface_chinese())};
        show_open_dialog(
            window->gtk_window(), options,
            [reply = std::move(reply)](std::optional<std::vector<std::string>> paths) mutable {
                // A selection is an array even for a single file, for example ["/a"]; no selection
                // is null.
                reply.ok(paths ? json_paths(*paths) : common::SecretString("null"));
            });
        return;
    }
    reply.not_found(invocation.command);
}

}  // namespace corvane::desktop::platform
