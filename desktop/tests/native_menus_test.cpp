// The tray and the menu bar as GTK holds them, on a private X server and session bus with
// no StatusNotifier host: the tray must still build, and both follow the language.
#include "desktop/platform/native_menus.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "desktop/services/menu_model.hpp"
#include "desktop/testing/headless.hpp"
#include "desktop/testing/secret_service_fixture.hpp"

namespace corvane::desktop::platform {
namespace {
namespace native_menus_test {

// The children list is a new one owned by the caller, while the widgets in it still belong to the
// menu, so only the list is freed and each label is copied into a string first.
std::vector<std::string> tray_labels(GtkMenu* tray) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray));
    for (GList* child = children; child != nullptr; child = child->next) {
        labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(child->data)));
    }
    g_list_free(children);
    return labels;
}

// The returned item is borrowed from the menu and must not be unreferenced or kept once the menu
// is gone. An index past the end gives a null item, so callers stay within the three entries.
GtkMenuItem* tray_item(GtkMenu* tray, std::size_t index) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray));
    auto* item = GTK_MENU_ITEM(g_list_nth_data(children, static_cast<guint>(index)));
    g_list_free(children);
    return item;
}

// Reading with the "s" format hands out a newly allocated copy, which is why it is freed here. An
// attribute that is absent or of another type becomes an empty text, so an unlabelled item still
// shows up in an outline as a gap.
std::string string_attribute(GMenuModel* model, int index, const char* name) {
    gchar* value = nullptr;
    if (!g_menu_model_get_item_attribute(model, index, name, "s", &value)) return {};
    std::string text = value;
    g_free(value);
    return text;
}

// "Title: label, label | label" per submenu, sections split by "|".
std::vector<std::string> bar_outline(GtkApplication* application) {
    // An application without a menu bar gives an empty outline, so a test may index the result
    // only after it has installed a bar.
    std::vector<std::string> outline;
    GMenuModel* bar = gtk_application_get_menubar(application);
    if (bar == nullptr) return outline;
    for (int top = 0; top < g_menu_model_get_n_items(bar); ++top) {
        std::string line = string_attribute(bar, top, "label") + ":";
        // Each link lookup returns a new reference, released below once its level has been walked.
        // The bar itself is borrowed from the application and is not released.
        GMenuModel* submenu = g_menu_model_get_item_link(bar, top, G_MENU_LINK_SUBMENU);
        for (int s = 0; s < g_menu_model_get_n_items(submenu); ++s) {
            // The separator goes before every section but the first. Sections {Undo, Redo} and
            // {Cut, Copy} under Edit grow as "Edit:", "Edit: Undo, Redo", "Edit: Undo, Redo |",
            // "Edit: Undo, Redo | Cut, Copy".
            if (s > 0) line += " |";
            GMenuModel* section = g_menu_model_get_item_link(submenu, s, G_MENU_LINK_SECTION);
            for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
                line += (i > 0 ? ", " : " ") + string_attribute(section, i, "label");
            }
            g_object_unref(section);
        }
        g_object_unref(submenu);
        outline.push_back(line);
    }
    return outline;
}

