// Account passkeys over real HTTP on 127.0.0.1, with an authenticator of the test's own
// (ES256 and Ed25519 keys made with OpenSSL): registration without attestation, the
// list, rename and revoke, and a passkey as the second factor of a pending sign-in. The
// refusals are the point: client data of another ceremony, origin or relying party, a
// user not verified, a foreign or broken key, a bad signature, a counter that went back,
// a challenge used twice, another account's credential, the per-account limits.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <functional>
#include <memory>

#include "cloud/routes/passkeys.hpp"
#include "cloud/tests/fixture.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"

namespace corvane::cloud::testing {
namespace {
namespace passkeys_test {

using Bytes = std::vector<std::uint8_t>;

// The server is given only the relying party id (see with_passkeys), and the list is expected to
// name kOrigin as the one allowed origin, so these two constants have to change together.
constexpr const char* kRp = "corvane.test";
constexpr const char* kOrigin = "https://corvane.test";

// Answers the raw 32 bytes, not hex. Authenticator data opens with this digest of the relying
// party id, and a signature covers this digest of the client data.
Bytes sha256(std::string_view text) {
    Bytes out(32);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

std::string b64(const Bytes& bytes) { return common::base64url_encode(bytes); }
Bytes unb64(const Json& text) { return common::base64url_decode(text.get<std::string>()).value(); }

// Just enough CBOR to write an authenticator's answer.
void cbor_head(Bytes& out, std::uint8_t major, std::uint64_t n) {
    // The first byte holds the major type in its top three bits. The low five bits hold n itself
    // below 24, or 24 when one byte follows, or 25 when two bytes follow, high byte first. A byte
    // string of 32 bytes starts 0x58 0x20. The last branch keeps only the low 16 bits, so n must
    // stay below 65536.
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(std::uint64_t{major} << 5 | n));
    } else if (n < 256) {
        out.push_back(static_cast<std::uint8_t>(std::uint64_t{major} << 5 | 24U));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(static_cast<std::uint8_t>(std::uint64_t{major} << 5 | 25U));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
}
void cbor_int(Bytes& out, std::int64_t v) {
    // CBOR has no sign bit: a negative v is written under major type 1 as -1 - v. So -7 becomes 6
    // and the byte 0x26, and -257 becomes 256 and the bytes 0x39 0x01 0x00.
    if (v >= 0)
        cbor_head(out, 0, static_cast<std::uint64_t>(v));
    else
        cbor_head(out, 1, static_cast<std::uint64_t>(-1 - v));
}
void cbor_bytes(Bytes& out, const Bytes& b) {
    cbor_head(out, 2, b.size());
    out.insert(out.end(), b.begin(), b.end());
}
void cbor_text(Bytes& out, std::string_view t) {
    cbor_head(out, 3, t.size());
    out.insert(out.end(), t.begin(), t.end());
}

// Lets a unique_ptr own an OpenSSL key, which has to be released with EVP_PKEY_free and not with
// delete.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One credential of the test's authenticator.
class TestKey {
public:
    // Makes a new key pair and a random 20-byte credential id, so two TestKeys do not collide in a
    // service that takes each credential once. The checks are EXPECT because gtest's ASSERT
    // returns from the function, which a constructor does not allow.
    explicit TestKey(bool eddsa) : eddsa_(eddsa) {
        key_.reset(eddsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        EXPECT_TRUE(key_);
        id_.resize(20);
        EXPECT_EQ(RAND_bytes(id_.data(), static_cast<int>(id_.size())), 1);
    }
    const Bytes& id() const { return id_; }

    // Writes the public key as a COSE map, the form in which a registration carries it. The count
    // given to the map's head must equal the number of pairs written after it, four for Ed25519
    // and five for P-256, or a reader would run past the map or stop short of its end.
    Bytes cose() const {
        Bytes out;
        if (eddsa_) {
            Bytes x(32);
            // Goes in as the room in the buffer and comes out as the length written.
            std::size_t size = x.size();
            EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), x.data(), &size), 1);
            cbor_head(out, 5, 4);
            // The comma operator runs left to right, so the label is written before its value. The
            // pairs below rely on the same order.
            cbor_int(out, 1), cbor_int(out, 1);   // kty: OKP
            cbor_int(out, 3), cbor_int(out, -8);  // alg: EdDSA
            cbor_int(out, -1), cbor_int(out, 6);  // crv: Ed25519
            cbor_int(out, -2), cbor_bytes(out, x);
            return out;
        }
        // An uncompressed P-256 point is 65 bytes: one format byte, then 32 bytes of x and 32 of
        // y. That is why x is cut from offsets 1 to 32 and y from 33 to 64.
        Bytes point(65);
        std::size_t size = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                  point.size(), &size),
                  1);
        cbor_head(out, 5, 5);
        cbor_int(out, 1), cbor_int(out, 2);   // kty: EC2
        cbor_int(out, 3), cbor_int(out, -7);  // alg: ES256
        cbor_int(out, -1), cbor_int(out, 1);  // crv: P-256
        cbor_int(out, -2), cbor_bytes(out, Bytes(point.begin() + 1, point.begin() + 33));
        // y goes last, so the last byte of the whole encoding belongs to it. The test of a point
        // off the curve relies on that when it flips a bit there.
        cbor_int(out, -3), cbor_bytes(out, Bytes(point.begin() + 33, point.end()));
        return out;
    }

    // Signs the whole message in one call, which Ed25519 requires. It also takes no separate
    // digest, hence the null, while ES256 signs over SHA-256.
    Bytes sign(const Bytes& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        std::size_t size = 0;
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, eddsa_ ? nullptr : EVP_sha256(), nullptr,
                                     key_.get()),
                  1);
        // Without a buffer, this call only asks how much room a signature can need. An ES256
        // signature is DER of varying length, so the second call may write fewer bytes, and the
        // vector is cut to what was written.
        EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()), 1);
        Bytes signature(size);
        EXPECT_EQ(
            EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()), 1);
        signature.resize(size);
        return signature;
    }

    // The last counter used. A registration sends 0 without touching it, and assertion() raises it
    // before use, so the first sign-in sends 1.
    std::uint32_t counter = 0;

