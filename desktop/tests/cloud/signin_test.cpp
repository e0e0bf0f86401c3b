// Cloud sign-in, the session establishment and the restore after unlock, against the
// cloud service in-process on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>

#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/account/context.hpp"
#include "core/rest/sync.hpp"
#include "crypto/kdf.hpp"
#include "crypto/share.hpp"
#include "desktop/commands/cloud_session.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/fake_biometric.hpp"
#include "desktop/testing/signin_fixture.hpp"

namespace corvane::desktop {
namespace {
namespace signin_test {

using testing::kEmail;
using testing::kPassword;

cloud::Injection answer(unsigned status, std::string body) {
    cloud::Injection injection;
    injection.status = status;
    injection.body = std::move(body);
    return injection;
}

class CloudSignIn : public testing::SigninHarness {
protected:
    // The account, and its vault unlocked without the restore behind it.
    void unlock_quietly() {
        make_account();
        state_->update_recovery()->set_read_only(true);
        const auto unlocked = run("unlock", unlock_body());
        state_->update_recovery()->set_read_only(false);
        ASSERT_TRUE(unlocked.ok()) << unlocked.json;
    }
    std::string login_body(std::string_view server_url, std::string_view password = kPassword,
                           std::string_view device_name = "Laptop") const {
        return R"({"serverUrl":")" + std::string(server_url) + R"(","password":")" +
               std::string(password) + R"(","deviceName":")" + std::string(device_name) + R"("})";
    }
    std::optional<std::string> setting(std::string_view key) {
        auto value =
            state_->session()->with_db([&](storage::Database& db) { return db.get_setting(key); });
        return value ? *value : std::nullopt;
    }
};

TEST_F(CloudSignIn, RefusalsAreClassedByStatusNotText) {
    unlock_quietly();
    const std::string base = server_->base_url();

    // A wrong password gives a hash the service refuses: a credential error.
    auto result = run("cloud_login", login_body(base, "not the password"));
    EXPECT_EQ(
        result.json,
        R"({"code":"wrong_password","message":"Cloud login HTTP 401 Unauthorized: Invalid credentials"})");

    const struct {
        unsigned status;
        std::string body;
        std::string code;
        std::string message;
    } cases[] = {
        {403, R"({"message":5})", "wrong_password", "Cloud login HTTP 403 Forbidden: Login failed"},
        {500, "not json", "network_error",
         "Cloud login HTTP 500 Internal Server Error: Login failed"},
        {503, R"({"message":"invalid credentials"})", "network_error",
         "Cloud login HTTP 503 Service Unavailable: invalid credentials"},
        {400, R"({"message":"Bad request"})", "network_error",
         "Cloud login HTTP 400 Bad Request: Bad request"},
    };
    for (const auto& c : cases) {
        server_->inject(cloud::Route::Login, answer(c.status, c.body));
        result = run("cloud_login", login_body(base));
        EXPECT_EQ(result.value()["code"], c.code) << c.status;
        EXPECT_EQ(result.value()["message"], c.message) << c.status;
    }
    server_->inject(cloud::Route::Login,
                    answer(429, R"({"code":"rate_limit/exceeded","retry_after_seconds":7})"));
    result = run("cloud_login", login_body(base));
    EXPECT_EQ(
        result.json,
        R"({"code":"auth_request","message":{"code":"rate_limit/exceeded","retry_after_seconds":7}})");

    // Nothing of a refused sign-in stays behind.
    EXPECT_FALSE(state_->sync_manager()->get_config());
    EXPECT_FALSE(setting("cloud_server_url"));
}

TEST_F(CloudSignIn, AnUnreachableServiceIsANetworkError) {
    unlock_quietly();
    const std::string base = server_->base_url();
    server_->stop();
    const auto result = run("cloud_login", login_body(base));
    EXPECT_EQ(result.value()["code"], "network_error");
    EXPECT_TRUE(result.value()["message"].get<std::string>().starts_with("Cloud login failed: "))
        << result.json;
}

