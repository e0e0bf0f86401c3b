// The two-factor commands through the dispatcher against the cloud service in-process,
// whose clock the test holds still so that the codes of our own TOTP are known: set-up
// and confirmation, a second device's sign-in relayed with a code or a backup code,
// turning it off, new backup codes, rotation, the session gate and a session changed
// while the service answers, and the recovery-codes file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "cloud/routes/two_factor.hpp"
#include "core/rest/sign_in.hpp"
#include "crypto/kdf.hpp"
#include "crypto/totp.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/signin_fixture.hpp"

namespace corvane::desktop {
namespace {
namespace two_factor_commands_test {

namespace fs = std::filesystem;
using common::json::Value;
using testing::kEmail;
using testing::kPassword;

// Ten seconds into a time step.
constexpr std::int64_t kStart = 1'750'000'030;

// Binary mode keeps the bytes as they lie on disk, so the contents and sizes the export test
// compares are exact. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The mask drops the file-type bits, so a regular file with st_mode 0100600 comes back as 0600.
// The check is an EXPECT because gtest's ASSERT macros return without a value and do not compile
// in a function that has to return one.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// A test starts with the vault unlocked, this device signed in and two-factor still off. turn_on()
// enables it through the commands, and verify() plays the second device. Time on the service moves
// through advance(), which is what lets step() name the step the service is in.
class TwoFactorCommands : public testing::SigninHarness {
protected:
    // The order matters: the server has to be listening before its address goes into the
    // environment, and the account has to exist before the unlock and the sign-in that use it.
    void SetUp() override {
        SigninHarness::SetUp();
        cloud::ServiceOptions options;
        // With real time, a code computed just before a step boundary could be judged in the next
        // step. A clock that stands still keeps step() and the service in agreement for as long as
        // a test runs.
        options.clock = std::make_shared<common::FakeClock>(common::Timestamp{.seconds = kStart});
        server_ = std::make_unique<cloud::TestServer>(options);
        ::setenv("CORVANE_API_BASE", server_->base_url().c_str(), 1);
        make_account();
        // An unlock made in read-only mode leaves cloud sync unconfigured; the session gate test
        // relies on the same sequence to get its "Cloud sync not configured" answers. The mode is
        // switched off again straight away so that the commands under test run without it, and
        // sign_in() then configures sync.
        state_->update_recovery()->set_read_only(true);
        ASSERT_TRUE(run("unlock", unlock_body()).ok());
        state_->update_recovery()->set_read_only(false);
        sign_in();
    }
    void sign_in() {
        const auto login =
            run("cloud_login", R"({"serverUrl":")" + server_->base_url() + R"(","password":")" +
                                   kPassword + R"(","deviceName":"Laptop"})");
        ASSERT_TRUE(login.ok()) << login.json;
        // The sign-in's live connection comes up in the background; a test that counts the
        // requests it causes starts after it.
        const auto device =
            common::Uuid::parse(state_->sync_manager()->get_config().value().device_id).value();
        ASSERT_TRUE(
            server_->wait_until([&](cloud::Service& s) { return s.ws_peer(device).connected; }));
    }
    // Integer division gives the TOTP step: 1750000030 / 30 is 58333334, which began at
    // 1750000020. Advancing by multiples of 30 keeps the time ten seconds into a step.
    std::int64_t step() const { return (kStart + elapsed_) / 30; }
    // The server's clock and elapsed_ have to move together. If the clock were advanced directly
    // on the server, step() would fall behind and the codes made from it would belong to an
    // earlier step.
    void advance(std::int64_t by) {
        server_->advance_time(std::chrono::seconds(by));
        elapsed_ += by;
    }
    // A code of the authenticator the URI describes, as our own TOTP makes it.
    static std::string code_of(const std::string& otpauth_uri, std::int64_t step) {
        // TOTP is HOTP with the time step as its counter, so passing the step explicitly lets a
        // test ask for the code of the next step without moving the clock. Digits and algorithm
        // are read from the URI, not assumed, so the code follows whatever the service chose.
        const auto params = crypto::parse_totp_uri(otpauth_uri);
        EXPECT_TRUE(params);
        return crypto::generate_hotp(params->secret, static_cast<std::uint64_t>(step),
                                     params->digits, params->algorithm);
    }
    // The text goes into the JSON unescaped, so a password given here must contain no quote or
    // backslash.
    std::string password_body(std::string_view password = kPassword) const {
        return R"({"password":")" + std::string(password) + R"("})";
    }
    // Set-up and confirmation; the URI and the recovery codes.
    std::pair<std::string, Value> turn_on() {
        // Confirmation spends the code of the current step. A test that needs another code from
        // the same authenticator afterwards has to use step() + 1 or advance the clock first, or
        // the service answers that the code was reused.
        const auto setup = run("two_factor_setup");
        EXPECT_TRUE(setup.ok()) << setup.json;
        const std::string uri = setup.value()["otpauth_uri"].get<std::string>();
        const auto confirmed =
            run("two_factor_confirm", R"({"code":")" + code_of(uri, step()) + R"("})");
        EXPECT_TRUE(confirmed.ok()) << confirmed.json;
        return {uri, confirmed.value()["recovery_codes"]};
    }
    // A second device's password sign-in, which the service answers with a pending token.
    std::string pending_token() {
        // The sign-in calls the REST client directly instead of the cloud_login command, so it
        // leaves this device's own session alone and also works while the vault is locked. The
        // hash must come from the same password, secret key, email and KDF parameters as the
        // account's, or the service would refuse it before asking for a second factor.
        const auto transport = state_->http_client();
        const auto auth_hash = crypto::derive_auth_hash(
            crypto::derive_master_key_with_params(
                kPassword, crypto::SecretKey::from_display_string(secret_key_display_)->bytes(),
                kEmail, small_params())
                .value());
        auto outcome = core::rest::login(
            *transport, server_->base_url(),
            sync_protocol::LoginRequest{
                .email = kEmail,
                .auth_hash = common::SecretString(common::hex_encode(auth_hash.bytes())),
                .device_name = std::nullopt,
                .device_type = "desktop"});
        EXPECT_TRUE(outcome);
        // The login outcome is a variant: a pending sign-in is the alternative expected while
        // two-factor is on. If another one comes back, the expectation fails and an empty token is
        // returned instead of a null pointer being dereferenced.
        const auto* pending = std::get_if<core::rest::PendingSignIn>(&*outcome);
        EXPECT_NE(pending, nullptr);
        return pending ? std::string(pending->pending_token.view()) : std::string();
    }
    // A fresh password sign-in is made for every call, so a refused or spent pending token cannot
    // influence the next attempt. Two requests reach the service, first the login and then the
    // relayed code, which is why requests().back() after a call is the relay.
    testing::Result verify(const std::string& code) {
        return run("two_factor_verify", R"({"serverUrl":")" + server_->base_url() +
                                            R"(","pendingToken":")" + pending_token() +
                                            R"(","codeOrRecovery":")" + code + R"("})");
    }
    // Builds the complete error JSON, so comparing against it checks the member order and the zero
    // retry delay as well as the code.
    static std::string auth_request(std::string_view code) {
        return R"({"code":"auth_request","message":{"code":")" + std::string(code) +
               R"(","retry_after_seconds":0}})";
    }

    // Seconds added to the service's clock since kStart.
    std::int64_t elapsed_ = 0;
};