private:
    bool eddsa_;
    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
    Bytes id_;
};

// What a test may change in an answer before it is sent.
struct Twist {
    // A Twist left at its defaults gives an honest answer. The refusal cases change one field
    // each, so a refusal can be laid to that field.
    std::string type{};  // empty: the ceremony's own
    // The optionals left unset fall back to the honest value: the challenge from the options, the
    // key's own COSE form and id, and its next counter.
    std::optional<Bytes> challenge{};
    std::string origin = kOrigin;
    bool cross_origin = false;
    std::string rp = kRp;
    // registration() adds 0x40 to these bits to say that a credential follows. Clearing one of the
    // two here leaves that bit alone.
    std::uint8_t flags = 0x01 | 0x04;  // present, verified
    std::string fmt = "none";
    std::optional<Bytes> cose{};
    std::optional<std::uint32_t> counter{};
    bool corrupt_signature = false;
    std::optional<Bytes> outer_id{};
};

// The text made here must be sent byte for byte as it is hashed: the signature covers the hash of
// these exact bytes, so dumping the JSON a second time in another form would break it.
std::string client_data(const std::string& type, const Bytes& challenge, const Twist& t) {
    return common::json::dump(Json{{"type", t.type.empty() ? type : t.type},
                                   {"challenge", b64(t.challenge.value_or(challenge))},
                                   {"origin", t.origin},
                                   {"crossOrigin", t.cross_origin}});
}

// The 37 bytes that open both kinds of authenticator data: 32 of the relying party's hash, one of
// flags and four of the counter, high byte first. A counter of 6 is written 00 00 00 06.
Bytes auth_data_head(const Twist& t, std::uint8_t extra_flags, std::uint32_t counter) {
    Bytes data = sha256(t.rp);
    data.push_back(static_cast<std::uint8_t>(t.flags | extra_flags));
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<std::uint8_t>(counter >> shift));
    return data;
}

