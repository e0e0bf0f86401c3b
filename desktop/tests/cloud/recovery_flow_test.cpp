// Recovery by Recovery Code and password reset end to end: desktop clients in their own
// data folders against the cloud service in-process, driven through the command table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <sstream>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/account/account_store.hpp"
#include "core/account/credentials.hpp"
#include "core/account/local_install.hpp"
#include "core/account/recovery.hpp"
#include "core/account/reset_safety_copy.hpp"
#include "core/rest/account.hpp"
#include "core/rest/curl_transport.hpp"
#include "crypto/db_key.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/recovery.hpp"
#include "desktop/commands/recovery.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/pending_flows.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/testing/account_fixture.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::account_testing {
namespace {
namespace recovery_flow_test {

namespace json = common::json;
namespace rest = core::rest;
namespace sp = sync_protocol;
using cloud::Route;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kNewPassword = "a brand new master password";
// Handed to enable_totp as the code the service accepts, while "000000" plays the wrong one. One
// test spells it out as " 123456 " to add spaces, so a new value has to be changed there too.
constexpr const char* kTotp = "123456";

// Each test builds its clients with new_client, gives them an account through sign_up and then
// issues commands with run. The helpers look at what a command left behind: marker_set,
// stored_secret_key and opens_with go to the client's folder and keychain, while device_of asks
// the running sync manager. The service side is watched and steered through server_, which records
// requests, injects answers and has a clock of its own.
class RecoveryFlowTest : public CloudClientTest {
protected:
    void SetUp() override {
        CloudClientTest::SetUp();
        // A Recovery Code is stretched five times per attempt; the costs change how long
        // that takes, not what is sealed or sent.
        crypto::set_recovery_costs_for_testing(crypto::KdfParams{
            .algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 1});
    }
    void TearDown() override {
        // The costs are set through a free function and not on the fixture, so without this reset
        // the cheap ones would stay in force for later tests in the same process.
        crypto::set_recovery_costs_for_testing(std::nullopt);
        CloudClientTest::TearDown();
    }

    template <class T>
    T await(boost::asio::awaitable<T> task) {
        auto future =
            boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return future.get();
    }

