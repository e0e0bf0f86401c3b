// Signing in: the service's refusals sorted, the account's keys checked before they are
// installed, the unlock that hands its derivation to the sign-in behind it, the sign-in
// that establishes a cloud session, registration and the sign-in on a new device, against
// the cloud service in-process.
#include <gtest/gtest.h>

#include <functional>

#include "common/json/json.hpp"
#include "core/account/cloud_restore.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/registration.hpp"
#include "core/account/tests/account_fixture.hpp"
#include "core/account/unlock.hpp"
#include "crypto/kdf.hpp"
#include "crypto/share.hpp"
#include "storage/database.hpp"

namespace corvane::core::account {
namespace {
namespace sign_in_test {

using testing::code_name;
using testing::kEmail;
using testing::kPassword;

// Each row pairs a response body with the code and wait it must yield. A wait of 30 is kept, while
// -4, 2.5 and an absent field all become 0, so a bad wait never costs the caller the code itself.
// A null expectation means the body is not taken as a factor refusal: auth/invalid_token is a
// string code but yields nothing, as do a numeric code, a body with only a message, and an array.
TEST(FactorRequestError, SortsTheServiceCodes) {
    struct Case {
        std::string body;
        std::optional<std::pair<std::string, std::uint64_t>> expected;
    };
    const Case cases[] = {
        {R"({"code":"auth/two_factor_invalid","retry_after_seconds":30})",
         std::pair<std::string, std::uint64_t>{"auth/two_factor_invalid", 30}},
        {R"({"code":"auth/two_factor_reused","retry_after_seconds":-4})",
         std::pair<std::string, std::uint64_t>{"auth/two_factor_reused", 0}},
        {R"({"code":"rate_limit/exceeded","retry_after_seconds":2.5})",
         std::pair<std::string, std::uint64_t>{"rate_limit/exceeded", 0}},
        {R"({"code":"auth/unavailable"})",
         std::pair<std::string, std::uint64_t>{"auth/unavailable", 0}},
        {R"({"code":"auth/invalid_token","retry_after_seconds":5})", std::nullopt},
        {R"({"code":7})", std::nullopt},
        {R"({"message":"auth/two_factor_invalid"})", std::nullopt},
        {R"(["auth/two_factor_invalid"])", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto error = factor_request_error(common::json::parse(c.body).value());
        if (!c.expected) {
            EXPECT_FALSE(error.has_value()) << c.body;
            // There is no error to look into for such a body, so the dereferences below must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(error.has_value()) << c.body;
        EXPECT_EQ(error->kind(), CoreError::Kind::AuthRequest);
        EXPECT_EQ(error->text(), c.expected->first) << c.body;
        EXPECT_EQ(error->retry_after_secs(), c.expected->second) << c.body;
    }
}

// The untouched response has to install first. That proves the fixture is sound, so each later
// refusal can only come from the one change its case makes.
TEST(SignIn, KeyMaterialThatDoesNotMatchIsRefusedAndNothingInstalled) {
    auto bundle = crypto::register_account(kPassword, kEmail, testing::quick_params()).value();
    // The same password, Secret Key, email and parameters as at registration, because a master key
    // derived from anything else would not open the wrapped keys and the baseline below would
    // fail.
    const auto master = crypto::derive_master_key_with_params(kPassword, bundle.secret_key.bytes(),
                                                              kEmail, testing::quick_params())
                            .value();
    const auto& keys = bundle.account_keys;
    sync_protocol::LoginResponse response;
    response.key_generation = 1;
    response.enc_vault_key = keys.enc_vault_key;
    response.enc_share_ed25519_sk = keys.enc_share_ed25519_sk;
    response.enc_share_x25519_sk = keys.enc_share_x25519_sk;
    // The response carries the public keys as byte strings of free length, which is why a case
    // below can shorten one and expect a length error.
    response.share_ed25519_pk.assign(keys.share_ed25519_pk.begin(), keys.share_ed25519_pk.end());
    response.share_x25519_pk.assign(keys.share_x25519_pk.begin(), keys.share_x25519_pk.end());
    session::SessionHandle session(std::make_shared<common::SystemClock>());
    ASSERT_TRUE(unwrap_v1_keys_into_session(session, master, response));
    EXPECT_EQ(session.get_v1_keys()->share_ed25519_pk, keys.share_ed25519_pk);

    // A genuine key of the right length from an unrelated pair. It passes the length check, so
    // only the comparison with the unwrapped private key can turn it down.
    const auto other = crypto::generate_ed25519_keypair().value();
    // The cases cover a short public key, a foreign public key and two wrapped keys with one bit
    // flipped. The messages of the flipped ones are prefixes, since the text after the colon comes
    // from the decryption, hence starts_with below.
    const struct {
        std::function<void(sync_protocol::LoginResponse&)> change;
        std::string message;
    } cases[] = {
        {[](auto& r) { r.share_x25519_pk.pop_back(); }, "v1 key length mismatch"},
        {[&](auto& r) {
             r.share_ed25519_pk.assign(other.public_key.begin(), other.public_key.end());
         },
         "v1 share public keys do not match private keys"},
        {[](auto& r) { r.enc_vault_key.back() ^= 1; }, "vault_key unwrap: "},
        {[](auto& r) { r.enc_share_x25519_sk.back() ^= 1; }, "share x25519 sk unwrap: "},
    };
    for (const auto& c : cases) {
        // A new session for each case: keys left from the successful unwrap above would make the
        // final check fail whatever the refusal did.
        session::SessionHandle fresh(session.clock());
        // The change is made to a copy, so that one case's damage does not carry over into the
        // next.
        auto changed = response;
        c.change(changed);
        const auto refused = unwrap_v1_keys_into_session(fresh, master, changed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::KeyMaterialInvalid);
        EXPECT_TRUE(refused.error().message().starts_with(c.message)) << refused.error().message();
        // Checked even where an earlier key unwrapped well. With a damaged X25519 private key the
        // vault key still opens, and the session must not be left holding part of the set.
        EXPECT_FALSE(fresh.get_v1_keys());
    }
}

// Adds a reader for the vault's settings to the shared account fixture, which supplies the
// devices, the in-process server, the worker pool and run().
class SignInFlows : public testing::AccountTest {
protected:
    // A failed database access and a missing setting both come back as nullopt. A setting stored
    // as an empty string comes back as "", so a test can tell a cleared value from one that was
    // never written.
    std::optional<std::string> setting(testing::Device& device, std::string_view key) {
        auto value = device.context.session->with_db(
            [&](storage::Database& db) { return db.get_setting(key); });
        return value ? *value : std::nullopt;
    }

    testing::CopySnapshot copies_;
};

TEST_F(SignInFlows, TheUnlockDerivesOnceForItselfAndTheSignInBehindIt) {
    auto& device = new_device("a");
    make_account(device);
    // Making the account leaves this counter at zero, so the 1 expected after the unlock belongs
    // to the unlock alone.
    ASSERT_EQ(*device.derivations, 0);
    auto unlocked = unlock_with_password(device.context, kPassword, std::nullopt);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    EXPECT_EQ(*device.derivations, 1);
    EXPECT_EQ(unlocked->email, kEmail);

    // The session and sync state are captured after the unlock and before the sign-in starts. The
    // sign-in is handed this capture to tell whether the session has moved on since, as the next
    // test shows with a lock.
    const auto snapshot = device.context.session->session_snapshot();
    const auto captured = CloudSessionContext::capture(snapshot, *device.context.sync);
    // The keychain is not asked again for the sign-in (nor is the key derived again).
    ASSERT_TRUE(device.keys->remove(kEmail));
    const auto outcome = run(
        sign_in_after_unlock(device.context, device.host, pool_, std::move(*unlocked), captured));
    EXPECT_EQ(outcome, SilentSignIn::SignedIn);
    // Still 1: the sign-in worked from the master key moved out of the unlock's result.
    EXPECT_EQ(*device.derivations, 1);
    const auto config = device.context.sync->get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->server_url, server_->base_url());
    EXPECT_EQ(server_->count(cloud::Route::Login), 1U);
    // The whole list is compared, so both the order and the absence of further calls matter: key
    // material is announced before sync is started, and the state is reported last.
    EXPECT_EQ(device.host.calls(),
              (std::vector<std::string>{"key_material_ready", "start " + server_->base_url(),
                                        "sync_state"}));
}

// Two sign-ins run with the same capture. The first meets a second factor and the second meets a
// locked session, and the two outcomes must be told apart.
TEST_F(SignInFlows, ASilentSignInOvertakenOrRefusedSaysSo) {
    auto& device = new_device("a");
    make_account(device);
    auto unlocked = unlock_with_password(device.context, kPassword, std::nullopt);
    ASSERT_TRUE(unlocked);
    auto captured = CloudSessionContext::capture(device.context.session->session_snapshot(),
                                                 *device.context.sync);
    // A second factor the silent sign-in cannot give: the sign-in is parked for the code.
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));
    // Each attempt consumes its own credentials, so the master key is copied out once and copied
    // again into both.
    auto master = unlocked->master_key;
    EXPECT_EQ(run(sign_in_after_unlock(device.context, device.host, pool_,
                                       UnlockedCredentials{.email = kEmail, .master_key = master},
                                       captured)),
              SilentSignIn::NeedsCode);
    EXPECT_TRUE(device.context.pending_sign_in->waiting());
    // A lock meanwhile: nothing is installed and nothing more is said.
    device.context.session->lock();
    // The capture predates the lock, so it no longer matches the session. The account still
    // demands a code, yet the answer is Overtaken and not NeedsCode.
    EXPECT_EQ(run(sign_in_after_unlock(device.context, device.host, pool_,
                                       UnlockedCredentials{.email = kEmail, .master_key = master},
                                       captured)),
              SilentSignIn::Overtaken);
    EXPECT_FALSE(device.context.sync->get_config());
    // Neither attempt went back to the password; the count is still the unlock's one.
    EXPECT_EQ(*device.derivations, 1);
}

TEST_F(SignInFlows, SignInEstablishesTheSessionAndSyncsFirst) {
    auto& device = new_device("a");
    make_account(device);
    ASSERT_TRUE(unlock_with_password(device.context, kPassword, std::nullopt));
    // The mark is set beforehand so that the checks below show the sign-in clearing it, not merely
    // finding it unset.
    ASSERT_TRUE(device.store().set_cloud_reauth(true));
    auto signed_in = run(sign_in_with_password(device.context, device.host, pool_,
                                               server_->base_url(), kPassword, "Laptop", copies_));
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(*device.derivations, 2);  // the unlock's, and the command's own from the password
    const auto config = device.context.sync->get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(signed_in->device_id, config->device_id);
    EXPECT_EQ(signed_in->server_url, server_->base_url());
    // The vault's settings must agree with the live sync configuration, including the refresh
    // token.
    EXPECT_EQ(setting(device, kCloudServerUrlKey), server_->base_url());
    EXPECT_EQ(setting(device, kCloudDeviceIdKey), config->device_id);
    EXPECT_EQ(setting(device, kCloudRefreshTokenKey), std::string(config->refresh_token.view()));
    // Present but empty, not absent. marked_for_reauth counts only "1" as a mark, so an empty
    // value reads as no reauthentication needed.
    EXPECT_EQ(setting(device, kCloudNeedsReauthKey), "");
    EXPECT_FALSE(device.store().cloud_reauth_needed());
    EXPECT_TRUE(device.context.session->get_v1_keys());
    // The keys are also kept in encrypted form in the account's metadata, from which a later local
    // unlock restores them.
    EXPECT_TRUE(device.store().load()->enc_v1_key_material);
    // At least one pull rather than an exact number, as the test fixes only that a sync took place
    // before the command returned.
    EXPECT_GE(server_->count(cloud::Route::SyncPull), 1U);
    EXPECT_TRUE(device.context.sync->last_sync());

    // A wrong password is the service's refusal; an http base elsewhere never gets the hash.
    auto refused =
        run(sign_in_with_password(device.context, device.host, pool_, server_->base_url(),
                                  "not the password", "Laptop", copies_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_name(refused.error()), "wrong_password");
    // The password is the right one here, so the refusal can only be about the address, and its
    // code is invalid_input instead of wrong_password.
    auto elsewhere =
        run(sign_in_with_password(device.context, device.host, pool_, "http://cloud.example/api/v1",
                                  kPassword, "Laptop", copies_));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(code_name(elsewhere.error()), "invalid_input");
    EXPECT_TRUE(elsewhere.error().message().starts_with("Invalid server URL: "));
}

// A single call has to leave the account stored, the Secret Key in the keychain, the session
// unlocked and sync configured, with no separate unlock or sign-in.
TEST_F(SignInFlows, RegistrationInstallsTheAccountAndSignsIn) {
    auto& device = new_device("a");
    auto registered =
        run(register_account(device.context, device.host, pool_, " Ada@Example.com ", kPassword));
    ASSERT_TRUE(registered) << registered.error().message();
    EXPECT_FALSE(registered->requires_reauth);
    EXPECT_TRUE(registered->secret_key_display.view().starts_with("A3-"));
    // The address was given with spaces around it and capitals in it, and must be stored in the
    // same form as kEmail.
    EXPECT_EQ(device.store().load()->email, kEmail);
    EXPECT_EQ(device.keys->item(kEmail), std::string(registered->secret_key_display.view()));
    EXPECT_TRUE(device.context.session->is_unlocked());
    EXPECT_TRUE(device.context.sync->get_config());

    // The same address again: refused by the service, nothing written here.
    auto& other = new_device("b");
    auto again = run(register_account(other.context, other.host, pool_, kEmail, kPassword));
    ASSERT_FALSE(again);
    EXPECT_EQ(code_name(again.error()), "invalid_input");
    EXPECT_FALSE(other.store().exists());
}

TEST_F(SignInFlows, ANewDeviceSignsInWithItsSecondFactor) {
    auto& first = new_device("a");
    auto registered = run(register_account(first.context, first.host, pool_, kEmail, kPassword));
    ASSERT_TRUE(registered);
    // Switched on only after the registration, whose own sign-in therefore met no demand for a
    // code.
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));