// Builds the browser's answer to a registration start: the challenge is read from the options, and
// the credential's id and public key are packed into the authenticator data, then into the
// attestation object. Nothing is signed here and the counter is fixed at 0, so the Twist's
// corrupt_signature and counter have no effect on a registration.
Json registration(const TestKey& key, const Json& options, const Twist& t = {}) {
    const Bytes challenge = unb64(options.at("publicKey").at("challenge"));
    Bytes data = auth_data_head(t, 0x40, 0);
    data.insert(data.end(), 16, 0);  // no AAGUID
    // The id's length takes two bytes, high byte first: 00 14 for the 20 bytes of a TestKey. The
    // COSE key after the id has no length of its own, because CBOR tells where it ends.
    data.push_back(static_cast<std::uint8_t>(key.id().size() >> 8));
    data.push_back(static_cast<std::uint8_t>(key.id().size()));
    data.insert(data.end(), key.id().begin(), key.id().end());
    const Bytes cose = t.cose.value_or(key.cose());
    data.insert(data.end(), cose.begin(), cose.end());
    Bytes object;
    // Three entries: the format, its statement and the data. The statement is an empty map
    // whatever the format says, so the "packed" case claims an attestation that it does not carry.
    cbor_head(object, 5, 3);
    cbor_text(object, "fmt"), cbor_text(object, t.fmt);
    cbor_text(object, "attStmt"), cbor_head(object, 5, 0);
    cbor_text(object, "authData"), cbor_bytes(object, data);
    const std::string client = client_data("webauthn.create", challenge, t);
    // outer_id replaces only the id around the answer. The one inside the authenticator data stays
    // the key's own, which is what makes the two disagree.
    const std::string id = b64(t.outer_id.value_or(key.id()));
    return Json{{"extensions", Json::object()},
                {"id", id},
                {"rawId", id},
                {"response",
                 {{"attestationObject", b64(object)},
                  {"clientDataJSON", b64(Bytes(client.begin(), client.end()))},
                  {"transports", {"usb"}}}},
                {"type", "public-key"}};
}

// Builds the browser's answer to a sign-in start. The signature covers the authenticator data
// followed by the SHA-256 of the client data, which ties the challenge, the origin and the counter
// to the key.
Json assertion(TestKey& key, const Json& options, const Twist& t = {}) {
    const Bytes challenge = unb64(options.at("publicKey").at("challenge"));
    // The argument of value_or is evaluated even when it is not used, so key.counter moves on also
    // when the Twist sets a counter of its own.
    const std::uint32_t counter = t.counter.value_or(++key.counter);
    const Bytes data = auth_data_head(t, 0, counter);
    const std::string client = client_data("webauthn.get", challenge, t);
    Bytes message = data;
    const Bytes hash = sha256(client);
    message.insert(message.end(), hash.begin(), hash.end());
    Bytes signature = key.sign(message);
    // One bit is flipped after signing, so the length and everything else in the answer stay as an
    // honest key would send them.
    if (t.corrupt_signature) signature[signature.size() / 2] ^= 0x01;
    const std::string id = b64(t.outer_id.value_or(key.id()));
    return Json{{"extensions", Json::object()},
                {"id", id},
                {"rawId", id},
                {"response",
                 {{"authenticatorData", b64(data)},
                  {"clientDataJSON", b64(Bytes(client.begin(), client.end()))},
                  {"signature", b64(signature)},
                  {"userHandle", nullptr}}},
                {"type", "public-key"}};
}

// The relying party id is what turns passkeys on: a server with default options lists them as not
// available.
ServiceOptions with_passkeys() {
    ServiceOptions options;
    options.passkey_rp_id = kRp;
    return options;
}

// Fifty codes, from 10 to 59 in the middle: prefix "1" gives "11000", "11100" and so on to
// "15900". Neither "000000" nor "999999" is among them, so tests can use those as wrong codes.
std::vector<std::string> codes(const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = 10; i < 60; ++i) out.push_back(prefix + std::to_string(i) + "00");
    return out;
}

class Passkeys : public ::testing::Test {
protected:
    // Runs before each test on a fixture of its own, so the server, Ann's codes and her passkeys
    // start anew each time.
    void SetUp() override { ann = account("ann@example.com", "1"); }

    // A signed-in account with its second factor on; the codes are "<p>1000" to "<p>5900".
    std::string account(const std::string& email, const std::string& code_prefix) {
        // The order matters: the second factor is switched on before the login, so the login
        // answers a pending token, and a code then turns that into an access token. The code spent
        // is the last of the fifty, which next_code() does not reach in its first 49 calls.
        register_account(server.port(), email);
        EXPECT_TRUE(server.enable_totp(email, codes(code_prefix), {}));
        const auto login = send(server.port(), "POST", "/auth/login",
                                common::json::dump(Json{{"email", email},
                                                        {"auth_hash", kHash},
                                                        {"device_name", nullptr},
                                                        {"device_type", "desktop"}}));
        return verify_code(login.json().value("pending_token", ""), code_prefix + "5900")
            .json()
            .value("access_token", "");
    }
    Reply verify_code(const std::string& pending, const std::string& code) {
        return send(server.port(), "POST", "/auth/2fa/verify",
                    common::json::dump(Json{{"pending_token", pending},
                                            {"code_or_recovery", code},
                                            {"device_name", nullptr},
                                            {"device_type", "desktop"}}));
    }
    // A null body is sent as an empty one, and an empty token sends no authorization header. The
    // steps of a pending sign-in use the latter, since their pending token travels in the body.
    Reply call(const std::string& method, const std::string& path, const Json& body,
               const std::string& token = {}) {
        return send(server.port(), method, path, body.is_null() ? "" : common::json::dump(body),
                    token.empty() ? HeaderList{} : bearer(token));
    }
    // Each call gives a code not handed out before, because the service refuses a code used twice.
    // The count is shared by all prefixes: if Ann took "11000", Bob's next is "21100".
    std::string next_code(const std::string& prefix = "1") {
        return prefix + std::to_string(code_++) + "00";
    }

