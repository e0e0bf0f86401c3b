// The unlock, lock, session-state and biometric commands through the dispatcher, on a
// real vault file and the account of the in-process cloud service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/account/account_meta.hpp"
#include "core/rest/sign_in.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "crypto/db_key.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/fake_biometric.hpp"
#include "desktop/testing/signin_fixture.hpp"
#include "runtime/corvane_runtime.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace auth_commands_test {

using testing::kEmail;
using testing::kPassword;

// Runs the commands on a vault file in dir_. Most tests call make_vault first and so start from a
// locked vault with one item; those about a missing vault or secret key call make_account alone.
class AuthCommands : public testing::SigninHarness {
protected:
    std::filesystem::path vault() const { return dir_ / "vault.db"; }

    void make_vault() {
        // The account comes first, because the unlock in fill_vault needs its data and its stored
        // secret key.
        make_account();
        fill_vault();
    }
    // Unlocks once so that the vault file exists, with one item in it.
    void fill_vault() {
        // In read-only mode an unlock starts no cloud session, so tests can count sign-ins from
        // zero and install their own configuration. The mode is ended again before the item is
        // saved.
        state_->update_recovery()->set_read_only(true);
        // A failed assertion ends this helper but not the test that called it, which goes on with
        // the failure recorded.
        ASSERT_TRUE(run("unlock", unlock_body()).ok());
        state_->update_recovery()->set_read_only(false);
        vault::VaultItem item =
            vault::VaultItem::create(vault::ItemType::Login, "Bank", clock_->now());
        ASSERT_TRUE(state_->session()->save_item(item));
        // Leaves the vault closed, so that each test makes its own unlock.
        run("lock");
    }
};

TEST_F(AuthCommands, UnlockAnswersTheVaultAndStampsActivity) {
    make_vault();
    // Moves the test clock to a known second, which the activity stamp must then show exactly.
    clock_->advance_to({1'700'000'500, 0});
    state_->update_recovery()->set_read_only(true);
    const auto result = run("unlock", unlock_body());
    state_->update_recovery()->set_read_only(false);
    ASSERT_TRUE(result.ok()) << result.json;
    const auto answer = result.value();
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["email"], kEmail);
    ASSERT_EQ(answer["items"].size(), 1u);
    EXPECT_EQ(answer["items"][0]["name"], "Bank");
    EXPECT_EQ(answer["items"][0]["item_type"], "Login");
    EXPECT_TRUE(answer["folders"].is_array());
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), 1'700'000'500u);
    EXPECT_TRUE(run("is_unlocked").json == "true");
    // The read-only mode starts no cloud session.
    EXPECT_EQ(server_->count(cloud::Route::Login), 0u);
}

// Runs the same wrong password twice, first with no vault file and then with one, because the
// first unlock of an account creates the file.
TEST_F(AuthCommands, WrongPasswordCreatesNothingAndKeepsTheVaultOpenable) {
    make_account();
    // No vault yet: a wrong password must not key a new one.
    auto failed = run("unlock", unlock_body("wrong"));
    EXPECT_EQ(failed.status, AnswerStatus::Error);
    EXPECT_EQ(failed.value()["code"], "wrong_password");
    // SQLite may leave these companion files beside a database, so they are looked for as well as
    // the vault itself.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(std::filesystem::exists(vault().string() + suffix)) << suffix;
    }
    // Nor is a cloud sign-in attempted after a failure.
    EXPECT_EQ(server_->count(cloud::Route::Login), 0u);

    fill_vault();
    // Taken before the wrong attempt, to show that the failure does not change the size of the
    // file.
    const auto size = std::filesystem::file_size(vault());
    failed = run("unlock", unlock_body("wrong"));
    EXPECT_EQ(failed.value()["code"], "wrong_password");
    EXPECT_EQ(failed.value()["message"], "Wrong password or corrupted database");
    EXPECT_EQ(std::filesystem::file_size(vault()), size);
    state_->update_recovery()->set_read_only(true);
    const auto reopened = run("unlock", unlock_body());
    state_->update_recovery()->set_read_only(false);
    ASSERT_TRUE(reopened.ok()) << reopened.json;
    // The item saved earlier is still there, so the failed attempt harmed neither the key nor the
    // content.
    EXPECT_EQ(reopened.value()["items"].size(), 1u);
}