TEST_F(CloudSignIn, TheHashIsSentOnlyOverHttpsOrToThisComputer) {
    unlock_quietly();
    for (const char* url : {"http://example.com/api/v1", "ftp://127.0.0.1/api/v1", "not a url"}) {
        const auto result = run("cloud_login", login_body(url));
        EXPECT_EQ(result.value()["code"], "invalid_input") << url;
    }
    EXPECT_EQ(server_->count(cloud::Route::Login), 0u);
}

TEST_F(CloudSignIn, SecondFactorAndLockedVault) {
    EXPECT_EQ(run("cloud_login", login_body(server_->base_url())).json,
              R"({"code":"session_locked","message":"Vault session changed"})");
    unlock_quietly();
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));
    EXPECT_EQ(run("cloud_login", login_body(server_->base_url())).json,
              R"({"code":"two_factor_required","message":"Two-factor verification required"})");
    // The login body: the device's name as given, and the type.
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    const auto body = common::json::parse(requests.back().body).value();
    EXPECT_EQ(body["device_name"], "Laptop");
    EXPECT_EQ(body["device_type"], "desktop");
    EXPECT_EQ(body["email"], kEmail);
    EXPECT_EQ(body["auth_hash"].get<std::string>().size(), 64u);
}

// Scenario: a lock while the login answer is held installs nothing when it arrives.
TEST_F(CloudSignIn, ALockDuringAHeldLoginAnswerInstallsNothing) {
    unlock_quietly();
    const auto account_before = core::account::AccountStore(dir_).load().value();
    auto gate = std::make_shared<cloud::Gate>();
    cloud::Injection held;
    held.gate = gate;
    server_->inject(cloud::Route::Login, held);
    std::promise<testing::Result> answered;
    std::thread login(
        [&] { answered.set_value(run("cloud_login", login_body(server_->base_url()))); });
    ASSERT_TRUE(gate->wait_held(1, std::chrono::seconds(30)));
    run("lock");
    gate->release();
    const auto result = answered.get_future().get();
    login.join();
    EXPECT_EQ(result.json,
              R"({"code":"session_locked","message":"Vault or cloud session changed"})");
    EXPECT_FALSE(state_->sync_manager()->get_config());
    EXPECT_FALSE(state_->session()->get_v1_keys());
    EXPECT_EQ(core::account::AccountStore(dir_).load().value(), account_before);
    state_->update_recovery()->set_read_only(true);
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    state_->update_recovery()->set_read_only(false);
    EXPECT_FALSE(setting("cloud_server_url"));
    EXPECT_FALSE(setting("cloud_refresh_token"));
}

