/*
 * Drives CorvaneRuntime through its public calls and checks what it reports: the application
 * status, the account email, what locking does to the session and the sync manager, the unlock
 * limiter's clock and the check on device names. Each test builds its own runtime, so no state
 * passes from one to the next. A runtime given a path works on files in a temporary folder, while
 * one given a clock alone starts with no account. No test needs a server: the one HTTP request is
 * expected to fail, and the renames end before sending anything.
 */
#include "runtime/corvane_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json/json.hpp"
#include "core/account/account_meta.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/vault_fixture.hpp"

namespace corvane::runtime {
namespace {
namespace corvane_runtime_test {

using core::testing::TempDir;

// The email is what the test looks at; the other fields hold just enough for save() to succeed.
// Designated initialisers must follow the declaration order of AccountMeta, so a field moved there
// has to move here too.
core::account::AccountMeta meta_for(std::string email) {
    return core::account::AccountMeta{.version = 4,
                                      .email = std::move(email),
                                      .enc_symmetric_key = {1},
                                      .kdf_params = {},
                                      .created_at = "2024-05-01T08:15:30Z",
                                      .device_id = {},
                                      .enc_v1_key_material = {},
                                      .biometric_enc_symmetric_key = {},
                                      .biometric_enc_db_key = {}};
}

TEST(CorvaneRuntime, ApplicationStatusInEachState) {
    const auto clock = std::make_shared<common::SystemClock>();
    EXPECT_EQ(CorvaneRuntime(clock).stored_app_status(), AppStatus::FirstRun);

    // Declared before the runtime and so destroyed after it: the folder outlives the object that
    // works in it.
    TempDir dir;
    CorvaneRuntime runtime(clock, dir.path());
    EXPECT_EQ(runtime.stored_app_status(), AppStatus::FirstRun);

    // An unreadable file still means an account; it is never parsed here.
    std::ofstream(dir.path() / "account.json") << "not json";
    EXPECT_EQ(runtime.stored_app_status(), AppStatus::Locked);
    // The same broken file gives no email: the status goes by the file's presence, the email needs
    // its content.
    EXPECT_EQ(runtime.account_email(), std::nullopt);

    // Unlocked as soon as the session holds its key, index or not.
    core::testing::TestAccount account;
    auto& session = *runtime.session();
    // An attached database alone must not count as unlocked; the status changes once
    // unlock_with_session() has succeeded.
    session.set_db(core::testing::create_database(dir.path() / "vault.db",
                                                  core::testing::raw_key(1), session.clock()));
    EXPECT_EQ(runtime.stored_app_status(), AppStatus::Locked);
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    EXPECT_EQ(runtime.stored_app_status(), AppStatus::Unlocked);

    runtime.shutdown();
    // Back to Locked and not to FirstRun, because account.json is still in the folder.
    EXPECT_EQ(runtime.stored_app_status(), AppStatus::Locked);

    // Pins the exact text, quotes included, so that renaming an enumerator cannot silently change
    // the JSON.
    EXPECT_EQ(common::json::write(AppStatus::FirstRun), "\"first_run\"");
    EXPECT_EQ(common::json::write(AppStatus::Locked), "\"locked\"");
    EXPECT_EQ(common::json::write(AppStatus::Unlocked), "\"unlocked\"");
}

TEST(CorvaneRuntime, AccountEmailComesFromTheFile) {
    const auto clock = std::make_shared<common::SystemClock>();
    EXPECT_EQ(CorvaneRuntime(clock).account_email(), std::nullopt);
    TempDir dir;
    // The test does not create this subfolder itself, yet the save below must succeed in it.
    CorvaneRuntime runtime(clock, dir.path() / "data");
    EXPECT_EQ(runtime.account_email(), std::nullopt);
    ASSERT_TRUE(runtime.account_store()->save(meta_for("ada@example.com")));
    // The same runtime answered nullopt just before the save, so that earlier miss must not be
    // remembered.
    EXPECT_EQ(runtime.account_email(), "ada@example.com");
}

TEST(CorvaneRuntime, LockStepClearsTheSyncManagerThenLocks) {
    CorvaneRuntime runtime(std::make_shared<common::SystemClock>());
    // One session, shared with the sync manager.
    EXPECT_EQ(runtime.sync_manager()->session(), runtime.session());
    EXPECT_EQ(runtime.sync_manager()->http_client(), runtime.http_client());
    EXPECT_EQ(runtime.sync_manager()->configuration_version(), 0u);
    EXPECT_EQ(runtime.sync_manager()->state(), core::sync::SyncState::NotConfigured);

    // On a locked, signed-out runtime it still counts.
    runtime.shutdown();
    // shutdown() and lock() each move both counters by one: the configuration version goes 0, 1, 2
    // although nothing was ever configured or unlocked.
    EXPECT_EQ(runtime.session()->generation(), 1u);
    EXPECT_EQ(runtime.sync_manager()->configuration_version(), 1u);
    runtime.lock();
    EXPECT_EQ(runtime.session()->generation(), 2u);
    EXPECT_EQ(runtime.sync_manager()->configuration_version(), 2u);
    EXPECT_FALSE(runtime.sync_manager()->get_config());
    EXPECT_EQ(core::sync::sync_state_name(runtime.sync_manager()->state()), "not_configured");
}

TEST(CorvaneRuntime, HttpClientIsSharedWithTheSyncManager) {
    CorvaneRuntime runtime(std::make_shared<common::SystemClock>());
    ASSERT_TRUE(runtime.http_client());
    EXPECT_EQ(runtime.sync_manager()->http_client(), runtime.http_client());
    // Nothing listens on the discard port of this computer: no answer comes back.
    const auto sent = runtime.http_client()->send({.method = core::rest::Method::Get,
                                                   .url = "http://127.0.0.1:9/api/v1/sync",
                                                   .bearer = std::nullopt,
                                                   .headers = {},
                                                   .body = {},
                                                   .timeout = std::nullopt,
                                                   .max_body_bytes = std::nullopt});
    ASSERT_FALSE(sent);
    // Comparing the start leaves the cause after the URL free to differ between systems; the full
    // text is printed on a mismatch.
    EXPECT_TRUE(sent.error().description.starts_with(
        "error sending request for url (http://127.0.0.1:9/api/v1/sync)"))
        << sent.error().description;
}

TEST(CorvaneRuntime, LimiterStartsEmptyWithItsClock) {
    const auto clock = std::make_shared<common::FakeClock>(common::Timestamp{1000, 0});
    CorvaneRuntime runtime(clock);
    EXPECT_EQ(runtime.unlock_limiter().remaining_wait_secs(), 0u);
    for (int i = 0; i < 3; ++i) runtime.unlock_limiter().record_failure();
    clock->set({1002, 0});
    // Three failures at 1000 bring a wait of 5 seconds, ending at 1005, so 3 remain at 1002. This
    // holds only if the limiter reads the clock given to the runtime.
    EXPECT_EQ(runtime.unlock_limiter().remaining_wait_secs(), 3u);
}

TEST(CorvaneRuntime, DeviceNameIsCountedInCharactersAfterTrimming) {
    // Without a configuration a name that passes the check fails only at the
    // missing sign-in, before any request.
    CorvaneRuntime runtime(std::make_shared<common::SystemClock>());
    // A well-formed id, so that the name decides which error comes back.
    const std::string id = common::Uuid::new_v4().to_string();
    // Each character takes three bytes in UTF-8, so this is 100 characters in 300 bytes: a limit
    // counted in bytes would refuse it.
    const std::string hundred_chinese = [] {
        std::string out;
        for (int i = 0; i < 100; ++i) out += "\xE5\x90\x8D";  // 名
        return out;
    }();
    const auto refused =
        AuthError::invalid_account_input("device name must contain 1 to 100 characters");
    struct Case {
        std::string name;
        bool accepted;
    };
    // The limits are tested on the trimmed name: 100 letters between two wide spaces are 102
    // characters as given but 100 after trimming, and pass, while 101 letters do not. White space
    // alone trims to nothing and is refused like the empty name.
    const Case cases[] = {
        {"Desk", true},
        {"", false},
        {" \t\n", false},
        // U+3000 ideographic space, U+00A0 and U+2028 are white space too.
        {"\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", false},
        {"\xE3\x80\x80" + std::string(100, 'x') + "\xC2\xA0", true},
        {std::string(101, 'x'), false},
        {hundred_chinese, true},
        {hundred_chinese + "\xE5\x90\x8D", false},
        {"  " + hundred_chinese + "\xE2\x80\x83", true},
    };
    for (const Case& c : cases) {
        const auto renamed = runtime.rename_device(id, c.name);
        ASSERT_FALSE(renamed) << c.name;
        // Both outcomes are errors, so the kind of error tells them apart. The name has to be
        // checked before the sign-in, or the refused names would report cloud_auth_expired() as
        // well.
        EXPECT_EQ(renamed.error(), c.accepted ? AuthError::cloud_auth_expired() : refused)
            << c.name;
    }
}

}  // namespace corvane_runtime_test
}  // namespace
}  // namespace corvane::runtime
