// The master password change and its step commands through the dispatcher against the
// cloud service in-process, each device in a data folder of its own: a change end to end,
// after which the other device is asked to sign in again and signs in with the new
// password; the refusals before anything is sent; a refusal of the service at each of its
// steps; a failure of each local step; one change at a time; and the step commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "cloud/routes/master_password.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "core/account/account_store.hpp"
#include "core/rest/sign_in.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/secret_key.hpp"
#include "desktop/commands/master_password_change.hpp"
#include "desktop/services/backup_restore.hpp"
#include "desktop/services/password_change.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/account_fixture.hpp"
#include "desktop/testing/files.hpp"
#include "desktop/testing/signin_fixture.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::desktop::account_testing {
namespace {
namespace master_password_change_test {

namespace fs = std::filesystem;
using common::json::Value;
namespace routes = cloud::routes;

constexpr std::string_view kEmail = "mira@example.com";
constexpr std::string_view kOld = "correct horse battery staple";
constexpr std::string_view kNew = "violet kestrel orbits 1977 quietly";

Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
    Value out = Value::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

Value change_args(std::string_view old_password = kOld, std::string_view new_password = kNew) {
    return args(
        {{"oldPassword", std::string(old_password)}, {"newPassword", std::string(new_password)}});
}

class MasterPasswordChangeTest : public CloudClientTest {
protected:
    void SetUp() override {
        CloudClientTest::SetUp();
        a_ = &new_client("a");
        const Result registered =
            run(*a_, "register",
                args({{"email", std::string(kEmail)}, {"password", std::string(kOld)}}));
        ASSERT_TRUE(registered.ok()) << registered.json;
        secret_key_ = registered.value().at("secret_key_display").get<std::string>();
        ASSERT_TRUE(a_->state->sync_manager()->get_config());
    }
    void TearDown() override {
        if (a_ != nullptr) a_->state->password_change()->set_step_hook({});
        CloudClientTest::TearDown();
    }

    // A second installation of the account, signed in.
    Client& second_device() {
        Client& b = new_client("b");
        const Result signed_in = run(b, "recover_account",
                                     args({{"email", std::string(kEmail)},
                                           {"password", std::string(kOld)},
                                           {"secretKey", secret_key_}}));
        EXPECT_TRUE(signed_in.ok()) << signed_in.json;
        return b;
    }
    // Items saved on device A: `live` of them, one more in the trash and one of the oldest
    // format (no item key).
    void add_items(int live) {
        auto& session = *a_->state->session();
        for (int i = 0; i < live + 2; ++i) {
            const auto item = vault::VaultItem::create(
                vault::ItemType::Login, common::SecretString("Item " + std::to_string(i)),
                a_->clock->now());
            ASSERT_TRUE(session.save_item(item));
            if (i == live) {
                ASSERT_TRUE(session.delete_item(item.id));
            } else if (i == live + 1) {
                ASSERT_TRUE(session.with_db([&](storage::Database& db) {
                    return db.execute("UPDATE vault_items SET enc_item_key = NULL WHERE id = ?1",
                                      item.id);
                }));
            }
        }
    }
    std::size_t sent(const cloud::Route& route) { return server_->count(route); }
    std::string account_file() const { return testing::read_file(a_->dir / "account.json"); }
    // The password the account file and the vault of device A open with: a lock and an
    // unlock with each.
    std::string opens_with(Client& client) {
        EXPECT_TRUE(run(client, "lock").ok());
        for (const auto password : {kOld, kNew}) {
            if (run(client, "unlock", args({{"password", std::string(password)}})).ok())
                return password == kOld ? "old" : "new";
        }
        return "neither";
    }
    // What the service accepts: a sign-in with the old or the new password's hash.
    std::string service_accepts() {
        const auto kdf = crypto::new_account_costs();
        const auto secret = crypto::SecretKey::from_display_string(secret_key_).value();
        for (const auto password : {kOld, kNew}) {
            const auto master =
                crypto::derive_master_key_with_params(password, secret.bytes(), kEmail, kdf);
            const std::string hash = common::hex_encode(crypto::derive_auth_hash(*master).bytes());
            const auto outcome = core::rest::login(
                *a_->state->http_client(), server_->base_url(),
                sync_protocol::LoginRequest{.email = std::string(kEmail),
                                            .auth_hash = common::SecretString(hash),
                                            .device_name = std::nullopt,
                                            .device_type = "desktop"});
            if (outcome) return password == kOld ? "old" : "new";
        }
        return "neither";
    }
    std::optional<cloud::RecordedRequest> last(const cloud::Route& route) {
        std::optional<cloud::RecordedRequest> found;
        for (auto& request : server_->requests())
            if (request.route == route) found = request;
        return found;
    }