// Goes through the three sources in turn: no key anywhere, an empty typed key, and a valid typed
// key. The keychain starts without one, so whatever it holds at the end came from the unlock.
TEST_F(AuthCommands, SecretKeySourcesAndTheirFailures) {
    make_account(/*store_secret_key=*/false);
    state_->update_recovery()->set_read_only(true);
    auto result = run("unlock", unlock_body());
    EXPECT_EQ(
        result.json,
        R"({"code":"secret_key_not_found","message":"SecretKey not found — please enter it manually"})");
    // An empty override is a typed key, not an absent one.
    result =
        run("unlock", R"({"password":")" + std::string(kPassword) + R"(","secretKeyOverride":""})");
    EXPECT_EQ(result.value()["code"], "invalid_input");
    EXPECT_TRUE(result.value()["message"].get<std::string>().starts_with("Invalid SecretKey: "));
    // The refused key was not kept: storing waits until a typed key has opened the vault.
    EXPECT_EQ(keychain_->size(), 0u);
    // A typed key that opens the vault is stored, exactly as typed.
    result = run("unlock", R"({"password":")" + std::string(kPassword) +
                               R"(","secretKeyOverride":")" + secret_key_display_ + R"("})");
    state_->update_recovery()->set_read_only(false);
    ASSERT_TRUE(result.ok()) << result.json;
    const auto stored = desktop::load_secret_key(*keychain_, kEmail);
    // Two checks in one: loading may fail, or may succeed and find no key. Both must be ruled out
    // before the value is read.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->view(), secret_key_display_);
}

// Three failures are allowed; the fourth attempt is refused whatever its password.
TEST_F(AuthCommands, FailedUnlocksAreRateLimitedAndTheRefusalIsNotCounted) {
    make_account();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run("unlock", unlock_body("wrong")).value()["code"], "wrong_password");
    }
    // The password is right this time and is still refused, so the limit is applied before the
    // password is tried.
    const auto refused = run("unlock", unlock_body());
    ASSERT_EQ(refused.value()["code"], "rate_limited");
    // Five seconds from the last failure, in whole seconds.
    const auto message = refused.value()["message"].get<std::string>();
    EXPECT_TRUE(message == "Too many failed attempts. Please wait 5 seconds before trying again." ||
                message == "Too many failed attempts. Please wait 4 seconds before trying again.")
        << message;
    // Still three after four attempts: the refusal itself does not add to the count.
    EXPECT_EQ(state_->runtime()->unlock_limiter().failures(), 3u);
    EXPECT_FALSE(state_->session()->is_unlocked());
}

TEST_F(AuthCommands, ParallelWrongUnlocksAreLimitedAsSerialOnesAre) {
    make_vault();
    // All sent before any answers: each is admitted or refused as it arrives, while the
    // key derivations of those admitted are still running.
    constexpr int kTogether = 8;
    const std::string body = unlock_body("wrong");
    // `run` waits for its answer, so this test uses a dispatcher of its own, over the same command
    // table and services, to have eight unlocks under way at once.
    Dispatcher dispatcher(table_, *services_);
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kTogether; ++i) {
        // Shared with the responder, because the answer may arrive after this pass of the loop has
        // ended. The future is taken before the promise is handed over.
        auto promise = std::make_shared<std::promise<Answer>>();
        answers.push_back(promise->get_future());
        Invocation invocation{
            "unlock",
            Body{Body::Kind::Json,
                 common::SecretBytes(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))},
            "main", Reply(std::make_unique<testing::Responder>(promise))};
        ASSERT_TRUE(dispatcher.dispatch(invocation));
    }
    // Which attempts are admitted is not fixed, so the answers are counted by code instead of
    // compared one by one.
    std::map<std::string, int> codes;
    for (auto& answer : answers) {
        // The time limit makes a lost answer fail the test; without it, get would block for good.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        const auto value = common::json::parse(answer.get().json.view()).value();
        ++codes[value["code"].get<std::string>()];
    }
    // Three wrong passwords are tried, as in a row; the rest wait as the fourth would.
    EXPECT_EQ(codes,
              (std::map<std::string, int>{{"rate_limited", kTogether - 3}, {"wrong_password", 3}}));
    // Of the eight attempts the three that were tried are counted and the five refused are not.
    // The right password sent next still has to wait.
    EXPECT_EQ(state_->runtime()->unlock_limiter().failures(), 3u);
    EXPECT_EQ(run("unlock", unlock_body()).value()["code"], "rate_limited");
    EXPECT_FALSE(state_->session()->is_unlocked());
}

