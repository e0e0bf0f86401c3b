// The master password change over the core context: the whole change against the service
// in-process and its confirmation, a commit the service only claims, the refusals before
// anything is sent, one change at a time, a local step that fails after the commit, a
// child process killed at every step, and the emergency grants it makes stale counted.
// The other device after the change: its sign-in at the account's current costs takes
// the new password over for its own vault, killed at every step of that too. The safety
// snapshot is a plain verified copy here.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cloud/routes/master_password.hpp"
#include "cloud/service.hpp"
#include "cloud/sqlite.hpp"
#include "cloud/store.hpp"
#include "common/uuid.hpp"
#include "core/account/cloud_restore.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/master_password.hpp"
#include "core/account/password_change.hpp"
#include "core/account/registration.hpp"
#include "core/account/tests/account_fixture.hpp"
#include "core/account/unlock.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/secret_key.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::core::account {
namespace {
namespace master_password_test {

namespace fs = std::filesystem;
using testing::code_name;
using testing::kEmail;
using testing::kPassword;

constexpr char kNew[] = "an entirely new master password 42";

using testing::CopySnapshot;

class MasterPasswordTest : public testing::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        auto registered =
            run(register_account(device_.context, device_.host, pool_, kEmail, kPassword));
        ASSERT_TRUE(registered) << registered.error().message();
        ASSERT_TRUE(device_.context.sync->get_config());
    }

    CoreResult<PasswordChanged> change(std::string_view from, std::string_view to) {
        return run(change_master_password(device_.context, device_.host, pool_, snapshot_,
                                          common::SecretString(from), common::SecretString(to)));
    }
    // Which password the account file and the vault open with, after a lock.
    std::string opens_with() {
        device_.context.session->lock();
        if (unlock_with_password(device_.context, kNew, std::nullopt)) return "new";
        if (unlock_with_password(device_.context, kPassword, std::nullopt)) return "old";
        return "neither";
    }

    testing::Device& device_ = new_device("a");
    CopySnapshot snapshot_;
};

// The commit is confirmed by a sign-in with the new proof, which becomes this device's
// session: the device that made the change goes on syncing.
TEST_F(MasterPasswordTest, AConfirmedChangeRekeysTheVaultAndKeepsThisDeviceSignedIn) {
    const auto old_device = device_.context.sync->get_config()->device_id;
    auto changed = change(kPassword, kNew);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed->email, kEmail);
    EXPECT_EQ(changed->items_uploaded, 0);
    EXPECT_EQ(changed->key_generation, 2);
    EXPECT_FALSE(changed->new_enc_vault_key.empty());
    const auto config = device_.context.sync->get_config();
    ASSERT_TRUE(config);
    EXPECT_NE(config->device_id, old_device);
    EXPECT_FALSE(device_.store().cloud_reauth_needed());
    EXPECT_EQ(device_.context.session->get_v1_keys()->key_generation, 2);
    // Neither a snapshot nor a record is left; the vault opens with the new password.
    const auto& dir = device_.context.data_dir;
    for (const auto& name : {std::string("vault.db.bak"), std::string("account.json.bak"),
                             std::string(kRecordName), std::string(kSentRecordName)})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_EQ(opens_with(), "new");
}

// Every emergency grant that is not revoked wrapped the old vault key: the change reports
// how many it made stale.
TEST_F(MasterPasswordTest, TheChangeReportsTheEmergencyGrantsItMakesStale) {
    ASSERT_TRUE(server_->create_account(
        {.email = "bea@example.com", .auth_hash = std::string(64, 'b'), .keys = std::nullopt}));
    ASSERT_TRUE(server_->call([](cloud::Service& service) {
        auto grantor = service.store().account_by_email(kEmail);
        auto grantee = service.store().account_by_email("bea@example.com");
        if (!grantor || !*grantor || !grantee || !*grantee) return false;
        for (const std::string_view status : {"accepted", "revoked", "pending"}) {
            auto s = service.store().connection().prepare(
                "INSERT INTO emergency_grants(id, grantor_id, grantee_id, grantee_email, status, "
                "wait_hours, permission, enc_vault_key, grantor_signature, created_at, "
                "wrapped_generation) VALUES(?1, ?2, ?3, 'bea@example.com', ?4, 24, 'view', "
                "x'01', x'02', '2026-01-01T00:00:00Z', 1)");
            if (!s) return false;
            const auto id = common::Uuid::new_v4();
            if (!(*s)->bind_blob(1, id.bytes) || !(*s)->bind(2, (*grantor)->id) ||
                !(*s)->bind(3, (*grantee)->id) || !(*s)->bind(4, status) || !(*s)->run())
                return false;
        }
        return true;
    }));
    auto changed = change(kPassword, kNew);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed->stale_emergency_grants, 2);
}

