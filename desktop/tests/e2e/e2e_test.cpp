// The real corvane-desktop under Xvfb, in a D-Bus session of its own (the test runs under
// dbus-run-session, where no keyring is unlocked for it), with a fresh home folder: it loads
// the interface through its asset scheme, answers commands over the command scheme,
// delivers events, sends its policy in the response headers, stays on its own pages and
// exits cleanly when asked to; signed in to an account at our cloud service in-process, its
// open vault window follows the vault and its language, the person's input holds the
// auto-lock off, and the system-wide shortcuts show the window and lock the vault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/test_server.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/tests/vault_fixture.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/key_hierarchy.hpp"
#include "desktop/assets/csp_rules.hpp"
#include "desktop/testing/e2e_support.hpp"
#include "desktop/testing/headless.hpp"
#include "desktop/testing/http_client.hpp"

namespace corvane::desktop {
namespace {
namespace e2e_test {

namespace fs = std::filesystem;
using common::json::Value;

using testing::read_file;

std::string string_body(const Value& answer) {
    auto text = common::json::read<std::string>(answer.at("body").get<std::string>());
    return text ? *text : "<not a JSON string: " + answer.at("body").get<std::string>() + ">";
}

class DesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        output_ = fs::path(CORVANE_E2E_OUTPUT) /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        home_ = output_ / "home";
        fs::remove_all(output_);
        fs::create_directories(home_);
    }
    fs::path output_;
    fs::path home_;
};

// The JSON of a line "automation message {...}" that has `member`.
std::optional<Value> message_with(const std::string& line, std::string_view member) {
    constexpr std::string_view kPrefix = "automation message ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    auto parsed = common::json::parse(line.substr(kPrefix.size()));
    if (!parsed || !parsed->is_object() || !parsed->contains(std::string(member)))
        return std::nullopt;
    return std::move(*parsed);
}

// An account at the service, made as a registration on another device would have made it,
// and what that other device needs to seal items for it.
struct CloudAccount {
    std::string email = "ann@example.com";
    std::string password = "Quill-Harbour-Lantern-1987-vivid";
    std::string secret_key;
    core::session::V1KeyMaterial material;
};

CloudAccount make_account(cloud::TestServer& server) {
    CloudAccount account;
    // A new device's sign-in derives with the costs every new account has.
    const crypto::KdfParams params = crypto::new_account_costs();
    auto bundle = crypto::register_account(account.password, account.email, params);
    EXPECT_TRUE(bundle);
    if (!bundle) return account;
    cloud::AccountSpec spec = cloud::registered_account(account.email, *bundle);
    spec.email_verified = true;
    EXPECT_TRUE(server.create_account(spec));
    account.secret_key = std::string(bundle->secret_key.to_display_string().view());
    account.material.key_generation = 1;
    account.material.vault_key = bundle->account_keys.vault_key;
    return account;
}

// What the test does from outside while the script waits for its effect.
struct Outside {
    int bridge_status = 0;
    std::string bridge_body;
    bool other_device_connected = false;
    std::optional<std::int64_t> synced_revision;
};

// A login saved through the local API as the browser extension's native host sends it.
void save_through_bridge(const fs::path& data, const Value& login, Outside& outside) {
    const auto trimmed = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    };
    const std::string port = trimmed(read_file(data / "api_port"));
    const std::string token = trimmed(read_file(data / "api_token"));
    const std::string raw = testing::http_request("POST", "/api/save",
                                                  {{"Host", "127.0.0.1:" + port},
                                                   {"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"}},
                                                  common::json::dump(login));
    if (auto answer = testing::http_exchange(static_cast<std::uint16_t>(std::stoi(port)), raw)) {
        outside.bridge_status = static_cast<int>(answer->status);
        outside.bridge_body = answer->body;
    }
}

// An item another device of the account pushes, once this device listens for news.
void write_from_other_device(cloud::TestServer& server, const CloudAccount& account,
                             const std::string& name, Outside& outside) {
    const auto devices = server.devices(account.email);
    if (devices && devices->size() == 1)
        outside.other_device_connected = server.wait_ws_connected(devices->front().id);
    const auto row = core::testing::sealed_row(core::testing::login(name), account.material);
    cloud::StoredItem stored;
    stored.id = row.id;
    stored.data = row.data;
    stored.enc_item_key = row.enc_item_key;
    stored.updated_at = row.updated_at;
    outside.synced_revision = server.write_as_other_device(account.email, {std::move(stored)});
}