    // Waits for something another thread does (an event, a notice); fails after 10 s.
    static bool eventually(const std::function<bool()>& done) {
        // The steady clock keeps the limit at ten seconds even if the system time is changed
        // meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tested before the deadline, so it is checked at least once and a state
        // already reached returns without sleeping. It runs on the test thread while another
        // thread makes the change, so it must only read things that may be read concurrently.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Registers `email` with the service and makes it `client`'s signed-in account, as the
    // registration does: the new keys installed, the vault unlocked, the cloud session up.
    crypto::SecretKey sign_up(Client& client, const std::string& email) {
        // All keys are made on the client before the first request. The same bundle then feeds the
        // registration, the local install and the sign-in, which is what makes the three agree.
        auto bundle =
            crypto::register_account(kPassword, email, crypto::new_account_costs()).value();
        const auto& keys = bundle.account_keys;
        // Only the doubled auth hash, the enc_ fields, the public keys and their fingerprint go
        // out; neither the master password nor the Secret Key is in the request. The KDF
        // parameters are left empty here, and the bundle's own go to the local install below.
        const sp::RegisterRequest registration{
            .email = email,
            .auth_hash_doubled = core::account::doubled_hash_hex(bundle.auth_hash),
            .enc_symmetric_key = bundle.enc_symmetric_key,
            .kdf_params = {},
            .keys = {.enc_vault_key = keys.enc_vault_key,
                     .enc_share_ed25519_sk = keys.enc_share_ed25519_sk,
                     .enc_share_x25519_sk = keys.enc_share_x25519_sk,
                     .share_ed25519_pk = keys.share_ed25519_pk,
                     .share_x25519_pk = keys.share_x25519_pk,
                     .share_pubkey_fingerprint = keys.share_pubkey_fingerprint}};
        // The account must exist at the service before sign_in can log in to it. The checks are
        // EXPECT because the ASSERT macros return without a value and cannot be used in a function
        // that returns the Secret Key.
        EXPECT_TRUE(
            rest::register_account(rest::CurlTransport({.timeout = rest::kApplicationTimeout}),
                                   server_->base_url(), registration));
        // The key material is installed as generation 1. Tests rely on that number: a recovery
        // leaves it at 1, and a password reset raises it to 2.
        auto installed =
            install(client, {.email = email,
                             .master_password = kPassword,
                             .secret_key = bundle.secret_key,
                             .secret_key_display = std::nullopt,
                             .enc_symmetric_key = bundle.enc_symmetric_key,
                             .kdf_params = bundle.kdf_params,
                             .prepared_symmetric_key = std::nullopt,
                             .v1_key_material = core::account::bundle_key_material(keys, 1),
                             .replace_mode = core::account::ReplaceMode::None,
                             .persist_v1_key_material = true,
                             .db_open_failure_prefix = "DB open failed: "});
        EXPECT_TRUE(installed) << installed.error().display();
        // Derived again from the same password, Secret Key, address and parameters as the
        // installed account, because sign_in takes the master key itself along with the auth hash.
        auto master = crypto::derive_master_key_with_params(kPassword, bundle.secret_key.bytes(),
                                                            email, bundle.kdf_params);
        auto signed_in =
            sign_in(client, server_->base_url(), email, bundle.auth_hash, std::move(*master));
        EXPECT_TRUE(signed_in) << signed_in.error().message();
        // Callers keep this to show that a recovery issues a different Secret Key, or to open the
        // old vault after a reset.
        return bundle.secret_key;
    }

    // The id comes from the sync configuration, so the client must be signed in before this is
    // called.
    static std::string device_of(const Client& client) {
        return client.state->sync_manager()->get_config().value().device_id;
    }
    // Asks a store newly built on the client's folder, so the answer does not depend on the store
    // the running client uses.
    static bool marker_set(const Client& client) {
        return core::account::AccountStore(client.dir).cloud_reauth_needed();
    }
    // A failed keychain read and an absent entry both come back as nullopt, so a test comparing
    // this with a shown key fails in either case.
    static std::optional<std::string> stored_secret_key(Client& client) {
        auto stored = desktop::load_secret_key(*client.keychain, kEmail);
        if (!stored || !*stored) return std::nullopt;
        return std::string((*stored)->view());
    }
    // The device's account file and vault open with this password and the stored Secret Key.
    static bool opens_with(Client& client, std::string_view password) {
        // Everything needed is read back from the folder and the keychain, not from the running
        // session, so a pass means the stored state is enough to unlock with this password.
        const auto meta = core::account::AccountStore(client.dir).load();
        const auto text = stored_secret_key(client);
        if (!meta || !text) return false;
        const auto secret_key = crypto::SecretKey::from_display_string(*text);
        if (!secret_key) return false;
        // Two things depend on the password and must change together: the wrapped symmetric key in
        // the account file and the key of vault.db. This covers the first and the return below
        // adds the second, so updating only one of them gives false.
        const bool key_opens =
            crypto::UnlockedSession::unlock_with_params(password, *secret_key, meta->email,
                                                        meta->enc_symmetric_key, meta->kdf_params)
                .has_value();
        return key_opens &&
               storage::Database::open(
                   client.dir / "vault.db",
                   crypto::derive_db_key(password, secret_key->bytes(), meta->email), client.clock)
                   .has_value();
    }
    // Building through object_t makes the result an object whatever the member values are, with no
    // guessing between array and object from the braces.
    static json::Value args(
        std::initializer_list<std::pair<const std::string, json::Value>> members) {
        return json::Value(json::Value::object_t(members));
    }
};

// ---- Recovery Code set-up

TEST_F(RecoveryFlowTest, SetupDepositsFreshMaterialEachTimeAndShowsTheCodeOnce) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    const auto first = run(a, "setup_recovery_code");
    ASSERT_TRUE(first.ok()) << first.json;
    const auto second = run(a, "setup_recovery_code");
    ASSERT_TRUE(second.ok()) << second.json;
    const std::string code = first.value()["recovery_code"];
    // Normalizing the shown code must give it back unchanged, so the form the user copies down is
    // already the form the input is brought to.
    EXPECT_EQ(core::account::normalize_recovery_code_input(code).view(), code);
    // The code and the wrapped key must both differ between the two set-ups; a new code around
    // reused material would fail the second check.
    EXPECT_NE(code, second.value()["recovery_code"].get<std::string>());
    EXPECT_NE(first.value()["enc_recovery_key"], second.value()["enc_recovery_key"]);