// A service that answers the commit without storing it: the confirmation fails, the
// vault keeps its old keys, and the message says the change did not happen.
TEST_F(MasterPasswordTest, ACommitTheServiceOnlyClaimsEndsWithTheOldKeys) {
    cloud::Injection claimed;
    claimed.status = 200;
    claimed.body = R"({"key_generation":2,"new_revision":0,"stale_emergency_contact_ids":[]})";
    server_->inject(cloud::routes::kMasterPasswordChangeCommit, claimed);
    auto failed = change(kPassword, kNew);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), kChangeNotTaken);
    EXPECT_FALSE(fs::exists(device_.context.data_dir / kSentRecordName));
    EXPECT_FALSE(device_.store().cloud_reauth_needed());
    EXPECT_TRUE(device_.context.sync->get_config());
    EXPECT_EQ(opens_with(), "old");
}

// A commit that fails leaves the vault with its old keys either way; only an answer that
// refuses it says the service kept the old password (a gateway's 502 or 504 does not). Without a
// readable answer the service may hold the new one, so the device asks for a sign-in, and the
// password the service holds then signs in and opens the vault.
struct FailedCommit {
    const char* name;
    cloud::Injection injection;
    bool taken;    // the service stored the change all the same
    bool refused;  // the answer says it did not
};

void PrintTo(const FailedCommit& c, std::ostream* out) { *out << c.name; }

cloud::Injection answer_lost() {
    cloud::Injection lost;
    lost.drop_connection = true;
    return lost;
}

cloud::Injection answered(unsigned status, std::string body) {
    cloud::Injection injection;
    injection.status = status;
    injection.body = std::move(body);
    return injection;
}

// A gateway in front of the service that gave up waiting while the service took it.
cloud::Injection gateway_gave_up(unsigned status) {
    cloud::Injection injection = answered(status, "<html>Gateway Timeout</html>");
    injection.content_type = "text/html";
    injection.after_handler = true;
    return injection;
}

class FailedCommitTest : public MasterPasswordTest,
                         public ::testing::WithParamInterface<FailedCommit> {};

TEST_P(FailedCommitTest, AsksForASignInUnlessTheServiceRefusedIt) {
    const FailedCommit& c = GetParam();
    server_->inject(cloud::routes::kMasterPasswordChangeCommit, c.injection);
    auto failed = change(kPassword, kNew);
    ASSERT_FALSE(failed);
    EXPECT_EQ(server_->count(cloud::routes::kMasterPasswordChangeCommit), 1U);
    EXPECT_FALSE(fs::exists(device_.context.data_dir / kSentRecordName));
    if (c.refused) {
        EXPECT_EQ(code_name(failed.error()), "network_error") << failed.error().message();
        EXPECT_FALSE(device_.store().cloud_reauth_needed());
        EXPECT_EQ(device_.host.count("reauth"), 0U);
        EXPECT_TRUE(device_.context.sync->get_config());
    } else {
        EXPECT_EQ(code_name(failed.error()), "reauth_required") << failed.error().message();
        EXPECT_TRUE(failed.error().message().starts_with(kChangeUnconfirmed))
            << failed.error().message();
        EXPECT_TRUE(device_.store().cloud_reauth_needed());
        EXPECT_EQ(device_.host.count("reauth"), 1U);
    }
    EXPECT_EQ(opens_with(), "old");

    const char* in_force = c.taken ? kNew : kPassword;
    auto signed_in =
        run(sign_in_with_password(device_.context, device_.host, pool_, server_->base_url(),
                                  common::SecretString(in_force), std::nullopt, snapshot_));
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(opens_with(), c.taken ? "new" : "old");
}