// check.js, then check_vault.js after the road's helpers and the account, in a block of its
// own so that its names do not meet check.js's.
fs::path write_script(const fs::path& dir, const Value& account) {
    const fs::path script = dir / "check-script.js";
    std::ofstream out(script, std::ios::binary);
    out << read_file(fs::path(CORVANE_E2E_DIR) / "check.js") << "\n{\n"
        << read_file(fs::path(CORVANE_E2E_DIR) / "road_helpers.js")
        << "\nconst ACCOUNT = " << common::json::dump(account) << ";\n"
        << read_file(fs::path(CORVANE_E2E_DIR) / "check_vault.js") << "\n}\n";
    return script;
}

TEST_F(DesktopEndToEnd, LoadsTheInterfaceAnswersCommandsKeepsAnOpenVaultCurrentAndExitsCleanly) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    cloud::TestServer server;
    const CloudAccount account = make_account(server);
    ASSERT_FALSE(account.secret_key.empty());
    const Value login{{"name", "Harbour Mail"},
                      {"username", "ann"},
                      {"password", "hm-Quill-4471"},
                      {"url", "https://mail.example"}};
    const std::string synced_name = "Lantern Shop";
    const fs::path script = write_script(output_, Value{{"email", account.email},
                                                        {"password", account.password},
                                                        {"secretKey", account.secret_key},
                                                        {"bridgeName", login.at("name")},
                                                        {"syncedName", synced_name}});
    const fs::path data = home_ / "data" / "io.tervik.corvane";

    std::vector<std::string> env = testing::sanitizer_env(CORVANE_LSAN_SUPPRESSIONS);
    env.push_back("CORVANE_API_BASE=" + server.base_url());
    // The harness's keys are core X events, which GDK reads only without XInput 2; what
    // the window does with them is the same either way.
    env.push_back("GDK_CORE_DEVICE_EVENTS=1");
    std::optional<Value> first_run;
    bool account_before_sign_in = true;
    Outside outside;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    pid_t pid = -1;
    testing::DesktopRun run;
    std::thread runner([&] {
        run = testing::run_desktop({
            .binary = CORVANE_DESKTOP_BINARY,
            .script = script,
            .output = output_,
            .home = home_,
            .display = display.name(),
            .log = output_ / "corvane-desktop.log",
            .extra_env = env,
            .on_line =
                [&](const std::string& line) {
                    if (auto reported = message_with(line, "firstRun")) {
                        first_run = reported->at("firstRun");
                        account_before_sign_in = fs::exists(data / "account.json");
                    } else if (auto asked = message_with(line, "ask")) {
                        if (asked->at("ask") == "bridge-save")
                            save_through_bridge(data, login, outside);
                        else if (asked->at("ask") == "sync-write")
                            write_from_other_device(server, account, synced_name, outside);
                    }
                },
            .on_spawn =
                [&](pid_t spawned) {
                    std::lock_guard lock(mutex);
                    pid = spawned;
                },
        });
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    });
    {
        // A screen that never comes fails the test with the steps it reached.
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::minutes(3), [&] { return done; }) && pid > 0)
            ::kill(pid, SIGKILL);
    }
    runner.join();
    const std::string log = read_file(run.log);
    SCOPED_TRACE(testing::transcript(run, log));

    // Asked to exit by its own page, through confirm_app_exit: status 0.
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(testing::report(run, "error"));
    ASSERT_TRUE(testing::report(run, "loaded"));
    ASSERT_TRUE(first_run);
    const Value& result = *first_run;

    EXPECT_EQ(result.at("origin"), "app://localhost");

    EXPECT_EQ(result.at("appStatus").at("status"), 200);
    EXPECT_EQ(string_body(result.at("appStatus")), "first_run");
    EXPECT_EQ(result.at("accountEmail").at("status"), 200);
    EXPECT_EQ(result.at("accountEmail").at("body"), "null");
    EXPECT_EQ(result.at("unknown").at("status"), 404);
    EXPECT_EQ(string_body(result.at("unknown")), "Command no_such_command not found");
    EXPECT_EQ(result.at("invalidArgs").at("status"), 400);
    EXPECT_TRUE(string_body(result.at("invalidArgs"))
                    .starts_with("invalid args `dirty` for command `set_unsaved_editor`: "
                                 "invalid type: string, expected a boolean"))
        << string_body(result.at("invalidArgs"));
    EXPECT_EQ(string_body(result.at("bytesForJson")),
              "invalid args `dirty` for command `set_unsaved_editor`: command set_unsaved_editor "
              "expected a value for key dirty but the IPC call used a bytes payload");
    for (const char* answer : {"nativeZh", "nativeEn"}) {
        EXPECT_EQ(result.at(answer).at("status"), 200) << answer;
        EXPECT_EQ(result.at(answer).at("body"), "null") << answer;
    }
    EXPECT_EQ(result.at("nativeOther").at("status"), 400);
    EXPECT_EQ(string_body(result.at("nativeOther")), "Unsupported language");
    EXPECT_EQ(result.at("biometric").at("body"), "false");

    // An event sent through the shell came back through window.__corvaneEvent, intact.
    EXPECT_EQ(result.at("emit").at("status"), 200);
    EXPECT_EQ(result.at("emitted"), (Value{{"n", 1}, {"s", "</script>"}}));
    // Quitting with unsaved edits was stopped and asked about.
    EXPECT_EQ(result.at("dirty").at("status"), 200);
    EXPECT_TRUE(result.at("exitQuestion").is_null());

    EXPECT_EQ(result.at("close").at("status"), 200);
    EXPECT_EQ(result.at("visibleAfterClose").at("body"), "false");
    EXPECT_EQ(result.at("visibleAfterShow").at("body"), "true");
    EXPECT_EQ(string_body(result.at("version")), "0.1.0");
    EXPECT_EQ(result.at("unknownShell").at("status"), 404);
    EXPECT_EQ(string_body(result.at("unknownShell")), "Command shell:no_such_operation not found");

    // The policies came in the response headers, the entry page's with its bootstrap hash,
    // and images from the network are refused whatever the build said.
    auto rules = assets::parse_csp_rules(read_file(fs::path(CORVANE_UI_DIR) / "_headers"));
    ASSERT_TRUE(rules) << rules.error();
    const Value& page = result.at("pageViolation");
    EXPECT_EQ(page.at("directive"), "img-src");
    EXPECT_EQ(page.at("policy"), rules->entry_page);
    EXPECT_EQ(result.at("frameType"), "image/svg+xml");
    const Value& frame = result.at("frameViolation");
    EXPECT_EQ(frame.at("directive"), "img-src");
    EXPECT_EQ(frame.at("policy"), rules->every_page);
    for (const std::string& policy : {rules->entry_page, rules->every_page}) {
        EXPECT_NE(policy.find("img-src 'self' data:"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("https:"), std::string::npos) << policy;
    }
    EXPECT_NE(rules->entry_page.find("script-src 'self' 'sha256-"), std::string::npos);

    // The outside page was refused and the window stayed where it was.
    EXPECT_EQ(result.at("refusals"), 1);
    EXPECT_EQ(result.at("hrefAfterRefusals"), "app://localhost/");
    EXPECT_EQ(result.at("popupOpened"), false);
    EXPECT_NE(log.find("Refused a navigation outside the application"), std::string::npos);

    // The screenshots are kept as test output.
    const auto screenshot = testing::report(run, "screenshot");
    ASSERT_TRUE(screenshot);
    const std::string png = read_file(*screenshot);
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // The data folder is private; the webview keeps its website data inside it.
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_directory(data / "webview"));
    EXPECT_TRUE(fs::exists(data / "window-state.json"));
    // A first run writes no account.
    EXPECT_FALSE(account_before_sign_in);

    const auto vault_text = testing::report(run, "result");
    ASSERT_TRUE(vault_text);
    const Value vault = common::json::parse(*vault_text).value().at("vault");
    SCOPED_TRACE(common::json::dump(vault));

    // The login the bridge saved and the item another device synced were listed as they came.
    EXPECT_EQ(outside.bridge_status, 200) << outside.bridge_body;
    EXPECT_TRUE(outside.other_device_connected);
    EXPECT_TRUE(outside.synced_revision);

    // The menu bar and the tray's menu in the interface's language, following its change.
    const Value english{{"menuBar", {"Corvane", "Edit", "View", "Window"}},
                        {"menus",
                         {{"About Corvane", "Check for Updates…", "Settings…", "Quit Corvane"},
                          {"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"},
                          Value::array({"Recently Deleted"}),
                          {"Minimize", "Close Window"}}},
                        {"trayMenu", {"Show Corvane", "Lock Vault", "Quit"}}};
    const Value chinese{{"menuBar", {"Corvane", "编辑", "显示", "窗口"}},
                        {"menus",
                         {{"关于 Corvane", "检查更新…", "设置…", "退出 Corvane"},
                          {"撤销", "重做", "剪切", "复制", "粘贴", "全选"},
                          Value::array({"最近删除"}),
                          {"最小化", "关闭窗口"}}},
                        {"trayMenu", {"显示 Corvane", "锁定密码库", "退出"}}};
    const auto menus = [](const Value& shown) {
        return Value{{"menuBar", shown.at("menuBar")},
                     {"menus", shown.at("menus")},
                     {"trayMenu", shown.at("trayMenu")}};
    };
    EXPECT_EQ(menus(vault.at("startMenus")),
              vault.at("startLanguage") == "zh-CN" ? chinese : english);
    EXPECT_EQ(menus(vault.at("chineseMenus")), chinese);
    EXPECT_EQ(menus(vault.at("englishAgain")), english);

    // The auto-lock's clock moved only as the script said. A key, a click and a key in the
    // settings window each restarted the idle time, a second key within a few seconds did
    // not; the background reload after the sync did not either, and the idle window locked
    // once the time-out had passed, never before.
    const Value& activity = vault.at("activity");
    const auto idle = [&](const char* step) {
        return activity.at(step).at("idle").get<std::int64_t>();
    };
    EXPECT_EQ(vault.at("timeout").at("status"), 200);
    EXPECT_EQ(idle("beforeKey"), idle("start") + 30);
    EXPECT_EQ(idle("afterKey"), 0);
    EXPECT_EQ(idle("afterSecondKey"), 3);
    EXPECT_EQ(idle("afterClick"), 0);
    EXPECT_EQ(activity.at("settingsKey"), "Shift");
    EXPECT_EQ(idle("afterSettingsKey"), 0);
    EXPECT_EQ(idle("idle"), 30);
    EXPECT_EQ(idle("afterSync"), 30);
    for (const char* step : {"start", "beforeKey", "afterKey", "afterSecondKey", "afterClick",
                             "afterSettingsKey", "idle", "afterSync"}) {
        EXPECT_EQ(activity.at(step).at("unlocked"), true) << step;
    }
    EXPECT_EQ(activity.at("lock"), (Value{{"idle", 60}, {"locked", true}, {"unlocked", false}}));
    EXPECT_NE(log.find("Auto-lock triggered after 60 seconds idle"), std::string::npos);

    // The draft typed before the lock was in the editor again after the unlock.
    EXPECT_EQ(vault.at("keptName"), "Harbour Mailxy");

    // Both system-wide shortcuts were registered with the X11 grab and their callbacks ran
    // as it runs them: showing left the vault open, and the page then saw the lock's.
    EXPECT_EQ(vault.at("showPressed"), true);
    EXPECT_EQ(vault.at("openAfterShow"), true);
    EXPECT_EQ(vault.at("lockPressed"), true);
}

