/*
 * Checks the texts and structure of the native menus as plain data, then the command that switches
 * their language. The label, relabel, event and action functions are called directly on ids and
 * menu values. The command runs through the harness against a shell double that records each
 * language asked for and can be told to fail, so the tests see both what the shell received and
 * what the caller gets back.
 */
#include "desktop/services/menu_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/native.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace native_menu_test {

using menu::Item;

// An unknown id, the empty one included, falls back to "Corvane", and ids are matched with their
// case: "show" gives "Show Corvane" but "Show" gives just "Corvane".
TEST(NativeLabels, EveryIdHasItsTextInBothLanguages) {
    struct Case {
        std::string_view id, english, chinese;
    };
    const Case cases[] = {
        {"show", "Show Corvane", "显示 Corvane"},
        {"lock", "Lock Vault", "锁定密码库"},
        {"quit", "Quit", "退出"},
        {"edit-menu", "Edit", "编辑"},
        {"view-menu", "View", "显示"},
        {"window-menu", "Window", "窗口"},
        {"preferences", "Settings…", "设置…"},
        {"check_updates", "Check for Updates…", "检查更新…"},
        {"recently_deleted", "Recently Deleted", "最近删除"},
        {"main-tray", "Corvane", "Corvane"},
        {"", "Corvane", "Corvane"},
        {"Show", "Corvane", "Corvane"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(menu::label(c.id, false), c.english) << c.id;
        EXPECT_EQ(menu::label(c.id, true), c.chinese) << c.id;
    }
}

// Shows items that are not Plain as "-", so one comparison pins the number, the order and the
// texts of a menu's items.
std::vector<std::string> texts(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& item : items) out.push_back(item.kind == Item::Kind::Plain ? item.text : "-");
    return out;
}

TEST(NativeLabels, TheTrayMenuHasThreeItemsInOrder) {
    const auto english = menu::tray_menu(false);
    ASSERT_EQ(english.size(), 3u);
    EXPECT_EQ(english[0].id, "show");
    EXPECT_EQ(english[1].id, "lock");
    EXPECT_EQ(english[2].id, "quit");
    EXPECT_EQ(texts(english), (std::vector<std::string>{"Show Corvane", "Lock Vault", "Quit"}));
    EXPECT_EQ(texts(menu::tray_menu(true)),
              (std::vector<std::string>{"显示 Corvane", "锁定密码库", "退出"}));
    for (const Item& item : english) EXPECT_EQ(item.accelerator, "");
}

TEST(NativeLabels, ChineseRelabelsTheNamedItemsButNotTheApplicationTitleOrStandardItems) {
    auto bar = menu::application_menu();
    ASSERT_EQ(bar.size(), 4u);
    // A copy from before the relabelling, against which the loop below compares whole items and
    // not just their text.
    const auto created = bar;
    EXPECT_EQ(bar[0].text, "Corvane");
    EXPECT_EQ(texts(bar[0].items),
              (std::vector<std::string>{"-", "-", "Check for Updates…", "Preferences…", "-", "-"}));
    EXPECT_EQ(bar[2].items[0].accelerator, "<Shift><Primary>d");

    menu::relabel(bar, true);
    EXPECT_EQ(bar[0].text, "Corvane");
    EXPECT_EQ(bar[1].text, "编辑");
    EXPECT_EQ(bar[2].text, "显示");
    EXPECT_EQ(bar[3].text, "窗口");
    EXPECT_EQ(bar[0].items[2].text, "检查更新…");
    EXPECT_EQ(bar[0].items[3].text, "设置…");
    EXPECT_EQ(bar[2].items[0].text, "最近删除");
    EXPECT_EQ(bar[2].items[0].accelerator, "<Shift><Primary>d");
    // Standard items and separators are the platform's: untouched.
    for (std::size_t top = 0; top < bar.size(); ++top) {
        for (std::size_t i = 0; i < bar[top].items.size(); ++i) {
            if (bar[top].items[i].kind != Item::Kind::Plain) {
                EXPECT_EQ(bar[top].items[i], created[top].items[i]);
            }
        }
    }

    // English after start-up turns "Preferences…" into "Settings…".
    menu::relabel(bar, false);
    EXPECT_EQ(bar[0].items[3].text, "Settings…");
    EXPECT_EQ(bar[1].text, "Edit");
    EXPECT_EQ(bar[2].items[0].text, "Recently Deleted");
}