INSTANTIATE_TEST_SUITE_P(
    MasterPasswordTest, FailedCommitTest,
    ::testing::Values(FailedCommit{"AnswerLostOnItsWayBack", answer_lost(), true, false},
                      FailedCommit{"AnswerThatDoesNotRead", answered(200, "<html>"), false, false},
                      FailedCommit{"Refusal", answered(409, R"({"message":"session expired"})"),
                                   false, true},
                      FailedCommit{"GatewayTimedOut", gateway_gave_up(504), true, false},
                      FailedCommit{"BadGateway", gateway_gave_up(502), true, false}),
    [](const auto& c) { return std::string(c.param.name); });

// With a second factor on, the confirmation is a pending sign-in: the change is taken, the
// vault re-keyed, and the sign-in parked for the code the window asks for. Nothing asks for
// a new sign-in: locked before the code is given (the window locks itself after a change),
// the next unlock's sign-in asks for the code again.
TEST_F(MasterPasswordTest, WithASecondFactorTheConfirmedChangeWaitsForTheCode) {
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));
    auto changed = change(kPassword, kNew);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(device_.host.count("second_factor"), 1U);
    EXPECT_EQ(device_.host.count("replaced"), 1U);
    EXPECT_EQ(device_.host.count("reauth"), 0U);
    EXPECT_TRUE(device_.context.pending_sign_in->waiting());
    device_.context.session->lock();
    device_.context.pending_sign_in->clear();
    auto unlocked = unlock_with_password(device_.context, kNew, std::nullopt);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    const auto captured = CloudSessionContext::capture(device_.context.session->session_snapshot(),
                                                       *device_.context.sync);
    EXPECT_EQ(run(sign_in_after_unlock(device_.context, device_.host, pool_, std::move(*unlocked),
                                       captured)),
              SilentSignIn::NeedsCode);
    auto signed_in = run(complete_two_factor_sign_in(device_.context, device_.host, pool_,
                                                     common::SecretString("123456"), snapshot_));
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_TRUE(device_.context.sync->get_config());
    EXPECT_EQ(opens_with(), "new");
}

TEST_F(MasterPasswordTest, RefusalsBeforeAnythingIsSent) {
    server_->clear_requests();
    const struct {
        const char* password;
        const char* message;
    } weak[] = {
        {"", "New master password must not be empty"},
        {"short one", "New master password must be at least 10 characters"},
        {"aaaaaaaaaaaa", "New master password is too weak"},
    };
    for (const auto& c : weak) {
        auto refused = change(kPassword, c.password);
        ASSERT_FALSE(refused) << c.password;
        EXPECT_EQ(code_name(refused.error()), "invalid_input");
        EXPECT_EQ(refused.error().message(), c.message);
    }
    auto wrong = change("not the old password", kNew);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(code_name(wrong.error()), "wrong_password");
    EXPECT_EQ(wrong.error().message(), "old master password incorrect");

    // One change at a time: the guard held by another is a refusal, for the steps too.
    {
        auto held = device_.context.password_change->mutex().try_lock();
        ASSERT_TRUE(held);
        auto busy = change(kPassword, kNew);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), "A master password change is already in progress");
        auto step = run(master_password_change_abort(device_.context, pool_,
                                                     "00000000-0000-4000-8000-000000000001"));
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().message(), "A master password change is already in progress");
    }
    device_.context.session->lock();
    auto locked = change(kPassword, kNew);
    ASSERT_FALSE(locked);
    EXPECT_EQ(code_name(locked.error()), "session_locked");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(MasterPasswordTest, AFailedRekeyAfterTheCommitLeavesTheOldPasswordAndAsksForASignIn) {
    device_.context.password_change->set_step_hook([](Step step) -> std::optional<std::string> {
        if (step == Step::Rekey) return "planted";
        return std::nullopt;
    });
    auto failed = change(kPassword, kNew);
    device_.context.password_change->set_step_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(code_name(failed.error()), "reauth_required");
    EXPECT_EQ(failed.error().message(),
              "Cloud password changed, but local encrypted storage could not be updated "
              "(planted). Re-authenticate with the new password and Secret Key.");
    EXPECT_EQ(device_.host.count("reauth"), 1U);
    EXPECT_EQ(opens_with(), "old");
}

}  // namespace master_password_test
}  // namespace
}  // namespace corvane::core::account