TEST(WebSocketUrl, OnlyTheSchemePrefixIsReplaced) {
    const struct {
        const char* server;
        const char* ws;
    } cases[] = {
        {"https://cloud.example/api/v1", "wss://cloud.example/api/v1/ws"},
        {"http://127.0.0.1:47821/api/v1", "ws://127.0.0.1:47821/api/v1/ws"},
        {"https://cloud.example/http://x", "wss://cloud.example/http://x/ws"},
        {"cloud.example/api/v1", "cloud.example/api/v1/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::rest::ws_url(c.server), c.ws) << c.server;
}

TEST_F(CloudSignIn, UnlockWhileMarkedSkipsTheSignInAndAsksForReauthentication) {
    make_account();
    ASSERT_TRUE(core::account::AccountStore(dir_).set_cloud_reauth(true));
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    EXPECT_EQ(events_.wait_for("force-reauth"), R"({"reason":"needs_reauth"})");
    EXPECT_EQ(server_->count(cloud::Route::Login), 0u);
}

// With a second factor on, the first unlock asks for a code in place and continues; every
// later unlock (a lock, a restart: the session is kept in the vault) goes on with the
// session this computer holds, with no code, no new sign-in and no second device.
TEST_F(CloudSignIn, ASecondFactorIsAskedOnceAndTheDeviceKeepsSyncingAcrossLocks) {
    make_account();
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    EXPECT_EQ(events_.wait_for("cloud-two-factor-required"), "null");
    EXPECT_NE(state_->sync_manager()->state(), core::sync::SyncState::Offline);
    const auto body = common::json::parse(server_->requests().back().body).value();
    EXPECT_TRUE(body["device_name"].is_null());

    // A wrong code can be typed again; the right one completes the parked sign-in.
    auto result = run("cloud_login_two_factor", R"({"code":"000000"})");
    EXPECT_EQ(result.value()["code"], "auth_request") << result.json;
    EXPECT_EQ(result.value()["message"]["code"], "auth/two_factor_invalid");
    result = run("cloud_login_two_factor", R"({"code":" 123456 "})");
    ASSERT_TRUE(result.ok()) << result.json;
    const auto config = state_->sync_manager()->get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(result.value()["device_id"], config->device_id);
    EXPECT_EQ(server_->count(cloud::Route::Login), 1u);
    // Nothing is left parked.
    EXPECT_EQ(run("cloud_login_two_factor", R"({"code":"123456"})").value()["code"], "not_found");

    for (int round = 0; round < 2; ++round) {
        run("lock");
        EXPECT_FALSE(state_->sync_manager()->get_config());
        const auto before = events_.count();
        ASSERT_TRUE(run("unlock", unlock_body()).ok());
        ASSERT_TRUE(events_.wait_for("sync-status-changed", before)) << round;
        const auto resumed = state_->sync_manager()->get_config();
        ASSERT_TRUE(resumed) << round;
        EXPECT_EQ(resumed->device_id, config->device_id);
        EXPECT_FALSE(resumed->access_token.view().empty());
        EXPECT_TRUE(server_->wait_ws_connected(common::Uuid::parse(config->device_id).value()));
        const auto events = events_.events();
        for (std::size_t i = before; i < events.size(); ++i)
            EXPECT_NE(events[i].name, "cloud-two-factor-required") << round;
    }
    EXPECT_EQ(server_->count(cloud::Route::Login), 1u);
    EXPECT_EQ(server_->devices(kEmail)->size(), 1u);
}

// A code asked for after the service's pending sign-in ran out still completes it: the
// parked proof asks for a new pending sign-in and sends the same code with it.
TEST_F(CloudSignIn, ACodeTypedAfterThePendingSignInExpiredStillCompletesIt) {
    unlock_quietly();
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));
    EXPECT_EQ(run("cloud_login", login_body(server_->base_url())).value()["code"],
              "two_factor_required");
    server_->advance_time(std::chrono::seconds(301));
    const auto result = run("cloud_login_two_factor", R"({"code":"123456"})");
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_EQ(server_->count(cloud::Route::Login), 2u);
    EXPECT_TRUE(state_->sync_manager()->get_config());
    // A lock voids a parked sign-in.
    EXPECT_EQ(run("cloud_login", login_body(server_->base_url())).value()["code"],
              "two_factor_required");
    run("lock");
    EXPECT_FALSE(state_->account().pending_sign_in->waiting());
}

// One device per installation: a sign-in that replaces this vault's cloud session signs the
// identity it held before out, and the lock and unlock after it make no new one.
TEST_F(CloudSignIn, ASignInAgainLeavesOneDeviceForThisComputer) {
    unlock_quietly();
    ASSERT_TRUE(run("cloud_login", login_body(server_->base_url())).ok());
    const auto first = state_->sync_manager()->get_config()->device_id;
    ASSERT_TRUE(run("cloud_login", login_body(server_->base_url())).ok());
    const auto second = state_->sync_manager()->get_config()->device_id;
    EXPECT_NE(first, second);
    run("lock");
    const auto before = events_.count();
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    ASSERT_TRUE(events_.wait_for("sync-status-changed", before));
    const auto devices = server_->devices(kEmail);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().id.to_string(), second);
    EXPECT_EQ(state_->sync_manager()->get_config()->device_id, second);
}