    Client* a_ = nullptr;
    std::string secret_key_;
};

TEST_F(MasterPasswordChangeTest, AChangeEndToEndAndTheOtherDeviceSignsInAgainWithTheNewPassword) {
    Client& b = second_device();
    add_items(3);
    const std::string before = account_file();

    const Result changed = run(*a_, "master_password_change", change_args());
    ASSERT_TRUE(changed.ok()) << changed.json;
    EXPECT_EQ(
        changed.json.find(R"({"items_uploaded":3,"key_generation":2,"new_enc_vault_key_b64":")"),
        0u)
        << changed.json;
    const Value answer = changed.value();
    const auto sealed_vault_key =
        common::base64_decode(answer.at("new_enc_vault_key_b64").get<std::string>());
    ASSERT_TRUE(sealed_vault_key);

    // The protocol as sent: a new account's costs (the shipped ones are checked by
    // MasterPasswordChangeCosts), three items in one batch, no folders.
    const Value init = common::json::parse(last(routes::kMasterPasswordChangeInit)->body).value();
    EXPECT_EQ(init.at("items_expected"), 3);
    const crypto::KdfParams costs = crypto::new_account_costs();
    EXPECT_EQ(init.at("new_kdf_params"), (Value{{"algorithm", costs.algorithm},
                                                {"memory_kb", costs.memory_kb},
                                                {"iterations", costs.iterations},
                                                {"parallelism", costs.parallelism}}));
    EXPECT_EQ(init.at("new_enc_vault_key"), Value(*sealed_vault_key));
    EXPECT_EQ(sent(routes::kMasterPasswordChangeBatch), 1u);
    const Value batch = common::json::parse(last(routes::kMasterPasswordChangeBatch)->body).value();
    EXPECT_EQ(batch.at("items").size(), 3u);
    EXPECT_EQ(batch.at("folders"), Value::array());
    EXPECT_EQ(last(routes::kMasterPasswordChangeCommit)->body, "{}");
    EXPECT_EQ(sent(routes::kMasterPasswordChangeAbort), 0u);

    // Device A: the event, the new account file, no copies left under the old password, a
    // vault that opens with the new password only, and a cloud session that goes on: the
    // sign-in that confirmed the change is this device's, with no new sign-in asked for.
    EXPECT_EQ(a_->shell.count("master-password-changed"), 1u);
    ASSERT_TRUE(a_->state->sync_manager()->get_config());
    EXPECT_EQ(run(*a_, "cloud_reauth_needed").json, "false");
    EXPECT_TRUE(run(*a_, "sync_now").ok());
    const auto meta = core::account::AccountStore(a_->dir).load().value();
    EXPECT_NE(account_file(), before);
    EXPECT_EQ(meta.kdf_params, crypto::new_account_costs());
    EXPECT_FALSE(meta.biometric_enc_symmetric_key);
    EXPECT_FALSE(meta.biometric_enc_db_key);
    for (const auto name :
         {backup::kDatabaseSafetyName, backup::kAccountSafetyName, core::account::kRecordName})
        EXPECT_FALSE(fs::exists(a_->dir / name)) << name;
    EXPECT_EQ(service_accepts(), "new");
    EXPECT_EQ(opens_with(*a_), "new");
    EXPECT_EQ(run(*a_, "cloud_reauth_needed").json, "false");

    // Device B is signed out: its next sync asks for a new sign-in, which the old password
    // no longer passes and the new one does.
    (void)run(b, "sync_now");  // fails: its session is gone
    EXPECT_EQ(run(b, "cloud_reauth_needed").json, "true");
    const std::string base = server_->base_url();
    const Result refused =
        run(b, "cloud_login",
            args({{"serverUrl", base}, {"password", std::string(kOld)}, {"deviceName", "B"}}));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), "wrong_password");
    const Result again =
        run(b, "cloud_login",
            args({{"serverUrl", base}, {"password", std::string(kNew)}, {"deviceName", "B"}}));
    ASSERT_TRUE(again.ok()) << again.json;
    EXPECT_TRUE(b.state->sync_manager()->get_config());
    EXPECT_EQ(b.state->session()->get_v1_keys()->key_generation, 2);
    EXPECT_TRUE(run(b, "sync_now").ok());
}