// Follows one authenticator from set-up to use. The code that confirms it is later offered again,
// which shows that confirmation and sign-in share one record of spent codes.
TEST_F(TwoFactorCommands, SetUpConfirmAndASecondDeviceSignsInWithACodeOrABackupCode) {
    EXPECT_EQ(run("two_factor_status").json,
              R"({"enabled":false,"recovery_codes_remaining":0,"confirmed_at":null})");
    const auto setup = run("two_factor_setup");
    ASSERT_TRUE(setup.ok()) << setup.json;
    // The set-up sends exactly {} with the session's bearer token.
    const auto sent = server_->requests().back();
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.route, cloud::routes::kTwoFactorSetup);
    // The expected token is taken from the sync configuration, so the header is compared with the
    // session actually in use.
    const auto config = state_->sync_manager()->get_config();
    bool bearer_sent = false;
    for (const auto& [name, value] : sent.headers)
        bearer_sent |= name == "authorization" &&
                       value == "Bearer " + std::string(config->access_token.view());
    EXPECT_TRUE(bearer_sent);

    const std::string uri = setup.value()["otpauth_uri"].get<std::string>();
    // Position 0 means that the answer begins with this member, which pins the order of the
    // serialized fields and not just their presence.
    EXPECT_EQ(setup.json.find(R"({"secret_base32":")"), 0u);
    // A wrong code must not use up the set-up: the confirmation after it succeeds with the same
    // URI.
    const auto wrong = run("two_factor_confirm", R"({"code":"000000"})");
    EXPECT_EQ(wrong.json, auth_request("auth/two_factor_invalid"));
    const auto confirmed =
        run("two_factor_confirm", R"({"code":")" + code_of(uri, step()) + R"("})");
    ASSERT_TRUE(confirmed.ok()) << confirmed.json;
    const Value codes = confirmed.value()["recovery_codes"];
    ASSERT_EQ(codes.size(), 10u);
    EXPECT_EQ(
        run("two_factor_status").json,
        R"({"enabled":true,"recovery_codes_remaining":10,"confirmed_at":"2025-06-15T15:07:10Z"})");

    // The relay needs no session: the vault is locked while the second device signs in.
    ASSERT_TRUE(run("lock").ok());
    // This code was spent by the confirmation, since the clock has not moved. The code of the next
    // step, 58333335, is accepted although the service is still in 58333334, so a code one step
    // ahead is within its tolerance.
    EXPECT_EQ(verify(code_of(uri, step())).json, auth_request("auth/two_factor_reused"));
    const auto by_code = verify(code_of(uri, step() + 1));
    ASSERT_TRUE(by_code.ok()) << by_code.json;
    const Value login = by_code.value();
    EXPECT_EQ(by_code.json.find(R"({"access_token":")"), 0u);
    EXPECT_EQ(login["totp_enabled"], true);
    EXPECT_EQ(login["kdf_params"]["memory_kb"], 64);
    // A backup code works once. The second attempt comes with a new pending token, so it is the
    // code itself that is reported as reused.
    const std::string backup = codes[4].get<std::string>();
    EXPECT_TRUE(verify(backup).ok());
    EXPECT_EQ(verify(backup).json, auth_request("auth/two_factor_reused"));
    // The relay's body: the device named by nothing, and always a desktop.
    const auto body = common::json::parse(server_->requests().back().body).value();
    EXPECT_EQ(body["device_name"], nullptr);
    EXPECT_EQ(body["device_type"], "desktop");
    // Three is the Laptop of SetUp() plus the two accepted verifications; the two refused attempts
    // leave no device behind.
    EXPECT_EQ(server_->devices(kEmail)->size(), 3u);
}

// The wrong-password round runs both commands first and must change nothing: the later
// regeneration succeeds only if two-factor is still on after the refused disable.
TEST_F(TwoFactorCommands, DisableAndRegenerateDeriveTheHashFromThePassword) {
    const auto [uri, codes] = turn_on();
    for (const char* command : {"two_factor_disable", "two_factor_regenerate"}) {
        EXPECT_EQ(run(command, password_body("not the password")).json,
                  auth_request("auth/invalid_credentials"))
            << command;
    }
    const auto renewed = run("two_factor_regenerate", password_body());
    ASSERT_TRUE(renewed.ok()) << renewed.json;
    const Value fresh = renewed.value()["recovery_codes"];
    ASSERT_EQ(fresh.size(), 10u);
    // Regeneration voids the whole old set. The first old code was not used before, yet it is
    // answered as invalid and not as reused, while a code of the new set signs in at once.
    EXPECT_EQ(verify(codes[0].get<std::string>()).json, auth_request("auth/two_factor_invalid"));
    EXPECT_TRUE(verify(fresh[0].get<std::string>()).ok());

    const auto off = run("two_factor_disable", password_body());
    // A command with nothing to return answers the JSON null, so this exact text stands for
    // success.
    EXPECT_EQ(off.json, "null");
    EXPECT_EQ(run("two_factor_status").value()["enabled"], false);
}

// The injected answers replace the service's own, so two-factor need not be on. The cases vary the
// 2xx status and give an empty body, text that is not JSON and an object; the result has to be
// null for all four, so the command must not depend on parsing the body.
TEST_F(TwoFactorCommands, AnyAnswerOfTheServiceToDisableIsSuccess) {
    const struct {
        unsigned status;
        const char* body;
    } answers[] = {{204, ""}, {200, ""}, {200, "not json"}, {202, "{}"}};
    for (const auto& a : answers) {
        cloud::Injection injection;
        injection.status = a.status;
        injection.body = a.body;
        server_->inject(cloud::routes::kTwoFactorDisable, injection);
        EXPECT_EQ(run("two_factor_disable", password_body()).json, "null") << a.status << a.body;
    }
}

// Both authenticators are followed by time step. The old one spends 58333334 in turn_on() and
// 58333335 to start the rotation; the new one then uses 58333336, 58333337 and 58333338. No code
// is offered twice, so a refusal here cannot come from reuse.
TEST_F(TwoFactorCommands, RotationReplacesTheAuthenticator) {
    const auto [uri, codes] = turn_on();
    EXPECT_EQ(run("two_factor_start_rotation",
                  R"({"password":")" + std::string(kPassword) + R"(","code":"000000"})")
                  .json,
              auth_request("auth/two_factor_invalid"));
    const auto started =
        run("two_factor_start_rotation", R"({"password":")" + std::string(kPassword) +
                                             R"(","code":")" + code_of(uri, step() + 1) + R"("})");
    ASSERT_TRUE(started.ok()) << started.json;
    EXPECT_EQ(started.json.find(R"({"rotation_id":")"), 0u);
    const std::string id = started.value()["rotation_id"].get<std::string>();
    const std::string new_uri = started.value()["otpauth_uri"].get<std::string>();

    // Checked for form before anything is sent.
    const auto sent_before = server_->requests().size();
    // The request count before and after shows that a malformed identifier is turned down locally,
    // without a round trip to the service.
    const auto bad = run("two_factor_confirm_rotation", R"({"rotationId":"nope","code":"1"})");
    EXPECT_EQ(bad.value()["code"], "invalid_input");
    EXPECT_TRUE(bad.value()["message"].get<std::string>().starts_with("Invalid UUID: "));
    EXPECT_EQ(server_->requests().size(), sent_before);

    // Two steps on, step() is 58333336, one past the last code the old authenticator spent.
    advance(60);
    std::string upper = id;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto confirmed =
        run("two_factor_confirm_rotation",
            R"({"rotationId":")" + upper + R"(","code":")" + code_of(new_uri, step()) + R"("})");
    ASSERT_TRUE(confirmed.ok()) << confirmed.json;
    EXPECT_EQ(confirmed.value()["enabled"], true);
    // The identifier was passed in upper case but has to leave in the form the service issued, so
    // the command must parse and reformat it instead of forwarding the text.
    EXPECT_EQ(common::json::parse(server_->requests().back().body).value()["rotation_id"], id);
    advance(30);
    // This code is the right one for the old secret and the current step and has not been used, so
    // its refusal shows that the old secret itself no longer counts.
    EXPECT_EQ(verify(code_of(uri, step())).json, auth_request("auth/two_factor_invalid"));
    EXPECT_TRUE(verify(code_of(new_uri, step())).ok());

    // A second rotation, abandoned: the identifier in its canonical form in the path.
    advance(30);
    const auto again =
        run("two_factor_start_rotation", R"({"password":")" + std::string(kPassword) +
                                             R"(","code":")" + code_of(new_uri, step()) + R"("})");
    ASSERT_TRUE(again.ok()) << again.json;
    const std::string second = again.value()["rotation_id"].get<std::string>();
    std::string upper_second = second;
    for (char& c : upper_second) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(run("two_factor_cancel_rotation", R"({"rotationId":")" + upper_second + R"("})").json,
              "null");
    EXPECT_EQ(server_->requests().back().path, "/api/v1/auth/2fa/rotation/" + second);
    // The first cancellation removed the pending rotation, so repeating it finds nothing and
    // reports an expired set-up instead of succeeding quietly.
    EXPECT_EQ(run("two_factor_cancel_rotation", R"({"rotationId":")" + second + R"("})").json,
              auth_request("auth/two_factor_setup_expired"));
}