    // Spends a code on every call, so the name or the account is the only thing that can be
    // refused. The prefix must be that of the account behind the token.
    Reply start(const std::string& token, const std::string& name = "Key",
                const std::string& prefix = "1") {
        return call(
            "POST", "/auth/passkeys/register/start",
            Json{{"auth_hash", kHash}, {"code_or_recovery", next_code(prefix)}, {"name", name}},
            token);
    }
    // Takes the whole answer of start() but sends only its ceremony id. Token, ceremony and
    // credential are separate, so a test can mix those of different accounts.
    Reply finish(const std::string& token, const Json& ceremony, const Json& credential) {
        return call("POST", "/auth/passkeys/register/finish",
                    Json{{"ceremony_id", ceremony.at("ceremony_id")}, {"credential", credential}},
                    token);
    }
    // Registers `key` and answers its passkey id.
    std::string add(const std::string& token, const TestKey& key, const std::string& prefix = "1") {
        // Expectations and not assertions, as the method returns a value. The id it returns is the
        // one the rename and revoke paths take.
        const auto started = start(token, "Key", prefix);
        EXPECT_EQ(started.status, 200u) << started.body;
        const auto done =
            finish(token, started.json(), registration(key, started.json().at("options")));
        EXPECT_EQ(done.status, 201u) << done.body;
        return done.json().value("id", "");
    }
    Json list(const std::string& token) {
        const auto reply = call("GET", "/auth/passkeys", nullptr, token);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.json();
    }
    // Gives the password only, so the sign-in stays waiting for its second factor. Each call opens
    // a new one, and a failed login shows as an empty token.
    std::string pending(const std::string& email = "ann@example.com") {
        const auto reply = call("POST", "/auth/login",
                                Json{{"email", email},
                                     {"auth_hash", kHash},
                                     {"device_name", "New"},
                                     {"device_type", "desktop"}});
        return reply.json().value("pending_token", "");
    }
    Reply sign_in_start(const std::string& token) {
        return call("POST", "/auth/2fa/passkey/start", Json{{"pending_token", token}});
    }
    // The ceremony and the pending token are passed apart, so a test can offer the ceremony of one
    // sign-in to another.
    Reply sign_in_verify(const std::string& token, const Json& ceremony, const Json& credential) {
        return call("POST", "/auth/2fa/passkey/verify",
                    Json{{"ceremony_id", ceremony.at("ceremony_id")},
                         {"credential", credential},
                         {"device_type", "desktop"},
                         {"pending_token", token}});
    }

    // Members are built before SetUp() runs, so the server is already listening when Ann's account
    // is made.
    TestServer server{with_passkeys()};
    std::string ann;
    // Starts where codes() starts its count; the two must agree, or next_code() would give codes
    // that were not enabled.
    int code_ = 10;
};

// An answer without a code gives an empty string, which lets a test also check that a refusal
// carries none.
std::string code_of(const Reply& reply) { return reply.json().value("code", ""); }