namespace corvane::core::account {
namespace {
namespace master_password_test {

// Another device, signed in before the password changed elsewhere, signs in again with
// the new password. The change raised the account's costs past anything that device could
// work out from its own (a later version's defaults), so it derives at the costs the
// service states; it gives the second factor the account asks for, and from then on the
// new password is the one that unlocks it, every item there. The old password is refused
// and changes nothing.
class OtherDevice : public testing::AccountTest {};

TEST_F(OtherDevice, SignsInAgainWithTheNewPasswordAtTheAccountsCostsAndThenUnlocksWithIt) {
    testing::Device& a = new_device("a");
    testing::Device& b = new_device("b");
    const CopySnapshot snapshot;
    auto bundle = make_account(a, testing::quick_params());
    // B: the same account file and Secret Key, as a sign-in there left them.
    fs::create_directories(b.context.data_dir);
    fs::copy_file(a.context.data_dir / "account.json", b.context.data_dir / "account.json");
    ASSERT_TRUE(b.keys->store(kEmail, bundle.secret_key.to_display_string().view()));
    for (testing::Device* d : {&a, &b}) {
        ASSERT_TRUE(unlock_with_password(d->context, kPassword, std::nullopt));
        ASSERT_TRUE(
            run(sign_in_with_password(d->context, d->host, pool_, server_->base_url(),
                                      common::SecretString(kPassword), std::nullopt, snapshot)));
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(b.context.session->save_item(vault::VaultItem::create(
            vault::ItemType::Login, common::SecretString("B's item " + std::to_string(i)),
            b.context.session->clock()->now())));

    crypto::KdfParams later = testing::quick_params();
    later.memory_kb *= 2;
    later.iterations += 1;
    crypto::set_account_costs_for_testing(later);
    auto changed =
        run(change_master_password(a.context, a.host, pool_, snapshot,
                                   common::SecretString(kPassword), common::SecretString(kNew)));
    crypto::set_account_costs_for_testing(testing::quick_params());
    ASSERT_TRUE(changed) << changed.error().message();
    ASSERT_EQ(a.store().load()->kdf_params, later);
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));
    const AccountMeta before = *b.store().load();

    auto old = run(sign_in_with_password(b.context, b.host, pool_, server_->base_url(),
                                         common::SecretString(kPassword), std::nullopt, snapshot));
    ASSERT_FALSE(old);
    EXPECT_EQ(code_name(old.error()), "wrong_password");
    EXPECT_EQ(*b.store().load(), before);

    const auto logins = server_->count(cloud::Route::Login);
    const auto asked = server_->count(cloud::Route::Prelogin);
    auto again = run(sign_in_with_password(b.context, b.host, pool_, server_->base_url(),
                                           common::SecretString(kNew), std::nullopt, snapshot));
    ASSERT_FALSE(again);
    EXPECT_EQ(code_name(again.error()), "two_factor_required");
    EXPECT_EQ(server_->count(cloud::Route::Prelogin), asked + 1);
    EXPECT_EQ(server_->count(cloud::Route::Login), logins + 1);
    EXPECT_EQ(*b.store().load(), before);  // nothing taken over before the service took it
    auto done = run(complete_two_factor_sign_in(b.context, b.host, pool_,
                                                common::SecretString("123456"), snapshot));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(b.context.session->get_v1_keys()->key_generation, 2);
    EXPECT_TRUE(b.context.sync->get_config());

