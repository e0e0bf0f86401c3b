/*
 * Puts a ceremony's questions in one modal GTK dialog, reused for PIN and touch. ask_pin and
 * ask_touch each set the text, show or hide the entry and its button, and keep the callback of
 * their own question while dropping the other's. Button presses and closing the window arrive in
 * on_response, which runs that callback. The factory at the end makes a dialog only when there is
 * a main window. All of it belongs on the main thread.
 */
#include "desktop/platform/security_key_prompt.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvane::desktop::platform {

namespace {

struct Texts {
    const char* title;
    const char* touch;
    const char* pin;
    const char* pin_again;
    const char* cancel;
    const char* next;
};

constexpr Texts kEnglish{
    .title = "Security key",
    .touch = "Touch your security key to continue.",
    .pin = "Enter the PIN of your security key.",
    .pin_again = "That PIN was not accepted. Enter it again.",
    .cancel = "Cancel",
    .next = "Continue",
};

constexpr Texts kChinese{
    .title = "安全密钥",
    .touch = "请触摸你的安全密钥以继续。",
    .pin = "请输入你的安全密钥的 PIN。",
    .pin_again = "PIN 不正确，请重新输入。",
    .cancel = "取消",
    .next = "继续",
};

class GtkSecurityKeyPrompt final : public SecurityKeyPrompt {
public:
    GtkSecurityKeyPrompt(GtkWindow* parent, const Texts& texts) : texts_(texts) {
        dialog_ = gtk_dialog_new_with_buttons(
            texts.title, parent,
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            texts.cancel, GTK_RESPONSE_CANCEL, nullptr);
        // A reference of our own: the dialog may be destroyed with its parent window, and the
        // pointer must stay valid for the destructor.
        g_object_ref_sink(dialog_);
        next_ = gtk_dialog_add_button(GTK_DIALOG(dialog_), texts.next, GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
        gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);

        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
        gtk_container_set_border_width(GTK_CONTAINER(area), 12);
        gtk_box_set_spacing(GTK_BOX(area), 12);
        label_ = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
        gtk_box_pack_start(GTK_BOX(area), label_, FALSE, FALSE, 0);
        entry_ = gtk_entry_new();
        // Held for the destructor's wipe of the text, also when the main window (and the
        // dialog with it) was destroyed first.
        g_object_ref(entry_);
        gtk_entry_set_visibility(GTK_ENTRY(entry_), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry_), GTK_INPUT_PURPOSE_PIN);
        // Enter in the entry then does the same as the Continue button, the default response.
        gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
        gtk_box_pack_start(GTK_BOX(area), entry_, FALSE, FALSE, 0);
        gtk_widget_show(label_);

        g_signal_connect(dialog_, "response", G_CALLBACK(on_response), this);
        // Closing the window answers GTK_RESPONSE_DELETE_EVENT, a cancel; it only hides the
        // dialog, which stays until this object goes.
        g_signal_connect(dialog_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }

    // The response handler goes first, so that destroying the dialog cannot call into an object
    // half torn down. The entry is wiped before its reference is released.
    ~GtkSecurityKeyPrompt() override {
        g_signal_handlers_disconnect_by_data(dialog_, this);
        clear_entry();
        g_object_unref(entry_);
        gtk_widget_destroy(dialog_);
        g_object_unref(dialog_);
    }

    void ask_pin(bool retry,
                 std::function<void(std::optional<common::SecretString>)> answer) override {
        declined_ = nullptr;
        pin_answer_ = std::move(answer);
        gtk_label_set_text(GTK_LABEL(label_), retry ? texts_.pin_again : texts_.pin);
        // A refused PIN is not left in the field for the next try.
        clear_entry();
        gtk_widget_show(entry_);
        gtk_widget_show(next_);
        gtk_widget_grab_focus(entry_);
        gtk_window_present(GTK_WINDOW(dialog_));
    }

    void ask_touch(std::function<void()> declined) override {
        pin_answer_ = nullptr;
        declined_ = std::move(declined);
        gtk_label_set_text(GTK_LABEL(label_), texts_.touch);
        clear_entry();
        gtk_widget_hide(entry_);
        gtk_widget_hide(next_);
        gtk_window_present(GTK_WINDOW(dialog_));
    }

    // Drops the callbacks without running them, since the ceremony is ending anyway. The dialog is
    // only hidden; the destructor destroys it.
    void close() override {
        pin_answer_ = nullptr;
        declined_ = nullptr;
        clear_entry();
        gtk_widget_hide(dialog_);
    }

private:
    // GTK's entry buffer overwrites the text it drops.
    void clear_entry() { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }

    static void on_response(GtkDialog*, gint response, gpointer data) {
        auto* self = static_cast<GtkSecurityKeyPrompt*>(data);
        // Both callbacks are taken out first, so a question is answered at most once, and a
        // callback may put a new question without it being cleared here.
        auto answer = std::exchange(self->pin_answer_, nullptr);
        auto declined = std::exchange(self->declined_, nullptr);
        if (response == GTK_RESPONSE_OK && answer) {
            common::SecretString pin(gtk_entry_get_text(GTK_ENTRY(self->entry_)));
            self->clear_entry();
            if (pin.empty()) {
                // Nothing typed yet: keep asking.
                self->pin_answer_ = std::move(answer);
                return;
            }
            answer(std::move(pin));
            return;
        }
        // Continue with no PIN question open, such as a second press, is ignored; any other
        // response counts as a cancel.
        if (response == GTK_RESPONSE_OK) return;
        gtk_widget_hide(GTK_WIDGET(self->dialog_));
        if (answer) answer(std::nullopt);
        if (declined) declined();
    }

    // A reference, so the texts must outlive the dialog; kEnglish and kChinese last as long as the
    // program.
    const Texts& texts_;
    GtkWidget* dialog_ = nullptr;
    GtkWidget* label_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* next_ = nullptr;
    // At most one of these two is set, for the question now shown.
    std::function<void(std::optional<common::SecretString>)> pin_answer_;
    std::function<void()> declined_;
};

}  // namespace

SecurityKeyPrompts gtk_security_key_prompts(std::function<GtkWindow*()> main_window,
                                            std::function<bool()> chinese) {
    return [main_window = std::move(main_window),
            chinese = std::move(chinese)]() -> std::unique_ptr<SecurityKeyPrompt> {
        // Window and language are asked anew for each dialog, so a change between ceremonies is
        // picked up. Null here makes show() report NoWindow, and the ceremony ends as Unavailable.
        GtkWindow* parent = main_window();
        if (parent == nullptr) return nullptr;
        return std::make_unique<GtkSecurityKeyPrompt>(parent, chinese() ? kChinese : kEnglish);
    };
}

}  // namespace corvane::desktop::platform