TEST_F(AuthCommands, LockRunsTheWholeSequenceOnAnyVault) {
    make_vault();
    state_->update_recovery()->set_read_only(true);
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    state_->update_recovery()->set_read_only(false);
    // The second round locks a vault that is already locked and expects the same effects, so the
    // command must not return early in that case.
    for (int round = 0; round < 2; ++round) {  // unlocked, then already locked
        // Generation and version are read before the lock and must both be higher after it. Work
        // begun earlier, such as a configure_if_current holding the old values, can then be
        // recognised as out of date.
        const auto generation = state_->session()->generation();
        const auto version = state_->sync_manager()->configuration_version();
        // The count is taken before the command runs, so the wait cannot be satisfied by the event
        // of the previous round.
        const auto before = events_.count();
        EXPECT_EQ(run("lock").json, "null");
        EXPECT_EQ(events_.wait_for("auto-lock", before), "null");
        EXPECT_GT(state_->session()->generation(), generation);
        EXPECT_GT(state_->sync_manager()->configuration_version(), version);
        EXPECT_EQ(run("is_unlocked").json, "false");
    }
    // The files and the account stay.
    EXPECT_TRUE(std::filesystem::exists(vault()));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "account.json"));
}

// Runs without an account or a vault: the answer depends on the marker alone.
TEST_F(AuthCommands, CloudReauthNeededIsTheMarkerFileOnly) {
    EXPECT_EQ(run("cloud_reauth_needed").json, "false");
    // A directory of that name does not count as the marker.
    std::filesystem::create_directory(dir_ / ".cloud_needs_reauth");
    EXPECT_EQ(run("cloud_reauth_needed").json, "false");
    // The directory must go, or the marker file could not be created under the same name.
    std::filesystem::remove(dir_ / ".cloud_needs_reauth");
    ASSERT_TRUE(core::account::AccountStore(dir_).set_cloud_reauth(true));
    EXPECT_EQ(run("cloud_reauth_needed").json, "true");
}

// The password and the stored secret key are right here, so the refusals come from the missing
// biometric service alone.
TEST_F(AuthCommands, BiometricUnlockIsUnavailableOnThisPlatform) {
    make_vault();
    EXPECT_EQ(run("is_biometric_enabled").json, "false");
    const auto setup = run("setup_biometric", unlock_body());
    EXPECT_EQ(setup.value()["code"], "internal");
    EXPECT_NE(setup.value()["message"].get<std::string>().find("not available on this platform"),
              std::string::npos)
        << setup.json;
    // The failed setup has not switched the feature on.
    EXPECT_EQ(run("is_biometric_enabled").json, "false");
    const auto unlocked = run("unlock_with_biometric");
    EXPECT_EQ(unlocked.json, R"({"code":"internal","message":"Biometric not available"})");
    EXPECT_FALSE(state_->session()->is_unlocked());
    // Switching off what was never on is not an error.
    EXPECT_EQ(run("disable_biometric").json, "null");
}

TEST_F(AuthCommands, SetupBiometricChecksThePasswordAndTheKeychain) {
    make_vault();
    // The vault is locked at this point, so setup checks the password itself; its wording differs
    // from that of a failed unlock.
    EXPECT_EQ(run("setup_biometric", unlock_body("wrong")).json,
              R"({"code":"wrong_password","message":"Wrong master password"})");
    // With the right password but no stored key, setup stops at the keychain instead of asking for
    // the key.
    ASSERT_TRUE(desktop::delete_secret_key(*keychain_, kEmail));
    EXPECT_EQ(run("setup_biometric", unlock_body()).json,
              R"({"code":"secret_key_not_found","message":"SecretKey not found in keychain"})");
    // Neither failed attempt left a biometric copy of the database key in the account file.
    EXPECT_FALSE(core::account::AccountStore(dir_).load()->biometric_enc_db_key);
}