// The bus, the display, GTK's state and the registered application are static and shared by the
// whole suite, since GTK is initialised once per process. The menus, the icon folder and the
// recorded actions are made anew for each case.
class NativeMenusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new desktop::testing::PrivateSecretService(false);
        display_ = new desktop::testing::VirtualDisplay();
        // GTK reads these variables when it starts, so they are set before gtk_init_check. Without
        // WAYLAND_DISPLAY it cannot pick the developer's own Wayland session over the private X
        // server. A display with no name leaves gtk_ready_ false.
        if (!display_->name().empty()) {
            ::setenv("DISPLAY", display_->name().c_str(), 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("NO_AT_BRIDGE", "1", 1);
            // Unlike gtk_init, this form returns false instead of ending the process, so SetUp can
            // report the display's error as a test failure.
            gtk_ready_ = gtk_init_check(nullptr, nullptr);
        }
    }
    static void TearDownTestSuite() {
        delete display_;
        delete bus_;
    }

    void SetUp() override {
        // A fatal failure here skips the test body but not TearDown, which copes because resetting
        // an empty menus_ does nothing.
        ASSERT_EQ(bus_->error(), "");
        ASSERT_TRUE(gtk_ready_) << display_->error();
        icons_ = temp_.file("icons");
        // One registered application for the process, as in the program; each case starts
        // with no menu bar.
        if (application_ == nullptr) {
            // A non-unique application does not claim its name on the bus or hand over to an
            // instance already running, so it is always its own primary instance.
            application_ =
                gtk_application_new("io.tervik.corvane.menutest", G_APPLICATION_NON_UNIQUE);
            GError* error = nullptr;
            ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, &error))
                << error->message;
        }
        // GTK accepts a menu bar only on a registered application, so this follows the
        // registration. The application outlives the case, and a bar left by an earlier one would
        // otherwise still be there.
        gtk_application_set_menubar(application_, nullptr);
        MenuHandlers handlers;
        // Every handler writes to actions_, so one vector shows both which handler ran and in what
        // order.
        handlers.show = [this] { actions_.push_back("show"); };
        handlers.lock = [this] { actions_.push_back("lock"); };
        handlers.quit = [this] { actions_.push_back("quit"); };
        handlers.emit = [this](std::string_view event) { actions_.emplace_back(event); };
        menus_ =
            std::make_unique<NativeMenus>(application_, menu::model(), std::move(handlers), icons_);
    }
    // actions_ is declared after menus_ and so would be destroyed first. Resetting here ends the
    // menus while everything their handlers capture is still alive.
    void TearDown() override { menus_.reset(); }

    static desktop::testing::PrivateSecretService* bus_;
    static desktop::testing::VirtualDisplay* display_;
    static bool gtk_ready_;
    common::testing::TempDir temp_{"tray"};
    std::filesystem::path icons_;
    static GtkApplication* application_;
    std::unique_ptr<NativeMenus> menus_;
    std::vector<std::string> actions_;
};
desktop::testing::PrivateSecretService* NativeMenusTest::bus_ = nullptr;
desktop::testing::VirtualDisplay* NativeMenusTest::display_ = nullptr;
bool NativeMenusTest::gtk_ready_ = false;
GtkApplication* NativeMenusTest::application_ = nullptr;

TEST_F(NativeMenusTest, TheTrayBuildsWithoutAHostAndItsItemsAct) {
    ASSERT_TRUE(menus_->create_tray());
    ASSERT_TRUE(menus_->has_tray());
    EXPECT_TRUE(std::filesystem::is_regular_file(icons_ / "corvane-tray.png"));
    GdkPixbuf* image = gdk_pixbuf_new_from_file((icons_ / "corvane-tray.png").c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 44);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 44);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    g_object_unref(image);

    EXPECT_EQ(tray_labels(menus_->tray_menu()),
              (std::vector<std::string>{"Show Corvane", "Lock Vault", "Quit"}));
    // Activating an item emits its signal synchronously, so the handlers have run by the time the
    // call returns and no main loop is needed before actions_ is compared.
    for (std::size_t i = 0; i < 3; ++i) gtk_menu_item_activate(tray_item(menus_->tray_menu(), i));
    // "Lock Vault" on a vault already locked runs the sequence again.
    gtk_menu_item_activate(tray_item(menus_->tray_menu(), 1));
    EXPECT_EQ(actions_, (std::vector<std::string>{"show", "lock", "quit", "lock"}));
}

TEST_F(NativeMenusTest, TheMenuBarSendsItsEventsAndHasTheTrashAndQuitShortcuts) {
    ASSERT_TRUE(menus_->install_application_menu());
    EXPECT_EQ(bar_outline(application_),
              (std::vector<std::string>{
                  "Corvane: About Corvane | Check for Updates…, Preferences… | Quit Corvane",
                  "Edit: Undo, Redo | Cut, Copy, Paste, Select All", "View: Recently Deleted",
                  "Window: Minimize | Close Window"}));
    // On the action group an action goes by its bare name; the "app." prefix used for the
    // shortcuts below belongs to the detailed name that menus and accelerators use.
    for (const char* action : {"check-updates", "preferences", "recently-deleted", "quit"}) {
        g_action_group_activate_action(G_ACTION_GROUP(application_), action, nullptr);
    }
    EXPECT_EQ(actions_, (std::vector<std::string>{"menu-check-updates", "menu-open-settings",
                                                  "menu-open-trash", "quit"}));
    // Quit has Control+Q: without a tray host the menu bar is the only way out.
    for (const auto& [action, expected] : {std::pair{"app.recently-deleted", "<Primary><Shift>d"},
                                           std::pair{"app.quit", "<Primary>q"}}) {
        // The result is a null-terminated array owned by the caller. An action without a shortcut
        // gives an array whose first entry is null, hence the assertion before the text is
        // compared.
        gchar** accels = gtk_application_get_accels_for_action(application_, action);
        ASSERT_NE(accels[0], nullptr) << action;
        EXPECT_STREQ(accels[0], expected) << action;
        g_strfreev(accels);
    }
    // The edit and window items act on the active window; with none they do nothing.
    for (const char* action : {"undo", "copy", "select-all", "minimize", "close-window"}) {
        g_action_group_activate_action(G_ACTION_GROUP(application_), action, nullptr);
    }
    // The four entries are those of the first loop, so none of the five window actions reached a
    // handler.
    EXPECT_EQ(actions_.size(), 4u);
}

