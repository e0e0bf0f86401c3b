#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/log.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace settings_commands_test {

using testing::CommandHarness;

constexpr const char* kLocked = R"({"code":"database_error","message":"Not unlocked"})";

class SettingsCommands : public CommandHarness {
protected:
    std::optional<std::string> stored(std::string_view key) {
        auto value =
            state_->session()->with_db([&](storage::Database& db) { return db.get_setting(key); });
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }
    void save_account() {
        core::account::AccountMeta meta;
        meta.email = "ada@example.com";
        meta.created_at = "2024-05-01T08:15:30+00:00";
        ASSERT_TRUE(core::account::AccountStore(dir_).save(meta));
    }
};

TEST_F(SettingsCommands, GetAndSetReadAndReplaceOneKey) {
    open_vault();
    EXPECT_EQ(run("get_setting", R"({"key":"theme"})").json, "null");
    EXPECT_EQ(run("set_setting", R"({"key":"theme","value":"dark"})").json, "null");
    EXPECT_EQ(run("get_setting", R"({"key":"theme"})").json, R"("dark")");
    EXPECT_EQ(run("set_setting", R"({"key":"theme","value":"浅色 \"light\""})").json, "null");
    EXPECT_EQ(run("get_setting", R"({"key":"theme"})").json, R"("浅色 \"light\"")");
    // Keys are not checked or listed: any text is a key of its own.
    EXPECT_EQ(run("set_setting", R"({"key":"","value":""})").json, "null");
    EXPECT_EQ(run("get_setting", R"({"key":""})").json, R"("")");
    EXPECT_EQ(run("get_setting", R"({"key":"Theme"})").json, "null");
    EXPECT_FALSE(run("set_setting", R"({"key":"theme"})").ok());
    EXPECT_FALSE(run("get_setting", R"({"key":1})").ok());
}

TEST_F(SettingsCommands, ALockedVaultIsADatabaseError) {
    for (const auto& [command, body] :
         {std::pair{"get_setting", R"({"key":"theme"})"},
          std::pair{"set_setting", R"({"key":"theme","value":"dark"})"},
          std::pair{"set_auto_lock_timeout", R"({"seconds":900})"}}) {
        const auto result = run(command, body);
        EXPECT_EQ(result.status, AnswerStatus::Error);
        EXPECT_EQ(result.json, kLocked) << command;
    }
    // The failed store left the running timeout as it was.
    EXPECT_EQ(run("get_auto_lock_timeout").json, "300");
}

TEST_F(SettingsCommands, AutoLockTimeoutIsStoredThenApplied) {
    open_vault();
    common::LogCapture log;
    EXPECT_EQ(run("set_auto_lock_timeout", R"({"seconds":900})").json, "null");
    EXPECT_EQ(stored("auto_lock_seconds"), "900");
    EXPECT_EQ(run("get_auto_lock_timeout").json, "900");
    EXPECT_EQ(run("get_setting", R"({"key":"auto_lock_seconds"})").json, R"("900")");
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Auto-lock timeout set to 900 seconds"));
    // No range: 0 (never) and the largest value are stored and applied as given.
    for (const char* seconds : {"0", "18446744073709551615"}) {
        EXPECT_TRUE(
            run("set_auto_lock_timeout", std::string(R"({"seconds":)") + seconds + "}").ok());
        EXPECT_EQ(stored("auto_lock_seconds"), seconds);
        EXPECT_EQ(run("get_auto_lock_timeout").json, seconds);
    }
    EXPECT_FALSE(run("set_auto_lock_timeout", R"({"seconds":-1})").ok());
    EXPECT_FALSE(run("set_auto_lock_timeout", R"({"seconds":"60"})").ok());
    EXPECT_EQ(run("get_auto_lock_timeout").json, "18446744073709551615");

    // A new start runs on the default whatever the vault holds.
    EXPECT_EQ(AppState(dir_ / "again", testing::memory_keychain_services(), clock_)
                  .auto_lock()
                  ->timeout_secs(),
              300u);
}

TEST_F(SettingsCommands, OnlyTheStampingCommandsCountAsActivity) {
    clock_->advance_to({1'700'000'100, 0});
    run("get_auto_lock_timeout");
    run("get_global_shortcut_status");
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), 1'700'000'000u);
    run("get_setting", R"({"key":"theme"})");  // fails, locked, but counts
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), 1'700'000'100u);
}

TEST_F(SettingsCommands, ShortcutStatusAnswersBothFlagsInOrder) {
    EXPECT_EQ(run("get_global_shortcut_status").json,
              R"({"show_registered":false,"lock_registered":false})");
    shortcuts_.set(true, false);
    EXPECT_EQ(run("get_global_shortcut_status").json,
              R"({"show_registered":true,"lock_registered":false})");
    shortcuts_.set(false, true);
    EXPECT_EQ(run("get_global_shortcut_status").json,
              R"({"show_registered":false,"lock_registered":true})");
}

TEST_F(SettingsCommands, EmergencyKitNeedsAnUnlockedVaultAndTheAccountFile) {
    const auto locked = run("generate_emergency_kit");
    EXPECT_EQ(locked.json, R"({"code":"session_locked","message":"vault is locked"})");

    unlock();
    const auto never =
        [](std::string_view) -> std::expected<std::optional<common::SecretString>, std::string> {
        ADD_FAILURE() << "keychain read without an account";
        return std::nullopt;
    };
    auto missing = commands::build_emergency_kit(*state_, never);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), AppErrorCode::Internal);
    EXPECT_TRUE(missing.error().message().starts_with("Read account metadata: "))
        << missing.error().message();

    std::ofstream(dir_ / "account.json") << "{";
    auto broken = commands::build_emergency_kit(*state_, never);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("Parse account metadata: "));
}

TEST_F(SettingsCommands, EmergencyKitShowsTheKeychainsSecretKeyOrSaysItIsNotHere) {
    unlock();
    save_account();
    std::string asked;
    const auto stored_key = [&](std::string_view email)
        -> std::expected<std::optional<common::SecretString>, std::string> {
        asked = email;
        return common::SecretString("A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-345678-9ABCD");
    };
    auto kit = commands::build_emergency_kit(*state_, stored_key);
    ASSERT_TRUE(kit);
    EXPECT_EQ(asked, "ada@example.com");
    // Keys in alphabetical order; the time with its numeric offset.
    EXPECT_EQ(std::string(common::json::write_secret(*kit).view()),
              R"({"created_at":"2023-11-14T22:13:20+00:00","email":"ada@example.com",)"
              R"("secret_key_display":"A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-345678-9ABCD"})");

    const auto none =
        [](std::string_view) -> std::expected<std::optional<common::SecretString>, std::string> {
        return std::nullopt;
    };
    kit = commands::build_emergency_kit(*state_, none);
    ASSERT_TRUE(kit);
    EXPECT_EQ(kit->secret_key_display.view(), "⚠️ Not stored on this device");
    EXPECT_EQ(kit->secret_key_display.size(), 32u);

    const auto not_text =
        [](std::string_view) -> std::expected<std::optional<common::SecretString>, std::string> {
        return std::unexpected(
            std::string("Invalid UTF-8 in Keychain: invalid utf-8 sequence from index 3"));
    };
    kit = commands::build_emergency_kit(*state_, not_text);
    ASSERT_FALSE(kit);
    EXPECT_EQ(kit.error(),
              AppError::internal("Invalid UTF-8 in Keychain: invalid utf-8 sequence from index 3"));
}

}  // namespace settings_commands_test
}  // namespace
}  // namespace corvane::desktop