// On a machine that has biometric unlock (the stand-in), the whole round trip works.
class BiometricCommands : public AuthCommands {
protected:
    // The fake works on the same keychain as the commands, and the pointer is kept so that a test
    // can decide how the prompt is answered.
    KeychainServices keychain_services() override {
        biometric_ = std::make_shared<testing::FakeBiometric>(keychain_);
        return {keychain_, biometric_};
    }
    std::shared_ptr<testing::FakeBiometric> biometric_;
};

// One enrolment is taken through a cancelled prompt, a successful unlock and removal. The vault is
// locked throughout, except between the successful unlock and the lock after it.
TEST_F(BiometricCommands, SetupUnlockAndDisable) {
    make_vault();
    ASSERT_EQ(run("setup_biometric", unlock_body()).json, "null");
    EXPECT_EQ(run("is_biometric_enabled").json, "true");

    // The prompt's own text reaches the interface as the error message, under the code internal.
    biometric_->set_prompt_answer("User canceled");
    EXPECT_EQ(run("unlock_with_biometric").json,
              R"({"code":"internal","message":"User canceled"})");
    // No answer text means that the prompt succeeds.
    biometric_->set_prompt_answer(std::nullopt);
    state_->update_recovery()->set_read_only(true);
    const auto unlocked = run("unlock_with_biometric");
    state_->update_recovery()->set_read_only(false);
    ASSERT_TRUE(unlocked.ok()) << unlocked.json;
    EXPECT_EQ(unlocked.value()["items"].size(), 1u);
    // After a cancelled prompt and a good unlock no failure stands against the user.
    EXPECT_EQ(state_->runtime()->unlock_limiter().failures(), 0u);
    run("lock");

    EXPECT_EQ(run("disable_biometric").json, "null");
    EXPECT_EQ(run("is_biometric_enabled").json, "false");
    // The machine still has biometrics but nothing is enrolled any more, hence not_found, and not
    // the internal error given where the feature is unavailable.
    EXPECT_EQ(run("unlock_with_biometric").value()["code"], "not_found");
}

}  // namespace auth_commands_test
}  // namespace
}  // namespace corvane::desktop