TEST_F(TwoFactorCommands, TheGateWantsAnUnlockedVaultThenACloudSignIn) {
    // Several bodies are unacceptable in themselves, such as the identifier "nope", the empty code
    // list and the path in a missing folder. Getting the gate's error for them shows that the
    // session is checked before the arguments. A new two-factor command that needs the session
    // belongs in this table.
    const char* commands[][2] = {
        {"two_factor_status", "{}"},
        {"two_factor_setup", "{}"},
        {"two_factor_confirm", R"({"code":"123456"})"},
        {"two_factor_disable", R"({"password":"x"})"},
        {"two_factor_regenerate", R"({"password":"x"})"},
        {"two_factor_start_rotation", R"({"password":"x","code":"1"})"},
        {"two_factor_confirm_rotation", R"({"rotationId":"nope","code":"1"})"},
        {"two_factor_cancel_rotation", R"({"rotationId":"nope"})"},
        {"two_factor_export", R"({"path":"/nonexistent/x","recoveryCodes":[]})"},
    };
    ASSERT_TRUE(run("lock").ok());
    // Drops the requests made by SetUp(), so that the emptiness checks below count just what the
    // commands in the table send.
    server_->clear_requests();
    for (const auto& [name, body] : commands) {
        EXPECT_EQ(run(name, body).json, R"({"code":"session_locked","message":"vault is locked"})")
            << name;
    }
    EXPECT_TRUE(server_->requests().empty());
    // Unlocked again without the sign-in behind it.
    state_->update_recovery()->set_read_only(true);
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    state_->update_recovery()->set_read_only(false);
    // Same commands and bodies, now with the vault open: the error moves on to the missing cloud
    // configuration, and still nothing is sent.
    for (const auto& [name, body] : commands) {
        EXPECT_EQ(run(name, body).json,
                  R"({"code":"internal","message":"Cloud sync not configured"})")
            << name;
    }
    EXPECT_TRUE(server_->requests().empty());
}