TEST_F(Passkeys, RegisterListRenameAndRevokeBothKeyTypes) {
    // Both rounds use the same account, so each must end with its passkey revoked: the next one
    // expects to find exactly one in the list.
    for (const bool eddsa : {false, true}) {
        SCOPED_TRACE(eddsa ? "EdDSA" : "ES256");
        TestKey key(eddsa);
        const auto started = start(ann, "Laptop key");
        ASSERT_EQ(started.status, 200u) << started.body;
        const Json options = started.json().at("options").at("publicKey");
        EXPECT_EQ(options.at("rp").at("id"), kRp);
        EXPECT_EQ(options.at("attestation"), "none");
        EXPECT_EQ(options.at("authenticatorSelection").at("userVerification"), "required");
        EXPECT_EQ(unb64(options.at("challenge")).size(), 32u);
        EXPECT_EQ(options.at("user").at("name"), "ann@example.com");
        const auto done =
            finish(ann, started.json(), registration(key, started.json().at("options")));
        ASSERT_EQ(done.status, 201u) << done.body;
        const std::string id = done.json().at("id").get<std::string>();

        Json listed = list(ann);
        EXPECT_EQ(listed.at("available"), true);
        EXPECT_EQ(listed.at("rp_id"), kRp);
        EXPECT_EQ(listed.at("origins"), Json::array({kOrigin}));
        ASSERT_EQ(listed.at("credentials").size(), 1u);
        EXPECT_EQ(listed.at("credentials")[0].at("id"), id);
        EXPECT_EQ(listed.at("credentials")[0].at("name"), "Laptop key");
        // Registering does not count as use. The time is set once the passkey has completed a
        // sign-in.
        EXPECT_TRUE(listed.at("credentials")[0].at("last_used_at").is_null());

        EXPECT_EQ(call("PATCH", "/auth/passkeys/" + id, Json{{"name", "Desk"}}, ann).status, 204u);
        EXPECT_EQ(code_of(call("PATCH", "/auth/passkeys/" + id, Json{{"name", "  "}}, ann)),
                  "auth/passkey_name_invalid");
        EXPECT_EQ(list(ann).at("credentials")[0].at("name"), "Desk");

        // Revoking proves the password and the second factor, like adding.
        EXPECT_EQ(
            code_of(call("DELETE", "/auth/passkeys/" + id,
                         Json{{"auth_hash", kOtherHash}, {"code_or_recovery", next_code()}}, ann)),
            "auth/invalid_credentials");
        // The password is right here and the code is not among Ann's, while the attempt before had
        // a fresh code and a wrong password. Each thus shows that one proof alone is not enough.
        EXPECT_EQ(code_of(call("DELETE", "/auth/passkeys/" + id,
                               Json{{"auth_hash", kHash}, {"code_or_recovery", "000000"}}, ann)),
                  "auth/two_factor_invalid");
        EXPECT_EQ(call("DELETE", "/auth/passkeys/" + id,
                       Json{{"auth_hash", kHash}, {"code_or_recovery", next_code()}}, ann)
                      .status,
                  204u);
        EXPECT_TRUE(list(ann).at("credentials").empty());
    }
}

TEST_F(Passkeys, StartingARegistrationProvesThePasswordAndTheSecondFactor) {
    EXPECT_EQ(code_of(call(
                  "POST", "/auth/passkeys/register/start",
                  Json{{"auth_hash", kOtherHash}, {"code_or_recovery", next_code()}, {"name", "K"}},
                  ann)),
              "auth/invalid_credentials");
    EXPECT_EQ(code_of(call(
                  "POST", "/auth/passkeys/register/start",
                  Json{{"auth_hash", kHash}, {"code_or_recovery", "999999"}, {"name", "K"}}, ann)),
              "auth/two_factor_invalid");
    // Kept in a variable to be sent twice: the first start succeeds and spends it, so the second
    // is refused as reused and not as wrong.
    const std::string used = next_code();
    EXPECT_EQ(call("POST", "/auth/passkeys/register/start",
                   Json{{"auth_hash", kHash}, {"code_or_recovery", used}, {"name", "K"}}, ann)
                  .status,
              200u);
    EXPECT_EQ(
        code_of(call("POST", "/auth/passkeys/register/start",
                     Json{{"auth_hash", kHash}, {"code_or_recovery", used}, {"name", "K"}}, ann)),
        "auth/two_factor_reused");
    // The code is a fresh one, so only the empty name can be the cause.
    EXPECT_EQ(code_of(start(ann, "")), "auth/passkey_name_invalid");
    EXPECT_EQ(call("GET", "/auth/passkeys", nullptr, "not-a-token").status, 401u);

    // Without a second factor there is nothing for a passkey to stand in for.
    register_account(server.port(), "bob@example.com");
    // With no second factor, the password alone already gives Bob an access token.
    const std::string bob = sign_in(server.port(), "bob@example.com").access_token;
    EXPECT_EQ(code_of(start(bob)), "auth/two_factor_not_enabled");
}