TEST_F(NativeMenusTest, RelabellingFromAnotherThreadWaitsForTheMainThread) {
    ASSERT_TRUE(menus_->create_tray());
    ASSERT_TRUE(menus_->install_application_menu());
    // Kept only to compare addresses later; no reference is taken.
    GMenuModel* const bar_before = gtk_application_get_menubar(application_);

    // The main loop runs here, as in the program; a command thread asks and waits.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Starting from an error means that a command thread which never stored an answer fails the
    // test with "not run" instead of passing.
    std::expected<void, std::string> answer = std::unexpected(std::string("not run"));
    std::thread command([&] {
        // This call blocks the command thread until the main thread has done the work, so the main
        // thread must be inside its loop. Joining the thread before running the loop would leave
        // each waiting for the other.
        answer = relabel_from_any_thread(menus_.get(), true);
        // The quit is queued from the command thread only after the answer is stored, and it runs
        // from inside the loop. A direct quit could come before the loop had started and be lost.
        g_idle_add(
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop);
    });
    g_main_loop_run(loop);
    // Joining before answer is read makes the other thread's write visible here.
    command.join();
    g_main_loop_unref(loop);
    ASSERT_TRUE(answer) << answer.error();

    EXPECT_EQ(bar_outline(application_),
              (std::vector<std::string>{"Corvane: 关于 Corvane | 检查更新…, 设置… | 退出 Corvane",
                                        "编辑: 撤销, 重做 | 剪切, 复制, 粘贴, 全选",
                                        "显示: 最近删除", "窗口: 最小化 | 关闭窗口"}));
    // Refilled in place: a window shown already keeps the model it took up.
    EXPECT_EQ(gtk_application_get_menubar(application_), bar_before);

    // On the main thread the work is done at once; English turns Preferences… into Settings….
    ASSERT_TRUE(relabel_from_any_thread(menus_.get(), false));
    EXPECT_EQ(bar_outline(application_)[0],
              "Corvane: About Corvane | Check for Updates…, Settings… | Quit Corvane");
    EXPECT_EQ(bar_outline(application_)[2], "View: Recently Deleted");
    EXPECT_EQ(bar_outline(application_)[1], "Edit: Undo, Redo | Cut, Copy, Paste, Select All");
}

TEST_F(NativeMenusTest, ABarMadeAfterTheLanguageWasNamedIsInThatLanguage) {
    // Neither tray nor bar exists yet, and the call still succeeds: the language is remembered and
    // used by the bar installed next.
    ASSERT_TRUE(menus_->relabel(true));
    ASSERT_TRUE(menus_->install_application_menu());
    EXPECT_EQ(bar_outline(application_)[1], "编辑: 撤销, 重做 | 剪切, 复制, 粘贴, 全选");
}

TEST_F(NativeMenusTest, TheTrayFollowsTheLanguageAndNothingInstalledIsNoError) {
    EXPECT_TRUE(relabel_from_any_thread(nullptr, true));  // no menus: nothing to relabel
    ASSERT_TRUE(menus_->create_tray());
    ASSERT_TRUE(menus_->relabel(true));
    EXPECT_EQ(tray_labels(menus_->tray_menu()),
              (std::vector<std::string>{"显示 Corvane", "锁定密码库", "退出"}));
    // Without a menu bar only the tray changes.
    EXPECT_EQ(gtk_application_get_menubar(application_), nullptr);
    // Index 2 is still the quit entry after relabelling, so the texts changed without disturbing
    // the order or the handlers.
    gtk_menu_item_activate(tray_item(menus_->tray_menu(), 2));
    EXPECT_EQ(actions_, (std::vector<std::string>{"quit"}));
    ASSERT_TRUE(menus_->relabel(false));
    EXPECT_EQ(tray_labels(menus_->tray_menu()),
              (std::vector<std::string>{"Show Corvane", "Lock Vault", "Quit"}));
}

}  // namespace native_menus_test
}  // namespace
}  // namespace corvane::desktop::platform