    // The bearer went to the configured service; the body holds no plain secret.
    const auto requests = server_->requests();
    // Two set-up requests were recorded and find_if stops at the earlier one, which is why its
    // body is compared with `first` and not with `second`.
    const auto setup = std::ranges::find_if(
        requests, [](const auto& r) { return r.route == Route::RecoverySetup; });
    ASSERT_NE(setup, requests.end());
    EXPECT_EQ(setup->body.find(code), std::string::npos);
    const auto body = json::parse(setup->body).value();
    EXPECT_EQ(body["enc_recovery_key"], first.value()["enc_recovery_key"]);
    // 64 characters is the length of 32 bytes in hex.
    EXPECT_EQ(body["recovery_auth_hash_doubled"].get<std::string>().size(), 64U);

    // The second code replaced the first: only it starts a recovery.
    Client& c = new_client("c");
    // Client c has no account, so the refusal cannot come from the check for an existing one. The
    // replaced code gets the same error code as a wrong one.
    const auto old =
        run(c, "recover_with_recovery_code",
            args({{"email", kEmail}, {"recoveryCode", code}, {"newPassword", kNewPassword}}));
    EXPECT_EQ(old.code(), "wrong_password") << old.json;
}

TEST_F(RecoveryFlowTest, SetupRefusalsLeaveNothingBehind) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    // The body carries its own message "no", yet the expected error names just the step and the
    // HTTP status, so the service's text must not leak into this answer.
    server_->inject(Route::RecoverySetup,
                    {.status = 409, .headers = {}, .body = R"({"message":"no"})", .gate = nullptr});
    EXPECT_EQ(run(a, "setup_recovery_code").json,
              R"({"code":"internal","message":"recovery/setup HTTP 409 Conflict"})");

    // A vault signed in without its sharing keys: a code could not recover them.
    Client& b = new_client("b");
    auto bundle =
        crypto::register_account(kPassword, "bo@example.com", crypto::new_account_costs()).value();
    // Without v1 key material, and with persisting it turned off, the vault unlocks but holds no
    // sharing keys. This account is installed on the device only and is never registered with the
    // service.
    ASSERT_TRUE(install(b, {.email = "bo@example.com",
                            .master_password = kPassword,
                            .secret_key = bundle.secret_key,
                            .secret_key_display = std::nullopt,
                            .enc_symmetric_key = bundle.enc_symmetric_key,
                            .kdf_params = bundle.kdf_params,
                            .prepared_symmetric_key = std::nullopt,
                            .v1_key_material = std::nullopt,
                            .replace_mode = core::account::ReplaceMode::None,
                            .persist_v1_key_material = false,
                            .db_open_failure_prefix = "DB open failed: "}));
    // The device belongs to a's account, because bo's is unknown to the service. It is only there
    // to give b tokens, so that set-up gets past the signed-in check and reaches the missing keys.
    const auto device = server_->create_device(kEmail).value();
    auto& sync = *b.state->sync_manager();
    // The configuration version and session generation are read right at the call, so the
    // configuration is applied against the present state and not an earlier one.
    ASSERT_TRUE(sync.configure_if_current(
        core::sync::SyncConfig{.server_url = server_->base_url(),
                               .access_token = common::SecretString(device.access_token),
                               .refresh_token = common::SecretString(device.refresh_token),
                               .device_id = device.device_id.to_string()},
        sync.configuration_version(), b.state->session()->generation()));
    // Client a has already sent a set-up request, so the record is emptied first; the zero count
    // below then speaks for b alone.
    server_->clear_requests();
    EXPECT_EQ(run(b, "setup_recovery_code").json,
              R"({"code":"session_locked","message":"v1 keys not loaded — cloud-login again"})");
    EXPECT_EQ(server_->count(Route::RecoverySetup), 0U);