// The authentication hash needs the secret key as well as the password. With the key gone from the
// keychain, both commands have to stop before contacting the service, even though the password
// given is correct.
TEST_F(TwoFactorCommands, WithoutTheSecretKeyNothingIsSent) {
    ASSERT_TRUE(desktop::delete_secret_key(*keychain_, kEmail));
    server_->clear_requests();
    for (const char* command : {"two_factor_disable", "two_factor_regenerate"}) {
        EXPECT_EQ(run(command, password_body()).json,
                  R"({"code":"secret_key_not_found","message":"SecretKey not found in Keychain"})")
            << command;
    }
    EXPECT_TRUE(server_->requests().empty());
}

// A lock or a sign-out while the service answers: the status is withheld, but recovery
// codes the service has issued still reach the user.
TEST_F(TwoFactorCommands, ASessionChangeWhileTheServiceAnswersWithholdsOnlyWhatCanBeAskedAgain) {
    // Runs a command on a second thread, waits until the service holds its request at the gate,
    // makes the change on the test's thread and then lets the answer go. The change therefore
    // falls between the request and its answer on every run. Releasing before change() would turn
    // this into a race.
    const auto held_answer = [&](cloud::Route route, std::string command, std::string body,
                                 const std::function<void()>& change) {
        auto gate = std::make_shared<cloud::Gate>();
        cloud::Injection held;
        held.gate = gate;
        server_->inject(route, held);
        std::promise<testing::Result> answered;
        std::thread call([&] { answered.set_value(run(command, body)); });
        EXPECT_TRUE(gate->wait_held(1, std::chrono::seconds(30)));
        change();
        gate->release();
        // Blocks until the command has answered. The join after it matters too: the thread refers
        // to this call's locals and must have finished before they go out of scope.
        auto result = answered.get_future().get();
        call.join();
        return result;
    };
    const auto lock = [&] { EXPECT_TRUE(run("lock").ok()); };
    // The service does answer here, but the vault was locked meanwhile, so the caller gets the
    // lock error. A status can simply be requested again later.
    const auto status =
        held_answer(cloud::routes::kTwoFactorStatus, "two_factor_status", "{}", lock);
    EXPECT_EQ(status.json, R"({"code":"session_locked","message":"vault is locked"})");
    state_->update_recovery()->set_read_only(true);
    ASSERT_TRUE(run("unlock", unlock_body()).ok());
    state_->update_recovery()->set_read_only(false);
    sign_in();

    // Signed out and the same session put back while the confirmation is answered.
    const auto saved = state_->sync_manager()->get_config();
    ASSERT_TRUE(saved);
    const auto setup = run("two_factor_setup");
    const std::string uri = setup.value()["otpauth_uri"].get<std::string>();
    const auto confirmed =
        held_answer(cloud::routes::kTwoFactorConfirm, "two_factor_confirm",
                    R"({"code":")" + code_of(uri, step()) + R"("})", [&] {
                        auto& sync = *state_->sync_manager();
                        // The restored configuration equals the saved one, so comparing contents
                        // would not reveal the change. The version is read after clear(), so the
                        // call is made against the state that clear() left.
                        sync.clear();
                        EXPECT_TRUE(sync.configure_if_current(*saved, sync.configuration_version(),
                                                              state_->session()->generation()));
                    });
    ASSERT_TRUE(confirmed.ok()) << confirmed.json;
    EXPECT_EQ(confirmed.value()["recovery_codes"].size(), 10u);

    // The vault stays locked from here on. The last check still works because verify() needs no
    // session, and it shows that the codes handed over are the ones the service now accepts.
    const auto renewed = held_answer(cloud::routes::kTwoFactorRegenerate, "two_factor_regenerate",
                                     password_body(), lock);
    ASSERT_TRUE(renewed.ok()) << renewed.json;
    EXPECT_TRUE(verify(renewed.value()["recovery_codes"][0].get<std::string>()).ok());
}