// An automatic sign-in the service refuses (its session gone and the password no longer
// the account's) asks the user to sign in again; it is never shown as offline.
TEST_F(CloudSignIn, ARefusedAutomaticSignInAsksToSignInAgain) {
    unlock_quietly();
    ASSERT_TRUE(run("cloud_login", login_body(server_->base_url())).ok());
    const auto token = setting("cloud_refresh_token");
    ASSERT_TRUE(token);
    run("lock");
    ASSERT_TRUE(server_->revoke_refresh_token(*token));
    server_->inject(cloud::Route::Login, answer(401, R"({"message":"Invalid credentials"})"));
    const auto before = events_.count();
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    EXPECT_EQ(events_.wait_for("force-reauth", before), R"({"reason":"sign_in_refused"})");
    EXPECT_TRUE(core::account::AccountStore(dir_).cloud_reauth_needed());
    EXPECT_NE(state_->sync_manager()->state(), core::sync::SyncState::Offline);
    EXPECT_FALSE(state_->sync_manager()->get_config());
}

}  // namespace signin_test
}  // namespace
}  // namespace corvane::desktop

namespace corvane::desktop {
namespace {
namespace signin_test {

TEST_F(CloudSignIn, SignInEstablishesTheSessionAndSyncsFirst) {
    unlock_quietly();
    // A mark left from an earlier session is cleared by the sign-in.
    ASSERT_TRUE(core::account::AccountStore(dir_).set_cloud_reauth(true));
    const auto before = events_.count();
    const auto result = run("cloud_login", login_body(server_->base_url()));
    ASSERT_TRUE(result.ok()) << result.json;
    const auto answer = result.value();
    const auto config = state_->sync_manager()->get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(answer["device_id"], config->device_id);
    EXPECT_EQ(answer["server_url"], server_->base_url());
    EXPECT_EQ(result.json.find("\"device_id\""), 1u);  // the key order of the answer

    // The settings a later restore reads, and the mark cleared in both places.
    EXPECT_EQ(setting("cloud_server_url"), server_->base_url());
    EXPECT_EQ(setting("cloud_device_id"), config->device_id);
    EXPECT_EQ(setting("cloud_refresh_token"), std::string(config->refresh_token.view()));
    EXPECT_EQ(setting("cloud_needs_reauth"), "");
    EXPECT_FALSE(core::account::AccountStore(dir_).cloud_reauth_needed());
    // The key material is in the session and sealed into the account file.
    EXPECT_TRUE(state_->session()->get_v1_keys());
    EXPECT_TRUE(core::account::AccountStore(dir_).load()->enc_v1_key_material);

    // The first sync ran before the answer, and the notifications are connected.
    EXPECT_GE(server_->count(cloud::Route::SyncPull), 1u);
    EXPECT_TRUE(state_->sync_manager()->last_sync());
    EXPECT_EQ(state_->sync_manager()->state(), core::sync::SyncState::Idle);
    EXPECT_TRUE(events_.wait_for("vault-key-material-ready", before));
    EXPECT_TRUE(events_.wait_for("sync-status-changed", before));
    EXPECT_TRUE(server_->wait_ws_connected(common::Uuid::parse(config->device_id).value()));
}

TEST_F(CloudSignIn, UnlockRestoresTheCloudSessionSilently) {
    make_account();
    // The sign-in behind the unlock uses the unlock's master key: one derivation in all.
    auto derivations = std::make_shared<std::atomic<int>>(0);
    state_->account().derive_master_key =
        [derivations, derive = core::account::default_master_key_derivation()](
            std::string_view password, const crypto::SecretKey& secret_key, std::string_view email,
            const crypto::KdfParams& params) {
            ++*derivations;
            return derive(password, secret_key, email, params);
        };
    const auto result = run("unlock", unlock_body());
    ASSERT_TRUE(result.ok()) << result.json;
    // The unlock answered first; the sign-in behind it reports through its events.
    ASSERT_TRUE(events_.wait_for("sync-status-changed"));
    const auto config = state_->sync_manager()->get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->server_url, server_->base_url());
    const auto requests = server_->requests();
    const auto login = std::find_if(requests.begin(), requests.end(),
                                    [](const auto& r) { return r.route == cloud::Route::Login; });
    ASSERT_NE(login, requests.end());
    const auto body = common::json::parse(login->body).value();
    EXPECT_TRUE(body["device_name"].is_null());
    EXPECT_EQ(body["device_type"], "desktop");
    EXPECT_TRUE(server_->wait_ws_connected(common::Uuid::parse(config->device_id).value()));
    EXPECT_EQ(*derivations, 1);
}

TEST_F(CloudSignIn, WithoutAKeyringTheTypedSecretKeyUnlocksAndRestoresTheCloudSession) {
    // Made on a desktop with a keyring, run on one without: the Secret Service cannot be
    // asked at all.
    make_account();
    keychain_->fail_with("The name org.freedesktop.secrets was not provided by any .service files");
    auto result = run("unlock", unlock_body());
    EXPECT_EQ(
        result.json,
        R"({"code":"secret_key_not_found","message":"Keychain unavailable — please enter the Secret Key manually"})");

    // The typed key opens the vault, and the sign-in behind the unlock uses it too: it
    // cannot come from the keychain.
    const auto before = events_.count();
    result = run("unlock", R"({"password":")" + std::string(kPassword) +
                               R"(","secretKeyOverride":")" + secret_key_display_ + R"("})");
    ASSERT_TRUE(result.ok()) << result.json;
    ASSERT_TRUE(events_.wait_for("vault-key-material-ready"));
    // The unlock answered first; the sign-in behind it reports through its events.
    ASSERT_TRUE(events_.wait_for("sync-status-changed", before));
    const auto config = state_->sync_manager()->get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->server_url, server_->base_url());
    EXPECT_EQ(server_->count(cloud::Route::Login), 1u);

    // The key was held for that session only: after a lock nothing finds it.
    run("lock");
    EXPECT_FALSE(state_->held_secret_key()->get(kEmail, state_->session()->generation()));
}

