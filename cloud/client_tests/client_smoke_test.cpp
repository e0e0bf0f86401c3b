// The client's REST core against the service itself, one smoke test per family:
// both sides share the wire records, and these show that they also agree on
// paths, statuses and error shapes.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "cloud/test_server.hpp"
#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "core/rest/account.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/devices.hpp"
#include "core/rest/recovery.hpp"
#include "core/rest/shares.hpp"
#include "core/rest/sign_in.hpp"
#include "core/rest/sync.hpp"
#include "core/rest/two_factor.hpp"
#include "sync_protocol/recovery_messages.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::cloud {
namespace {
namespace client_smoke_test {

namespace rest = core::rest;
namespace wire = sync_protocol;
using common::SecretString;

// kHash is what sign-in sends and kDoubled is what registration stores for it. The two belong
// together: changing one without the other makes every sign-in of the fixture fail.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kDoubled = "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e";
// The second pair, for the credentials set by recovery and password reset. Until one of those has
// run, kNewHash is simply a wrong hash, and RegistrationAndSignIn uses it so.
constexpr const char* kNewHash = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr const char* kNewDoubled =
    "7b9d07f2404b102b3c62fede026097c5ab81668f18414abd8ea560cecb008006";
constexpr const char* kEmail = "ann@example.com";

// Every key field is filled with its own byte, 1 to 7, so that a field swapped on the way between
// client and server shows up as a wrong value. Later tests compare against 5, 6 and 7 for the
// public parts.
wire::RegisterRequest registration(const std::string& email) {
    wire::RegisterRequest request;
    request.email = email;
    request.auth_hash_doubled = kDoubled;
    request.enc_symmetric_key = std::vector<std::uint8_t>(60, 1);
    request.keys.enc_vault_key = std::vector<std::uint8_t>(60, 2);
    request.keys.enc_share_ed25519_sk = std::vector<std::uint8_t>(60, 3);
    request.keys.enc_share_x25519_sk = std::vector<std::uint8_t>(60, 4);
    request.keys.share_ed25519_pk.fill(5);
    request.keys.share_x25519_pk.fill(6);
    request.keys.share_pubkey_fingerprint.fill(7);
    return request;
}

// Without a name the request leaves device_name unset. The address is fixed to kEmail, so other
// accounts cannot sign in through this helper.
wire::LoginRequest login_request(const std::string& hash, std::optional<std::string> name = {}) {
    return wire::LoginRequest{.email = kEmail,
                              .auth_hash = SecretString(hash),
                              .device_name = std::move(name),
                              .device_type = std::string(wire::kDeviceTypeDesktop)};
}

// GoogleTest builds a new fixture object for every test, so each one starts with its own server,
// one registered account and one signed-in device. No test depends on what another left behind.
class ClientSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may rely on the
        // account being there.
        ASSERT_TRUE(rest::register_account(client, base, registration(kEmail)));
        session = signed_in(kHash);
    }
    // Each call is a full sign-in and adds a device to the account. ASSERT macros need a void
    // function, so a failure is recorded with EXPECT and a default response is returned; the
    // caller's own comparisons then fail. A pending second factor also gives the default response,
    // without a failure of its own.
    wire::LoginResponse signed_in(const std::string& hash) {
        auto outcome = rest::login(client, base, login_request(hash, "Laptop"));
        // error() may be read only on a failed outcome, hence the condition inside the message.
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
        if (!outcome || !std::holds_alternative<wire::LoginResponse>(*outcome)) return {};
        return std::get<wire::LoginResponse>(*outcome);
    }
    // Copies the token out of the secret type at each call, so it follows whatever session holds
    // at that moment.
    std::string token() const { return std::string(session.access_token.view()); }

    // Must stay the first member: base is initialised from it, and members are destroyed in
    // reverse order, so the server outlives the client.
    TestServer server;
    std::string base = server.base_url();
    rest::CurlTransport client{{.timeout = rest::kRuntimeTimeout}};
    wire::LoginResponse session;
};

TEST_F(ClientSmoke, RegistrationAndSignIn) {
    // A new account starts at key generation 1; PasswordReset later expects 2.
    EXPECT_EQ(session.key_generation, 1);
    // Thirty-two bytes of 6, as registration() filled them, show that the public key survived the
    // way to the server and back.
    EXPECT_EQ(session.share_x25519_pk, std::vector<std::uint8_t>(32, 6));
    // The same address a second time, with an otherwise valid request, so only the duplicate can
    // be the reason for the refusal.
    const auto again = rest::register_account(client, base, registration(kEmail));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().failure, rest::EndpointFailure::AlreadyRegistered);
    // The address exists and the hash is well formed but wrong, so this reaches the credential
    // check and not the checks of the body.
    const auto refused = rest::login(client, base, login_request(kNewHash));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_NE(refused.error().message.find("Invalid credentials"), std::string::npos);
}