    // Signed out: the session is not even consulted.
    run(a, "lock");
    // The text says that the device is not signed in to the cloud and so cannot upload the code.
    // The error code is "internal", not the "session_locked" that b received, which shows which of
    // the two checks comes first.
    EXPECT_EQ(run(a, "setup_recovery_code").json,
              R"({"code":"internal","message":"未登录云端，无法上传 Recovery Code"})");
}

TEST_F(RecoveryFlowTest, AnAcceptedCodeIsShownEvenWhenTheVaultLockedMeanwhile) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    auto gate = std::make_shared<cloud::Gate>();
    // Status and body are nullopt, so the injection brings no answer of its own and only holds the
    // request at the gate.
    server_->inject(Route::RecoverySetup,
                    {.status = std::nullopt, .headers = {}, .body = std::nullopt, .gate = gate});
    std::promise<Result> answered;
    // run blocks until the command is answered, so it needs a second thread while this one locks
    // the vault.
    std::thread caller([&] { answered.set_value(run(a, "setup_recovery_code")); });
    // Locking must wait until the request is held at the service. An earlier lock could make the
    // command fail its signed-in check, and the test would miss the case it is about.
    ASSERT_TRUE(gate->wait_held(1, std::chrono::seconds(30)));
    run(a, "lock");
    gate->release();
    const Result result = answered.get_future().get();
    caller.join();
    // The service holds material for this code: the user must get to know it.
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_FALSE(result.value()["recovery_code"].get<std::string>().empty());
}

// ---- Recovery by Recovery Code

TEST_F(RecoveryFlowTest, RecoveryOnAFreshClientWithASecondFactor) {
    Client& a = new_client("a");
    const crypto::SecretKey old_key = sign_up(a, kEmail);
    const std::string device_a = device_of(a);
    // The last check expects A to receive "force-reauth", so its socket has to be up before the
    // recovery signs it out.
    ASSERT_TRUE(server_->wait_ws_connected(*common::Uuid::parse(device_a)));
    const auto setup = run(a, "setup_recovery_code");
    ASSERT_TRUE(setup.ok()) << setup.json;
    std::string typed = setup.value()["recovery_code"];
    // The code is typed in lower case to show that case does not matter. The cast to unsigned char
    // is required because tolower is undefined for negative char values.
    for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The second factor is switched on only after sign-up and set-up, so both run without one and
    // the recovery is the first step to be asked for it.
    ASSERT_TRUE(server_->enable_totp(kEmail, {kTotp}));

    Client& c = new_client("c");
    const auto asked = run(c, "recover_with_recovery_code",
                           args({{"email", " Ada@Example.com "},
                                 {"recoveryCode", "  " + typed + " "},
                                 {"newPassword", kNewPassword}}));
    EXPECT_EQ(asked.code(), "two_factor_required") << asked.json;
    // A parked attempt lives in memory only: nothing may reach the folder until the second factor
    // is accepted.
    EXPECT_FALSE(std::filesystem::exists(c.dir / "account.json"));

    // A code of spaces only or a wrong code keeps the parked attempt.
    EXPECT_EQ(run(c, "complete_recovery_code_two_factor", args({{"codeOrRecovery", "  "}})).json,
              R"({"code":"invalid_input","message":"请输入两步验证码或恢复码"})");
    const auto wrong =
        run(c, "complete_recovery_code_two_factor", args({{"codeOrRecovery", "000000"}}));
    EXPECT_EQ(wrong.json, R"({"code":"wrong_password","message":"Invalid two-factor code"})");

    const auto done =
        run(c, "complete_recovery_code_two_factor", args({{"codeOrRecovery", " 123456 "}}));
    ASSERT_TRUE(done.ok()) << done.json;
    const auto answer = done.value();
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["email"], kEmail);
    const std::string shown = answer["secret_key_display"];
    EXPECT_TRUE(shown.starts_with("A3-"));
    // The recovery does not bring back the lost Secret Key; it issues a new one, which the user
    // has to be shown.
    EXPECT_NE(crypto::SecretKey::from_display_string(shown).value(), old_key);
    EXPECT_TRUE(answer["items"].is_array());
    EXPECT_TRUE(answer["folders"].is_array());
    // C holds the recovered account, unlocked, under the new password and Secret Key.
    EXPECT_EQ(stored_secret_key(c), shown);
    EXPECT_EQ(core::account::AccountStore(c.dir).load().value().email, kEmail);
    EXPECT_TRUE(c.state->session()->is_unlocked());
    EXPECT_TRUE(opens_with(c, kNewPassword));
    // Its sign-in asks for the second factor again, which only the sign-in screen can
    // give: the answer sends the user there, and the marker keeps asking.
    EXPECT_EQ(answer["requires_reauth"], true);
    EXPECT_TRUE(marker_set(c));
    EXPECT_EQ(c.state->sync_manager()->state(), core::sync::SyncState::Offline);
    // The parked attempt is gone with its success.
    EXPECT_EQ(run(c, "complete_recovery_code_two_factor", args({{"codeOrRecovery", kTotp}})).json,
              R"({"code":"session_locked","message":"Two-factor verification session expired"})");

    // A was signed out by the service and told so.
    EXPECT_TRUE(eventually([&] { return a.shell.count("force-reauth") > 0; }));
}

