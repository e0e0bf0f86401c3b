// Registration, sign-in on a new device (with and without a second factor) and e-mail
// verification, end to end: the real commands of the program against the cloud service
// in-process, each client in a data folder of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "core/account/account_store.hpp"
#include "core/session/password_unlock.hpp"
#include "core/sync/ws_client.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/secret_key.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/state/pending_flows.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/testing/account_fixture.hpp"

namespace corvane::desktop::account_testing {
namespace {
namespace account_flow_test {

using common::json::Value;

constexpr std::string_view kPassword = "correct horse battery staple";

Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
    Value out = Value::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

// Gives the tests the steps they share. The Secret Key answered by register_account is what
// sign_in needs on another device and what unlock_from_files needs to open the vault again, so a
// test registers first and carries the key along.
class AccountFlowTest : public CloudClientTest {
protected:
    // Registers through the command; answers the Secret Key shown to the user.
    std::string register_account(Client& client, std::string_view email) {
        const Result result =
            run(client, "register",
                args({{"email", std::string(email)}, {"password", std::string(kPassword)}}));
        // ASSERT macros need a void function, so a failure is recorded here and an empty key goes
        // back, which the steps that follow will refuse.
        EXPECT_TRUE(result.ok()) << result.json;
        if (!result.ok()) return {};
        const Value answer = result.value();
        EXPECT_TRUE(answer.at("success").get<bool>());
        EXPECT_FALSE(answer.at("requires_reauth").get<bool>());
        return answer.at("secret_key_display").get<std::string>();
    }

    Result sign_in(Client& client, std::string_view email, std::string_view secret_key,
                   std::optional<bool> overwrite = std::nullopt) {
        Value body = args({{"email", std::string(email)},
                           {"password", std::string(kPassword)},
                           {"secretKey", std::string(secret_key)}});
        // Left out unless a test gives it, so the plain call shows what the command does without
        // the user's consent to replace an account.
        if (overwrite) body["overwrite"] = *overwrite;
        return run(client, "recover_account", body);
    }

    // Reads the account file from the data folder, so the checks see what was written and not what
    // the running state holds.
    static core::account::AccountMeta account_of(const Client& client) {
        return core::account::AccountStore(client.dir).load().value();
    }

    // The vault opened from the files alone, as the next start would.
    static void unlock_from_files(Client& client, std::string_view secret_key_text) {
        const core::account::AccountMeta meta = account_of(client);
        const auto secret_key = crypto::SecretKey::from_display_string(secret_key_text).value();
        // The request holds a span into the key material of meta, so meta has to live until the
        // unlock has returned.
        const core::session::PasswordUnlockRequest request{
            .db_path = client.dir / "vault.db",
            .password = kPassword,
            .secret_key = secret_key,
            .email = meta.email,
            .enc_symmetric_key = meta.enc_symmetric_key,
            .kdf_params = meta.kdf_params,
            .enc_v1_key_material =
                meta.enc_v1_key_material
                    ? std::optional<std::span<const std::uint8_t>>(*meta.enc_v1_key_material)
                    : std::nullopt,
            .derive_master_key = {},
        };
        auto unlocked = core::session::unlock_with_password(*client.state->session(), request);
        // A failed ASSERT leaves only this helper, not the test that called it, so a caller that
        // depends on the unlock has to check is_unlocked itself.
        ASSERT_TRUE(unlocked) << unlocked.error().error.message();
    }
};

TEST_F(AccountFlowTest, FreshInstallRegistersUnlocksSyncsAndReopensWithTheShownSecretKey) {
    Client& client = new_client("a");
    // The folder itself is missing at first: registering has to create it, not only the files in
    // it.
    ASSERT_FALSE(std::filesystem::exists(client.dir));
    const std::string secret_key = register_account(client, "alice@example.com");
    ASSERT_TRUE(crypto::SecretKey::from_display_string(secret_key).has_value()) << secret_key;

    // Installed: unlocked vault, account file with the key material, Secret Key stored.
    EXPECT_TRUE(client.state->session()->is_unlocked());
    const core::account::AccountMeta meta = account_of(client);
    EXPECT_EQ(meta.email, "alice@example.com");
    EXPECT_EQ(meta.kdf_params, crypto::new_account_costs());
    EXPECT_TRUE(meta.enc_v1_key_material.has_value());
    auto stored = desktop::load_secret_key(*client.keychain, "alice@example.com");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->view(), secret_key);

