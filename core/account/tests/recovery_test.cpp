// The Recovery Code and password-reset protocols: the text rules, the reading of the
// service's answers, and the flows against the cloud service running in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "cloud/test_server.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/credentials.hpp"
#include "core/account/password_reset.hpp"
#include "core/account/recovery.hpp"
#include "core/account/tests/account_fixture.hpp"
#include "core/rest/account.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/recovery.hpp"
#include "core/rest/sign_in.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/recovery.hpp"

namespace corvane::core::account {
namespace {
namespace recovery_test {

using testing::code_name;
using testing::interface_message;
namespace json = common::json;
namespace rest = core::rest;
namespace sp = sync_protocol;
using cloud::Route;

// Already trimmed and in lower case, so it equals its own normalized form and the tests can derive
// keys from it directly.
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kNewPassword = "a brand new master password";

std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

// ---- Text rules

TEST(RecoveryText, CodesAreBroughtIntoTheirCanonicalForm) {
    // 26 base32 characters: six groups of four and a last group of two.
    const std::string canonical = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ";
    const struct {
        const char* typed;
        std::string expected;
    } cases[] = {
        {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ", canonical},
        {"abcd-efgh-ijkl-mnop-qrst-uvwx-yz", canonical},
        {"abcdefghijklmnopqrstuvwxyz", canonical},
        {" \t\u3000abcdefghijklmnopqrstuvwxyz\n", canonical},
        {"AB-CDEFGH-IJKLMNOPQRSTUVWX-YZ", canonical},
        // Not base32 (0, 1, 8, 9) or not 26 characters: upper-cased, hyphens kept.
        {"abcd-efgh-ijkl-mnop-qrst-uvwx-y0", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-Y0"},
        {"abcd-efgh-ijkl-mnop-qrst-uvwx-y", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-Y"},
        {"abcd-efgh-ijkl-mnop-qrst-uvwx-yza", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZA"},
        {" 2345-6777-aaaa-bbbb-cccc-dddd-é ", "2345-6777-AAAA-BBBB-CCCC-DDDD-é"},
        {"", ""},
    };
    // Hyphens may be missing or misplaced as long as 26 base32 characters remain; they are then
    // regrouped. Anything else is not reported as an error here: it comes back trimmed and with
    // ASCII letters upper-cased, which is why the é in the ninth case stays small.
    for (const auto& c : cases)
        EXPECT_EQ(normalize_recovery_code_input(c.typed).view(), c.expected) << c.typed;
    // A generated code is already canonical.
    const auto code = crypto::RecoveryCode::generate();
    ASSERT_TRUE(code);
    // Normalizing must leave a generated code unchanged, or a code copied exactly as it was shown
    // would no longer match.
    EXPECT_EQ(normalize_recovery_code_input(code->text().view()).view(), code->text().view());
}

// In the case with the broken byte the literal is split after \xff because a hex escape takes in
// every hex digit that follows, and the letter A would count as one.
TEST(RecoveryText, EmailsAreTrimmedAndOnlyAsciiIsLowered) {
    EXPECT_EQ(normalize_account_email("  Ada@Example.COM \u00a0"), "ada@example.com");
    // The leading em space goes, and É keeps its case because it lies outside ASCII, while the
    // letters after it are lowered.
    EXPECT_EQ(normalize_account_email("\u2003ÉLODIE@Example.com"), "Élodie@example.com");
    EXPECT_EQ(normalize_account_email(" \t "), "");
    // A broken byte at either end is text, not space.
    EXPECT_EQ(normalize_account_email("\xff"
                                      "A "),
              "\xff"
              "a");
    EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
}

// The second hash runs over the 64 hex characters, not over the 32 raw bytes. Hashing the bytes
// would give another value, and the service would not recognise the password.
TEST(RecoveryText, DoubledHashIsTheHashOfTheHexText) {
    std::array<std::uint8_t, 32> raw{};
    // The bytes run 0x00, 0x11, 0x22 up to 0xff at index 15, then wrap to 0x10 at index 16. Values
    // such as 0xaa put letters into the hex text, so its letter case affects the second hash.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 0x11 % 256);
    const crypto::Key32 hash{std::span<const std::uint8_t, 32>(raw)};
    const std::string hex = common::hex_encode(hash.bytes());
    EXPECT_EQ(doubled_hash_hex(hash),
              common::hex_encode(crypto::sha256({crypto::as_bytes(hex)}).bytes()));
    EXPECT_EQ(doubled_hash_hex(hash).size(), 64U);
}

// ---- Reading the service's answers

json::Value start_answer() {
    // The sealed members hold just three bytes, because the reader checks that they are valid
    // base64 and does not try to open them. The public keys have their real length of 32 bytes.
    // The extra member shows that unknown names do not make an answer fail.
    const std::vector<std::uint8_t> blob{1, 2, 3};
    const std::vector<std::uint8_t> key(32, 7);
    return json::Value{{"enc_recovery_key", b64(blob)},
                       {"key_generation", 1},
                       {"enc_recovery_v1_vault_key", b64(blob)},
                       {"enc_recovery_v1_share_ed25519_sk", b64(blob)},
                       {"enc_recovery_v1_share_x25519_sk", b64(blob)},
                       {"share_ed25519_pk", b64(key)},
                       {"share_x25519_pk", b64(key)},
                       {"ignored", true}};
}

TEST(RecoveryAnswers, StartAnswerIsCheckedMemberByMember) {
    struct Case {
        const char* name;
        // Edits a complete answer in place, so that a case differs from an accepted one in a
        // single member.
        std::function<void(json::Value&)> change;
        const char* code;  // empty: accepted
        const char* message;
    };
    // A bad symmetric key is reported as internal, a bad generation or other key as
    // key_material_invalid. A member of the wrong type or with broken base64 gets the same words
    // as an absent one. The generation must fit 32 signed bits: 2147483648 is one too many and
    // counts as missing, while 0 and -1 fit but are refused as legacy, with a message of their
    // own.
    const Case cases[] = {
        {"complete", [](json::Value&) {}, "", ""},
        {"no symmetric key", [](json::Value& v) { v.erase("enc_recovery_key"); }, "internal",
         "Missing enc_recovery_key in response"},
        {"symmetric key as numbers",
         [](json::Value& v) {
             v["enc_recovery_key"] = {1, 2};
         },
         "internal", "Missing enc_recovery_key in response"},
        {"symmetric key unpadded", [](json::Value& v) { v["enc_recovery_key"] = "AQID="; },
         "internal", "Missing enc_recovery_key in response"},
        {"generation missing", [](json::Value& v) { v.erase("key_generation"); },
         "key_material_invalid", "Missing key generation"},
        {"generation as text", [](json::Value& v) { v["key_generation"] = "1"; },
         "key_material_invalid", "Missing key generation"},
        {"generation fractional", [](json::Value& v) { v["key_generation"] = 1.5; },
         "key_material_invalid", "Missing key generation"},
        {"generation beyond 32 bits", [](json::Value& v) { v["key_generation"] = 2147483648LL; },
         "key_material_invalid", "Missing key generation"},
        {"generation 0", [](json::Value& v) { v["key_generation"] = 0; }, "key_material_invalid",
         "unsupported legacy key generation"},
        {"generation -1", [](json::Value& v) { v["key_generation"] = -1; }, "key_material_invalid",
         "unsupported legacy key generation"},
        {"no vault key", [](json::Value& v) { v.erase("enc_recovery_v1_vault_key"); },
         "key_material_invalid", "Missing enc_recovery_v1_vault_key"},
        {"signing key not base64",
         [](json::Value& v) { v["enc_recovery_v1_share_ed25519_sk"] = "**"; },
         "key_material_invalid", "Missing enc_recovery_v1_share_ed25519_sk"},
        {"no x25519 public key", [](json::Value& v) { v.erase("share_x25519_pk"); },
         "key_material_invalid", "Missing share_x25519_pk"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one case's change cannot leak into the next.
        json::Value answer = start_answer();
        c.change(answer);
        const auto read = read_recovery_start_answer(answer);
        if (std::string_view(c.code).empty()) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            EXPECT_EQ(read->key_generation, 1);
            EXPECT_EQ(read->share_x25519_pk.size(), 32U);
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(code_name(read.error()), c.code) << c.name;
        EXPECT_EQ(read.error().message(), c.message) << c.name;
    }
    // An array has none of the members, yet the symmetric key is the one named, so it is checked
    // before the others. The order decides which error the user sees when several members are
    // missing.
    EXPECT_EQ(read_recovery_start_answer(json::Value::array()).error().message(),
              "Missing enc_recovery_key in response");
}

// Builds the error that a refused request would give. A body that is not JSON, such as <html>,
// becomes a null value, so the sorting has only the status and the prepared message to go by.
rest::EndpointError refused(std::uint16_t status, std::string body, std::string message) {
    auto parsed = json::parse(body);
    return rest::status_failure(status, parsed ? *parsed : json::Value(nullptr),
                                std::move(message));
}

// One row for the three tables of refusals: the error that goes in, then the code, message and
// wait that must come out.
struct FailureCase {
    const char* name;
    rest::EndpointError error;
    // Whether the user had sent a second-factor code. Only the password reset's sorting takes it;
    // the start and completion tables fill it in without effect.
    bool code_given;
    const char* code;
    std::string message;  // for auth_request: the cloud's code
    // Seconds to wait before another try. Zero means that no usable wait was given.
    std::uint64_t retry = 0;
};

void expect_failure(const FailureCase& c, const CoreError& error) {
    EXPECT_EQ(code_name(error), c.code) << c.name;
    EXPECT_EQ(interface_message(error), c.message) << c.name;
    EXPECT_EQ(error.retry_after_secs(), c.retry) << c.name;
}

TEST(RecoveryAnswers, StartAndCompleteRefusalsAreSortedInOrder) {
    // A known code in the body is looked at before the status: a 401 with auth/two_factor_invalid
    // is an auth_request, a plain 401 is a wrong password. An unknown code such as other/thing is
    // passed over, and the 400 decides. A wait of 30 is kept, while -3 and 1.5 become 0 without
    // losing the code they came with.
    const FailureCase start[] = {
        {"no answer", rest::transport_failure("recovery/start: refused"), false, "network_error",
         "recovery/start: refused"},
        {"not JSON", rest::decode_failure(200, "parse start: x"), false, "internal",
         "parse start: x"},
        {"second-factor code first", refused(401, R"({"code":"auth/two_factor_invalid"})", "x"),
         false, "auth_request", "auth/two_factor_invalid"},
        {"rate limit with a wait",
         refused(429, R"({"code":"rate_limit/exceeded","retry_after_seconds":30})", "x"), false,
         "auth_request", "rate_limit/exceeded", 30},
        {"negative wait",
         refused(429, R"({"code":"auth/unavailable","retry_after_seconds":-3})", "x"), false,
         "auth_request", "auth/unavailable"},
        {"fractional wait",
         refused(429, R"({"code":"auth/two_factor_reused","retry_after_seconds":1.5})", "x"), false,
         "auth_request", "auth/two_factor_reused"},
        {"400 with a message", refused(400, R"({"message":"bad email"})", "x"), false,
         "key_material_invalid", "bad email"},
        {"400 without", refused(400, R"({"code":"other/thing"})", "x"), false,
         "key_material_invalid", "Recovery failed"},
        {"401", refused(401, R"({"message":"Invalid recovery credentials"})", "x"), false,
         "wrong_password", "邮箱或 Recovery Code 有误，或该账户未设置过 Recovery Code"},
        {"429 without a code",
         refused(429, "{}", "recovery/start HTTP 429 Too Many Requests: Recovery failed"), false,
         "network_error", "recovery/start HTTP 429 Too Many Requests: Recovery failed"},
    };
    for (const auto& c : start) expect_failure(c, recovery_start_failure(c.error));

    // The message two_factor_required is recognised under any status, here a 500, but a known code
    // in the same body goes first. A 401 speaks of the second factor at this step, not of the
    // Recovery Code as it does at the start. A message that is a number is treated as absent and
    // the general text takes its place.
    const FailureCase complete[] = {
        {"no answer", rest::transport_failure("recovery/complete: timeout"), false, "network_error",
         "recovery/complete: timeout"},
        {"second factor asked, any status",
         refused(500, R"({"message":"two_factor_required"})", "x"), false, "two_factor_required",
         "Two-factor verification required"},
        {"second-factor code wins",
         refused(403, R"({"code":"auth/two_factor_invalid","message":"two_factor_required"})", "x"),
         false, "auth_request", "auth/two_factor_invalid"},
        {"400", refused(400, R"({"message":"Sealed keys must not be empty"})", "x"), false,
         "key_material_invalid", "Sealed keys must not be empty"},
        {"400 with a number", refused(400, R"({"message":4})", "x"), false, "key_material_invalid",
         "Recovery completion failed"},
        {"401", refused(401, R"({"message":"invalid code"})", "x"), true, "wrong_password",
         "Invalid two-factor code"},
        {"502",
         refused(502, "", "recovery/complete HTTP 502 Bad Gateway: Recovery completion failed"),
         false, "network_error",
         "recovery/complete HTTP 502 Bad Gateway: Recovery completion failed"},
    };
    for (const auto& c : complete) expect_failure(c, recovery_complete_failure(c.error));
}

TEST(RecoveryAnswers, ResetRefusalsAreSortedInOrder) {
    // The same 401 has two meanings: if a second-factor code was sent, that code was wrong; if
    // not, the request itself is refused as invalid_input. Unlike in the recovery tables, a 429
    // without a known code is rate_limited here and not a network_error, and the demand for a
    // second factor reads 2FA_REQUIRED.
    const FailureCase cases[] = {
        {"no answer", rest::transport_failure("reset-password failed: refused"), false,
         "network_error", "reset-password failed: refused"},
        {"second-factor code", refused(401, R"({"code":"auth/two_factor_invalid"})", "x"), true,
         "auth_request", "auth/two_factor_invalid"},
        {"second factor asked by a 500", refused(500, R"({"message":"two_factor_required"})", "x"),
         false, "two_factor_required", "2FA_REQUIRED"},
        {"429 not JSON", refused(429, "<html>", "x"), false, "rate_limited", "reset failed"},
        {"429 with a message", refused(429, R"({"message":"slow down"})", "x"), false,
         "rate_limited", "slow down"},
        {"401 with a code", refused(401, R"({"message":"invalid code"})", "x"), true,
         "wrong_password", "Invalid two-factor code"},
        {"401 without a code",
         refused(401, R"({"message":"no"})", "reset-password HTTP 401 Unauthorized: no"), false,
         "invalid_input", "reset-password HTTP 401 Unauthorized: no"},
        {"expired token",
         refused(400, R"({"message":"Invalid or expired reset token"})",
                 "reset-password HTTP 400 Bad Request: Invalid or expired reset token"),
         false, "invalid_input",
         "reset-password HTTP 400 Bad Request: Invalid or expired reset token"},
        {"503", refused(503, "", "reset-password HTTP 503 Service Unavailable: reset failed"),
         false, "network_error", "reset-password HTTP 503 Service Unavailable: reset failed"},
    };
    for (const auto& c : cases) expect_failure(c, password_reset_failure(c.error, c.code_given));
}

TEST(RecoveryAnswers, ResetKeyGenerationMustBeAUsableGeneration) {
    // The number must be a positive integer of at most 2147483647, the largest signed 32-bit
    // value. 2.0 is refused although it equals 2, because the JSON type counts and not just the
    // value. A body that is not an object gives no generation instead of failing.
    const struct {
        const char* body;
        std::optional<std::int32_t> expected;
    } cases[] = {
        {R"({"key_generation":2})", 2},
        {R"({"key_generation":2147483647,"other":1})", 2147483647},
        {R"({"key_generation":0})", std::nullopt},
        {R"({"key_generation":-1})", std::nullopt},
        {R"({"key_generation":2147483648})", std::nullopt},
        {R"({"key_generation":"2"})", std::nullopt},
        {R"({"key_generation":2.0})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([2])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reset_answer_key_generation(json::parse(c.body).value()), c.expected) << c.body;
}

TEST(RecoveryAnswers, ResetRequestCarriesTheBundleAndTheTokenAsReceived) {
    auto bundle = crypto::register_account(kPassword, kEmail, crypto::KdfParams{});
    ASSERT_TRUE(bundle);
    // Spoils the name in the bundle on purpose: the request must still say argon2id, so the name
    // is not copied from here.
    bundle->kdf_params.algorithm = "something else";
    const auto without = build_password_reset_request(*bundle, kEmail, " tok ", std::nullopt);
    const std::string text(json::write_secret(without).view());
    const auto value = json::parse(text).value();
    // The token keeps its spaces. It belongs to the service, and trimming it could turn it into a
    // different token.
    EXPECT_EQ(value["token"], " tok ");
    EXPECT_FALSE(value.contains("totp_code"));
    EXPECT_EQ(value["kdf_params"]["algorithm"], "argon2id");
    EXPECT_EQ(value["auth_hash_doubled"], doubled_hash_hex(bundle->auth_hash));
    EXPECT_EQ(value["share_pubkey_fingerprint"].size(), 32U);
    // Keys ascend, as the service's free-form reader expects.
    EXPECT_EQ(text.find("\"auth_hash_doubled\""), 1U);
    EXPECT_LT(text.find("\"share_x25519_pk\""), text.find("\"token\""));
    // A code that is given is written even if it has no characters; only nullopt leaves the member
    // out.
    const auto with = build_password_reset_request(*bundle, kEmail, "t", common::SecretString(""));
    EXPECT_EQ(json::parse(json::write_secret(with).view()).value()["totp_code"], "");
}

// ---- Against the service

class RecoveryFlows : public testing::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        // Recovery codes are stretched five times per attempt; the costs do not change
        // what is sealed or sent, only how long it takes.
        crypto::set_recovery_costs_for_testing(crypto::KdfParams{
            .algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 1});
    }
    // The lowered costs are set through a free function and would outlast this fixture, so they
    // are withdrawn here before the base class cleans up.
    void TearDown() override {
        crypto::set_recovery_costs_for_testing(std::nullopt);
        AccountTest::TearDown();
    }

    // A registered account with real keys and a Recovery Code deposited for it.
    struct Deposited {
        crypto::RegistrationBundle bundle;
        // The code as the user would see it, for tests to type back in. The service receives only
        // a hash derived from it and keys sealed with it.
        std::string code;
    };
    // Walks the real path of a new account: build the keys, register them, obtain a device's
    // access token, then seal the same keys under a fresh Recovery Code and upload them. The email
    // goes into the key derivation as given, so pass it in normalized form.
    Deposited register_with_recovery_code(const std::string& email) {
        // The costs must be the same as in the derivation of the master key below. Other costs
        // would give another master key, and the sealed symmetric key would not open.
        auto bundle = crypto::register_account(kPassword, email, crypto::new_account_costs());
        EXPECT_TRUE(bundle);
        const auto& keys = bundle->account_keys;
        sp::RegisterRequest registration{
            .email = email,
            .auth_hash_doubled = doubled_hash_hex(bundle->auth_hash),
            .enc_symmetric_key = bundle->enc_symmetric_key,
            .kdf_params = {},
            .keys = {.enc_vault_key = keys.enc_vault_key,
                     .enc_share_ed25519_sk = keys.enc_share_ed25519_sk,
                     .enc_share_x25519_sk = keys.enc_share_x25519_sk,
                     .share_ed25519_pk = keys.share_ed25519_pk,
                     .share_x25519_pk = keys.share_x25519_pk,
                     .share_pubkey_fingerprint = keys.share_pubkey_fingerprint}};
        // EXPECT is used in this helper because the ASSERT macros return without a value and so
        // cannot stand in a function that returns one. After a failure the helper therefore runs
        // on.
        EXPECT_TRUE(rest::register_account(client(), server_->base_url(), registration));
        auto device = server_->create_device(email);
        EXPECT_TRUE(device);

        // Password, secret key and email together give the master key, which opens the account's
        // sealed symmetric key. The plain symmetric key is needed so that it can be sealed a
        // second time, under the Recovery Code.
        auto master = crypto::derive_master_key_with_params(kPassword, bundle->secret_key.bytes(),
                                                            email, crypto::new_account_costs());
        auto symmetric = crypto::SymmetricKey::decrypt_with(*master, bundle->enc_symmetric_key);
        EXPECT_TRUE(symmetric);
        auto code = crypto::RecoveryCode::generate();
        // The symmetric key, the vault key and both private share keys are sealed under the code,
        // so recovery needs neither the old password nor the old secret key. The doubled hash lets
        // the service check the code without receiving it.
        sp::RecoverySetupRequest setup{
            .enc_recovery_key = code->encrypt_symmetric_key(*symmetric).value(),
            .enc_recovery_v1_share_ed25519_sk =
                code->encrypt_blob(keys.share_ed25519_sk.bytes()).value(),
            .enc_recovery_v1_share_x25519_sk =
                code->encrypt_blob(keys.share_x25519_sk.bytes()).value(),
            .enc_recovery_v1_vault_key = code->encrypt_blob(keys.vault_key.bytes()).value(),
            .recovery_auth_hash_doubled = doubled_hash_hex(code->auth().value())};
        EXPECT_TRUE(
            rest::setup_recovery(client(), server_->base_url(), device->access_token, setup));
        // The name keys refers into the bundle that is moved away here, so it must not be used
        // after this point.
        return {std::move(*bundle), std::string(code->text().view())};
    }

    // The device's own transport, so that direct REST calls take the same way to the test server
    // as the flows do.
    const rest::Transport& client() const { return *device_.context.transport; }
    const AccountContext& context() const { return device_.context; }
    CoreResult<void> request_reset(std::string email) {
        return run(request_password_reset(context(), pool_, std::move(email)));
    }

    // Initialized while the fixture is constructed, which is before SetUp runs. It is a reference,
    // so the fixture's subclass does not own the device.
    testing::Device& device_ = new_device("a");
};

TEST_F(RecoveryFlows, ForgotPasswordSendsTheEmailAsTypedAndLeavesATokenWithTheService) {
    // A made-up hash and no keys are enough here, since asking for a reset token involves neither.
    ASSERT_TRUE(server_->create_account(
        {.email = kEmail, .auth_hash = std::string(64, 'a'), .keys = std::nullopt}));
    EXPECT_TRUE(request_reset("ada@example.com"));
    EXPECT_TRUE(server_->last_reset_token(kEmail));
    // Unknown or oddly typed addresses are the service's to judge: same answer.
    server_->clear_requests();
    // The spaces and capitals must reach the service untouched, as the body below shows.
    // Normalizing belongs to other steps.
    EXPECT_TRUE(request_reset(" Ada@Example.com "));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body, R"({"email":" Ada@Example.com "})");
    EXPECT_EQ(requests[0].path, "/api/v1/auth/forgot-password");
    // The user has forgotten the password and has no session, so the request must go out without
    // an authorization header.
    EXPECT_TRUE(std::ranges::none_of(requests[0].headers,
                                     [](const auto& h) { return h.first == "authorization"; }));

    // The answer carries a message on purpose: the error may name only the status, and "not read"
    // must not turn up in it.
    server_->inject(
        Route::ForgotPassword,
        {.status = 404, .headers = {}, .body = R"({"message":"not read"})", .gate = nullptr});
    const auto refused = request_reset("ada@example.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_name(refused.error()), "network_error");
    EXPECT_EQ(refused.error().message(), "forgot-password HTTP 404 Not Found");

    // No answer at all.
    server_->stop();
    // Without an answer the text begins with "failed:" instead of a status. What follows comes
    // from the transport, so only the beginning is compared.
    const auto dropped = request_reset("ada@example.com");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(code_name(dropped.error()), "network_error");
    EXPECT_TRUE(dropped.error().message().starts_with("forgot-password failed: "))
        << dropped.error().message();
}

TEST_F(RecoveryFlows, SetupNeedsACloudSession) {
    // The device has not signed in. The refusal comes from the client itself, and the count below
    // shows that no setup request went out.
    const auto refused = run(setup_recovery_code(context(), pool_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_name(refused.error()), "internal");
    EXPECT_EQ(refused.error().message(), "未登录云端，无法上传 Recovery Code");
    EXPECT_EQ(server_->count(Route::RecoverySetup), 0U);
}

TEST_F(RecoveryFlows, CommitRefusesBeforeSendingAnything) {
    // Any stored account blocks both flows, here one with a different email. Going on would put a
    // second account's keys on a device that already has one.
    AccountMeta meta;
    meta.email = "Other@example.com";
    meta.created_at = "2024-05-01T08:15:30+00:00";
    ASSERT_TRUE(device_.store().save(meta));

    // ABCD is no well-formed Recovery Code, yet the error is about the stored account, so that
    // check comes before any look at the code.
    auto recovered = run(commit_recovery_with_code(context(), pool_, kEmail, "ABCD", kNewPassword,
                                                   std::nullopt, false));
    ASSERT_FALSE(recovered);
    EXPECT_EQ(code_name(recovered.error()), "invalid_input");
    EXPECT_EQ(recovered.error().message(), "本设备已存在账户，请先登出再恢复。");

    auto reset =
        run(commit_password_reset(context(), pool_, kEmail, "token", kNewPassword, std::nullopt));
    ASSERT_FALSE(reset);
    EXPECT_EQ(code_name(reset.error()), "invalid_input");
    EXPECT_EQ(reset.error().message(),
              "Remove the current device account before resetting another account");
    // Not one request may have been sent, since a completed recovery or reset would change the
    // account at the service while this device could not take it over.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(RecoveryFlows, WrongCodeAndSecondFactorAreRefusedByTheService) {
    const auto deposited = register_with_recovery_code(kEmail);
    // Well-formed but never deposited, so the refusal has to come from the service and not from
    // the text rules.
    auto other = crypto::RecoveryCode::generate();
    auto wrong = run(commit_recovery_with_code(context(), pool_, kEmail,
                                               common::SecretString(other->text().view()),
                                               kNewPassword, std::nullopt, false));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(code_name(wrong.error()), "wrong_password");
    EXPECT_EQ(wrong.error().message(), "邮箱或 Recovery Code 有误，或该账户未设置过 Recovery Code");
    // A wrong code already fails at the start step, so nothing is sent that could replace the
    // account's keys.
    EXPECT_EQ(server_->count(Route::RecoveryComplete), 0U);

    // The test server now accepts 123456 as the second factor, which makes 654321 a wrong one.
    ASSERT_TRUE(server_->enable_totp(kEmail, {"123456"}));
    auto asked = run(commit_recovery_with_code(context(), pool_, kEmail,
                                               common::SecretString(deposited.code), kNewPassword,
                                               std::nullopt, false));
    ASSERT_FALSE(asked);
    EXPECT_EQ(code_name(asked.error()), "two_factor_required");
    // The missing and the wrong second factor must not use up the Recovery Code: the same code is
    // tried again below and succeeds.
    auto bad = run(commit_recovery_with_code(context(), pool_, kEmail,
                                             common::SecretString(deposited.code), kNewPassword,
                                             common::SecretString("654321"), false));
    ASSERT_FALSE(bad);
    EXPECT_EQ(code_name(bad.error()), "wrong_password");
    EXPECT_EQ(bad.error().message(), "Invalid two-factor code");

    // The right code commits: the new password's hash now signs in.
    auto done = run(commit_recovery_with_code(context(), pool_, kEmail,
                                              common::SecretString(deposited.code), kNewPassword,
                                              common::SecretString("123456"), false));
    ASSERT_TRUE(done) << done.error().message();
    // Recovery issues a new secret key, so the old one no longer goes with the new password.
    EXPECT_NE(done->secret_key, deposited.bundle.secret_key);
    EXPECT_TRUE(done->secret_key_display.view().starts_with("A3-"));
    // Derives the master key again from what the user will hold afterwards: the new password, the
    // new secret key and the returned costs. If the hash differed from the committed one, the user
    // would be locked out.
    auto master = crypto::derive_master_key_with_params(kNewPassword, done->secret_key.bytes(),
                                                        kEmail, done->kdf_params);
    ASSERT_TRUE(master);
    EXPECT_EQ(crypto::derive_auth_hash(*master), done->auth_hash);
    // Signing in sends the hash in plain hex, while registration sent it doubled. This sign-in
    // succeeds only if the service holds the doubled form of this very hash.
    auto login = rest::login(client(), server_->base_url(),
                             sp::LoginRequest{.email = kEmail,
                                              .auth_hash = common::SecretString(
                                                  common::hex_encode(done->auth_hash.bytes())),
                                              .device_name = std::nullopt,
                                              .device_type = "desktop"});
    EXPECT_TRUE(login);
}

TEST_F(RecoveryFlows, ResetTokensAreSingleUseAndExpire) {
    ASSERT_TRUE(server_->create_account(
        {.email = kEmail, .auth_hash = std::string(64, 'a'), .keys = std::nullopt}));
    ASSERT_TRUE(request_reset("ada@example.com"));
    const auto token = server_->last_reset_token(kEmail).value();
    auto committed = run(commit_password_reset(
        context(), pool_, kEmail, common::SecretString(token), kNewPassword, std::nullopt));
    ASSERT_TRUE(committed) << committed.error().message();
    // The reset replaces the account's keys and raises their generation to 2. Client and service
    // must agree on the number.
    EXPECT_EQ(committed->key_generation, 2);
    EXPECT_EQ(server_->key_generation(kEmail), 2);

    // A used token and an expired one get the same answer, so the client cannot tell them apart.
    const std::string expired_message =
        "reset-password HTTP 400 Bad Request: Invalid or expired reset token";
    auto reused = run(commit_password_reset(context(), pool_, kEmail, common::SecretString(token),
                                            kNewPassword, std::nullopt));
    ASSERT_FALSE(reused);
    EXPECT_EQ(code_name(reused.error()), "invalid_input");
    EXPECT_EQ(reused.error().message(), expired_message);

    ASSERT_TRUE(request_reset("ada@example.com"));
    const auto later = server_->last_reset_token(kEmail).value();
    // Moves the server's clock instead of waiting. The token was fresh and unused, so its age
    // alone explains the refusal.
    server_->advance_time(std::chrono::hours(2));
    auto expired = run(commit_password_reset(context(), pool_, kEmail, common::SecretString(later),
                                             kNewPassword, std::nullopt));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), expired_message);
    // Still 2: neither refused attempt changed the keys at the service.
    EXPECT_EQ(server_->key_generation(kEmail), 2);
}

}  // namespace recovery_test
}  // namespace
}  // namespace corvane::core::account