TEST_F(RecoveryFlowTest, RecoveryReplacesTheAccountOfThisDeviceAndSignsIn) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    const std::string code = run(a, "setup_recovery_code").value()["recovery_code"];
    // C has an account of its own, signed in, with a write-ahead log beside its vault.
    Client& c = new_client("c");
    sign_up(c, "carl@example.com");
    std::ofstream(c.dir / "vault.db-journal") << "stale";
    const auto start =
        args({{"email", kEmail}, {"recoveryCode", code}, {"newPassword", kNewPassword}});
    // The message tells the user that this device already has an account and to sign out before
    // recovering. The zero count below shows that this is decided locally, before the service
    // hears of the attempt.
    EXPECT_EQ(run(c, "recover_with_recovery_code", start).json,
              R"({"code":"invalid_input","message":"本设备已存在账户，请先登出再恢复。"})");
    EXPECT_EQ(server_->count(Route::RecoveryStart), 0U);

    auto replace = start;
    // The arguments are otherwise the same, so this flag alone turns the refusal into a
    // replacement of Carl's account.
    replace["overwrite"] = true;
    const auto done = run(c, "recover_with_recovery_code", replace);
    ASSERT_TRUE(done.ok()) << done.json;
    EXPECT_EQ(done.value()["requires_reauth"], false);
    EXPECT_EQ(core::account::AccountStore(c.dir).load().value().email, kEmail);
    // The leftover belonged to Carl's vault. Beside the new vault.db it would be a journal of a
    // different database, so the replacement has to remove it.
    EXPECT_FALSE(std::filesystem::exists(c.dir / "vault.db-journal"));
    EXPECT_TRUE(opens_with(c, kNewPassword));
    // Signed in: the sharing keys came with the login, sync is configured.
    EXPECT_TRUE(c.state->session()->is_unlocked());
    // A recovery keeps the account's sharing keys, so the generation is still 1; compare the reset
    // tests, where it becomes 2.
    EXPECT_EQ(c.state->session()->get_v1_keys().value().key_generation, 1);
    EXPECT_TRUE(c.state->sync_manager()->is_configured());
    EXPECT_FALSE(marker_set(c));
    EXPECT_TRUE(eventually([&] { return a.shell.count("force-reauth") > 0; }));
}

TEST_F(RecoveryFlowTest, AWrongCodeChangesNothingAndAnUnreachableSignInWaits) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    const auto setup = run(a, "setup_recovery_code");
    ASSERT_TRUE(setup.ok());
    Client& c = new_client("c");
    // A generated code is well formed, so the refusal is about the code not matching and not about
    // its format.
    const auto other = crypto::RecoveryCode::generate().value();
    const auto refused = run(c, "recover_with_recovery_code",
                             args({{"email", kEmail},
                                   {"recoveryCode", std::string(other.text().view())},
                                   {"newPassword", kNewPassword}}));
    // The text says that the address or the Recovery Code is wrong, or that the account never set
    // one up. It leaves open which of these applies.
    EXPECT_EQ(
        refused.json,
        R"({"code":"wrong_password","message":"邮箱或 Recovery Code 有误，或该账户未设置过 Recovery Code"})");
    EXPECT_FALSE(std::filesystem::exists(c.dir / "account.json"));
    // Together with the absent account file this shows that the new Secret Key is not stored ahead
    // of a successful recovery.
    EXPECT_EQ(c.keychain->size(), 0U);
    EXPECT_EQ(server_->count(Route::RecoveryComplete), 0U);
    // A is still signed in with its old password.
    EXPECT_EQ(a.shell.count("force-reauth"), 0U);
    EXPECT_TRUE(a.state->sync_manager()->is_configured());

    // The right code, while the service does not answer the sign-in: recovered all the
    // same, and the sign-in is tried again with the next unlock.
    server_->inject(Route::Login, {.status = 503, .headers = {}, .body = "{}", .gate = nullptr});
    const auto done = run(c, "recover_with_recovery_code",
                          args({{"email", kEmail},
                                {"recoveryCode", setup.value()["recovery_code"]},
                                {"newPassword", kNewPassword}}));
    ASSERT_TRUE(done.ok()) << done.json;
    // An unreachable service is a passing state: sync is offline, but neither this flag nor the
    // marker is set. A sign-in that needs a second factor sets both, because only the user can
    // resolve it.
    EXPECT_EQ(done.value()["requires_reauth"], false);
    EXPECT_TRUE(done.value()["items"].is_array());
    EXPECT_TRUE(c.state->session()->is_unlocked());
    EXPECT_EQ(c.state->sync_manager()->state(), core::sync::SyncState::Offline);
    EXPECT_FALSE(marker_set(c));
    EXPECT_TRUE(opens_with(c, kNewPassword));
}