    // Signed in and synced: configuration, first sync, WebSocket, a desktop device.
    auto config = client.state->sync_manager()->get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->server_url, server_->base_url());
    EXPECT_GE(server_->count(cloud::Route::SyncPull), 1U);
    // The socket is looked up by the device id of the configuration, so this also shows that both
    // sides use the same id.
    EXPECT_TRUE(server_->wait_ws_connected(common::Uuid::parse(config->device_id).value()));
    // The loop checks nothing when no login was sent, so the flag has to prove that it saw one.
    bool login_seen = false;
    for (const auto& request : server_->requests()) {
        if (request.route != cloud::Route::Login) continue;
        login_seen = true;
        const Value body = common::json::parse(request.body).value();
        EXPECT_EQ(body.at("device_type"), "desktop");
        EXPECT_TRUE(body.at("device_name").is_null());
    }
    EXPECT_TRUE(login_seen);
    EXPECT_FALSE(core::account::AccountStore(client.dir).cloud_reauth_needed());

    // Locked first, because the unlock from the files works on the same session and would prove
    // nothing on an open one.
    run_lock_sequence(*client.state, client.shell);
    EXPECT_FALSE(client.state->session()->is_unlocked());
    unlock_from_files(client, secret_key);
    EXPECT_TRUE(client.state->session()->is_unlocked());
    EXPECT_TRUE(client.state->session()->get_v1_keys().has_value());
}

TEST_F(AccountFlowTest, RegisteringAnExistingEmailFailsAndWritesNothing) {
    register_account(new_client("a"), "bob@example.com");
    Client& second = new_client("b");
    const Result result = run(
        second, "register", args({{"email", "bob@example.com"}, {"password", "another password"}}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), "invalid_input");
    EXPECT_EQ(result.message(), "Email already registered: Email already exists");
    // Nothing may be written until the service has accepted the account: a leftover account file
    // would make this device refuse a later sign-in.
    EXPECT_FALSE(std::filesystem::exists(second.dir / "account.json"));
    EXPECT_FALSE(std::filesystem::exists(second.dir / "vault.db"));
    EXPECT_EQ(second.keychain->size(), 0U);
}

TEST_F(AccountFlowTest, AFailedSignInAfterTheCommitStillAnswersTheSecretKey) {
    Client& client = new_client("a");
    // The login comes after the service has created the account, so from here on an error would
    // cost the user the answer that shows the Secret Key. The command answers success and leaves
    // the missing sign-in to sync.
    cloud::Injection down;
    down.status = 503;
    down.body = R"({"message":"down"})";
    server_->inject(cloud::Route::Login, down);
    const Result result =
        run(client, "register",
            args({{"email", "carol@example.com"}, {"password", std::string(kPassword)}}));
    ASSERT_TRUE(result.ok()) << result.json;
    const std::string secret_key = result.value().at("secret_key_display").get<std::string>();
    EXPECT_TRUE(secret_key.starts_with("A3-"));
    // Stays false although the login failed, because the vault was installed and unlocked.
    EXPECT_FALSE(result.value().at("requires_reauth").get<bool>());
    // The vault is usable; sync waits for the next unlock.
    EXPECT_TRUE(client.state->session()->is_unlocked());
    EXPECT_EQ(client.state->sync_manager()->state(), core::sync::SyncState::Offline);
}

TEST_F(AccountFlowTest, ALockDuringTheSignInAfterTheCommitStillAnswersTheSecretKey) {
    Client& client = new_client("a");
    // The gate stops the login inside the service. Waiting until one request is held puts the lock
    // at a known point, after the account was created and before the sign-in is answered; without
    // the wait it could run before the registration had begun.
    auto gate = std::make_shared<cloud::Gate>();
    cloud::Injection held;
    held.gate = gate;
    server_->inject(cloud::Route::Login, held);
    auto answer = start(client, "register",
                        common::json::dump(args({{"email", "olga@example.com"},
                                                 {"password", std::string(kPassword)}})));
    ASSERT_TRUE(gate->wait_held(1, std::chrono::seconds(60)));
    run_lock_sequence(*client.state, client.shell);
    gate->release();
    const Result result = wait(std::move(answer));
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_TRUE(result.value().at("secret_key_display").get<std::string>().starts_with("A3-"));
    EXPECT_FALSE(client.state->session()->is_unlocked());
    // The login goes on after the lock, and its outcome must neither unlock the session nor
    // configure sync behind it.
    EXPECT_FALSE(client.state->sync_manager()->get_config().has_value());
    // Installed: the next unlock opens it with the Secret Key from the keychain.
    EXPECT_EQ(account_of(client).email, "olga@example.com");
    EXPECT_EQ(client.keychain->size(), 1U);
}

TEST_F(AccountFlowTest, AFailedInstallationAfterTheCommitAnswersTheSecretKeyWithReauth) {
    Client& client = new_client("a");
    // A vault of some other key is in the way: the new database cannot be opened.
    std::filesystem::create_directories(client.dir);
    { std::ofstream(client.dir / "vault.db") << "not a database of this account"; }
    // The service creates the account first and the installation fails afterwards on the file
    // above, so this is a success with reauth and not an error.
    const Result result =
        run(client, "register",
            args({{"email", "dave@example.com"}, {"password", std::string(kPassword)}}));
    ASSERT_TRUE(result.ok()) << result.json;
    const Value answer = result.value();
    EXPECT_TRUE(answer.at("secret_key_display").get<std::string>().starts_with("A3-"));
    EXPECT_TRUE(answer.at("requires_reauth").get<bool>());
    EXPECT_FALSE(client.state->session()->is_unlocked());
    EXPECT_FALSE(client.state->sync_manager()->get_config().has_value());
    EXPECT_EQ(client.state->sync_manager()->state(), core::sync::SyncState::Offline);
    // Read through a new AccountStore, so the mark is found from the folder and not from the
    // running state. It is there without any account.json.
    EXPECT_TRUE(core::account::AccountStore(client.dir).cloud_reauth_needed());
    EXPECT_FALSE(std::filesystem::exists(client.dir / "account.json"));
}

TEST_F(AccountFlowTest, ASecondDeviceSignsInWithEmailPasswordAndSecretKey) {
    Client& first = new_client("a");
    const std::string secret_key = register_account(first, "erin@example.com");
    Client& second = new_client("b");
    // Typed with spaces around the Secret Key, as pasted from the emergency kit.
    const Result result = sign_in(second, "erin@example.com", "  " + secret_key + " ");
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_EQ(result.value().at("email"), "erin@example.com");
    EXPECT_TRUE(result.value().at("success").get<bool>());
    EXPECT_TRUE(second.state->session()->is_unlocked());
    // The second device shares no files with the first, so this key material came from the
    // service.
    EXPECT_TRUE(second.state->session()->get_v1_keys().has_value());
    EXPECT_TRUE(second.state->sync_manager()->get_config().has_value());
    EXPECT_EQ(account_of(second).email, "erin@example.com");
    EXPECT_EQ(server_->devices("erin@example.com")->size(), 2U);

    // The files alone open it again with the same Secret Key.
    run_lock_sequence(*second.state, second.shell);
    unlock_from_files(second, secret_key);
}

TEST_F(AccountFlowTest, NewDeviceSignInRefusals) {
    Client& first = new_client("a");
    const std::string secret_key = register_account(first, "frank@example.com");
    Client& second = new_client("b");

    // Fails on its form: the key cannot be parsed, which is told apart from a key that is merely
    // wrong.
    Result result = sign_in(second, "frank@example.com", "A3-not-a-key");
    EXPECT_EQ(result.code(), "invalid_input");
    EXPECT_EQ(result.message(), "Secret Key 格式有误");

    result = sign_in(second, "frank@example.com",
                     crypto::SecretKey::generate().value().to_display_string().view());
    // A well-formed key of no account. The message names email, password and Secret Key together,
    // so it does not tell which of them failed.
    EXPECT_EQ(result.code(), "wrong_password");
    EXPECT_EQ(result.message(), "邮箱、主密码或 Secret Key 有误，或账户不存在");
    EXPECT_FALSE(std::filesystem::exists(second.dir / "account.json"));

    // The first device has an account: a sign-in over it needs the user's consent.
    result = sign_in(first, "frank@example.com", secret_key);
    // The credentials are right this time; the refusal comes from the account already in the
    // folder, since sign_in sends no overwrite here.
    EXPECT_EQ(result.code(), "invalid_input");
    EXPECT_EQ(result.message(), "本设备已存在账户，请直接解锁；如需切换账户请先登出。");
}

// Only a refusal of the credentials says they are wrong: a service that is not
// reached, fails or answers nonsense is reported as what it is.
TEST_F(AccountFlowTest, NewDeviceSignInFailuresAreReportedAsWhatTheyAre) {
    Client& first = new_client("a");
    const std::string secret_key = register_account(first, "ivan@example.com");
    Client& second = new_client("b");
    const auto answer = [](unsigned status, std::string body) {
        cloud::Injection injection;
        injection.status = status;
        injection.body = std::move(body);
        return injection;
    };
    // Each row is an answer of the login route and the error code it must turn into: a 500 is a
    // network error, a 200 whose body is not JSON is internal, and a 429 gets auth_request. None
    // of them is wrong_password.
    const struct {
        const char* what;
        cloud::Injection answer;
        const char* code;
    } cases[] = {
        {"the service fails", answer(500, R"({"message":"down for repair"})"), "network_error"},
        {"an answer that is no login answer", answer(200, "<html>"), "internal"},
        {"too many attempts", answer(429, R"({"retry_after_seconds":30})"), "auth_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An injected answer is used up by one login, so each row meets its own and the sign-in at
        // the end reaches the real service.
        server_->inject(cloud::Route::Login, c.answer);
        const Result result = sign_in(second, "ivan@example.com", secret_key);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.code(), c.code) << result.json;
        EXPECT_FALSE(std::filesystem::exists(second.dir / "account.json"));
    }
    // No service at all at the built-in address.
    const std::string base = server_->base_url();
    ::setenv(std::string(core::rest::kApiBaseVariable).c_str(), "http://127.0.0.1:1/api/v1", 1);
    const Result unreached = sign_in(second, "ivan@example.com", secret_key);
    ::setenv(std::string(core::rest::kApiBaseVariable).c_str(), base.c_str(), 1);
    // The address is put back before this check, because a failed ASSERT leaves the function at
    // once and the variable, which belongs to the whole process, would go on naming the dead
    // address.
    ASSERT_FALSE(unreached.ok());
    EXPECT_EQ(unreached.code(), "network_error") << unreached.json;

    // The same client and credentials succeed now, so the failures above left nothing behind that
    // blocks a sign-in.
    EXPECT_TRUE(sign_in(second, "ivan@example.com", secret_key).ok());
}

// The service accepted the login hash made from these very credentials, with the
// default costs: an answer whose key material cannot go with them is the service's
// fault (never a wrong password), and nothing is derived with costs it names.
TEST_F(AccountFlowTest, NewDeviceSignInRefusesKeyMaterialItsCredentialsCannotOpen) {
    const crypto::KdfParams defaults = crypto::new_account_costs();
    const struct {
        const char* email;
        // Sealed under another password than the one signed in with.
        bool stranger_key;
        // What the service will claim in its answer; the account itself is made with the default
        // costs in both rows. In the first row 4'194'304 KB are 4 GiB, worked over 64 times, so
        // deriving before checking would stall the client.
        cloud::KdfSettings kdf;
        const char* message;
    } cases[] = {
        // Up to what the derivation could take: minutes of work.
        {"judy@example.com",
         false,
         {.algorithm = "argon2id", .memory_kb = 4'194'304, .iterations = 64, .parallelism = 4},
         "unacceptable key-derivation parameters"},
        {"kim@example.com",
         true,
         {.algorithm = defaults.algorithm,
          .memory_kb = defaults.memory_kb,
          .iterations = defaults.iterations,
          .parallelism = defaults.parallelism},
         "The cloud service's account key does not open with this password and Secret Key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        // Made with the right password and the default costs, so the login hash matches and the
        // sign-in gets past the login; what fails is the key material after it.
        const auto bundle = crypto::register_account(kPassword, c.email, defaults).value();
        // The stranger's key comes from a bundle of another password, while the login hash stays
        // that of the first one. The service thus accepts the user and hands out a key that
        // nothing of theirs opens.
        const auto answered = c.stranger_key ? crypto::register_account(
                                                   "another password altogether", c.email, defaults)
                                                   .value()
                                                   .enc_symmetric_key
                                             : bundle.enc_symmetric_key;
        cloud::AccountKeys keys;
        keys.enc_symmetric_key.assign(answered.begin(), answered.end());
        keys.kdf = c.kdf;
        // Written straight into the service, because the register command would send material that
        // fits together.
        ASSERT_TRUE(
            server_->create_account({.email = c.email,
                                     .auth_hash = common::hex_encode(bundle.auth_hash.bytes()),
                                     .keys = keys}));
        Client& client = new_client(c.email);
        const Result result =
            sign_in(client, c.email, bundle.secret_key.to_display_string().view());
        // Neither row may end as wrong_password, which would send the user looking for a mistake
        // in credentials the service has just accepted.
        EXPECT_EQ(result.code(), "key_material_invalid") << result.json;
        EXPECT_TRUE(result.message().starts_with(c.message)) << result.message();
        EXPECT_FALSE(std::filesystem::exists(client.dir / "account.json"));
    }
}

TEST_F(AccountFlowTest, TwoFactorSignInStaysParkedOnAWrongCodeAndCompletesWithTheRightOne) {
    Client& first = new_client("a");
    const std::string secret_key = register_account(first, "grace@example.com");
    ASSERT_TRUE(server_->enable_totp("grace@example.com", {"123456"}, {"backup-1"}));
    Client& second = new_client("b");

    Result result = sign_in(second, "grace@example.com", secret_key);
    // The password was accepted and the sign-in is now parked in this client; the completing
    // command takes only a code and finds the rest there.
    EXPECT_EQ(result.code(), "two_factor_required");
    EXPECT_EQ(result.message(), "Two-factor verification required");

    result = run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", "   "}}));
    EXPECT_EQ(result.code(), "invalid_input");
    EXPECT_EQ(result.message(), "请输入两步验证码或恢复码");

    result =
        run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", "000000"}}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), "auth_request");
    // An auth_request error carries an object as its message, so the code is read from inside it
    // and not through message().
    EXPECT_EQ(result.value().at("message").at("code"), "auth/two_factor_invalid");
    EXPECT_FALSE(second.state->session()->is_unlocked());

    // This service offers no passkey; the sign-in stays parked for a code.
    result = run(second, "complete_recover_account_passkey",
                 args({{"requestId", common::Uuid::new_v4().to_string()}}));
    EXPECT_EQ(result.code(), "auth_request");
    EXPECT_EQ(result.value().at("message").at("code"), "auth/passkey_unavailable");

    // The spaces around the code are trimmed, so " 123456 " matches the 123456 set above. A blank
    // code, a wrong one and a passkey attempt came before, and none of them ended the parked
    // sign-in.
    result =
        run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", " 123456 "}}));
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_EQ(result.value().at("email"), "grace@example.com");
    EXPECT_TRUE(second.state->session()->is_unlocked());
    EXPECT_TRUE(second.state->sync_manager()->get_config().has_value());

    // The parked sign-in went with its success.
    result =
        run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", "123456"}}));
    // The code is the one that just worked, so the refusal comes from the missing sign-in and not
    // from the code.
    EXPECT_EQ(result.code(), "session_locked");
    EXPECT_EQ(result.message(), "Two-factor verification session expired");
}

TEST_F(AccountFlowTest, ACancelledOrExpiredTwoFactorSignInCannotBeCompleted) {
    Client& first = new_client("a");
    const std::string secret_key = register_account(first, "heidi@example.com");
    ASSERT_TRUE(server_->enable_totp("heidi@example.com", {"123456"}));
    Client& second = new_client("b");

    ASSERT_EQ(sign_in(second, "heidi@example.com", secret_key).code(), "two_factor_required");
    const AppError canceled = AppError::auth_request("auth/passkey_canceled", 0);
    {
        // A passkey completion under way ends with the sign-in it completes.
        const auto lease = second.state->passkeys()->begin(common::Uuid::new_v4());
        ASSERT_TRUE(lease);
        // Cancelling ends both the parked sign-in and the passkey lease, so a ceremony that
        // finishes late cannot complete a sign-in the user gave up.
        EXPECT_TRUE(run(second, "cancel_pending_account_recovery").ok());
        EXPECT_EQ(lease->ensure(), std::unexpected(canceled));
    }
    Result result =
        run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", "123456"}}));
    EXPECT_EQ(result.code(), "session_locked");
    EXPECT_EQ(result.message(), "Two-factor verification session expired");

    // Parked again, which also ends a ceremony of the sign-in it replaces; then 270 s pass
    // on the monotonic clock.
    {
        const auto lease = second.state->passkeys()->begin(common::Uuid::new_v4());
        ASSERT_TRUE(lease);
        ASSERT_EQ(sign_in(second, "heidi@example.com", secret_key).code(), "two_factor_required");
        EXPECT_EQ(lease->ensure(), std::unexpected(canceled));
    }
    // One second past the limit. The clock is the client's own and is moved by hand, so no real
    // time passes.
    second.clock->advance(std::chrono::seconds(271));
    result = run(second, "complete_recover_account_passkey",
                 args({{"requestId", common::Uuid::new_v4().to_string()}}));
    // The same expiry has two names: the passkey command answers auth_expired, the code command
    // session_locked.
    EXPECT_EQ(result.code(), "auth_expired");
    result =
        run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", "123456"}}));
    EXPECT_EQ(result.code(), "session_locked");
    EXPECT_EQ(result.message(), "Two-factor verification session expired");
    EXPECT_FALSE(second.state->session()->is_unlocked());
    // The completions were refused in the client: no code of an ended sign-in was sent to the
    // service.
    EXPECT_EQ(server_->count(cloud::Route::TwoFactorVerify), 0U);

    // An account installed here meanwhile, without overwrite: the sign-in is dropped.
    const Result parked = sign_in(second, "heidi@example.com", secret_key);
    ASSERT_FALSE(parked.ok()) << parked.json;
    ASSERT_EQ(parked.code(), "two_factor_required");
    std::filesystem::create_directories(second.dir);
    { std::ofstream(second.dir / "account.json") << "{}"; }
    // The account file is looked for again at completion, since it can appear after the sign-in
    // was parked. The right code does not help, and the service is not asked.
    result =
        run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", "123456"}}));
    ASSERT_FALSE(result.ok()) << result.json;
    EXPECT_EQ(result.code(), "invalid_input");
    EXPECT_EQ(result.message(), "本设备已存在账户，请直接解锁；如需切换账户请先登出。");
    result =
        run(second, "complete_recover_account_two_factor", args({{"codeOrRecovery", "123456"}}));
    // The refusal above also ended the parked sign-in: a second try finds none instead of
    // repeating the message about the account.
    EXPECT_EQ(result.message(), "Two-factor verification session expired");
    EXPECT_EQ(server_->count(cloud::Route::TwoFactorVerify), 0U);
}

TEST_F(AccountFlowTest, AnEmailRegisteredWithCapitalsSignsInOnANewDevice) {
    Client& first = new_client("a");
    const std::string secret_key = register_account(first, "  Ivan.Petrov@Example.COM ");
    EXPECT_EQ(account_of(first).email, "ivan.petrov@example.com");
    Client& second = new_client("b");
    // Another spelling again. The email goes into making the keys together with the password, so
    // both devices have to bring it to the same form or the login would not match.
    const Result result = sign_in(second, "IVAN.PETROV@example.com", secret_key);
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_EQ(result.value().at("email"), "ivan.petrov@example.com");
}

TEST_F(AccountFlowTest, OverwriteStopsTheOldAccountAndRemovesItsDatabaseFiles) {
    Client& other = new_client("other");
    const std::string secret_key = register_account(other, "judy@example.com");
    Client& client = new_client("a");
    register_account(client, "mallory@example.com");
    // Makes sure the old account is really online, so that stopping it means something.
    ASSERT_TRUE(client.state->ws_client()->connected());
    { std::ofstream(client.dir / "vault.db-journal") << "stale"; }
    const auto locks_before = client.shell.count("auto-lock");

    const Result result = sign_in(client, "judy@example.com", secret_key, true);
    ASSERT_TRUE(result.ok()) << result.json;
    // The old account was stopped by the full lock sequence before its file went.
    EXPECT_EQ(client.shell.count("auto-lock"), locks_before + 1);
    // The journal belongs to the old database and would otherwise lie beside the new one under a
    // matching name.
    EXPECT_FALSE(std::filesystem::exists(client.dir / "vault.db-journal"));
    EXPECT_EQ(account_of(client).email, "judy@example.com");
    EXPECT_EQ(client.state->sync_manager()->get_config()->server_url, server_->base_url());
    EXPECT_TRUE(client.state->session()->is_unlocked());
    // The other account's keychain item stays.
    EXPECT_EQ(client.keychain->size(), 2U);
}

TEST_F(AccountFlowTest, EmailVerification) {
    Client& client = new_client("a");
    // Without an account file there is nothing to verify and nothing is sent.
    Result result = run(client, "verify_email", args({{"code", "123456"}}));
    // Verification needs the account file for the email, while resending needs the sync
    // configuration, so the two commands fail here with different codes.
    EXPECT_EQ(result.code(), "invalid_input");
    EXPECT_EQ(result.message(), "无本地账户，无法验证邮箱");
    result = run(client, "resend_verification_email");
    EXPECT_EQ(result.code(), "session_locked");
    EXPECT_EQ(result.message(), "Cloud sync not configured");
    EXPECT_EQ(server_->count(cloud::Route::VerifyEmail), 0U);
    EXPECT_EQ(server_->count(cloud::Route::ResendVerification), 0U);

    register_account(client, "kim@example.com");
    // An expired access token is reported, not refreshed.
    cloud::Injection expired;
    expired.status = 401;
    server_->inject(cloud::Route::ResendVerification, expired);
    result = run(client, "resend_verification_email");
    EXPECT_EQ(result.code(), "network_error");
    EXPECT_EQ(result.message(), "resend-verification HTTP 401 Unauthorized");
    EXPECT_EQ(server_->count(cloud::Route::Refresh), 0U);
    EXPECT_TRUE(run(client, "resend_verification_email").ok());
    const std::string code = server_->verification_code("kim@example.com").value();

    result = run(client, "verify_email", args({{"code", code + "x"}}));
    EXPECT_EQ(result.code(), "invalid_input");
    EXPECT_EQ(result.message(), "verify-email HTTP 400 Bad Request: Invalid verification code");

    // Works on a locked vault too: only the account file is needed.
    run_lock_sequence(*client.state, client.shell);
    result = run(client, "verify_email", args({{"code", code}}));
    EXPECT_TRUE(result.ok()) << result.json;
    const auto requests = server_->requests();
    // Refers into the local copy of the request list, which therefore must stay alive until the
    // last check.
    const auto& last = requests.back();
    EXPECT_EQ(last.route, cloud::Route::VerifyEmail);
    // The email was not an argument; it comes from the account file. The body is compared as text,
    // so the order of its members counts.
    EXPECT_EQ(last.body, R"({"code":")" + code + R"(","email":"kim@example.com"})");
    // The lock dropped the configuration.
    result = run(client, "resend_verification_email");
    EXPECT_EQ(result.code(), "session_locked");
}

}  // namespace account_flow_test
}  // namespace
}  // namespace corvane::desktop::account_testing
