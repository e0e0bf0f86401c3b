// The real corvane-desktop under Xvfb, in a D-Bus session of its own (the test runs under
// dbus-run-session), with a fresh home folder: it loads the interface through its asset
// scheme, answers commands over the command scheme, delivers events, sends its policy in
// the response headers, stays on its own pages and exits cleanly when asked to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "desktop/assets/csp_rules.hpp"
#include "desktop/testing/e2e_support.hpp"
#include "desktop/testing/headless.hpp"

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

TEST_F(DesktopEndToEnd, LoadsTheInterfaceAnswersCommandsAndExitsCleanly) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();

    const testing::DesktopRun run = testing::run_desktop({
        .binary = CORVANE_DESKTOP_BINARY,
        .script = CORVANE_E2E_SCRIPT,
        .output = output_,
        .home = home_,
        .display = display.name(),
        .log = output_ / "corvane-desktop.log",
        .extra_env = testing::sanitizer_env(CORVANE_LSAN_SUPPRESSIONS),
        .on_line = {},
        .on_spawn = {},
    });
    const std::string log = read_file(run.log);
    SCOPED_TRACE(testing::transcript(run, log));

    // Asked to exit by its own page, through confirm_app_exit: status 0.
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(testing::report(run, "error"));
    ASSERT_TRUE(testing::report(run, "loaded"));
    const auto result_text = testing::report(run, "result");
    ASSERT_TRUE(result_text);
    auto parsed = common::json::parse(*result_text);
    ASSERT_TRUE(parsed) << *result_text;
    const Value& result = *parsed;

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

    // The screenshot of the first screen is kept as test output.
    const auto screenshot = testing::report(run, "screenshot");
    ASSERT_TRUE(screenshot);
    const std::string png = read_file(*screenshot);
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // The data folder is private; the webview keeps its website data inside it.
    const fs::path data = home_ / "data" / "io.tervik.corvane";
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_directory(data / "webview"));
    EXPECT_TRUE(fs::exists(data / "window-state.json"));
    // A first run writes no account.
    EXPECT_FALSE(fs::exists(data / "account.json"));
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