TEST_F(Passkeys, RegistrationsThatDoNotMatchTheCeremonyAreRefused) {
    TestKey key(false);
    TestKey other(true);
    // Holds only the key type and the algorithm, without the modulus and exponent of a full RSA
    // key.
    Bytes rs256;  // a COSE RSA key: a type the service does not take
    cbor_head(rs256, 5, 2);
    cbor_int(rs256, 1), cbor_int(rs256, 3);
    cbor_int(rs256, 3), cbor_int(rs256, -257);
    Bytes off_curve = key.cose();
    off_curve[off_curve.size() - 1] ^= 0x01;  // y no longer on P-256
    const struct {
        const char* name;
        Twist twist;
    } cases[] = {
        {"type of an assertion", {.type = "webauthn.get"}},
        {"another challenge", {.challenge = Bytes(32, 7)}},
        {"another origin", {.origin = "https://evil.test"}},
        {"plain http origin", {.origin = "http://corvane.test"}},
        {"cross-origin", {.cross_origin = true}},
        {"another relying party", {.rp = "evil.test"}},
        {"user not verified", {.flags = 0x01}},
        {"user not present", {.flags = 0x04}},
        {"packed attestation", {.fmt = "packed"}},
        {"RSA key", {.cose = rs256}},
        {"point off the curve", {.cose = off_curve}},
        {"id other than the attested one", {.outer_id = other.id()}},
    };
    // Each case needs a start of its own, because a refused finish uses up its ceremony. The
    // honest answer sent afterwards proves it: it would pass if the challenge were still open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = start(ann);
        ASSERT_EQ(started.status, 200u) << started.body;
        const auto refused =
            finish(ann, started.json(), registration(key, started.json().at("options"), c.twist));
        EXPECT_EQ(refused.status, 400u) << refused.body;
        EXPECT_EQ(code_of(refused), "auth/passkey_invalid");
        // The challenge went with the attempt.
        EXPECT_EQ(
            code_of(finish(ann, started.json(), registration(key, started.json().at("options")))),
            "auth/passkey_ceremony_expired");
    }
    EXPECT_TRUE(list(ann).at("credentials").empty());
}

TEST_F(Passkeys, CeremoniesExpireAreAbandonedAndStayWithTheirAccount) {
    TestKey key(false);
    // Bob's codes start with "2", so his calls below must name that prefix.
    const std::string bob = account("bob@example.com", "2");
    auto started = start(ann);
    // Another account can neither finish nor abandon it.
    EXPECT_EQ(code_of(finish(bob, started.json(), registration(key, started.json().at("options")))),
              "auth/passkey_ceremony_expired");
    const std::string ceremony = started.json().at("ceremony_id").get<std::string>();
    // Bob gets the same 404 as for something that does not exist. Ann's 204 on the next line shows
    // that neither of his attempts used up her ceremony.
    EXPECT_EQ(call("DELETE", "/auth/passkeys/register/" + ceremony, nullptr, bob).status, 404u);
    EXPECT_EQ(call("DELETE", "/auth/passkeys/register/" + ceremony, nullptr, ann).status, 204u);
    EXPECT_EQ(code_of(finish(ann, started.json(), registration(key, started.json().at("options")))),
              "auth/passkey_ceremony_expired");

    started = start(ann);
    // One second past the limit. The ceremony abandoned above is gone already, so this one is new
    // and nothing but its age can end it.
    server.advance_time(std::chrono::seconds(routes::kCeremonySeconds + 1));
    EXPECT_EQ(code_of(finish(ann, started.json(), registration(key, started.json().at("options")))),
              "auth/passkey_ceremony_expired");

    // A credential is registered once in the whole service, and another account's
    // passkey cannot be renamed or revoked.
    const std::string id = add(ann, key);
    // The same key answers Bob's own challenge correctly, so the refusal comes from the credential
    // being registered to Ann already.
    started = start(bob, "Key", "2");
    EXPECT_EQ(code_of(finish(bob, started.json(), registration(key, started.json().at("options")))),
              "auth/passkey_exists");
    EXPECT_EQ(call("PATCH", "/auth/passkeys/" + id, Json{{"name", "Mine"}}, bob).status, 404u);
    // Bob's password and code are both right, so only the passkey's owner can be the reason for
    // the 404.
    EXPECT_EQ(call("DELETE", "/auth/passkeys/" + id,
                   Json{{"auth_hash", kHash}, {"code_or_recovery", next_code("2")}}, bob)
                  .status,
              404u);
    EXPECT_EQ(list(ann).at("credentials").size(), 1u);
    EXPECT_TRUE(list(bob).at("credentials").empty());
}