TEST_F(ClientSmoke, SecondFactor) {
    // From here on a correct hash alone no longer gives a session. The session made in SetUp is
    // older than the second factor.
    ASSERT_TRUE(server.enable_totp(kEmail, {"123456"}));
    // Calls login directly because signed_in() hides a pending outcome behind an empty response.
    auto outcome = rest::login(client, base, login_request(kHash));
    ASSERT_TRUE(outcome);
    // The outcome is a variant: a LoginResponse when sign-in is complete, a PendingSignIn when a
    // code is still owed. std::get would throw on the wrong one, so the kind is asserted first.
    ASSERT_TRUE(std::holds_alternative<rest::PendingSignIn>(*outcome));
    const auto pending = std::get<rest::PendingSignIn>(*outcome).pending_token;
    wire::TwoFactorVerifyRequest verify{.pending_token = pending,
                                        .code_or_recovery = SecretString("000000"),
                                        .device_name = std::nullopt,
                                        .device_type = std::string(wire::kDeviceTypeDesktop)};
    // A wrong code must not use up the pending token: the same request, with only the code
    // changed, succeeds a few lines below.
    const auto wrong = rest::verify_two_factor(client, base, verify);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), core::CoreError::Kind::AuthRequest);
    EXPECT_EQ(wrong.error().text(), "auth/two_factor_invalid");
    verify.code_or_recovery = SecretString("123456");
    // Completes the sign-in and spends the pending token, which the third call then shows.
    const auto right = rest::verify_two_factor(client, base, verify);
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_TRUE(right->totp_enabled);
    // Spent: the client reads the refusal as an expired sign-in.
    const auto spent = rest::verify_two_factor(client, base, verify);
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().kind(), core::CoreError::Kind::AuthExpired);
}

TEST_F(ClientSmoke, TokenRefresh) {
    // Kept unchanged and presented three times: the first call rotates it, the second is taken as
    // a retry, and the third is refused as expired.
    const wire::RefreshRequest first{.refresh_token = session.refresh_token};
    const auto rotated = rest::refresh_tokens(client, base, first);
    ASSERT_TRUE(rotated) << rotated.error().message;
    // Rotation must hand out a new token; getting the old one back would make the replay checks
    // below meaningless.
    EXPECT_NE(rotated->refresh_token.view(), session.refresh_token.view());
    // Presented again at once, with nothing of its answer used, the retired token reads as
    // the retry of a lost answer and gets a new pair: once only.
    const auto retried = rest::refresh_tokens(client, base, first);
    ASSERT_TRUE(retried) << retried.error().message;
    // The retry gets a pair of its own and not a copy of the answer that was lost.
    EXPECT_NE(retried->refresh_token.view(), rotated->refresh_token.view());
    // The one allowed retry is used up, so the same token now ends in AuthExpired.
    const auto replayed = rest::refresh_tokens(client, base, first);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().failure, rest::EndpointFailure::AuthExpired);
}

// Walks one item through push and pull, then changes the server's state step by step. The order
// matters: raising the key generation blocks further pushes with generation 1, and expiring the
// tokens blocks every later call that uses token().
TEST_F(ClientSmoke, SyncPushPullAndTicket) {
    wire::SyncPushRequest push;
    wire::EncryptedItem item;
    item.id = *common::Uuid::parse("00000000-0000-4000-8000-000000000001");
    item.data = {1, 2, 3};
    item.updated_at = common::Timestamp{1714551330, 0};
    push.changes.push_back({item, 0});
    // The 1 is the key generation the client believes in, which matches a new account. The same
    // call with the same 1 is refused after the bump below.
    const auto pushed = rest::push(client, base, token(), 1, push);
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(pushed->accepted, std::vector<common::Uuid>{item.id});
    // The first accepted change of a new account gives revision 1, and the pull below must report
    // the same number as current.
    EXPECT_EQ(pushed->new_revision, 1);

    // Starts from 0, so the page holds the item just pushed.
    const auto page = rest::pull_page(client, base, token(), 0, std::nullopt);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].data, item.data);
    // The item was pushed without an item key, and the field must come back unset, not as an empty
    // value.
    EXPECT_FALSE(page->items[0].enc_item_key);
    EXPECT_EQ(page->current_revision, 1);

    // Raises the generation on the server only; the client still sends 1, as a device would that
    // missed a key change.
    ASSERT_TRUE(server.bump_key_generation(kEmail));
    const auto stale = rest::push(client, base, token(), 1, push);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().failure, rest::EndpointFailure::KeyGenerationMismatch);

    // The ticket address is derived from the WebSocket address, which itself is derived from base,
    // so both conversions are exercised here.
    const auto ticket =
        rest::request_ws_ticket(client, rest::ws_ticket_url(rest::ws_url(base)), token());
    ASSERT_TRUE(ticket) << ticket.error().message;
    EXPECT_EQ(ticket->ticket.size(), 64u);
    // The address the client works out must be the one on which the server listens for sockets.
    EXPECT_EQ(rest::ws_url(base), server.ws_url());

    // The token text stays the same and only its validity ends, so the refusal must come from the
    // expiry. It stands last because the calls above need a valid token.
    server.expire_access_tokens();
    const auto expired = rest::pull_page(client, base, token(), 0, std::nullopt);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().failure, rest::EndpointFailure::AuthExpired);
}