    const AccountMeta after = *b.store().load();
    EXPECT_EQ(after.kdf_params, later);
    EXPECT_EQ(after.enc_symmetric_key, a.store().load()->enc_symmetric_key);
    EXPECT_EQ(after.enc_v1_key_material.has_value(), true);
    for (const auto& name :
         {std::string("vault.db.bak"), std::string("account.json.bak"), std::string(kRecordName)})
        EXPECT_FALSE(fs::exists(b.context.data_dir / name)) << name;
    b.context.sync->clear();
    b.context.session->lock();
    EXPECT_FALSE(unlock_with_password(b.context, kPassword, std::nullopt));
    ASSERT_TRUE(unlock_with_password(b.context, kNew, std::nullopt));
    EXPECT_EQ(b.context.session->list_items().size(), 3U);
}

// The stops of the kill test: before the commit goes, once its answer is in, at each step
// of the local change, and after the change returned.
constexpr std::pair<Step, const char*> kStops[] = {
    {Step::Send, "send"},     {Step::Confirm, "confirm"}, {Step::Snapshot, "snapshot"},
    {Step::Record, "record"}, {Step::Rekey, "rekey"},     {Step::MarkRekeyed, "mark"},
    {Step::Save, "save"},     {Step::Cleanup, "cleanup"}, {Step::Cleanup, "after"},
};
constexpr int kStopped = 42;

// Runs this test program again as a child for the one named case, with the parent's
// environment and `extra`; answers the child's exit status, or -1 when it could not be
// started or did not exit.
int run_child_case(std::string_view name, std::vector<std::string> extra) {
    // Made before the fork: the child only replaces itself.
    std::vector<std::string> vars;
    // The child runs one named case: a shard's selection, inherited, could leave it none.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("GTEST_TOTAL_SHARDS=") && !var.starts_with("GTEST_SHARD_INDEX="))
            vars.emplace_back(var);
    }
    for (auto& v : extra) vars.push_back(std::move(v));
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + std::string(name);
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (child == 0) {
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        ADD_FAILURE() << name << " did not exit";
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The child of the kill test: signs the account of the parent's data folder in, then
// changes its password and ends the process without any cleanup at its stop.
TEST(MasterPasswordChild, StopsAtItsStep) {
    const std::string stop = env("CORVANE_TEST_CHANGE_STOP");
    if (stop.empty()) GTEST_SKIP() << "run by the kill test only";
    // The parent's costs, so that the keys the child sets are the ones the parent derives.
    crypto::set_account_costs_for_testing(testing::quick_params());
    testing::Device device("child");
    device.context.data_dir = env("CORVANE_TEST_CHANGE_DIR");
    const std::string email = env("CORVANE_TEST_CHANGE_EMAIL");
    ASSERT_TRUE(device.keys->store(email, env("CORVANE_TEST_CHANGE_KEY")));
    boost::asio::thread_pool pool(2);
    auto run = [&](auto task) {
        boost::asio::io_context io;
        std::optional<typename decltype(task)::value_type> out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
            boost::asio::detached);
        io.run();
        common::async::wait_for_blocking_tasks(io);
        return std::move(*out);
    };
    auto unlocked = unlock_with_password(device.context, kPassword, std::nullopt);
    ASSERT_TRUE(unlocked);
    auto hash = crypto::derive_auth_hash(unlocked->master_key);
    ASSERT_TRUE(
        run(sign_in(device.context, device.host, pool, std::nullopt, env("CORVANE_API_BASE"), email,
                    std::move(hash), std::move(unlocked->master_key))));
    for (const auto& [step, name] : kStops) {
        if (stop != name || stop == "after") continue;
        device.context.password_change->set_step_hook(
            [at = step](Step now) -> std::optional<std::string> {
                if (now == at) ::_exit(kStopped);
                return std::nullopt;
            });
    }
    CopySnapshot snapshot;
    auto changed =
        run(change_master_password(device.context, device.host, pool, snapshot,
                                   common::SecretString(kPassword), common::SecretString(kNew)));
    ::_exit(changed && stop == "after" ? kStopped : 1);
}

// Killed at every step of a change, the next start (its completion of an interrupted
// change first) opens with a password the service takes for the account, or asks for a
// new sign-in; every item is there either way.
TEST_F(MasterPasswordTest, AChangeKilledAtAnyStepOpensWithThePasswordInForceOrAsksToSignIn) {
    int round = 0;
    for (const auto& [step, stop] : kStops) {
        const std::string email = "kill" + std::to_string(round++) + "@example.com";
        testing::Device& device = new_device(stop);
        auto registered =
            run(register_account(device.context, device.host, pool_, email, kPassword));
        ASSERT_TRUE(registered) << registered.error().message();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(device.context.session->save_item(vault::VaultItem::create(
                vault::ItemType::Login, common::SecretString("Item " + std::to_string(i)),
                device.context.session->clock()->now())));
        device.context.sync->clear();
        device.context.session->lock();

        const std::string dir = device.context.data_dir.string();
        const std::string key(registered->secret_key_display.view());
        const int status = run_child_case(
            "MasterPasswordChild.StopsAtItsStep",
            {std::string("CORVANE_TEST_CHANGE_STOP=") + stop, "CORVANE_TEST_CHANGE_DIR=" + dir,
             "CORVANE_TEST_CHANGE_EMAIL=" + email, "CORVANE_TEST_CHANGE_KEY=" + key});
        ASSERT_EQ(status, kStopped) << stop;

        // The next start.
        ASSERT_TRUE(finish_interrupted_change(device.context.data_dir, snapshot_)) << stop;
        std::string opens = "neither";
        for (const char* password : {kPassword, kNew}) {
            if (unlock_with_password(device.context, password, std::nullopt)) {
                opens = password == std::string_view(kPassword) ? "old" : "new";
                break;
            }
        }
        ASSERT_NE(opens, "neither") << stop;
        EXPECT_EQ(device.context.session->list_items().size(), 3U) << stop;
        std::string accepted = "neither";
        for (const char* password : {kPassword, kNew}) {
            const auto secret =
                crypto::SecretKey::from_display_string(registered->secret_key_display.view());
            auto master = crypto::derive_master_key_with_params(password, secret->bytes(), email,
                                                                crypto::new_account_costs());
            auto login = run(login_attempt(device.context, pool_, std::nullopt, server_->base_url(),
                                           email, crypto::derive_auth_hash(*master)));
            if (login) {
                accepted = password == std::string_view(kPassword) ? "old" : "new";
                break;
            }
        }
        EXPECT_TRUE(opens == accepted || device.store().cloud_reauth_needed())
            << stop << ": opens with " << opens << ", the service takes " << accepted;
        // A stop before the commit leaves the old password in force at the service.
        if (std::string_view(stop) == "send")
            EXPECT_EQ(accepted, "old");
        else
            EXPECT_EQ(accepted, "new") << stop;
        device.context.session->lock();
    }
}

// The stops of the other device's kill test: at each step of its taking over the new
// password, and after the sign-in returned.
constexpr std::pair<Step, const char*> kAdoptionStops[] = {
    {Step::Snapshot, "snapshot"}, {Step::Record, "record"}, {Step::Rekey, "rekey"},
    {Step::MarkRekeyed, "mark"},  {Step::Save, "save"},     {Step::Cleanup, "cleanup"},
    {Step::Cleanup, "after"},
};

// The child of that test: unlocks the other device's vault with the old password, signs
// in with the new one and ends the process without any cleanup at its stop.
TEST(AdoptionChild, StopsAtItsStep) {
    const std::string stop = env("CORVANE_TEST_ADOPT_STOP");
    if (stop.empty()) GTEST_SKIP() << "run by the kill test only";
    crypto::set_account_costs_for_testing(testing::quick_params());
    testing::Device device("child");
    device.context.data_dir = env("CORVANE_TEST_ADOPT_DIR");
    const std::string email = env("CORVANE_TEST_ADOPT_EMAIL");
    ASSERT_TRUE(device.keys->store(email, env("CORVANE_TEST_ADOPT_KEY")));
    boost::asio::thread_pool pool(2);
    ASSERT_TRUE(unlock_with_password(device.context, kPassword, std::nullopt));
    for (const auto& [step, name] : kAdoptionStops) {
        if (stop != name || stop == "after") continue;
        device.context.password_change->set_step_hook(
            [at = step](Step now) -> std::optional<std::string> {
                if (now == at) ::_exit(kStopped);
                return std::nullopt;
            });
    }
    boost::asio::io_context io;
    std::optional<CoreResult<SignedIn>> signed_in;
    CopySnapshot snapshot;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            signed_in.emplace(co_await sign_in_with_password(
                device.context, device.host, pool, env("CORVANE_API_BASE"),
                common::SecretString(kNew), std::nullopt, snapshot));
        },
        boost::asio::detached);
    io.run();
    common::async::wait_for_blocking_tasks(io);
    ::_exit(signed_in && *signed_in && stop == "after" ? kStopped : 1);
}

