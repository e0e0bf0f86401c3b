/*
 * Shows GTK's native choosers for saving and opening without blocking the caller. Each show
 * function sets up a dialog and hands it to run, which connects the response signal and returns at
 * once. The answer arrives later in on_response, which calls the stored closure and then frees the
 * dialog and its state. The closure turns the chooser's selection into path strings for the
 * caller's done.
 */
#include "desktop/platform/file_dialog.hpp"

#include <filesystem>

namespace corvane::desktop::platform {

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
    for (const DialogFilter& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& extension : filter.extensions) {
            // The extension "zip" becomes the pattern "*.zip"; one given with its dot would become
            // "*..zip".
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
}

// Allocated in run and deleted in on_response; it holds the dialog's only reference taken here, so
// the dialog lives until it is answered.
struct DialogRun {
    GtkFileChooserNative* dialog;
    std::move_only_function<void(GtkFileChooser*, bool accepted)> finish;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* state = static_cast<DialogRun*>(data);
    // The closure reads the selection from the chooser, so it has to run before the reference is
    // dropped.
    state->finish(GTK_FILE_CHOOSER(native), response == GTK_RESPONSE_ACCEPT);
    g_object_unref(state->dialog);
    delete state;
}

void run(GtkFileChooserNative* dialog,
         std::move_only_function<void(GtkFileChooser*, bool)> finish) {
    // On the heap because run returns while the dialog is still open.
    auto* state = new DialogRun{dialog, std::move(finish)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Takes over a string GLib allocated and frees it; null comes back as an empty string, which the
// save dialog reports as no choice.
std::string take_path(char* path) {
    std::string out = path != nullptr ? path : "";
    g_free(path);
    return out;
}

// The pointer borrows from `title`, so it is good only while that string lives unchanged.
const char* title_or_null(const std::string& title) {
    return title.empty() ? nullptr : title.c_str();
}

}  // namespace

std::string file_dialog_title(FileDialogKind kind, bool chinese) {
    switch (kind) {
        case FileDialogKind::Save:
            return chinese ? "保存文件" : "Save File";
        case FileDialogKind::OpenFile:
            return chinese ? "选择文件" : "Choose a File";
        case FileDialogKind::OpenFiles:
            return chinese ? "选择文件" : "Choose Files";
        case FileDialogKind::OpenFolder:
            return chinese ? "选择文件夹" : "Choose a Folder";
    }
    return {};
}

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::move_only_function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title_or_null(options.title), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    if (options.default_path) {
        const std::filesystem::path path(*options.default_path);
        // For "/tmp/out/a.zip" the chooser starts in /tmp/out, if that folder exists, and proposes
        // a.zip. A bare "a.zip" has no parent, so only the name is set.
        if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path()))
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
    run(dialog, [done = std::move(done)](GtkFileChooser* c, bool accepted) mutable {
        // An accepted choice can still have no local file name, in which case GTK returns null and
        // the caller gets nullopt, as on cancel.
        std::string path = accepted ? take_path(gtk_file_chooser_get_filename(c)) : "";
        done(path.empty() ? std::nullopt : std::optional<std::string>(std::move(path)));
    });
}

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::move_only_function<void(std::optional<std::vector<std::string>>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title_or_null(options.title), parent,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
    add_filters(chooser, options.filters);
    run(dialog, [done = std::move(done)](GtkFileChooser* c, bool accepted) mutable {
        std::vector<std::string> paths;
        if (accepted) {
            GSList* files = gtk_file_chooser_get_filenames(c);
            for (GSList* it = files; it != nullptr; it = it->next) {
                // take_path frees each string, which leaves only the list cells for g_slist_free.
                paths.push_back(take_path(static_cast<char*>(it->data)));
            }
            g_slist_free(files);
        }
        done(paths.empty() ? std::nullopt
                           : std::optional<std::vector<std::string>>(std::move(paths)));
    });
}

}  // namespace corvane::desktop::platform