TEST_F(MasterPasswordChangeTest, RefusalsBeforeAnythingIsSent) {
    const struct {
        Value body;
        std::string code;
        std::string message;
    } cases[] = {
        {change_args("wrong horse battery staple"), "wrong_password",
         "old master password incorrect"},
        {change_args(kOld, ""), "invalid_input", "New master password must not be empty"},
        {change_args(kOld, "Zq8!vK2#"), "invalid_input",
         "New master password must be at least 10 characters"},
        {change_args(kOld, "aaaaaaaaaaaaaaaa"), "invalid_input", "New master password is too weak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Result refused = run(*a_, "master_password_change", c.body);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.code(), c.code);
        EXPECT_EQ(refused.message(), c.message);
    }
    // Without the Secret Key nothing is derived for the new password.
    ASSERT_TRUE(a_->keychain->remove("io.tervik.corvane", kEmail).value());
    const Result no_key = run(*a_, "master_password_change", change_args());
    EXPECT_EQ(no_key.code(), "secret_key_not_found") << no_key.json;
    EXPECT_EQ(no_key.message(), "SecretKey not found in Keychain");
    EXPECT_EQ(sent(routes::kMasterPasswordChangeInit), 0u);

    ASSERT_TRUE(run(*a_, "lock").ok());
    const Result locked = run(*a_, "master_password_change", change_args());
    EXPECT_EQ(locked.code(), "session_locked");
    EXPECT_EQ(locked.message(), "Must be unlocked to change master password");
    EXPECT_EQ(sent(routes::kMasterPasswordChangeInit), 0u);
    EXPECT_EQ(service_accepts(), "old");
}

// A refusal at init or commit sends no abort; one at a batch (the second of three) sends
// exactly one, and its own failure does not hide the batch's. The local files stay as they
// were, and the service keeps the old password.
TEST_F(MasterPasswordChangeTest, ARefusalOfTheServiceLeavesTheLocalFilesAlone) {
    add_items(201);  // batches of 100, 100 and 1
    const std::string before = account_file();
    cloud::Injection refused;
    refused.status = 500;
    refused.body = R"({"message":"planted"})";
    const struct {
        const char* what;
        std::function<void()> plant;
        std::size_t batches;
        std::size_t aborts;
    } cases[] = {
        {"init", [&] { server_->inject(routes::kMasterPasswordChangeInit, refused); }, 0, 0},
        {"second batch",
         [&] {
             server_->inject(routes::kMasterPasswordChangeBatch, cloud::Injection{});
             server_->inject(routes::kMasterPasswordChangeBatch, refused);
             server_->inject(routes::kMasterPasswordChangeAbort, refused);
         },
         2, 1},
        {"commit", [&] { server_->inject(routes::kMasterPasswordChangeCommit, refused); }, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->clear_requests();
        c.plant();
        const Result failed = run(*a_, "master_password_change", change_args());
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.code(), "network_error");
        EXPECT_NE(failed.message().find("500 Internal Server Error: planted"), std::string::npos)
            << failed.message();
        EXPECT_EQ(sent(routes::kMasterPasswordChangeBatch), c.batches);
        EXPECT_EQ(sent(routes::kMasterPasswordChangeAbort), c.aborts);
        if (c.aborts == 1) {
            EXPECT_EQ(last(routes::kMasterPasswordChangeAbort)->body, "{}");
        }
        EXPECT_EQ(account_file(), before);
        EXPECT_TRUE(a_->state->sync_manager()->get_config());
        EXPECT_EQ(service_accepts(), "old");
    }
    EXPECT_EQ(opens_with(*a_), "old");
}

// After the commit: a failing local step is told as reauth_required, the cloud sign-in is
// cleared either way, and the vault opens with the old password (the rekey failed, or was
// rolled back) while the service holds the new one.
TEST_F(MasterPasswordChangeTest, AFailedLocalStepAfterTheCommitAsksForANewSignIn) {
    const struct {
        core::account::Step step;
        std::string inner;
    } cases[] = {
        {core::account::Step::Rekey, "planted"},
        {core::account::Step::Save,
         "Account metadata save failed (planted); database key was rolled back"},
    };
    bool changed_once = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner);
        if (changed_once) {
            // Back to a signed-in vault under the old password for the next case.
            Client& fresh = new_client("again");
            ASSERT_TRUE(run(fresh, "recover_account",
                            args({{"email", std::string(kEmail)},
                                  {"password", std::string(kNew)},
                                  {"secretKey", secret_key_}}))
                            .ok());
            a_ = &fresh;
            // The change below goes from the new password back to the old one.
        }
        a_->state->password_change()->set_step_hook(
            [&](core::account::Step step) -> std::optional<std::string> {
                if (step == c.step) return "planted";
                return std::nullopt;
            });
        const auto from = changed_once ? kNew : kOld;
        const auto to = changed_once ? kOld : kNew;
        const Result failed = run(*a_, "master_password_change", change_args(from, to));
        a_->state->password_change()->set_step_hook({});
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.code(), "reauth_required");
        EXPECT_EQ(failed.message(),
                  "Cloud password changed, but local encrypted storage could not be updated (" +
                      c.inner + "). Re-authenticate with the new password and Secret Key.");
        EXPECT_FALSE(a_->state->sync_manager()->get_config());
        EXPECT_EQ(a_->shell.count("master-password-changed"), 0u);
        EXPECT_TRUE(fs::exists(a_->dir / backup::kDatabaseSafetyName));  // the recovery copy
        EXPECT_EQ(service_accepts(), changed_once ? "old" : "new");
        EXPECT_EQ(opens_with(*a_), changed_once ? "new" : "old");
        changed_once = true;
    }
}