    auto& second = new_device("b");
    // A Secret Key that does not read, and one of another account: the first never leaves
    // the device, the second is refused as the credentials, not as the service's failure.
    auto unreadable =
        run(attempt_new_device_sign_in(second.context, pool_, kEmail, kPassword, "A3-", false));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(code_name(unreadable.error()), "invalid_input");
    EXPECT_EQ(unreadable.error().message(), "Secret Key 格式有误");
    // Well formed, so it passes the check that stopped "A3-" and fails only because it belongs to
    // no part of this account.
    const auto stranger = crypto::SecretKey::generate().value().to_display_string();
    auto wrong =
        run(attempt_new_device_sign_in(second.context, pool_, kEmail, kPassword, stranger, false));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(code_name(wrong.error()), "wrong_password");
    EXPECT_EQ(wrong.error().message(), "邮箱、主密码或 Secret Key 有误，或账户不存在");
    auto attempt = run(attempt_new_device_sign_in(second.context, pool_, kEmail, kPassword,
                                                  registered->secret_key_display, false));
    ASSERT_TRUE(attempt) << attempt.error().message();
    // The outcome holds one of several alternatives. With a second factor enabled it must be the
    // demand, whose pending token ties the codes below to this attempt.
    auto* demand = std::get_if<TwoFactorDemand>(&attempt->outcome);
    ASSERT_NE(demand, nullptr);
    // A wrong code does not use up the pending token: the next call presents the same token with
    // the right code and is accepted.
    auto refused =
        run(verify_new_device_factor(second.context, pool_, demand->pending_token, "000000"));
    ASSERT_FALSE(refused);
    auto answer =
        run(verify_new_device_factor(second.context, pool_, demand->pending_token, "123456"));
    ASSERT_TRUE(answer) << answer.error().message();
    // The Secret Key is the one the attempt handed back, and the verified answer is moved in, so
    // the attempt, the code and this step form one chain that must run in that order.
    auto finished = run(finish_new_device_sign_in(second.context, second.host, pool_,
                                                  NewDeviceSignIn{.email = kEmail,
                                                                  .password = kPassword,
                                                                  .secret_key = attempt->secret_key,
                                                                  .answer = std::move(*answer),
                                                                  .overwrite = false},
                                                  nullptr));
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_TRUE(second.context.session->is_unlocked());
    EXPECT_TRUE(second.context.session->get_v1_keys());
    EXPECT_TRUE(second.context.sync->get_config());
    EXPECT_FALSE(second.store().cloud_reauth_needed());

    // This device has an account now: another sign-in may only replace it when asked.
    auto again = run(attempt_new_device_sign_in(second.context, pool_, kEmail, kPassword,
                                                registered->secret_key_display, false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kAccountExists);
}

}  // namespace sign_in_test
}  // namespace
}  // namespace corvane::core::account
