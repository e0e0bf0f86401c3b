// The newcomer's road through the real corvane-desktop under Xvfb, against our cloud
// service in-process on 127.0.0.1: the first device creates an account through the
// interface, keeps the Secret Key it shows and saves the Emergency Kit, adds, finds, copies
// and edits a login, syncs and turns the account's second factor on; a second device (a
// fresh data folder) is opened with the restore link read from the kit's QR code, signs in
// with the form it filled in and a code of the authenticator and finds the edited login.
// Both then run side by side: each locks and opens again and sees the other's new login
// arrive without a code; the first changes the master password and goes on syncing, the
// second signs in again with the new password, which from then on opens it.
// Runs in a D-Bus session with gnome-keyring as the Secret Service; the second device,
// running beside the first, has a session bus and keyring of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/routes/emergency_kit.hpp"
#include "cloud/test_server.hpp"
#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "desktop/testing/e2e_support.hpp"
#include "desktop/testing/headless.hpp"

namespace corvane::desktop {
namespace {
namespace e2e_road_test {

namespace fs = std::filesystem;
using common::json::Value;
using testing::read_file;

// A script for the harness: the shared helpers, the road's values, then the steps.
fs::path write_script(const fs::path& dir, const std::string& name, const Value& road) {
    const fs::path script = dir / name;
    std::ofstream out(script, std::ios::binary);
    out << read_file(fs::path(CORVANE_E2E_DIR) / "road_helpers.js")
        << "\nconst ROAD = " << common::json::dump(road) << ";\n"
        << read_file(fs::path(CORVANE_E2E_DIR) / name);
    return script;
}

struct Outcome {
    testing::DesktopRun run;
    std::string log;
    Value result;
    bool finished = false;
};

// What a reader of the kit gets: the standard output of `command`.
std::string read_back(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// What a run may do besides its road: more time, and a look at each line as it comes.
struct RunExtras {
    std::chrono::minutes limit{5};
    std::function<void(const std::string&)> on_line;
};

// One run of the program; a run that has not finished its road in its time (five minutes
// unless told) is ended, so a screen that never comes fails the test with the steps it
// reached (a loaded machine has taken three for a road that takes one when quiet).
Outcome drive(const std::string& display, const fs::path& script, const fs::path& home,
              const fs::path& output, const std::string& api_base,
              std::vector<std::string> arguments = {}, const std::vector<std::string>& env = {},
              const std::string& leak_options = {}, const RunExtras& extras = {}) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    pid_t pid = -1;
    Outcome outcome;
    std::vector<std::string> extra_env =
        testing::sanitizer_env(CORVANE_LSAN_SUPPRESSIONS, leak_options);
    extra_env.push_back("CORVANE_API_BASE=" + api_base);
    extra_env.insert(extra_env.end(), env.begin(), env.end());
    std::thread runner([&] {
        outcome.run = testing::run_desktop({
            .binary = CORVANE_DESKTOP_BINARY,
            .script = script,
            .output = output,
            .home = home,
            .display = display,
            .log = output / "corvane-desktop.log",
            .extra_env = extra_env,
            .on_line = extras.on_line,
            .on_spawn =
                [&](pid_t spawned) {
                    std::lock_guard lock(mutex);
                    pid = spawned;
                },
            .arguments = std::move(arguments),
        });
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, extras.limit, [&] { return done; }) && pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    runner.join();
    outcome.log = read_file(output / "corvane-desktop.log");
    if (const auto text = testing::report(outcome.run, "result")) {
        if (auto parsed = common::json::parse(*text)) {
            outcome.result = std::move(*parsed);
            outcome.finished = true;
        }
    }
    return outcome;
}

std::string trace(const Outcome& outcome) { return testing::transcript(outcome.run, outcome.log); }

// The JSON of an "automation message" line, when it is one.
std::optional<Value> message_of(std::string_view line) {
    constexpr std::string_view kPrefix = "automation message ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    auto parsed = common::json::parse(line.substr(kPrefix.size()));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A session bus of its own with an unlocked gnome-keyring on it, for a device that runs
// beside another: one bus holds one instance of the program. Stopped when destroyed, which
// ends the keyring with it.
class SecondSession {
public:
    explicit SecondSession(const fs::path& home) {
        const std::string started =
            read_back(std::string(CORVANE_DBUS_DAEMON) + " --session --fork --print-address=1 " +
                      "--print-pid=1");
        const auto newline = started.find('\n');
        if (newline == std::string::npos) return;
        address_ = started.substr(0, newline);
        pid_ = static_cast<pid_t>(std::atoi(started.c_str() + newline + 1));
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        // Its own home and runtime folder: another keyring, not the first device's unlocked.
        read_back("env DBUS_SESSION_BUS_ADDRESS='" + address_ + "' HOME='" + home.string() +
                  "' XDG_RUNTIME_DIR='" + (home / "runtime").string() +
                  "' sh -c \"printf 'road-keyring' | " + CORVANE_GNOME_KEYRING +
                  " --unlock --components=secrets\"");
    }
    ~SecondSession() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    SecondSession(const SecondSession&) = delete;
    SecondSession& operator=(const SecondSession&) = delete;

    // "DBUS_SESSION_BUS_ADDRESS=…", or empty when the bus did not start.
    std::string variable() const {
        return address_.empty() ? std::string() : "DBUS_SESSION_BUS_ADDRESS=" + address_;
    }

private:
    std::string address_;
    pid_t pid_ = -1;
};

TEST(DesktopRoad, ANewcomerCreatesAnAccountKeepsAnItemAndASecondDeviceSignsInWithTheSecondFactor) {
    const fs::path output = fs::path(CORVANE_E2E_OUTPUT) / "road";
    fs::remove_all(output);

    cloud::TestServer server;
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();

    Value road{{"email", "Newcomer@Example.com"}, {"password", "Quill-Harbour-Lantern-1987-vivid"},
               {"itemName", "Bramble Bank"},      {"editedName", "Bramble Bank (joint)"},
               {"username", "newcomer"},          {"itemPassword", "tX7#kv-Lw2q-9zRm"}};
    // Each device in a folder of its own, with its home beneath it.
    const fs::path kit = output / "first" / "Corvane-Emergency-Kit.pdf";
    road["kitPath"] = kit.string();
    const auto on_device = [&](const std::string& device, const std::string& script,
                               std::vector<std::string> arguments,
                               const std::vector<std::string>& env, const std::string& leak_options,
                               const RunExtras& extras) {
        const fs::path dir = output / device;
        fs::create_directories(dir / "home");
        return drive(display.name(), write_script(dir, script, road), dir / "home", dir,
                     server.base_url(), std::move(arguments), env, leak_options, extras);
    };

    const fs::path exported = output / "first" / "home" / "corvane-2fa-recovery-codes.txt";
    road["exportPath"] = exported.string();
    road["secondNote"] = "Harbour gate (second device)";
    road["firstNote"] = "Lantern club (first device)";
    road["afterChange"] = "Copper mill (after the change)";
    road["newPassword"] = "Meadow-Kettle-Orbit-2044-brisk";

    // The first device runs to the end of its road. Once its second factor is on and it has
    // opened again after a lock, it hands over what the second device needs, which then
    // runs beside it.
    std::mutex mutex;
    std::condition_variable handed;
    std::optional<Value> handoff;
    bool first_ended = false;
    Outcome first;
    const fs::path first_dir = output / "first";
    fs::create_directories(first_dir / "home");
    const fs::path first_script = write_script(first_dir, "road_first_device.js", road);
    std::thread first_run([&] {
        // Keys typed into the save dialog are core X events, which GDK reads only without
        // XInput 2.
        Outcome outcome =
            drive(display.name(), first_script, first_dir / "home", first_dir, server.base_url(),
                  {}, {"GDK_CORE_DEVICE_EVENTS=1"}, testing::kFullAllocationStacks,
                  {.limit = std::chrono::minutes(6), .on_line = [&](const std::string& line) {
                       auto message = message_of(line);
                       if (!message || !message->contains("handoff")) return;
                       std::lock_guard lock(mutex);
                       handoff = message->at("handoff");
                       handed.notify_all();
                   }});
        std::lock_guard lock(mutex);
        first = std::move(outcome);
        first_ended = true;
        handed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        handed.wait(lock, [&] { return handoff.has_value() || first_ended; });
    }
    if (!handoff) first_run.join();
    ASSERT_TRUE(handoff) << trace(first);

    // The kit's QR code, read as a phone reads the printout: the restore link.
    const fs::path page = output / "first" / "kit-page";
    read_back(std::string(CORVANE_PDFTOPPM) + " -r 150 -png -singlefile '" + kit.string() + "' '" +
              page.string() + "'");
    std::string link =
        read_back(std::string(CORVANE_ZBARIMG) + " --raw -q '" + page.string() + ".png'");
    if (!link.empty() && link.back() == '\n') link.pop_back();
    road["totpUri"] = handoff->at("totpUri");
    road["usedStep"] = handoff->at("usedStep");
    road["codes"] = handoff->at("codes");
    // The second device is opened with the link, as the desktop opens a scanned one.
    const SecondSession second_session(output / "second" / "home");
    const Outcome second =
        on_device("second", "road_second_device.js", {link}, {second_session.variable()}, {},
                  {.limit = std::chrono::minutes(6), .on_line = {}});
    first_run.join();

    ASSERT_TRUE(first.finished) << trace(first);
    EXPECT_EQ(first.run.exit_status, 0) << trace(first);
    EXPECT_FALSE(testing::report(first.run, "error")) << trace(first);
    const Value& a = first.result;
    SCOPED_TRACE("first device:\n" + common::json::dump(a));

    // The Secret Key as the interface showed it.
    const std::string secret_key = a.at("secretKey").get<std::string>();
    EXPECT_TRUE(secret_key.starts_with("A3-") && secret_key.size() >= 30) << secret_key;
    EXPECT_EQ(a.at("statusAfterRegister"), "unlocked");
    // The kit, offered beside the key and saved where the dialog was told, owner-only; the
    // screen names the file and its size, the service heard of it, readers find the account.
    // In the language the program chose for the session's locale.
    EXPECT_TRUE(a.at("kitOffered") == "Save Emergency Kit" || a.at("kitOffered") == "保存应急包")
        << a.at("kitOffered").get<std::string>();
    struct stat kit_info {};
    ASSERT_EQ(::stat(kit.c_str(), &kit_info), 0) << a.at("kitOutcome").get<std::string>();
    EXPECT_EQ(kit_info.st_mode & 07777, 0600u);
    const std::string outcome = a.at("kitOutcome").get<std::string>();
    const std::string size = std::to_string(kit_info.st_size);
    EXPECT_TRUE(outcome == "Emergency Kit saved to " + kit.string() + " (" + size + " bytes)" ||
                outcome == "应急包已保存到 " + kit.string() + "（" + size + " 字节）")
        << outcome;
    EXPECT_TRUE(server
                    .call([](cloud::Service& service) {
                        return cloud::emergency_kit_downloaded_at(service, "newcomer@example.com");
                    })
                    .has_value());
    const std::string kit_text =
        read_back(std::string(CORVANE_PDFTOTEXT) + " -raw '" + kit.string() + "' -");
    EXPECT_NE(kit_text.find("newcomer@example.com"), std::string::npos) << kit_text;
    EXPECT_NE(kit_text.find(secret_key), std::string::npos) << kit_text;
    EXPECT_EQ(kit_text.find(road.at("password").get<std::string>()), std::string::npos);
    EXPECT_EQ(link, "corvane://restore?email=newcomer%40example.com&sk=" + secret_key +
                        "&kdf_mem=65536&kdf_iter=3&kdf_par=4");
    // Found by a lower-case prefix of its name, edited, and synced with nothing left over.
    ASSERT_EQ(a.at("hits").size(), 1u);
    EXPECT_NE(a.at("hits")[0].get<std::string>().find("Bramble Bank"), std::string::npos);
    ASSERT_EQ(a.at("snapshot").at("items").size(), 1u);
    EXPECT_EQ(a.at("copy").at("status"), 200);
    EXPECT_NE(a.at("attachments").get<std::string>().find("No attachments"), std::string::npos)
        << a.at("attachments");
    EXPECT_EQ(a.at("edited").at("name"), "Bramble Bank (joint)");
    EXPECT_EQ(a.at("sync").at("status"), 200);
    EXPECT_EQ(a.at("syncStatus").at("state"), "idle");

    // The service holds the account under its normalised e-mail, and its items (the edited
    // login and the three the devices made later) only sealed.
    const auto held = server.vault("newcomer@example.com");
    ASSERT_TRUE(held);
    ASSERT_EQ(held->items.size(), 4u);
    for (const auto& item : held->items) {
        const std::string sealed(item.data.begin(), item.data.end());
        for (const char* clear : {"Bramble", "tX7#kv", "Harbour", "Lantern", "Copper"})
            EXPECT_EQ(sealed.find(clear), std::string::npos) << clear;
    }

    // The second factor is on at the service, and its ten recovery codes were saved
    // under their header, readable by the owner alone.
    EXPECT_EQ(a.at("confirm").at("status"), 200);
    const Value& codes = a.at("confirm").at("codes");
    ASSERT_EQ(codes.size(), 10u);
    EXPECT_EQ(a.at("twoFactorStatus").at("enabled"), true);
    EXPECT_EQ(a.at("twoFactorStatus").at("recovery_codes_remaining"), 10);
    EXPECT_EQ(a.at("exported").at("status"), 200);
    std::string expected =
        "Corvane \xE2\x80\x94 2FA recovery codes\n"
        "Each code replaces the second factor once. These codes do not decrypt your vault.\n"
        "Store outside your Corvane vault.\n\n";
    for (const auto& code : codes) expected += code.get<std::string>() + "\n";
    EXPECT_EQ(read_file(exported), expected);
    EXPECT_EQ(fs::status(exported).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(second.finished) << trace(second);
    EXPECT_EQ(second.run.exit_status, 0) << trace(second);
    const Value& b = second.result;
    SCOPED_TRACE("second device:\n" + common::json::dump(b));
    EXPECT_EQ(b.at("prefilled").at("email"), "newcomer@example.com");
    EXPECT_EQ(b.at("prefilled").at("secretKey"), secret_key);
    EXPECT_EQ(b.at("code").get<std::string>().size(), 6u);
    EXPECT_EQ(b.at("status"), "unlocked");
    ASSERT_EQ(b.at("snapshot").at("items").size(), 1u);
    EXPECT_EQ(b.at("snapshot").at("items")[0].at("name"), "Bramble Bank (joint)");
    EXPECT_EQ(b.at("syncStatus").at("state"), "idle");

    // Across a lock each device went on with the session it held: no code was asked, and
    // the login each made reached the other. After the change both hold all three and
    // still sync.
    const std::string notes[] = {road.at("secondNote").get<std::string>(),
                                 road.at("firstNote").get<std::string>(),
                                 road.at("afterChange").get<std::string>()};
    const auto lists = [](const Value& rows, const std::string& name) {
        return std::any_of(rows.begin(), rows.end(), [&](const Value& row) {
            return row.get<std::string>().find(name) != std::string::npos;
        });
    };
    for (const Value* device : {&a, &b}) {
        EXPECT_EQ(device->at("codeAskedBeforeChange"), false);
        for (const auto& name : notes)
            EXPECT_TRUE(lists(device->at("rowsAfterChange"), name)) << name;
        EXPECT_EQ(device->at("afterChangeSync").at("status"), 200);
    }
    EXPECT_EQ(a.at("firstNoteSync").at("status"), 200);
    EXPECT_EQ(b.at("secondNoteSync").at("status"), 200);

    // The first device changed the master password and, after the one code its new session
    // asked for in place, went on syncing; the second was told the password changed
    // elsewhere, signed in again with the new one and now opens with it.
    EXPECT_TRUE(a.at("changed") == "Master password changed successfully" ||
                a.at("changed") == "主密码已成功更改")
        << a.at("changed");
    const std::string banner = b.at("reauthBanner").get<std::string>();
    EXPECT_TRUE(banner.starts_with(
                    "Cloud sync needs re-authentication: master password changed elsewhere") ||
                banner.starts_with("云同步需要重新验证：主密码已在其他地方更改"))
        << banner;
    EXPECT_EQ(server.key_generation("newcomer@example.com"), 2);
    for (const char* shot : {"first/first-after-change.png", "second/second-reauth-banner.png",
                             "second/second-after-change.png"})
        EXPECT_TRUE(fs::exists(output / shot)) << shot;
    // Still one device for each installation.
    const auto devices = server.devices("newcomer@example.com");
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 2u);
}

// The JSON of the first message of the run that has `member`.
std::optional<Value> message_with(const testing::DesktopRun& run, std::string_view member) {
    for (const std::string& line : run.lines) {
        auto message = message_of(line);
        if (message && message->contains(std::string(member))) return message;
    }
    return std::nullopt;
}

TEST(DesktopRoad, LeftAloneTheVaultLocksItselfAndControlQQuitsThroughTheUnsavedEditQuestion) {
    const fs::path output = fs::path(CORVANE_E2E_OUTPUT) / "road-left-alone";
    fs::remove_all(output);
    fs::create_directories(output / "home");

    cloud::TestServer server;
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    constexpr int kAutoLockSeconds = 12;
    const Value road{{"email", "alone@example.com"},
                     {"password", "Quill-Harbour-Lantern-1987-vivid"},
                     {"autoLockSeconds", kAutoLockSeconds}};
    // Debian's default locale, with nothing else naming a language.
    const Outcome outcome =
        drive(display.name(), write_script(output, "road_left_alone.js", road), output / "home",
              output, server.base_url(), {},
              {"LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=",
               // The harness's key press is a core X event, which GDK reads only without
               // XInput 2; what the window does with the key is the same either way.
               "GDK_CORE_DEVICE_EVENTS=1"});
    SCOPED_TRACE(trace(outcome));
    EXPECT_FALSE(testing::report(outcome.run, "error"));
    // Quit after the question was answered: a clean exit, before the script could end.
    EXPECT_EQ(outcome.run.exit_status, 0);
    EXPECT_FALSE(outcome.finished);

    // The window a task bar names, with a menu bar that has Quit.
    const auto window_text = testing::report(outcome.run, "window");
    ASSERT_TRUE(window_text);
    const Value window = common::json::parse(*window_text).value();
    EXPECT_EQ(window.at("title"), "Corvane");
    EXPECT_EQ(window.at("menuBarShown"), true);
    EXPECT_EQ(window.at("menuBar"), (Value{"Corvane", "Edit", "View", "Window"}));
    const Value& first_menu = window.at("firstMenu");
    EXPECT_NE(std::find(first_menu.begin(), first_menu.end(), Value("Quit Corvane")),
              first_menu.end())
        << common::json::dump(first_menu);

    const auto seen_message = message_with(outcome.run, "seen");
    ASSERT_TRUE(seen_message);
    const Value& seen = seen_message->at("seen");
    SCOPED_TRACE(common::json::dump(seen));
    // The C locale reads as English, not as a language of its own.
    EXPECT_EQ(seen.at("language"), "en");
    EXPECT_NE(seen.at("firstScreen").get<std::string>().find("Create New Account"),
              std::string::npos);
    // Locked within one check period of the limit, the background refresh running all along
    // (and never counted as the person's activity).
    EXPECT_EQ(seen.at("timeout").at("status"), 200);
    const auto locked_after = seen.at("lockedAfterMs").get<std::int64_t>();
    EXPECT_GE(locked_after, (kAutoLockSeconds - 1) * 1000);
    EXPECT_LE(locked_after, (kAutoLockSeconds + 10 + 5) * 1000);
    EXPECT_GE(seen.at("background").value("get_conflicts", 0), 5);
    EXPECT_EQ(seen.at("asked"), true);
}

TEST(DesktopRoad, TheVaultToolsImportACsvRestoreAfterTheUndoNoticeAndGenerateAPassphrase) {
    const fs::path output = fs::path(CORVANE_E2E_OUTPUT) / "road-tools";
    fs::remove_all(output);
    fs::create_directories(output / "home");

    cloud::TestServer server;
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    // A CSV of our own, with headers the dialog must map by itself.
    const std::string csv =
        "Title,User_Name,PWD,URL\n"
        "Harbour Mail,ann,hm-Quill-4471,https://mail.example\n"
        "Lantern Shop,ann,ls-Vivid-2208,https://shop.example\n";
    const Value road{{"email", "tools@example.com"},
                     {"password", "Quill-Harbour-Lantern-1987-vivid"},
                     {"csv", csv},
                     {"names", {"Harbour Mail", "Lantern Shop"}}};
    const Outcome outcome =
        drive(display.name(), write_script(output, "road_tools.js", road), output / "home", output,
              server.base_url(), {},
              {"LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=",
               // Keys of the harness are core X events, read by GDK only without XInput 2.
               "GDK_CORE_DEVICE_EVENTS=1"});
    ASSERT_TRUE(outcome.finished) << trace(outcome);
    EXPECT_EQ(outcome.run.exit_status, 0) << trace(outcome);
    EXPECT_FALSE(testing::report(outcome.run, "error")) << trace(outcome);
    const Value& r = outcome.result;
    SCOPED_TRACE(common::json::dump(r));

    // The wizard came after registering, without a step for what this platform lacks, and
    // was finished.
    EXPECT_NE(r.at("wizardFirst").get<std::string>().find("Step 1 of 3"), std::string::npos);
    EXPECT_EQ(r.at("wizardTouchId"), false);
    EXPECT_EQ(r.at("wizardDone"), "true");

    // The headers were mapped without help, and both items came in and are listed.
    EXPECT_EQ(r.at("mapping"), (Value{{"name", "Title"},
                                      {"username", "User_Name"},
                                      {"password", "PWD"},
                                      {"url", "URL"},
                                      {"notes", ""},
                                      {"totp", ""}}));
    EXPECT_NE(r.at("preview").get<std::string>().find("2 items ready to import"),
              std::string::npos);
    EXPECT_EQ(r.at("imported"), "2 imported, 0 skipped, 0 failed");
    const auto listed = [](const Value& rows, const std::string& name) {
        return std::any_of(rows.begin(), rows.end(), [&](const Value& row) {
            return row.get<std::string>().find(name) != std::string::npos;
        });
    };
    EXPECT_TRUE(listed(r.at("rows"), "Harbour Mail"));
    EXPECT_TRUE(listed(r.at("rows"), "Lantern Shop"));

    // Deleted, then restored from Recently Deleted long after the undo notice had gone.
    EXPECT_FALSE(listed(r.at("afterDelete"), "Harbour Mail"));
    EXPECT_NE(r.at("trashRow").get<std::string>().find("Auto-deletes in 30 days"),
              std::string::npos);
    EXPECT_TRUE(listed(r.at("afterRestore"), "Harbour Mail"));
    EXPECT_TRUE(r.at("trashAfter").empty());

    // The passphrase has the options chosen: seven lower-case words and a number, joined by
    // dots; it was copied and kept in the recent list.
    const std::string passphrase = r.at("passphrase").get<std::string>();
    EXPECT_EQ(std::count(passphrase.begin(), passphrase.end(), '.'), 7) << passphrase;
    EXPECT_TRUE(std::none_of(passphrase.begin(), passphrase.end(), [](char c) {
        return c >= 'A' && c <= 'Z';
    })) << passphrase;
    EXPECT_EQ(r.at("recent"), passphrase);
}

TEST(DesktopRoad, TheSettingsWindowOpensTwiceAsOneFollowsTheLanguageAndItsTimesTakeEffect) {
    const fs::path output = fs::path(CORVANE_E2E_OUTPUT) / "road-settings";
    fs::remove_all(output);
    fs::create_directories(output / "home");

    cloud::TestServer server;
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    const std::string password = "Kettle-Meadow-Copper-2031-brisk";
    const std::string item_password = "vN7#qLp2!xR9";
    const Value road{{"email", "settings@example.com"},
                     {"password", password},
                     {"itemName", "Garden shop"},
                     {"itemPassword", item_password}};
    const Outcome outcome =
        drive(display.name(), write_script(output, "road_settings.js", road), output / "home",
              output, server.base_url(), {}, {"LANG=en_US.UTF-8"});
    SCOPED_TRACE(trace(outcome));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(testing::report(outcome.run, "error"));
    const Value& result = outcome.result;
    SCOPED_TRACE(common::json::dump(result));

    // From the sidebar: the window of the settings page at its first section, titled in the
    // interface's language.
    EXPECT_EQ(result.at("fromSidebar").at("heading"), "General");
    EXPECT_EQ(result.at("fromSidebar").at("path"), "/settings?section=general");
    // From the menu while it was open: still one settings window, back at the general section.
    EXPECT_EQ(result.at("fromMenu"), "General");
    EXPECT_EQ(result.at("windows"), (Value{"main", "settings"}));

    // Both windows in Chinese, then in English again, and the choice kept with the vault.
    EXPECT_NE(result.at("chinese").at("vault").get<std::string>().find("所有条目"),
              std::string::npos);
    EXPECT_NE(result.at("chinese").at("settings").get<std::string>().find("同步与设备"),
              std::string::npos);
    EXPECT_EQ(result.at("locale"), "en");
    for (const char* shot : {"settings-zh.png", "settings-en.png"})
        EXPECT_TRUE(fs::exists(output / shot)) << shot;

    // The password was on the clipboard, and gone 20 s later (not the 120 s stored before).
    EXPECT_EQ(result.at("copied"), true);
    EXPECT_NE(result.at("afterClear"), Value(item_password));
    const auto cleared_after = result.at("clearedAfterMs").get<std::int64_t>();
    EXPECT_GE(cleared_after, 19'000);
    EXPECT_LE(cleared_after, 40'000);

    // Locked by itself within one check period of the minute, and the settings window closed.
    const auto locked_after = result.at("lockedAfterMs").get<std::int64_t>();
    EXPECT_GE(locked_after, 59'000);
    EXPECT_LE(locked_after, 60'000 + 10'000 + 5'000);
    EXPECT_EQ(result.at("windowsAfterLock"), (Value{"main"}));
}

}  // namespace e2e_road_test
}  // namespace
}  // namespace corvane::desktop
