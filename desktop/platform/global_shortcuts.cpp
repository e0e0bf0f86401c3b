/*
 * Grabs system-wide key combinations through keybinder and holds the two actions bound to them. A
 * registration stores its callback in a Binding, whose address keybinder hands back to on_key at
 * each press. Both actions bring the main window forward through one helper.
 */
#include "desktop/platform/global_shortcuts.hpp"

#include <keybinder.h>

#include <list>

#include "desktop/platform/desktop_shell.hpp"

namespace corvane::desktop::platform {

namespace {

class KeybinderShortcuts final : public GlobalShortcuts {
public:
    // Keybinder holds pointers into bindings_, so the grabs are released before the list is
    // destroyed.
    ~KeybinderShortcuts() override {
        for (Binding& binding : bindings_) {
            keybinder_unbind_all(binding.accelerator.c_str());
        }
    }

    std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                       std::function<void()> on_press) override {
        // Checked before keybinder_init, so an unsupported display gets an error and keybinder is
        // never started.
        if (!keybinder_supported()) {
            return std::unexpected(
                "global shortcuts need an X11 session; this display server does not allow them");
        }
        if (!initialised_) {
            keybinder_init();
            initialised_ = true;
        }
        // The list keeps each binding at one address for the callback's user data.
        Binding& binding =
            bindings_.emplace_back(Binding{std::string(accelerator), std::move(on_press)});
        // A refused binding is removed again, which leaves the list with just the combinations
        // that were bound, the ones the destructor unbinds.
        if (!keybinder_bind(binding.accelerator.c_str(), on_key, &binding)) {
            bindings_.pop_back();
            return std::unexpected("the key combination " + std::string(accelerator) +
                                   " is taken by another program or refused by the display");
        }
        return {};
    }

private:
    struct Binding {
        std::string accelerator;
        std::function<void()> on_press;
    };

    static void on_key(const char*, void* data) { static_cast<Binding*>(data)->on_press(); }

    std::list<Binding> bindings_;
    bool initialised_ = false;
};

void bring_main_forward(DesktopShell& shell) {
    // Without windows, or without a main one, this quietly does nothing.
    WebviewWindow* main = shell.windows() ? shell.windows()->find(kMainWindow) : nullptr;
    if (main == nullptr) return;
    main->show();
    main->unminimize();
    main->focus();
}

}  // namespace

std::unique_ptr<GlobalShortcuts> keybinder_shortcuts() {
    return std::make_unique<KeybinderShortcuts>();
}

void on_show_shortcut(DesktopShell& shell) { bring_main_forward(shell); }

void on_lock_shortcut(DesktopShell& shell) {
    bring_main_forward(shell);
    // Checked again here because bring_main_forward also returns normally when there are no
    // windows.
    if (shell.windows()) shell.windows()->emit_all("global-shortcut", R"({"action":"lock"})");
}

}  // namespace corvane::desktop::platform