TEST_F(ClientSmoke, Devices) {
    // Signing in again with the same hash registers a second device, so the list holds two.
    const auto other = signed_in(kHash);
    auto listed = rest::list_devices(client, base, token());
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    // The order of the list counts here: the device from SetUp comes first, the later one second.
    EXPECT_EQ((*listed)[0].id, session.device_id);
    // Neither sign-in nor listing counts as a sync, so the time is unset.
    EXPECT_FALSE((*listed)[0].last_sync);
    ASSERT_TRUE(rest::rename_device(client, base, token(), other.device_id, {.name = "Desk"}));
    // Revokes the other device and not the one whose token is in use, so the calls after it still
    // work.
    ASSERT_TRUE(rest::revoke_device(client, base, token(), other.device_id));
    listed = rest::list_devices(client, base, token());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    // A second revoke finds no live device, and on_revoke_device turns the store's false into 404.
    const auto gone = rest::revoke_device(client, base, token(), other.device_id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 404);
}

TEST_F(ClientSmoke, AccountAndEmailVerification) {
    // Puts a fresh code in place, which is then read straight from the test server.
    ASSERT_TRUE(rest::resend_verification(client, base, token()));
    const auto code = server.verification_code(kEmail);
    ASSERT_TRUE(code);
    // "nope" is not empty, so it gets as far as the comparison. The refusal leaves the stored code
    // alone, and the right one still works afterwards.
    const auto wrong = rest::verify_email(client, base, {.code = "nope", .email = kEmail});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("Invalid verification code"), std::string::npos);
    ASSERT_TRUE(rest::verify_email(client, base, {.code = *code, .email = kEmail}));
    const auto info = rest::get_account(client, base, token());
    ASSERT_TRUE(info) << info.error().message;
    // One comparison covers the whole record: the address now verified, no items pushed, and the
    // single device from SetUp.
    EXPECT_EQ(*info,
              (wire::AccountInfoDto{
                  .email = kEmail, .email_verified = true, .item_count = 0, .device_count = 1}));
    ASSERT_TRUE(rest::delete_account(client, base, token()));
    // The same token is of no use once its account is deleted. Only the failure is checked, not
    // its kind.
    EXPECT_FALSE(rest::get_account(client, base, token()));
}

TEST_F(ClientSmoke, RecoveryCode) {
    // The plain recovery value, 64 lower-case hexadecimal characters. Setup sends its doubled
    // form, while start and complete send this one.
    const std::string recovery_auth(64, 'c');
    // The four blobs differ in their fill byte, 21 to 24, so a mix-up between them can be seen.
    wire::RecoverySetupRequest setup{
        .enc_recovery_key = std::vector<std::uint8_t>(48, 21),
        .enc_recovery_v1_share_ed25519_sk = std::vector<std::uint8_t>(48, 22),
        .enc_recovery_v1_share_x25519_sk = std::vector<std::uint8_t>(48, 23),
        .enc_recovery_v1_vault_key = std::vector<std::uint8_t>(48, 24),
        .recovery_auth_hash_doubled = {}};
    // The doubled form of 64 "c" characters.
    setup.recovery_auth_hash_doubled =
        "52b6419d27bd7f547cee3b92f8c17a908b8a49601ecbec161e5030de1dfe9e0a";
    ASSERT_TRUE(rest::setup_recovery(client, base, token(), setup));
    // Carries no access token: the address and the recovery value are all that identifies the
    // caller.
    const auto start = rest::start_recovery(
        client, base, {.email = kEmail, .recovery_auth = SecretString(recovery_auth)});
    ASSERT_TRUE(start) << start.error().message;
    // start_recovery hands back a plain JSON value, so it is decoded here into the wire record
    // before its fields can be compared.
    const auto material = common::json::from_value<wire::RecoveryStartResponse>(*start);
    ASSERT_TRUE(material);
    EXPECT_EQ(material->enc_recovery_key, setup.enc_recovery_key);
    EXPECT_EQ(material->key_generation, 1);
    // The public key comes from the registration, with its fill byte 5; setup never sent it.
    EXPECT_EQ(material->share_ed25519_pk, std::vector<std::uint8_t>(32, 5));

    // Every part that may throw is made before the request, so that GCC 12 sees no
    // half-made request to destroy (its release build warns there, wrongly).
    SecretString auth(recovery_auth);
    // The one-byte blobs stand out from the 60-byte ones of registration(), so the sign-in below
    // can tell replaced keys from old ones.
    wire::RecoveryCompleteRequest complete{.auth_hash_doubled = kNewDoubled,
                                           .email = kEmail,
                                           .enc_share_ed25519_sk = {9},
                                           .enc_share_x25519_sk = {9},
                                           .enc_symmetric_key = {9},
                                           .enc_vault_key = {9},
                                           .kdf_params = {},
                                           .recovery_auth = std::move(auth),
                                           .totp_code = std::nullopt};
    ASSERT_TRUE(rest::complete_recovery(client, base, complete));
    // One sign-in proves two things: the new hash is accepted, and the symmetric key it returns is
    // the {9} sent with the recovery.
    EXPECT_EQ(signed_in(kNewHash).enc_symmetric_key, std::vector<std::uint8_t>{9});
}

