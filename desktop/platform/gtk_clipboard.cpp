// GTK's CLIPBOARD selection as the clipboard backend, and the main loop as its thread.
//
// The copy is served from memory by this process (nothing is handed to a clipboard
// manager to store), with the extra target "x-kde-passwordManagerHint" whose data is
// "secret", by which clipboard managers know to keep it out of their history. Whether
// the clipboard still holds our copy is known from GTK itself: when anyone else takes
// the selection, GTK calls our clear function, which advances the change count.
#include "desktop/platform/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <pthread.h>
#include <algorithm>
#include <array>
#include <atomic>

#include "desktop/platform/main_thread.hpp"

namespace corvane::desktop::platform {
namespace {

constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";
constexpr std::string_view kPasswordHintValue = "secret";

enum TargetInfo : guint { kText = 1, kHint = 2 };

// The thread that ran the first GTK call of this process: the main thread.
pthread_t main_thread_id;
std::atomic<bool> main_thread_known{false};

class GtkClipboardBackend final : public os::ClipboardBackend {
public:
    bool copy(std::string_view text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, kText);
        gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintTarget), 0, kHint);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);

        auto* held = new Held{this, common::SecretString(text)};
        // The previous copy's clear function runs inside this call.
        const gboolean set = gtk_clipboard_set_with_data(
            clipboard, targets, static_cast<guint>(count), &GtkClipboardBackend::provide,
            &GtkClipboardBackend::release, held);
        gtk_target_table_free(targets, count);
        if (!set) {
            delete held;  // GTK did not take it
            clear();
            return false;
        }
        current_ = held;
        ++change_count_;
        return true;
    }

    std::optional<common::SecretString> read_string() override {
        // Only our own copy is read: content of another program counts as foreign,
        // and reading it would run a nested main loop.
        if (current_ == nullptr) return std::nullopt;
        return current_->text;
    }

    void clear() override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (current_ == nullptr) {
            // Someone else's content: take the selection with an empty text first, so
            // that giving it up leaves the clipboard empty.
            gtk_clipboard_set_text(clipboard, "", 0);
        }
        gtk_clipboard_clear(clipboard);
        ++change_count_;
    }

    std::uint64_t change_count() override { return change_count_; }

private:
    struct Held {
        GtkClipboardBackend* owner;
        common::SecretString text;
    };

    static void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
        const auto* held = static_cast<const Held*>(user);
        if (info == kHint) {
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(kPasswordHintValue.data()),
                                   static_cast<gint>(kPasswordHintValue.size()));
            return;
        }
        gtk_selection_data_set_text(data, held->text.view().data(),
                                    static_cast<gint>(held->text.size()));
    }

    // GTK is done with the copy: another owner took the selection, or we cleared it.
    static void release(GtkClipboard*, gpointer user) {
        auto* held = static_cast<Held*>(user);
        if (held->owner->current_ == held) {
            held->owner->current_ = nullptr;
            ++held->owner->change_count_;
        }
        delete held;  // the text wipes itself
    }

    Held* current_ = nullptr;
    std::uint64_t change_count_ = 0;
};

class GtkMainThread final : public os::ClipboardThread {
public:
    bool is_current() const override {
        return main_thread_known.load() && pthread_equal(pthread_self(), main_thread_id) != 0;
    }
    bool post(std::function<void()> job) override {
        run_on_main(std::move(job));
        return true;
    }
    bool schedule(std::uint64_t delay_ms, std::function<void()> job) override {
        auto* held = new std::function<void()>(std::move(job));
        auto fire = [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        };
        auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
        guint source = 0;
        if (delay_ms <= G_MAXUINT) {
            source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms), fire,
                                        held, drop);
        } else {
            // Past the millisecond timer's range: whole seconds, saturating.
            const std::uint64_t seconds = std::min<std::uint64_t>(delay_ms / 1000, G_MAXUINT);
            source = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds),
                                                fire, held, drop);
        }
        return source != 0;
    }
};

}  // namespace

std::shared_ptr<os::ClipboardBackend> gtk_clipboard_backend() {
    return std::make_shared<GtkClipboardBackend>();
}

std::shared_ptr<os::ClipboardThread> gtk_clipboard_thread() {
    // Made on the main thread at start-up, which is what marks it as the main thread.
    if (!main_thread_known.load()) {
        main_thread_id = pthread_self();
        main_thread_known.store(true);
    }
    return std::make_shared<GtkMainThread>();
}

}  // namespace corvane::desktop::platform