namespace corvane::desktop {
namespace {
namespace auth_commands_test {

// The account commands with the configuration a sign-in would have installed: a device
// of the account made at the service.
class AccountCommands : public AuthCommands {
protected:
    // The vault is unlocked in read-only mode, so that no sign-in installs a configuration or adds
    // a device of its own. The account then has exactly the device made here, which
    // get_account_info reports as device_count 1.
    void configure() {
        make_vault();
        state_->update_recovery()->set_read_only(true);
        ASSERT_TRUE(run("unlock", unlock_body()).ok());
        state_->update_recovery()->set_read_only(false);
        device_ = server_->create_device(kEmail, "This laptop");
        ASSERT_TRUE(device_);
        // Read after the unlock, because the configuration is accepted only for the session
        // generation that is current; a lock raises that number.
        const auto snapshot = state_->session()->session_snapshot();
        ASSERT_TRUE(state_->sync_manager()->configure_if_current(
            {.server_url = server_->base_url(),
             .access_token = common::SecretString(device_->access_token),
             .refresh_token = common::SecretString(device_->refresh_token),
             .device_id = device_->device_id.to_string()},
            state_->sync_manager()->configuration_version(), snapshot.generation));
    }
    std::optional<cloud::DeviceSession> device_;
};

TEST_F(AccountCommands, BothNeedACloudConfiguration) {
    make_vault();
    // The code is session_locked although the message speaks of the configuration; the attachment
    // commands give the same message under the code internal.
    for (const char* command : {"get_account_info", "delete_account"}) {
        EXPECT_EQ(run(command).json,
                  R"({"code":"session_locked","message":"Cloud sync not configured"})");
    }
    // The commands stop before anything is sent to the service.
    EXPECT_EQ(server_->count(cloud::Route::GetAccount), 0u);
    EXPECT_EQ(server_->count(cloud::Route::DeleteAccount), 0u);
}

TEST_F(AccountCommands, AccountInfoIsPassedOnWithItsFourKeys) {
    configure();
    // These are the service's figures: the item in the local vault has not been uploaded, so
    // item_count is 0.
    const auto info = run("get_account_info");
    EXPECT_EQ(
        info.json,
        R"({"email":"ada@example.com","email_verified":false,"item_count":0,"device_count":1})");
    cloud::Injection lacking;
    lacking.status = 200;
    // device_count is missing, so the answer is refused even though its status is 200. No default
    // is put in for the missing number.
    lacking.body = R"({"email":"ada@example.com","email_verified":true,"item_count":3,"extra":1})";
    server_->inject(cloud::Route::GetAccount, lacking);
    const auto missing = run("get_account_info");
    EXPECT_EQ(missing.value()["code"], "internal");
    EXPECT_TRUE(
        missing.value()["message"].get<std::string>().starts_with("parse account response: "));
    server_->expire_access_tokens();
    // The configuration holds a refresh token, yet the command reports the 401 and does not hide
    // it behind a refreshed request.
    EXPECT_EQ(run("get_account_info").json,
              R"({"code":"network_error","message":"get_account HTTP 401 Unauthorized"})");
}

// The service has to agree before anything local is removed. Otherwise a refusal would cost the
// user the vault while the account lived on.
TEST_F(AccountCommands, ARefusedDeletionLeavesEverythingInPlace) {
    configure();
    server_->expire_access_tokens();
    EXPECT_EQ(run("delete_account").json,
              R"({"code":"network_error","message":"delete_account HTTP 401 Unauthorized"})");
    EXPECT_TRUE(state_->session()->is_unlocked());
    EXPECT_TRUE(std::filesystem::exists(vault()));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "account.json"));
    // The one entry is the account's secret key, without which the vault could be opened only by
    // typing the key again.
    EXPECT_EQ(keychain_->size(), 1u);
}

// Starts from a fuller state than the other tests, with a second device and the sign-in marker, so
// that the deletion has those to clear away too.
TEST_F(AccountCommands, DeletionLeavesNothingBehindAndLogsTheOtherDeviceOut) {
    configure();
    const auto other = server_->create_device(kEmail, "Other laptop");
    ASSERT_TRUE(other);
    // Creates the marker file, so that its absence further down shows that it was removed.
    ASSERT_TRUE(core::account::AccountStore(dir_).set_cloud_reauth(true));
    // Counted before the command, so that the wait below is met by the event of this deletion and
    // not by that of an earlier lock.
    const auto before = events_.count();
    EXPECT_EQ(run("delete_account").json, "null");

    // No window goes on showing the vault, nothing syncs with the dead account.
    EXPECT_EQ(events_.wait_for("auto-lock", before), "null");
    EXPECT_FALSE(state_->session()->is_unlocked());
    EXPECT_FALSE(state_->sync_manager()->get_config());
    EXPECT_FALSE(state_->ws_client()->connected());
    // The vault with SQLite's companion files, the account file and the marker: any one of them
    // left behind would be a remnant of the deleted account.
    for (const char* name : {"vault.db", "vault.db-wal", "vault.db-shm", "vault.db-journal",
                             "account.json", ".cloud_needs_reauth"}) {
        EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
    }
    EXPECT_EQ(keychain_->size(), 0u);
    // With no account data left, the program takes itself to be newly installed.
    EXPECT_EQ(run("get_app_status").json, R"("first_run")");

    // At the service the account and its devices are gone: the other device's session
    // no longer refreshes.
    EXPECT_FALSE(server_->devices(kEmail));
    // The other device took no part in the deletion and its refresh token was never used, so the
    // refusal is due to the account being gone.
    const auto refreshed =
        core::rest::refresh_tokens(*state_->http_client(), server_->base_url(),
                                   {.refresh_token = common::SecretString(other->refresh_token)});
    // Asserted, because the next line reads the error, which exists only if the call failed.
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().failure, core::rest::EndpointFailure::AuthExpired);
}

}  // namespace auth_commands_test
}  // namespace
}  // namespace corvane::desktop