TEST(NativeLabels, OnlyTheThreeApplicationItemsSendEventsAndOnlyTheTraysActOnTheTray) {
    EXPECT_EQ(menu::menu_event("check_updates"), "menu-check-updates");
    EXPECT_EQ(menu::menu_event("preferences"), "menu-open-settings");
    EXPECT_EQ(menu::menu_event("recently_deleted"), "menu-open-trash");
    // The tray's ids give no menu event, and further down "preferences" gives no tray action, so
    // the two sets stay apart. Case counts here too: "preferences" sends an event, "Preferences"
    // does not.
    for (std::string_view id : {"show", "lock", "quit", "edit-menu", "Preferences", ""}) {
        EXPECT_EQ(menu::menu_event(id), std::nullopt) << id;
    }
    EXPECT_EQ(menu::tray_action("show"), menu::TrayAction::Show);
    EXPECT_EQ(menu::tray_action("lock"), menu::TrayAction::Lock);
    EXPECT_EQ(menu::tray_action("quit"), menu::TrayAction::Quit);
    for (std::string_view id : {"preferences", "Lock", "main-tray", ""}) {
        EXPECT_EQ(menu::tray_action(id), menu::TrayAction::None) << id;
    }
}

// A shell whose menus answer as the test says.
class MenuShell final : public Shell {
public:
    void emit(std::string_view, std::string) override {}
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void request_exit(int) override {}
    std::expected<void, std::string> relabel_native_menus(bool chinese) override {
        // Noted before the failure is considered, so a relabelling that fails counts as a call
        // too.
        calls.push_back(chinese);
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::vector<bool> calls;
    std::optional<std::string> failure;
};

class NativeCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        // Built after the base set-up, as it dereferences state_, and with menus_ as the shell so
        // that the command's calls land in the double. The members are given by position, so their
        // order must follow CommandServices.
        services_ = std::make_unique<CommandServices>(CommandServices{
            *state_, *state_->auto_lock(), lifecycle_, shortcuts_, menus_, runtime_.executor()});
    }
    MenuShell menus_;
};

TEST_F(NativeCommands, UpdateNativeLanguageTakesExactlyEnOrZh) {
    EXPECT_EQ(run("update_native_language", R"({"locale":"zh"})").json, "null");
    EXPECT_EQ(run("update_native_language", R"({"locale":"en"})").json, "null");
    EXPECT_EQ(menus_.calls, (std::vector<bool>{true, false}));

    // The locale must match exactly: a region, another case or a trailing space is refused. The
    // call count stays at the 2 from above, so the check comes before the shell is reached.
    for (const char* locale : {"fr", "zh-CN", "", "EN", "zh ", "ZH"}) {
        const auto refused =
            run("update_native_language", std::string(R"({"locale":")") + locale + R"("})");
        EXPECT_EQ(refused.status, AnswerStatus::Error) << locale;
        EXPECT_EQ(refused.json, R"("Unsupported language")") << locale;
    }
    EXPECT_EQ(menus_.calls.size(), 2u);
    // A missing or non-string locale fails as well; only the failure is pinned here, not its text.
    EXPECT_FALSE(run("update_native_language", "{}").ok());
    EXPECT_FALSE(run("update_native_language", R"({"locale":1})").ok());
    EXPECT_EQ(menus_.calls.size(), 2u);

    // A menu operation's failure comes back as its text.
    menus_.failure = "tray menu could not be installed";
    const auto failed = run("update_native_language", R"({"locale":"zh"})");
    EXPECT_EQ(failed.status, AnswerStatus::Error);
    EXPECT_EQ(failed.json, R"("tray menu could not be installed")");
}

TEST_F(NativeCommands, BiometricUnlockIsNeverAvailableHereAndTheProbeStampsNoActivity) {
    const auto before = state_->auto_lock()->last_activity_secs();
    // Moves the clock on by 5 s, so a probe that stamped activity would leave a later time than
    // before; without the step both readings could agree even then.
    clock_->advance_nanos(5'000'000'000);
    EXPECT_EQ(run("is_biometric_available").json, "false");
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), before);
}

}  // namespace native_menu_test
}  // namespace
}  // namespace corvane::desktop
