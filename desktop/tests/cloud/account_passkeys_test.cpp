// Account passkeys end to end: the program's commands, with the software authenticator
// behind the platform's ceremony, against the cloud service in-process. One security key
// (the authenticator object) goes from the device that registered it to a new device,
// where it completes the sign-in in place of the code.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/routes/passkeys.hpp"
#include "common/json/json.hpp"
#include "core/rest/account_passkeys.hpp"
#include "core/rest/api_base.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/state/passkey_platform.hpp"
#include "desktop/state/pending_flows.hpp"
#include "desktop/testing/account_fixture.hpp"
#include "desktop/testing/passkey_doubles.hpp"
#include "desktop/testing/software_authenticator.hpp"

namespace corvane::desktop::account_testing {
namespace {
namespace account_passkeys_test {

using common::json::Value;
using Mode = testing::SoftwareAuthenticator::Mode;

// Registration, sign-in and each confirmation use this one password, so a refused password in
// these tests can only come from the literal wrong one in the revoke step.
constexpr std::string_view kPassword = "correct horse battery staple";
// The service's option, the service URL given to the platform and the expected origin are all
// built from this name and have to agree, although the requests themselves go to the test server's
// own base URL.
constexpr const char* kRp = "corvane.test";
constexpr const char* kEmail = "ivy@example.com";

// Members are assigned one by one, so a key given twice keeps its last value and an empty list
// gives an empty object.
Value args(std::initializer_list<std::pair<const std::string, Value>> members) {
    Value out = Value::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

// A ceremony command and the cancel that ends it are matched by this id. A new one for each
// attempt keeps an earlier cancellation from hitting a later attempt.
std::string fresh_id() { return common::Uuid::new_v4().to_string(); }

// For a failed command value() is the error object, and the passkey code sits one level down, as
// in {"message": {"code": "auth/passkey_busy"}}. The check is EXPECT because ASSERT macros cannot
// be used in a function that returns a value.
std::string passkey_code(const Result& result) {
    EXPECT_EQ(result.code(), "auth_request") << result.json;
    return result.value().at("message").at("code").get<std::string>();
}

// One service, one authenticator and one code counter serve all devices of a test, so a passkey
// added through one client can sign in on another. SetUp has to start the server before device()
// is used, and a device has to register with the second factor before add() or sign_in() can work
// as the tests expect.
class AccountPasskeys : public CloudClientTest {
protected:
    void SetUp() override {
        CloudClientTest::SetUp();
        cloud::ServiceOptions options;
        options.passkey_rp_id = kRp;
        // The last argument of setenv below is 1, so the address of this server replaces a value
        // that the variable already had.
        server_ = std::make_unique<cloud::TestServer>(std::move(options));
        ::setenv(std::string(core::rest::kApiBaseVariable).c_str(), server_->base_url().c_str(), 1);
    }

    // A device whose ceremonies run on the test's main thread with the one security key.
    Client& device(std::string_view name) {
        Client& client = new_client(name);
        // Each device gets the same authenticator object, so set_mode() and set_present() act on
        // all devices at once, including those created earlier in the test.
        client.state->passkey_platform()->install(main_thread_, key_);
        client.state->passkey_platform()->add_service_url_for_testing(std::string("https://") +
                                                                      kRp + "/api/v1");
        return client;
    }

    // Registers the account on `client` and turns the second factor on at the service.
    std::string register_with_second_factor(Client& client) {
        const Result result = run(client, "register",
                                  args({{"email", kEmail}, {"password", std::string(kPassword)}}));
        EXPECT_TRUE(result.ok()) << result.json;
        std::vector<std::string> codes;
        // Sixty codes, "100000" to "159000", in the order next_code() hands them out. "000000" is
        // not among them and can serve as the wrong code. A test that needs more than sixty codes
        // has to raise the limit here.
        for (int i = 100; i < 160; ++i) codes.push_back(std::to_string(i) + "000");
        EXPECT_TRUE(server_->enable_totp(kEmail, codes));
        // A new device cannot sign in with email and password alone: sign_in() needs this text as
        // well, so the tests with several devices keep it.
        return result.value().at("secret_key_display").get<std::string>();
    }
    // The first call gives "100000", the second "101000". The counter moves on even if the command
    // is then refused, so no code is presented twice.
    std::string next_code() { return std::to_string(code_++) + "000"; }

    // Blocks until the command ends. With Mode::Hold a ceremony would wait for a cancel that this
    // same thread could no longer send, so such tests use start() and wait() for it; here Hold is
    // only harmless if the command is refused before the ceremony.
    Result add(Client& client, const std::string& request_id, const std::string& name = "Key") {
        return run(client, "account_passkey_add",
                   args({{"requestId", request_id},
                         {"name", name},
                         {"password", std::string(kPassword)},
                         {"code", next_code()}}));
    }
    Value list(Client& client) {
        const Result result = run(client, "account_passkey_list");
        EXPECT_TRUE(result.ok()) << result.json;
        return result.ok() ? result.value() : Value();
    }
    // With the second factor on, the expected outcome is the error "two_factor_required", not
    // success. The client then holds the waiting sign-in, which a passkey or a code completes.
    Result sign_in(Client& client, const std::string& secret_key) {
        return run(client, "recover_account",
                   args({{"email", kEmail},
                         {"password", std::string(kPassword)},
                         {"secretKey", secret_key}}));
    }
    // Sends only a request id. The account and its token come from the sign-in already waiting in
    // the client, so sign_in() has to run first.
    Result complete_with_passkey(Client& client) {
        return run(client, "complete_recover_account_passkey", args({{"requestId", fresh_id()}}));
    }

    std::shared_ptr<testing::ThreadMainThread> main_thread_ =
        std::make_shared<testing::ThreadMainThread>();
    std::shared_ptr<testing::SoftwareAuthenticator> key_ =
        std::make_shared<testing::SoftwareAuthenticator>();
    // Has to equal the start of the loop in register_with_second_factor(), or the first codes
    // would not be in the service's list.
    int code_ = 100;
};

TEST_F(AccountPasskeys, RegisterListRenameAndRevoke) {
    Client& client = device("a");
    register_with_second_factor(client);

    Value listed = list(client);
    EXPECT_EQ(listed.at("available"), true);
    EXPECT_EQ(listed.at("rp_id"), kRp);
    EXPECT_EQ(listed.at("origins"), Value::array({"https://corvane.test"}));
    EXPECT_TRUE(listed.at("credentials").empty());

    // A wrong code is the service's refusal; nothing was started, so nothing is abandoned.
    Result result = run(client, "account_passkey_add",
                        args({{"requestId", fresh_id()},
                              {"name", "Key"},
                              {"password", std::string(kPassword)},
                              {"code", "000000"}}));
    EXPECT_EQ(passkey_code(result), "auth/two_factor_invalid");
    EXPECT_EQ(server_->count(cloud::routes::kPasskeyRegisterAbandon), 0U);

    result = add(client, fresh_id(), "Laptop key");
    ASSERT_TRUE(result.ok()) << result.json;
    // The command returns no id, so the test reads it from the listing before it can rename or
    // revoke.
    EXPECT_TRUE(result.value().is_null());
    listed = list(client);
    ASSERT_EQ(listed.at("credentials").size(), 1U);
    const Value passkey = listed.at("credentials")[0];
    EXPECT_EQ(passkey.at("name"), "Laptop key");
    EXPECT_EQ(passkey.at("rp_id"), kRp);
    // Registering does not count as a use; the time appears only after a sign-in, as the
    // next-device test checks.
    EXPECT_TRUE(passkey.at("last_used_at").is_null());
    const std::string id = passkey.at("id").get<std::string>();

    result = run(client, "account_passkey_rename", args({{"id", id}, {"name", "Desk key"}}));
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_EQ(list(client).at("credentials")[0].at("name"), "Desk key");

    // The code is valid here ("101000", after "100000" for the add), so the refusal is about the
    // password. The second attempt takes "102000" instead of repeating a code.
    result = run(client, "account_passkey_revoke",
                 args({{"id", id}, {"password", "not the password"}, {"code", next_code()}}));
    EXPECT_EQ(passkey_code(result), "auth/invalid_credentials");
    result = run(client, "account_passkey_revoke",
                 args({{"id", id}, {"password", std::string(kPassword)}, {"code", next_code()}}));
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_TRUE(list(client).at("credentials").empty());

    // Without the key (or on a computer that cannot run the ceremony) the list says so and
    // the registration stops before the password is used.
    key_->set_present(false);
    EXPECT_EQ(list(client).at("available"), false);
    // The successful registration has already raised this counter, so the check compares it with
    // its earlier value and not with zero.
    const std::size_t starts = server_->count(cloud::routes::kPasskeyRegisterStart);
    EXPECT_EQ(passkey_code(add(client, fresh_id())), "auth/passkey_unavailable");
    EXPECT_EQ(server_->count(cloud::routes::kPasskeyRegisterStart), starts);
}

TEST_F(AccountPasskeys, CancelledBusyAndLockedRegistrationsEndCleanly) {
    Client& client = device("a");
    register_with_second_factor(client);

    // Cancelled before it began: refused before any request.
    const std::string cancelled = fresh_id();
    // Cancelling an id with no running ceremony succeeds and is remembered, so a cancel that
    // overtakes its own command still stops it.
    ASSERT_TRUE(run(client, "cancel_account_passkey", args({{"requestId", cancelled}})).ok());
    const std::size_t lists = server_->count(cloud::routes::kListPasskeys);
    EXPECT_EQ(passkey_code(add(client, cancelled)), "auth/passkey_canceled");
    EXPECT_EQ(server_->count(cloud::routes::kListPasskeys), lists);

    // One ceremony at a time; cancelling the one waiting for the user abandons its
    // registration on the service.
    key_->set_mode(Mode::Hold);
    const std::string first = fresh_id();
    auto waiting = start(client, "account_passkey_add",
                         common::json::dump(args({{"requestId", first},
                                                  {"name", "Key"},
                                                  {"password", std::string(kPassword)},
                                                  {"code", next_code()}})));
    // Without this wait the second add could take the lease first, or the cancel could arrive
    // before the service has a registration to abandon, and the count of 1 below would not hold.
    ASSERT_TRUE(key_->wait_for_starts(1));
    EXPECT_EQ(passkey_code(add(client, fresh_id())), "auth/passkey_busy");
    ASSERT_TRUE(run(client, "cancel_account_passkey", args({{"requestId", first}})).ok());
    const Result ended = wait(std::move(waiting));
    EXPECT_EQ(passkey_code(ended), "auth/passkey_canceled");
    // One and not two: the add refused as busy had started nothing on the service.
    EXPECT_EQ(server_->count(cloud::routes::kPasskeyRegisterAbandon), 1U);
    EXPECT_TRUE(list(client).at("credentials").empty());

    // A lock while the user is asked ends the ceremony, abandons it and frees the lease.
    const std::string locked = fresh_id();
    waiting = start(client, "account_passkey_add",
                    common::json::dump(args({{"requestId", locked},
                                             {"name", "Key"},
                                             {"password", std::string(kPassword)},
                                             {"code", next_code()}})));
    // The count runs over the whole test. The busy add never reached the authenticator, so this
    // ceremony is the second start.
    ASSERT_TRUE(key_->wait_for_starts(2));
    ASSERT_TRUE(run(client, "lock").ok());
    const Result after_lock = wait(std::move(waiting));
    EXPECT_FALSE(after_lock.ok()) << after_lock.json;
    EXPECT_EQ(server_->count(cloud::routes::kPasskeyRegisterAbandon), 2U);
    EXPECT_TRUE(client.state->passkeys()->begin(common::Uuid::new_v4()).has_value());
    // The mode is still Hold, so this call returns only because the locked vault refuses it before
    // the ceremony.
    EXPECT_EQ(add(client, fresh_id()).message(), "vault is locked");
}

TEST_F(AccountPasskeys, APasskeySignsInOnANewDeviceAndOnlyOnce) {
    Client& first = device("a");
    const std::string secret_key = register_with_second_factor(first);
    ASSERT_TRUE(add(first, fresh_id(), "Travel key").ok());

    Client& second = device("b");
    ASSERT_EQ(sign_in(second, secret_key).code(), "two_factor_required");
    Result result = run(second, "two_factor_passkey_available");
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_EQ(result.value(), true);
    result = complete_with_passkey(second);
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_EQ(result.value().at("email"), kEmail);
    EXPECT_TRUE(second.state->session()->is_unlocked());
    EXPECT_TRUE(second.state->sync_manager()->get_config().has_value());
    // Read through the first device although the second signed in, so the time of use must have
    // come by way of the service.
    EXPECT_FALSE(list(first).at("credentials")[0].at("last_used_at").is_null());
    // The waiting sign-in went with its success.
    EXPECT_EQ(run(second, "two_factor_passkey_available").message(), "Two-factor session expired");

    // The same assertion presented for another waiting sign-in is refused.
    Value verified;
    // Takes the body of the last verify request the server recorded. If there was none, the value
    // stays a non-object and the assertion below stops the test.
    for (const auto& request : server_->requests())
        if (request.route == cloud::routes::kPasskeySignInVerify)
            verified = common::json::parse(request.body).value();
    ASSERT_TRUE(verified.is_object());
    Client& third = device("c");
    ASSERT_EQ(sign_in(third, secret_key).code(), "two_factor_required");
    common::SecretString token;
    {
        // The token is read under the lock, and the block ends the guard at once because later
        // commands on this device use the same waiting sign-in. try_lock makes a lock held
        // elsewhere fail the test instead of hanging it.
        auto guard = third.state->pending_account_recovery()->mutex().try_lock();
        ASSERT_TRUE(guard);
        token = third.state->pending_account_recovery()->value()->pending_token;
    }
    // Calls the REST function directly, since the command would run a new ceremony. The token is
    // the third device's own and still valid, while ceremony id and credential are those the
    // second device already used, so the refusal is for the spent ceremony.
    auto replayed = core::rest::verify_passkey_second_factor(
        *third.state->http_client(), core::rest::builtin_api_base(),
        sync_protocol::PasskeyVerifyRequest{
            .ceremony_id =
                common::Uuid::parse(verified.at("ceremony_id").get<std::string>()).value(),
            .credential = verified.at("credential"),
            .device_type = "desktop",
            .pending_token = std::move(token)});
    ASSERT_FALSE(replayed);
    EXPECT_EQ(AppError::from(replayed.error()),
              AppError::auth_request("auth/passkey_ceremony_expired", 0));

    // A revoked passkey no longer signs in; the waiting sign-in stays for a code.
    const std::string id = list(first).at("credentials")[0].at("id").get<std::string>();
    ASSERT_TRUE(run(first, "account_passkey_revoke",
                    args({{"id", id}, {"password", std::string(kPassword)}, {"code", next_code()}}))
                    .ok());
    result = run(third, "two_factor_passkey_available");
    ASSERT_TRUE(result.ok()) << result.json;
    // The key is present and the third device took no part in the revocation, so the answer
    // reflects the account's state at the service.
    EXPECT_EQ(result.value(), false);
    EXPECT_EQ(passkey_code(complete_with_passkey(third)), "auth/passkey_unavailable");
    EXPECT_FALSE(third.state->session()->is_unlocked());
    // Neither the replay nor the unavailable passkey used up the waiting sign-in. The code is
    // "102000", after one for the add and one for the revocation.
    result =
        run(third, "complete_recover_account_two_factor", args({{"codeOrRecovery", next_code()}}));
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_TRUE(third.state->session()->is_unlocked());
}

TEST_F(AccountPasskeys, ACancelledPasskeySignInLeavesTheSignInWaiting) {
    Client& first = device("a");
    const std::string secret_key = register_with_second_factor(first);
    ASSERT_TRUE(add(first, fresh_id()).ok());

    Client& second = device("b");
    EXPECT_EQ(run(second, "two_factor_passkey_available").message(), "Two-factor session expired");
    ASSERT_EQ(sign_in(second, secret_key).code(), "two_factor_required");
    // Set only after add() has finished, because the registration needs the authenticator to
    // answer.
    key_->set_mode(Mode::Hold);
    const std::string request = fresh_id();
    // The registration has already used the authenticator, so the wait below is for one start more
    // than this count.
    const std::size_t starts = key_->requests().size();
    auto waiting = start(second, "complete_recover_account_passkey",
                         common::json::dump(args({{"requestId", request}})));
    ASSERT_TRUE(key_->wait_for_starts(starts + 1));
    ASSERT_TRUE(run(second, "cancel_account_passkey", args({{"requestId", request}})).ok());
    EXPECT_EQ(passkey_code(wait(std::move(waiting))), "auth/passkey_canceled");
    EXPECT_EQ(server_->count(cloud::routes::kPasskeySignInVerify), 0U);
    EXPECT_FALSE(second.state->session()->is_unlocked());

    // The user declines at the prompt: still waiting, and a new attempt succeeds.
    key_->set_mode(Mode::Decline);
    EXPECT_EQ(passkey_code(complete_with_passkey(second)), "auth/passkey_canceled");
    // The mode stays until it is changed, so without this line the next attempt would be declined
    // as well.
    key_->set_mode(Mode::Answer);
    const Result result = complete_with_passkey(second);
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_TRUE(second.state->session()->is_unlocked());
}

}  // namespace account_passkeys_test
}  // namespace
}  // namespace corvane::desktop::account_testing