TEST_F(DesktopEndToEnd, ASecondLaunchBringsTheFirstForwardAndEnds) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();

    std::mutex mutex;
    std::condition_variable changed;
    bool up = false;
    bool first_ended = false;
    pid_t first_pid = -1;
    testing::DesktopRun first;
    std::thread first_thread([&] {
        first = testing::run_desktop({
            .binary = CORVANE_DESKTOP_BINARY,
            .script = CORVANE_E2E_SINGLE_INSTANCE_SCRIPT,
            .output = {},
            .home = home_,
            .display = display.name(),
            .log = output_ / "first.log",
            .extra_env = testing::sanitizer_env(CORVANE_LSAN_SUPPRESSIONS),
            .on_line =
                [&](const std::string& line) {
                    if (line.starts_with("automation message") &&
                        line.find(R"("up")") != std::string::npos) {
                        std::lock_guard lock(mutex);
                        up = true;
                        changed.notify_all();
                    }
                },
            .on_spawn =
                [&](pid_t pid) {
                    std::lock_guard lock(mutex);
                    first_pid = pid;
                },
        });
        std::lock_guard lock(mutex);
        first_ended = true;
        changed.notify_all();
    });
    bool first_is_up = false;
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return up || first_ended; });
        first_is_up = up && !first_ended;
        if (!first_is_up && !first_ended && first_pid > 0) ::kill(first_pid, SIGKILL);
    }
    if (!first_is_up) {
        first_thread.join();
        FAIL() << "the first instance did not come up: " << read_file(output_ / "first.log");
    }

    const testing::DesktopRun second = testing::run_desktop({
        .binary = CORVANE_DESKTOP_BINARY,
        .script = {},
        .output = {},
        .home = home_,
        .display = display.name(),
        .log = output_ / "second.log",
        .extra_env = testing::sanitizer_env(CORVANE_LSAN_SUPPRESSIONS),
        .on_line = {},
        .on_spawn = {},
    });
    EXPECT_EQ(second.exit_status, 0) << read_file(output_ / "second.log");

    // The first instance follows the status until an account appears, then exits.
    core::account::AccountMeta meta;
    meta.email = "ann@example.com";
    meta.created_at = "2024-05-01T08:15:30Z";
    EXPECT_TRUE(core::account::AccountStore(home_ / "data" / "io.tervik.corvane").save(meta));
    first_thread.join();

    const std::string log = read_file(output_ / "first.log");
    EXPECT_EQ(first.exit_status, 0) << log;
    EXPECT_NE(log.find("Single instance activation received"), std::string::npos) << log;
    const auto result = testing::report(first, "result");
    ASSERT_TRUE(result) << log;
    EXPECT_EQ(*common::json::parse(*result), (Value{{"seen", {"first_run", "locked"}}}));
}