TEST_F(RecoveryFlowTest, AParkedRecoveryExpiresAndCanBeCancelled) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    const std::string code = run(a, "setup_recovery_code").value()["recovery_code"];
    ASSERT_TRUE(server_->enable_totp(kEmail, {kTotp}));
    Client& c = new_client("c");
    const auto start =
        args({{"email", kEmail}, {"recoveryCode", code}, {"newPassword", kNewPassword}});
    ASSERT_EQ(run(c, "recover_with_recovery_code", start).code(), "two_factor_required");
    // The client's clock decides here, not the service's. The attempt is gone at exactly 300
    // seconds, so the limit itself already counts as expired.
    c.clock->advance(std::chrono::seconds(300));
    // The code is the right one, so the refusal can only come from the parked attempt having
    // ended.
    EXPECT_EQ(run(c, "complete_recovery_code_two_factor", args({{"codeOrRecovery", kTotp}})).code(),
              "session_locked");

    // The same Recovery Code starts another attempt, so parking and expiry do not use it up.
    ASSERT_EQ(run(c, "recover_with_recovery_code", start).code(), "two_factor_required");
    EXPECT_EQ(run(c, "cancel_pending_recovery_code").json, "null");
    // Cancelling a second time, with nothing parked, gives the same null and no error, so a caller
    // need not know whether an attempt is pending.
    EXPECT_EQ(run(c, "cancel_pending_recovery_code").json, "null");
    EXPECT_EQ(run(c, "complete_recovery_code_two_factor", args({{"codeOrRecovery", kTotp}})).code(),
              "session_locked");
    // A code given with the first attempt, even an empty one, is sent and parks nothing.
    auto with_code = start;
    // The presence of the member decides, not its content. Without it the answer is
    // "two_factor_required" and the attempt is parked; with an empty string it is "wrong_password"
    // and there is nothing to complete.
    with_code["totpCode"] = "";
    EXPECT_EQ(run(c, "recover_with_recovery_code", with_code).code(), "wrong_password");
    EXPECT_EQ(run(c, "complete_recovery_code_two_factor", args({{"codeOrRecovery", kTotp}})).code(),
              "session_locked");
}

// ---- Password reset