TEST_F(TwoFactorCommands, TheRecoveryCodesFileHoldsExactlyTheCodesOwnerOnly) {
    const auto [uri, codes] = turn_on();
    // The file exists beforehand with other content and mode 0644. That lets the test show that
    // refused lists leave it untouched, and that a successful export replaces the content and
    // narrows the permissions of an existing file.
    const fs::path file = dir_ / "corvane-2fa-recovery-codes.txt";
    {
        std::ofstream old(file);
        old << "old content";
    }
    fs::permissions(file, fs::perms(0644));
    const auto export_body = [&](const Value& list) {
        return common::json::dump(Value{{"path", file.string()}, {"recoveryCodes", list}});
    };

    Value nine = codes;
    nine.erase(nine.size() - 1);
    Value eleven = codes;
    // The added code has a valid shape, so the count of eleven is the one reason left to refuse
    // the list.
    eleven.push_back("ABCDEFGHIJ");
    const auto with_first = [&](std::string first) {
        Value list = codes;
        list[0] = std::move(first);
        return list;
    };
    // The lists fail by count or by one bad first code. The lower-case, hyphen, space and digit 1
    // variants are all ten characters long, so there it is the character that is refused; the last
    // has allowed letters but eleven of them.
    const Value refused[] = {nine,
                             eleven,
                             with_first("abcdefghij"),
                             with_first("ABCDE-FGHI"),
                             with_first("ABCDE FGHI"),
                             with_first("ABCDEFGHI1"),
                             with_first("ABCDEFGHIJK")};
    for (const auto& list : refused) {
        EXPECT_EQ(run("two_factor_export", export_body(list)).json,
                  R"({"code":"invalid_input","message":"Invalid 2FA recovery codes"})")
            << common::json::dump(list);
    }
    // The seven refusals must come before the file is opened for writing, since opening it could
    // already have emptied it.
    EXPECT_EQ(read_all(file), "old content");

    EXPECT_EQ(run("two_factor_export", export_body(codes)).json, "null");
    std::string expected =
        "Corvane \xE2\x80\x94 2FA recovery codes\n"
        "Each code replaces the second factor once. These codes do not decrypt your vault.\n"
        "Store outside your Corvane vault.\n\n";
    // The size is in bytes: the dash in the first line takes three in UTF-8. Ten codes of ten
    // characters with a newline each add 110, which gives the 258 checked below.
    EXPECT_EQ(expected.size(), 148u);
    for (const auto& code : codes) expected += code.get<std::string>() + "\n";
    EXPECT_EQ(read_all(file), expected);
    EXPECT_EQ(read_all(file).size(), 258u);
    EXPECT_EQ(mode_of(file), 0600u);

    // The export does not create missing folders. A failure to write is reported as an internal
    // error with its own prefix, unlike the invalid_input for a bad list.
    const auto missing_folder =
        run("two_factor_export",
            common::json::dump(Value{{"path", (dir_ / "no-such-folder" / "codes.txt").string()},
                                     {"recoveryCodes", codes}}));
    EXPECT_EQ(missing_folder.value()["code"], "internal");
    EXPECT_TRUE(missing_folder.value()["message"].get<std::string>().starts_with("Export: "));
}

}  // namespace two_factor_commands_test
}  // namespace
}  // namespace corvane::desktop