// The biometric restore: the stored configuration with renewed tokens.
class BiometricRestore : public CloudSignIn {
protected:
    KeychainServices keychain_services() override {
        biometric_ = std::make_shared<testing::FakeBiometric>(keychain_);
        return {keychain_, biometric_};
    }
    std::shared_ptr<testing::FakeBiometric> biometric_;
};

TEST_F(BiometricRestore, StoredSessionIsRenewedAndReconnected) {
    unlock_quietly();
    ASSERT_TRUE(run("cloud_login", login_body(server_->base_url())).ok());
    ASSERT_EQ(run("setup_biometric", unlock_body()).json, "null");
    const auto stored_token = setting("cloud_refresh_token");
    run("lock");
    EXPECT_FALSE(state_->sync_manager()->get_config());

    const auto before = events_.count();
    ASSERT_TRUE(run("unlock_with_biometric").ok());
    EXPECT_EQ(events_.wait_for("sync-status-changed", before), R"({"state":"idle"})");
    const auto config = state_->sync_manager()->get_config();
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->access_token.view().empty());
    // The refresh token rotated, and the new one is stored for the next restore.
    EXPECT_NE(setting("cloud_refresh_token"), stored_token);
    EXPECT_EQ(setting("cloud_refresh_token"), std::string(config->refresh_token.view()));
    EXPECT_EQ(server_->count(cloud::Route::Login), 1u);
}

}  // namespace signin_test
}  // namespace
}  // namespace corvane::desktop