TEST_F(MasterPasswordChangeTest, OneChangeAtATime) {
    auto gate = std::make_shared<cloud::Gate>();
    cloud::Injection held;
    held.gate = gate;
    server_->inject(routes::kMasterPasswordChangeInit, held);
    auto first = start(*a_, "master_password_change", common::json::dump(change_args()));
    ASSERT_TRUE(gate->wait_held(1, std::chrono::seconds(60)));
    const Result second = run(*a_, "master_password_change", common::json::dump(change_args()));
    EXPECT_EQ(second.code(), "invalid_input");
    EXPECT_EQ(second.message(), "A master password change is already in progress");
    const Result step = run(*a_, "master_password_change_abort",
                            std::string(R"({"sessionId":"00000000-0000-4000-8000-000000000001"})"));
    EXPECT_EQ(step.message(), "A master password change is already in progress");
    EXPECT_EQ(sent(routes::kMasterPasswordChangeAbort), 0u);
    gate->release();
    const Result done = wait(std::move(first));
    ASSERT_TRUE(done.ok()) << done.json;
    // A vault without items: no batch, the commit straight after init.
    EXPECT_EQ(done.value().at("items_uploaded"), 0);
    EXPECT_EQ(sent(routes::kMasterPasswordChangeBatch), 0u);
    EXPECT_EQ(sent(routes::kMasterPasswordChangeCommit), 1u);
    EXPECT_EQ(service_accepts(), "new");
}