TEST_F(RecoveryFlowTest, ResetReplacesTheVaultAndKeepsTheOldOneAside) {
    Client& a = new_client("a");
    const crypto::SecretKey old_key = sign_up(a, kEmail);
    // Something only the old vault holds, as an unpushed change would be.
    ASSERT_TRUE(a.state->session()->with_db(
        [](storage::Database& db) { return db.set_setting("old_vault_marker", "kept"); }));
    // Taken before the reset, to compare with both the new account file and the copy set aside.
    const auto old_meta = core::account::AccountStore(a.dir).load().value();
    // Set by hand because a normal sign-up leaves the marker clear; without this the later check
    // that the reset clears it would prove nothing.
    account::set_cloud_reauth(*a.state, true);

    EXPECT_EQ(run(a, "request_password_reset", args({{"email", kEmail}})).json, "null");
    // Read straight from the in-process service, which spares the test the delivery of a reset
    // link.
    const std::string token = server_->last_reset_token(kEmail).value();
    const auto done =
        run(a, "reset_password",
            args({{"token", token}, {"email", "ADA@example.com "}, {"newPassword", kNewPassword}}));
    ASSERT_TRUE(done.ok()) << done.json;
    EXPECT_EQ(done.value()["success"], true);
    EXPECT_EQ(done.value()["requires_reauth"], false);
    const std::string shown = done.value()["secret_key_display"];
    // Sign-up registered generation 1, and the reset replaces the sharing keys, so the service now
    // counts 2. The client must hold the same number, which is checked further down.
    EXPECT_EQ(server_->key_generation(kEmail), 2);

    // The new vault: empty, unlocked, signed in, the marker cleared.
    EXPECT_TRUE(a.state->session()->is_unlocked());
    EXPECT_TRUE(a.state->session()->list_items().empty());
    // Reading the setting back as nullopt shows that this is a different database; an old vault
    // that was only emptied of items would still return "kept".
    EXPECT_EQ(
        a.state->session()
            ->with_db([](storage::Database& db) { return db.get_setting("old_vault_marker"); })
            .value(),
        std::nullopt);
    EXPECT_EQ(a.state->session()->get_v1_keys().value().key_generation, 2);
    EXPECT_FALSE(marker_set(a));
    EXPECT_TRUE(a.state->sync_manager()->is_configured());
    EXPECT_EQ(stored_secret_key(a), shown);
    const auto new_meta = core::account::AccountStore(a.dir).load().value();
    EXPECT_NE(new_meta.enc_symmetric_key, old_meta.enc_symmetric_key);
    EXPECT_TRUE(new_meta.enc_v1_key_material);

    // The old vault and its account file are kept aside, and still open with the old keys.
    std::vector<std::filesystem::path> copies;
    for (const auto& entry :
         std::filesystem::directory_iterator(a.dir / core::account::kResetBackupsFolder))
        copies.push_back(entry.path());
    // Exactly one reset gives exactly one copy, and the lines below index copies[0], so the test
    // stops here on any other count.
    ASSERT_EQ(copies.size(), 1U);
    // Masked to the permission bits, the folder must be 0700: full access for the owner and none
    // for group or others, since it holds a complete vault and account file.
    EXPECT_EQ(std::filesystem::status(copies[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(core::account::AccountStore(copies[0]).load().value(), old_meta);
    // The copy is useful only with the old credentials, so it is opened with the old password and
    // the Secret Key kept from sign_up. The setting written before the reset must still be in it.
    auto old_db = storage::Database::open(
        copies[0] / "vault.db", crypto::derive_db_key(kPassword, old_key.bytes(), kEmail), a.clock);
    ASSERT_TRUE(old_db) << old_db.error().message();
    EXPECT_EQ(old_db->get_setting("old_vault_marker").value(), "kept");

    // The new password and Secret Key open the new vault.
    EXPECT_TRUE(opens_with(a, kNewPassword));
}

TEST_F(RecoveryFlowTest, ExpiredAndReusedTokensChangeNothing) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    ASSERT_TRUE(run(a, "request_password_reset", args({{"email", kEmail}})).ok());
    const std::string token = server_->last_reset_token(kEmail).value();
    const auto reset = args({{"token", token}, {"email", kEmail}, {"newPassword", kNewPassword}});
    ASSERT_TRUE(run(a, "reset_password", reset).ok());
    // Taken after the first, successful reset, so the comparison further down shows that the
    // refused ones did not touch the account file.
    const auto meta = core::account::AccountStore(a.dir).load().value();

    // A used token and an expired one are expected to give the same text, so one string serves
    // both checks.
    const std::string refused =
        R"({"code":"invalid_input","message":"reset-password HTTP 400 Bad Request: Invalid or expired reset token"})";
    EXPECT_EQ(run(a, "reset_password", reset).json, refused);
    ASSERT_TRUE(run(a, "request_password_reset", args({{"email", kEmail}})).ok());
    const std::string later = server_->last_reset_token(kEmail).value();
    // The service's clock is moved, not the client's, because the service judges the age of a
    // token.
    server_->advance_time(std::chrono::hours(2));
    EXPECT_EQ(run(a, "reset_password",
                  args({{"token", later}, {"email", kEmail}, {"newPassword", kNewPassword}}))
                  .json,
              refused);
    // The device kept the account of the first reset, unlocked.
    EXPECT_EQ(core::account::AccountStore(a.dir).load().value(), meta);
    EXPECT_TRUE(a.state->session()->is_unlocked());
    // Only the first of the three resets counted: 1 at sign-up, 2 after it, and no further step.
    EXPECT_EQ(server_->key_generation(kEmail), 2);

    // A blank token or an address without "@" is refused before any request.
    server_->clear_requests();
    // Three spaces count as no token at all. Neither this call nor the next may reach the service,
    // and the empty request record at the end covers both.
    EXPECT_EQ(
        run(a, "reset_password",
            args({{"token", "   "}, {"email", kEmail}, {"newPassword", kNewPassword}}))
            .json,
        R"({"code":"invalid_input","message":"Reset link must include a valid token and account email"})");
    EXPECT_EQ(run(a, "reset_password",
                  args({{"token", "t"}, {"email", "nobody"}, {"newPassword", kNewPassword}}))
                  .code(),
              "invalid_input");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(RecoveryFlowTest, AResetAnswerWithoutAUsableKeyGenerationNeedsASignInAgain) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    // The answers are a generation of zero, a number sent as a string, and a body that is not
    // JSON. Status 200 still means the service made the change, so the client must keep the new
    // account and cannot report a failure.
    for (const char* body : {R"({"key_generation":0})", R"({"key_generation":"2"})", "not json"}) {
        SCOPED_TRACE(body);
        // The injected answer replaces the service's own, so the made-up token "t" is enough. From
        // the second round on, the client starts locked, offline and with the marker set, and the
        // reset has to work from there too.
        server_->inject(Route::ResetPassword,
                        {.status = 200, .headers = {}, .body = body, .gate = nullptr});
        const auto done =
            run(a, "reset_password",
                args({{"token", "t"}, {"email", kEmail}, {"newPassword", kNewPassword}}));
        ASSERT_TRUE(done.ok()) << done.json;
        EXPECT_EQ(done.value()["success"], true);
        EXPECT_EQ(done.value()["requires_reauth"], true);
        const std::string shown = done.value()["secret_key_display"];
        // The new account is on the device, locked, waiting for a sign-in.
        EXPECT_EQ(stored_secret_key(a), shown);
        EXPECT_TRUE(std::filesystem::exists(a.dir / "account.json"));
        EXPECT_FALSE(a.state->session()->is_unlocked());
        // Without a usable generation number the new sharing keys cannot be labelled, so none are
        // loaded until a sign-in supplies them.
        EXPECT_FALSE(a.state->session()->get_v1_keys());
        EXPECT_TRUE(marker_set(a));
        EXPECT_EQ(a.state->sync_manager()->state(), core::sync::SyncState::Offline);
    }
}

TEST_F(RecoveryFlowTest, AResetWithASecondFactor) {
    Client& a = new_client("a");
    sign_up(a, kEmail);
    ASSERT_TRUE(server_->enable_totp(kEmail, {kTotp}));
    ASSERT_TRUE(run(a, "request_password_reset", args({{"email", kEmail}})).ok());
    const std::string token = server_->last_reset_token(kEmail).value();
    const auto asked =
        run(a, "reset_password",
            args({{"token", token}, {"email", kEmail}, {"newPassword", kNewPassword}}));
    EXPECT_EQ(asked.json, R"({"code":"two_factor_required","message":"2FA_REQUIRED"})");
    // Nothing changed before the commit.
    EXPECT_TRUE(a.state->session()->is_unlocked());
    // The old vault is set aside as part of the commit, so a reset still waiting for its second
    // factor has no backup folder yet.
    EXPECT_FALSE(std::filesystem::exists(a.dir / core::account::kResetBackupsFolder));

    EXPECT_EQ(
        run(a, "complete_password_reset_two_factor", args({{"codeOrRecovery", "000000"}})).json,
        R"({"code":"wrong_password","message":"Invalid two-factor code"})");
    // Completing needs only the code: the token, address and new password come from the parked
    // attempt. It works after the first call and the wrong code, so neither of them used up the
    // token or dropped the attempt.
    const auto done =
        run(a, "complete_password_reset_two_factor", args({{"codeOrRecovery", kTotp}}));
    ASSERT_TRUE(done.ok()) << done.json;
    EXPECT_EQ(server_->key_generation(kEmail), 2);
    EXPECT_TRUE(opens_with(a, kNewPassword));
    // The sign-in after the reset asks for the second factor again: the user signs in.
    EXPECT_EQ(done.value()["requires_reauth"], true);
    EXPECT_TRUE(marker_set(a));
    // The reset is already complete, and cancelling still answers null. It does not undo anything;
    // a later completion simply finds no parked attempt.
    EXPECT_EQ(run(a, "cancel_pending_password_reset").json, "null");
    EXPECT_EQ(
        run(a, "complete_password_reset_two_factor", args({{"codeOrRecovery", kTotp}})).code(),
        "session_locked");
}

}  // namespace recovery_flow_test
}  // namespace
}  // namespace corvane::desktop::account_testing