TEST_F(Passkeys, AnAccountHoldsAtMostTenPasskeys) {
    std::vector<std::unique_ptr<TestKey>> keys;
    // Alternates the two key types, so the limit counts them together.
    for (std::size_t i = 0; i < routes::kMaxPasskeysPerAccount; ++i) {
        keys.push_back(std::make_unique<TestKey>(i % 2 == 1));
        add(ann, *keys.back());
    }
    EXPECT_EQ(list(ann).at("credentials").size(), routes::kMaxPasskeysPerAccount);
    // The limit is met at the start, before the user would be asked to touch a key.
    const auto refused = start(ann);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(code_of(refused), "auth/passkey_limit");
}

TEST_F(Passkeys, APasskeyCompletesAPendingSignInOnce) {
    TestKey key(false);
    add(ann, key);
    std::string token = pending();
    const auto available =
        call("POST", "/auth/2fa/passkey/available", Json{{"pending_token", token}});
    ASSERT_EQ(available.status, 200u) << available.body;
    EXPECT_EQ(available.json().at("available"), true);
    EXPECT_EQ(available.json().at("rp_id"), kRp);

    const auto started = sign_in_start(token);
    ASSERT_EQ(started.status, 200u) << started.body;
    const Json options = started.json().at("options").at("publicKey");
    EXPECT_EQ(options.at("rpId"), kRp);
    EXPECT_EQ(options.at("userVerification"), "required");
    ASSERT_EQ(options.at("allowCredentials").size(), 1u);
    EXPECT_EQ(unb64(options.at("allowCredentials")[0].at("id")), key.id());
    // Kept for the replays below. Its counter is 1, and the assertion that finally succeeds is
    // made anew with 2.
    const Json credential = assertion(key, started.json().at("options"));
    const auto verified = sign_in_verify(token, started.json(), credential);
    ASSERT_EQ(verified.status, 200u) << verified.body;
    EXPECT_FALSE(verified.json().value("access_token", "").empty());
    EXPECT_FALSE(list(ann).at("credentials")[0].at("last_used_at").is_null());

    // The same answer again: the sign-in is done, and for a new one the ceremony is used up.
    EXPECT_EQ(sign_in_verify(token, started.json(), credential).status, 401u);
    // The first pending sign-in was completed and its token is dead, so a new one is needed to get
    // as far as the check of the ceremony.
    token = pending();
    EXPECT_EQ(code_of(sign_in_verify(token, started.json(), credential)),
              "auth/passkey_ceremony_expired");
    // Nor does the old answer fit a new ceremony's challenge.
    const auto again = sign_in_start(token);
    EXPECT_EQ(code_of(sign_in_verify(token, again.json(), credential)), "auth/passkey_invalid");
    // The refusals leave the sign-in waiting: the key itself still works.
    const auto last = sign_in_start(token);
    EXPECT_EQ(sign_in_verify(token, last.json(), assertion(key, last.json().at("options"))).status,
              200u);
}