// The other device killed at every step of taking over a password changed elsewhere: the
// next start (its completion of an interrupted change first) opens the vault with the old
// password or the new one, every item there, and a sign-in with the new password then
// leaves it opening with the new one.
TEST_F(MasterPasswordTest, TheOtherDeviceKilledWhileTakingOverTheNewPasswordOpensWithOneOfThem) {
    std::set<std::string> outcomes;
    int round = 0;
    for (const auto& [step, stop] : kAdoptionStops) {
        SCOPED_TRACE(stop);
        const std::string email = "other" + std::to_string(round++) + "@example.com";
        testing::Device& first = new_device(std::string("first-") + stop);
        testing::Device& other = new_device(std::string("other-") + stop);
        auto registered = run(register_account(first.context, first.host, pool_, email, kPassword));
        ASSERT_TRUE(registered) << registered.error().message();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(first.context.session->save_item(vault::VaultItem::create(
                vault::ItemType::Login, common::SecretString("Item " + std::to_string(i)),
                first.context.session->clock()->now())));
        // The other device: a copy of the first's vault and account file, as its own sign-in
        // before the change left them.
        fs::create_directories(other.context.data_dir);
        ASSERT_TRUE(first.context.session->with_db([&](storage::Database& db) {
            return db.backup_to(other.context.data_dir / "vault.db");
        }));
        fs::copy_file(first.context.data_dir / "account.json",
                      other.context.data_dir / "account.json");
        const std::string key(registered->secret_key_display.view());
        ASSERT_TRUE(other.keys->store(email, key));
        ASSERT_TRUE(run(change_master_password(first.context, first.host, pool_, snapshot_,
                                               common::SecretString(kPassword),
                                               common::SecretString(kNew))));

        const int status =
            run_child_case("AdoptionChild.StopsAtItsStep",
                           {std::string("CORVANE_TEST_ADOPT_STOP=") + stop,
                            "CORVANE_TEST_ADOPT_DIR=" + other.context.data_dir.string(),
                            "CORVANE_TEST_ADOPT_EMAIL=" + email, "CORVANE_TEST_ADOPT_KEY=" + key});
        ASSERT_EQ(status, kStopped);

        // The next start.
        ASSERT_TRUE(finish_interrupted_change(other.context.data_dir, snapshot_));
        std::string opens = "neither";
        if (unlock_with_password(other.context, kPassword, std::nullopt)) {
            opens = "old";
        } else if (unlock_with_password(other.context, kNew, std::nullopt)) {
            opens = "new";
        }
        ASSERT_NE(opens, "neither");
        outcomes.insert(opens);
        EXPECT_EQ(other.context.session->list_items().size(), 3U);
        EXPECT_FALSE(fs::exists(other.context.data_dir / kRecordName));
        auto again =
            run(sign_in_with_password(other.context, other.host, pool_, server_->base_url(),
                                      common::SecretString(kNew), std::nullopt, snapshot_));
        ASSERT_TRUE(again) << again.error().message();
        other.context.sync->clear();
        other.context.session->lock();
        ASSERT_TRUE(unlock_with_password(other.context, kNew, std::nullopt));
        EXPECT_EQ(other.context.session->list_items().size(), 3U);
        other.context.session->lock();
        first.context.sync->clear();
        first.context.session->lock();
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
}

}  // namespace master_password_test
}  // namespace
}  // namespace corvane::core::account