TEST_F(DesktopEndToEnd, ARelaunchStartsTheProgramAgainWithItsWebStorage) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    const testing::DesktopRun run = testing::run_desktop({
        .binary = CORVANE_DESKTOP_BINARY,
        .script = CORVANE_E2E_RELAUNCH_SCRIPT,
        .output = {},
        .home = home_,
        .display = display.name(),
        .log = output_ / "corvane-desktop.log",
        .extra_env = testing::sanitizer_env(CORVANE_LSAN_SUPPRESSIONS),
        .on_line = {},
        .on_spawn = {},
    });
    const std::string log = read_file(run.log);
    EXPECT_EQ(run.exit_status, 0) << log;
    // The same process, started again: two page loads, the second one's report last.
    std::vector<std::string> results;
    int loads = 0;
    for (const std::string& line : run.lines) {
        if (line.starts_with("automation loaded ")) ++loads;
        if (line.starts_with("automation result ")) results.push_back(line.substr(18));
    }
    EXPECT_EQ(loads, 2) << log;
    ASSERT_FALSE(results.empty()) << log;
    EXPECT_EQ(*common::json::parse(results.back()),
              (Value{{"phase", "second"}, {"stored", "stored before the restart"}}));
}

TEST_F(DesktopEndToEnd, WithoutADisplayItSaysSoAndFails) {
    testing::DesktopRun run = testing::run_desktop({
        .binary = CORVANE_DESKTOP_BINARY,
        .script = CORVANE_E2E_SCRIPT,
        .output = {},
        .home = home_,
        .display = "",
        .log = output_ / "no-display.log",
        .extra_env = {},
        .on_line = {},
        .on_spawn = {},
    });
    EXPECT_NE(run.exit_status, 0);
    EXPECT_NE(read_file(run.log).find("corvane-desktop needs a graphical session"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / "data" / "io.tervik.corvane"));
}

}  // namespace e2e_test
}  // namespace
}  // namespace corvane::desktop