TEST_F(MasterPasswordChangeTest, TheStepCommandsPassTheServicesAnswersThrough) {
    const auto secret = crypto::SecretKey::from_display_string(secret_key_).value();
    const auto master = crypto::derive_master_key_with_params(kOld, secret.bytes(), kEmail,
                                                              crypto::new_account_costs());
    const std::string old_hash = common::hex_encode(crypto::derive_auth_hash(*master).bytes());
    Value req = args({{"old_auth_hash", old_hash},
                      {"new_auth_hash_doubled", std::string(64, 'a')},
                      {"new_enc_symmetric_key", Value(std::vector<int>(60, 1))},
                      {"new_enc_vault_key", Value(std::vector<int>(60, 2))},
                      {"new_enc_share_ed25519_sk", Value(std::vector<int>(60, 3))},
                      {"new_enc_share_x25519_sk", Value(std::vector<int>(60, 4))},
                      {"new_kdf_params", Value{{"algorithm", "argon2id"},
                                               {"memory_kb", 65536},
                                               {"iterations", 3},
                                               {"parallelism", 4}}},
                      {"items_expected", 1},
                      {"unknown", true}});
    Value incomplete = req;
    incomplete.erase("items_expected");
    EXPECT_FALSE(run(*a_, "master_password_change_init_raw", args({{"req", incomplete}})).ok());
    EXPECT_EQ(sent(routes::kMasterPasswordChangeInit), 0u);

    const Result init = run(*a_, "master_password_change_init_raw", args({{"req", req}}));
    ASSERT_TRUE(init.ok()) << init.json;
    EXPECT_EQ(init.json.find(R"({"session_id":")"), 0u) << init.json;
    EXPECT_NE(init.json.find(R"(","upload_batch_limit":100,"expires_at":")"), std::string::npos);
    // The request as the record writes it: the extra member dropped.
    EXPECT_EQ(common::json::parse(last(routes::kMasterPasswordChangeInit)->body).value().size(),
              8u);
    const std::string id = init.value().at("session_id").get<std::string>();
    std::string upper = id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    const Value items = Value::array({Value{{"item_id", "00000000-0000-4000-8000-000000000007"},
                                            {"data", Value(std::vector<int>(20, 5))},
                                            {"enc_item_key", Value(std::vector<int>(72, 6))}}});
    const Result batch = run(*a_, "master_password_change_batch_raw",
                             args({{"sessionId", upper}, {"req", Value{{"items", items}}}}));
    ASSERT_TRUE(batch.ok()) << batch.json;
    EXPECT_EQ(batch.json, R"({"items_uploaded":1,"items_expected":1})");
    EXPECT_EQ(last(routes::kMasterPasswordChangeBatch)->path,
              "/api/v1/auth/master-password/change/" + id + "/batch");

    const Result bad =
        run(*a_, "master_password_change_commit_raw", std::string(R"({"sessionId":"not-a-uuid"})"));
    EXPECT_EQ(bad.code(), "invalid_input");
    EXPECT_TRUE(bad.message().starts_with("Invalid UUID: ")) << bad.message();
    EXPECT_EQ(sent(routes::kMasterPasswordChangeCommit), 0u);

    // The abort's answer must be JSON of some kind.
    cloud::Injection empty;
    empty.status = 200;
    empty.body = "";
    server_->inject(routes::kMasterPasswordChangeAbort, empty);
    EXPECT_EQ(run(*a_, "master_password_change_abort", args({{"sessionId", id}})).code(),
              "network_error");
    cloud::Injection object;
    object.status = 200;
    object.body = "{}";
    server_->inject(routes::kMasterPasswordChangeAbort, object);
    EXPECT_EQ(run(*a_, "master_password_change_abort", args({{"sessionId", id}})).json, "null");

    const Result commit = run(*a_, "master_password_change_commit_raw", args({{"sessionId", id}}));
    ASSERT_TRUE(commit.ok()) << commit.json;
    EXPECT_EQ(commit.json,
              R"({"key_generation":2,"new_revision":0,"stale_emergency_contact_ids":[]})");
    // Nothing local was touched by the steps.
    EXPECT_TRUE(a_->state->sync_manager()->get_config());

    // Locked: the configuration is gone, so every step says so.
    ASSERT_TRUE(run(*a_, "lock").ok());
    const std::string with_id = R"({"sessionId":")" + id + R"("})";
    const std::pair<const char*, std::string> steps[] = {
        {"master_password_change_init_raw", common::json::dump(args({{"req", req}}))},
        {"master_password_change_batch_raw",
         common::json::dump(args({{"sessionId", id}, {"req", Value{{"items", items}}}}))},
        {"master_password_change_commit_raw", with_id},
        {"master_password_change_abort", with_id},
    };
    for (const auto& [name, body] : steps) {
        const Result locked = run(*a_, name, body);
        EXPECT_EQ(locked.code(), "internal") << name;
        EXPECT_EQ(locked.message(), "Cloud sync not configured") << name;
    }
}

}  // namespace master_password_change_test
}  // namespace
}  // namespace corvane::desktop::account_testing