TEST_F(Passkeys, AssertionsThatDoNotHoldAreRefused) {
    server.set_backoffs(Backoff{}, Backoff{.free = 100});  // the checks, not the limit
    TestKey key(true);
    add(ann, key);
    // The honest sign-in below therefore sends 6, which becomes the mark that later counters must
    // pass. The cases that send 3 and 6 are measured against it.
    key.counter = 5;
    {
        const std::string token = pending();
        const auto started = sign_in_start(token);
        ASSERT_EQ(
            sign_in_verify(token, started.json(), assertion(key, started.json().at("options")))
                .status,
            200u);
    }
    // Its signature is good but it was never registered, so the unknown credential is all there is
    // to refuse.
    TestKey stranger(false);
    const struct {
        const char* name;
        Twist twist;
        bool foreign = false;
    } cases[] = {
        {"bad signature", {.corrupt_signature = true}},
        {"counter went back", {.counter = 3}},
        {"counter stood still", {.counter = 6}},
        {"type of a registration", {.type = "webauthn.create"}},
        {"another origin", {.origin = "https://corvane.test.evil.test"}},
        {"another relying party", {.rp = "other.test"}},
        {"user not verified", {.flags = 0x01}},
        {"a credential the account does not have", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sign-in for each case, since five wrong answers would end a shared one.
        const std::string token = pending();
        const auto started = sign_in_start(token);
        ASSERT_EQ(started.status, 200u) << started.body;
        // The key's counter goes up in every case that uses it, also where the Twist overrides it:
        // the bad signature carries 7, and the case after the two counter cases carries 10. All
        // the later ones stay above 6, so the counter does not hide what they test.
        const Json credential =
            assertion(c.foreign ? stranger : key, started.json().at("options"), c.twist);
        const auto refused = sign_in_verify(token, started.json(), credential);
        EXPECT_EQ(refused.status, 401u) << refused.body;
        EXPECT_EQ(code_of(refused), "auth/passkey_invalid");
    }
}

TEST_F(Passkeys, FiveWrongAssertionsEndThePendingSignInAsWrongCodesDo) {
    TestKey key(true);
    add(ann, key);
    const std::string token = pending();
    for (int i = 0; i < 5; ++i) {
        // A wrong answer uses up its ceremony but not the sign-in, so each try starts again. The
        // fifth still answers like the others; that it was the last one shows only at the next
        // start.
        const auto started = sign_in_start(token);
        ASSERT_EQ(started.status, 200u) << started.body;
        const Json credential =
            assertion(key, started.json().at("options"), {.corrupt_signature = true});
        EXPECT_EQ(code_of(sign_in_verify(token, started.json(), credential)),
                  "auth/passkey_invalid");
    }
    // The sign-in is over: even the key itself does not complete it.
    const auto ended = sign_in_start(token);
    EXPECT_EQ(ended.status, 401u);
    // The plain 401 of a dead pending token, not the refusal of a passkey.
    EXPECT_EQ(code_of(ended), "");
}

TEST_F(Passkeys, AnotherAccountsCredentialDoesNotSignIn) {
    TestKey anns(false);
    TestKey bobs(false);
    add(ann, anns);
    const std::string bob = account("bob@example.com", "2");
    add(bob, bobs, "2");
    const std::string token = pending("ann@example.com");
    const auto started = sign_in_start(token);
    // Bob's key signs Ann's own challenge correctly, so only the owner of the credential is wrong.
    const auto refused =
        sign_in_verify(token, started.json(), assertion(bobs, started.json().at("options")));
    EXPECT_EQ(code_of(refused), "auth/passkey_invalid");
    // A ceremony of Bob's sign-in does not complete Ann's.
    const std::string bob_token = pending("bob@example.com");
    const auto bob_started = sign_in_start(bob_token);
    // Now the key is Ann's and the ceremony Bob's. One wrong answer has not ended Ann's sign-in,
    // so the refusal is about the ceremony and not her token.
    EXPECT_EQ(code_of(sign_in_verify(token, bob_started.json(),
                                     assertion(anns, bob_started.json().at("options")))),
              "auth/passkey_ceremony_expired");
}

TEST_F(Passkeys, WithoutPasskeysOrARelyingPartyThereIsNothingToStart) {
    // One pending sign-in serves the whole test: asking and being refused a start do not end it.
    // It also sees the passkey added later, and then its removal, so the account's passkeys are
    // looked up at each start and not fixed at login.
    std::string token = pending();
    auto available = call("POST", "/auth/2fa/passkey/available", Json{{"pending_token", token}});
    EXPECT_EQ(available.json().at("available"), false);
    EXPECT_EQ(code_of(sign_in_start(token)), "auth/passkey_unavailable");
    EXPECT_EQ(call("POST", "/auth/2fa/passkey/available", Json{{"pending_token", "nope"}}).status,
              401u);

    // A revoked passkey is no longer offered.
    TestKey key(false);
    const std::string id = add(ann, key);
    EXPECT_EQ(sign_in_start(token).status, 200u);
    EXPECT_EQ(call("DELETE", "/auth/passkeys/" + id,
                   Json{{"auth_hash", kHash}, {"code_or_recovery", next_code()}}, ann)
                  .status,
              204u);
    EXPECT_EQ(code_of(sign_in_start(token)), "auth/passkey_unavailable");

    // A second server with default options, so without a relying party. It is reached through
    // send(), as call() goes to the fixture's own server.
    TestServer plain;
    register_account(plain.port(), "cy@example.com");
    const std::string cy = sign_in(plain.port(), "cy@example.com").access_token;
    const auto listed = send(plain.port(), "GET", "/auth/passkeys", "", bearer(cy));
    // The list itself still answers, so a client can learn that passkeys are off without handling
    // an error.
    ASSERT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(listed.json().at("available"), false);
    EXPECT_TRUE(listed.json().at("rp_id").is_null());
}

}  // namespace passkeys_test
}  // namespace
}  // namespace corvane::cloud::testing