TEST_F(ClientSmoke, PasswordReset) {
    ASSERT_TRUE(rest::request_password_reset(client, base, {.email = kEmail}));
    // Taken from the test server, where a user would get it out of band.
    const auto token_text = server.last_reset_token(kEmail);
    ASSERT_TRUE(token_text);
    // Supplies well-formed key material for the request; the login hash is what differs from the
    // first registration.
    const auto reg = registration(kEmail);
    // Hides the fixture's token() within this test; the reset needs no access token.
    SecretString token(*token_text);
    wire::PasswordResetRequest reset{.auth_hash_doubled = kNewDoubled,
                                     .email = kEmail,
                                     .enc_share_ed25519_sk = reg.keys.enc_share_ed25519_sk,
                                     .enc_share_x25519_sk = reg.keys.enc_share_x25519_sk,
                                     .enc_symmetric_key = reg.enc_symmetric_key,
                                     .enc_vault_key = reg.keys.enc_vault_key,
                                     .kdf_params = {},
                                     .share_ed25519_pk = reg.keys.share_ed25519_pk,
                                     .share_pubkey_fingerprint = reg.keys.share_pubkey_fingerprint,
                                     .share_x25519_pk = reg.keys.share_x25519_pk,
                                     .token = std::move(token),
                                     .totp_code = std::nullopt};
    const auto answer = rest::reset_password(client, base, reset);
    ASSERT_TRUE(answer) << answer.error().message;
    // A reset raises the key generation, from the 1 of a new account to 2, and the answer holds
    // nothing else.
    EXPECT_EQ(*answer, (common::json::Value{{"key_generation", 2}}));
    // Identical to the request that just succeeded, so the 400 shows that the reset token works
    // once.
    const auto again = rest::reset_password(client, base, reset);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 400);
    // The sign-in reports the same generation as the reset's answer, so the new number was stored
    // and not only returned.
    EXPECT_EQ(signed_in(kNewHash).key_generation, 2);
}

TEST_F(ClientSmoke, SharePublicKeyLookup) {
    // The plus sign is the point of this address: left unencoded, it can be read as a space in a
    // URL query, and the lookup would miss the account.
    const std::string other = "bob+team@example.com";
    // Registered but never signed in: being looked up takes no session of the recipient's own. The
    // token used below belongs to the fixture's account.
    ASSERT_TRUE(rest::register_account(client, base, registration(other)));
    // The "+" and "@" travel percent-encoded and name the account exactly as registered.
    const auto found = rest::get_recipient_pubkeys(client, base, token(), other);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->email, other);
    // The fill bytes 5, 6 and 7 tell the two keys and the fingerprint apart. Both accounts share
    // them, so it is the address above that proves the right account was found.
    EXPECT_EQ(found->ed25519_pk, std::vector<std::uint8_t>(32, 5));
    EXPECT_EQ(found->x25519_pk, std::vector<std::uint8_t>(32, 6));
    EXPECT_EQ(found->fingerprint, std::vector<std::uint8_t>(32, 7));
    EXPECT_FALSE(found->user_id.is_nil());
    const auto again = rest::get_recipient_pubkeys(client, base, token(), other);
    ASSERT_TRUE(again);
    // The id must be stable from one lookup to the next.
    EXPECT_EQ(again->user_id, found->user_id);

    const auto unknown = rest::get_recipient_pubkeys(client, base, token(), "nobody@example.com");
    ASSERT_FALSE(unknown);
    // The client has no kind of its own for an unknown recipient here: it reports a network error,
    // and the status can be found only in the message text.
    EXPECT_EQ(unknown.error().kind(), core::CoreError::Kind::Network);
    EXPECT_NE(unknown.error().message().find("404 Not Found"), std::string::npos)
        << unknown.error().message();
}

}  // namespace client_smoke_test
}  // namespace
}  // namespace corvane::cloud