namespace corvane::desktop {
namespace {
namespace master_password_change_test {

// An account's stored costs against the defaults: the change never lowers one of them.
struct Costs {
    crypto::KdfParams stored;
    crypto::KdfParams after;
};

class MasterPasswordChangeCosts : public testing::SigninHarness,
                                  public ::testing::WithParamInterface<Costs> {
protected:
    // About the costs themselves: the shipped ones.
    void SetUp() override {
        SigninHarness::SetUp();
        crypto::set_account_costs_for_testing(std::nullopt);
    }
};

TEST_P(MasterPasswordChangeCosts, AreTheDefaultsOrTheAccountsOwnWhereHigher) {
    make_account(true, GetParam().stored);
    // As the two-factor tests do: no silent sign-in after the unlock races the one below.
    state_->update_recovery()->set_read_only(true);
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    state_->update_recovery()->set_read_only(false);
    ASSERT_TRUE(run("cloud_login", R"({"serverUrl":")" + server_->base_url() + R"(","password":")" +
                                       testing::kPassword + R"(","deviceName":"Laptop"})")
                    .ok());
    // A biometric key of the account, which the new password's vault no longer fits.
    const std::uint8_t planted[32] = {1};
    ASSERT_TRUE(keychain_->write("io.tervik.corvane.biometric", testing::kEmail, planted, "key"));
    const auto changed = run("master_password_change",
                             R"({"oldPassword":")" + std::string(testing::kPassword) +
                                 R"(","newPassword":"violet kestrel orbits 1977 quietly"})");
    ASSERT_TRUE(changed.ok()) << changed.json;
    const auto& expected = GetParam().after;
    EXPECT_EQ(core::account::AccountStore(dir_).load().value().kdf_params, expected);
    EXPECT_FALSE(keychain_->read("io.tervik.corvane.biometric", testing::kEmail).value());
    std::optional<common::json::Value> init;
    for (const auto& request : server_->requests())
        if (request.route == cloud::routes::kMasterPasswordChangeInit)
            init = common::json::parse(request.body).value();
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["new_kdf_params"]["iterations"], expected.iterations);
    EXPECT_EQ((*init)["new_kdf_params"]["memory_kb"], expected.memory_kb);
}

INSTANTIATE_TEST_SUITE_P(
    StoredCosts, MasterPasswordChangeCosts,
    ::testing::Values(
        Costs{
            .stored = {.algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 1},
            .after = crypto::KdfParams{}},
        Costs{
            .stored =
                {.algorithm = "argon2id", .memory_kb = 65536, .iterations = 4, .parallelism = 4},
            .after = {
                .algorithm = "argon2id", .memory_kb = 65536, .iterations = 4, .parallelism = 4}}));

}  // namespace master_password_change_test
}  // namespace
}  // namespace corvane::desktop
