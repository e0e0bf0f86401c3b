/*
 * Checks the path from the service's passkey options to the credential sent back: parsing the
 * options, building the authenticator request, and turning the authenticator's outcome into JSON.
 * The rules for relying parties and associated domains and the CBOR writer are tested beside it.
 * The parser tests mostly begin with valid options and apply one named mutation, so a failure
 * points at one rule. Refusals of options, byte strings and credentials are expected to carry the
 * same error, which expect_invalid checks. The attestation object pinned byte by byte at the end
 * is also what the registration answer embeds as base64url.
 */
#include "desktop/services/passkey_options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "crypto/hash.hpp"
#include "desktop/services/cbor_writer.hpp"
#include "desktop/services/passkey_ceremony.hpp"
#include "desktop/state/passkey_error.hpp"

namespace corvane::desktop::passkey {
namespace {
namespace passkey_options_test {

using common::json::Value;
using Bytes = std::vector<std::uint8_t>;

// The JSON samples below spell this domain out literally, so a change here has to be made there
// too.
constexpr const char* kRp = "corvane.example";

// The result is unwrapped without a check, so the text passed in has to be valid JSON. Shapes that
// are valid JSON but wrong as options are fine.
Value parse(std::string_view text) { return common::json::parse(text).value(); }

// A base64url text of `size` bytes of 0x61.
std::string encoded(std::size_t size) { return common::base64url_encode(Bytes(size, 0x61)); }

std::string hex(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }

// Malformed input gets one error whatever the reason, so the case name in the message is what
// tells the failures apart.
void expect_invalid(const AppError& error, const std::string& what) {
    EXPECT_EQ(error, AppError::auth_request("auth/passkey_invalid", 0)) << what;
}

// Builds a new value on each call, so a mutation cannot leak into the next case. The encoded
// fields decode to bytes the tests repeat: AAECAw is 0, 1, 2, 3, dXNlci0x is user-1, and BAUG is
// 4, 5, 6. ES256 (-7) stands second in the algorithm list, and the mutations that spoil index 1
// rely on that: the -8 entry left in front must not be enough to pass.
Value registration() {
    return parse(R"({"publicKey":{
        "rp":{"id":"corvane.example","name":"Corvane"},
        "challenge":"AAECAw",
        "user":{"id":"dXNlci0x","name":"ada@corvane.example","displayName":"Ada"},
        "pubKeyCredParams":[{"type":"public-key","alg":-8},{"type":"public-key","alg":-7}],
        "authenticatorSelection":{"userVerification":"required"},
        "attestation":"none",
        "excludeCredentials":[{"type":"public-key","id":"BAUG"}]}})");
}

// An assertion carries rpId and userVerification directly under publicKey, where a registration
// has them inside rp and authenticatorSelection. The parser is told which of the two forms to
// expect, and one form's fields must not satisfy the other.
Value assertion() {
    return parse(R"({"publicKey":{
        "rpId":"corvane.example",
        "challenge":"AAECAw",
        "userVerification":"required",
        "allowCredentials":[{"type":"public-key","id":"AQID"}]}})");
}

// The ids are 1 to count bytes long, which keeps them distinct and non-empty. A list of eleven is
// therefore refused for its length and not for one of its entries.
Value descriptors(std::size_t count) {
    Value list = Value::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back({{"type", "public-key"}, {"id", encoded(i + 1)}});
    }
    return list;
}

// The function edits the publicKey object in place; the name identifies the case when an
// expectation fails.
struct Mutation {
    const char* name;
    std::function<void(Value& public_key)> apply;
};

TEST(PasskeyOptions, AcceptsWhatThisProgramPerforms) {
    const auto made = Options::parse(registration(), false, kRp);
    ASSERT_TRUE(made) << made.error().auth_code();
    // Comparing the whole structure also covers the fields that a test of single members might
    // forget.
    EXPECT_EQ(*made, (Options{.rp_id = kRp,
                              .challenge = {0, 1, 2, 3},
                              .credentials = {{4, 5, 6}},
                              .user = User{.id = Bytes{'u', 's', 'e', 'r', '-', '1'},
                                           .name = "ada@corvane.example",
                                           .display_name = "Ada"},
                              .assertion = false}));

    const auto signed_in = Options::parse(assertion(), true, kRp);
    ASSERT_TRUE(signed_in) << signed_in.error().auth_code();
    // An assertion has no user, and the parser leaves that field unset instead of filling in an
    // empty one.
    EXPECT_EQ(*signed_in, (Options{.rp_id = kRp,
                                   .challenge = {0, 1, 2, 3},
                                   .credentials = {{1, 2, 3}},
                                   .user = std::nullopt,
                                   .assertion = true}));
}

TEST(PasskeyOptions, ARegistrationFillsWhatTheServiceLeftOut) {
    // The sizes here are the largest accepted ones: 10 excluded credentials, a name of 320 bytes,
    // a challenge of 1024 and a user id of 64. The refusal test below holds the same fields at one
    // more, so the two tables pin the limits together.
    const std::vector<Mutation> accepted = {
        {"no excludeCredentials", [](Value& p) { p.erase("excludeCredentials"); }},
        {"null excludeCredentials", [](Value& p) { p["excludeCredentials"] = nullptr; }},
        {"empty excludeCredentials", [](Value& p) { p["excludeCredentials"] = Value::array(); }},
        {"ten excluded", [](Value& p) { p["excludeCredentials"] = descriptors(10); }},
        {"no displayName", [](Value& p) { p["user"].erase("displayName"); }},
        {"displayName not a string", [](Value& p) { p["user"]["displayName"] = 7; }},
        {"no attestation", [](Value& p) { p.erase("attestation"); }},
        {"attestation not a string", [](Value& p) { p["attestation"] = 5; }},
        {"name of 320 bytes", [](Value& p) { p["user"]["name"] = std::string(320, 'n'); }},
        {"challenge of 1024 bytes", [](Value& p) { p["challenge"] = encoded(1024); }},
        {"user id of 64 bytes", [](Value& p) { p["user"]["id"] = encoded(64); }},
        {"members it does not know",
         [](Value& p) {
             // Unknown members are passed over, so a service may add fields without breaking
             // registration.
             p["timeout"] = 60000;
             p["hints"] = {"x"};
         }},
    };
    for (const Mutation& m : accepted) {
        Value options = registration();
        m.apply(options["publicKey"]);
        const auto parsed = Options::parse(options, false, kRp);
        // Has to be an assertion that stops the test, because the lines below dereference the
        // result.
        ASSERT_TRUE(parsed) << m.name;
        const Value& user = options["publicKey"]["user"];
        const std::string name = user["name"].get<std::string>();
        EXPECT_EQ(parsed->user->display_name,
                  user.contains("displayName") && user["displayName"].is_string()
                      ? user["displayName"].get<std::string>()
                      : name)
            << m.name;
        const Value& excluded = options["publicKey"]["excludeCredentials"];
        // A missing, null or empty list all mean zero excluded credentials; the list of ten has to
        // arrive complete.
        EXPECT_EQ(parsed->credentials.size(), excluded.is_array() ? excluded.size() : 0) << m.name;
    }
}

TEST(PasskeyOptions, ARegistrationAskingForAnythingElseIsRefused) {
    // Several rows differ from a valid value by a detail that a lenient reader would let through:
    // -7.0 for -7, a trailing space in the type, one capital letter in the domain, padding on the
    // challenge. The parser has to compare type and text exactly and must not convert.
    const std::vector<Mutation> refused = {
        {"direct attestation", [](Value& p) { p["attestation"] = "direct"; }},
        {"only RS256",
         [](Value& p) {
             // -257 is RS256. It replaces the whole list, so no ES256 entry is left to accept.
             p["pubKeyCredParams"] = Value::array({Value{{"type", "public-key"}, {"alg", -257}}});
         }},
        {"ES256 as a float", [](Value& p) { p["pubKeyCredParams"][1]["alg"] = -7.0; }},
        {"ES256 as text", [](Value& p) { p["pubKeyCredParams"][1]["alg"] = "-7"; }},
        // The unsigned integer whose 64 bits read as -7 when taken as signed.
        {"ES256's bits unsigned",
         [](Value& p) { p["pubKeyCredParams"][1]["alg"] = 18446744073709551609ULL; }},
        {"ES256 of another type",
         [](Value& p) { p["pubKeyCredParams"][1]["type"] = "public-key "; }},
        {"pubKeyCredParams not a list",
         [](Value& p) {
             // An object with the right alg is still refused, since the parser expects a list of
             // entries.
             p["pubKeyCredParams"] = {{"alg", -7}};
         }},
        {"verification preferred",
         [](Value& p) { p["authenticatorSelection"]["userVerification"] = "preferred"; }},
        {"no authenticatorSelection", [](Value& p) { p.erase("authenticatorSelection"); }},
        {"another relying party", [](Value& p) { p["rp"]["id"] = "evil.example"; }},
        {"relying party in upper case", [](Value& p) { p["rp"]["id"] = "Corvane.example"; }},
        {"the assertion's rpId only",
         [](Value& p) {
             // Moves the correct domain to the place where an assertion keeps it. A registration
             // has to be refused even though the value itself is right.
             p.erase("rp");
             p["rpId"] = kRp;
         }},
        {"relying party not a string", [](Value& p) { p["rp"]["id"] = 1; }},
        {"padded challenge", [](Value& p) { p["challenge"] = "AAECAw=="; }},
        {"challenge in standard base64", [](Value& p) { p["challenge"] = "+/+/"; }},
        {"challenge with stray bits", [](Value& p) { p["challenge"] = "AR"; }},
        {"challenge of 1025 bytes", [](Value& p) { p["challenge"] = encoded(1025); }},
        {"challenge text past twice the limit",
         [](Value& p) { p["challenge"] = std::string(2049, 'A'); }},
        {"empty challenge", [](Value& p) { p["challenge"] = ""; }},
        {"challenge as numbers",
         [](Value& p) {
             // Some encoders write bytes as a list of numbers; the challenge is accepted as
             // base64url text only.
             p["challenge"] = {0, 1, 2};
         }},
        {"no challenge", [](Value& p) { p.erase("challenge"); }},
        {"name of 321 bytes", [](Value& p) { p["user"]["name"] = std::string(321, 'n'); }},
        {"empty name", [](Value& p) { p["user"]["name"] = ""; }},
        {"name not a string", [](Value& p) { p["user"]["name"] = 3; }},
        {"user id of 65 bytes", [](Value& p) { p["user"]["id"] = encoded(65); }},
        {"no user id", [](Value& p) { p["user"].erase("id"); }},
        {"no user", [](Value& p) { p.erase("user"); }},
        {"eleven excluded", [](Value& p) { p["excludeCredentials"] = descriptors(11); }},
        {"excluded of another type",
         [](Value& p) { p["excludeCredentials"][0]["type"] = "password"; }},
        {"excluded id of 2049 bytes",
         [](Value& p) { p["excludeCredentials"][0]["id"] = encoded(2049); }},
        {"excludeCredentials not a list", [](Value& p) { p["excludeCredentials"] = "BAUG"; }},
    };
    for (const Mutation& m : refused) {
        Value options = registration();
        m.apply(options["publicKey"]);
        const auto parsed = Options::parse(options, false, kRp);
        // Stops at the first case that is accepted, since reading the error of a successful result
        // would not be valid.
        ASSERT_FALSE(parsed) << m.name;
        expect_invalid(parsed.error(), m.name);
    }
}

// In contrast to a registration, where the list of credentials may be missing, null or empty, an
// assertion needs one to ten entries. Without them there would be no named credential to sign in
// with.
TEST(PasskeyOptions, AnAssertionMustNameItsCredentials) {
    struct Case {
        Mutation mutation;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{"ten allowed", [](Value& p) { p["allowCredentials"] = descriptors(10); }}, true},
        {{"members it does not know", [](Value& p) { p["timeout"] = 1; }}, true},
        {{"eleven allowed", [](Value& p) { p["allowCredentials"] = descriptors(11); }}, false},
        {{"none allowed", [](Value& p) { p["allowCredentials"] = Value::array(); }}, false},
        {{"allowCredentials missing", [](Value& p) { p.erase("allowCredentials"); }}, false},
        {{"allowCredentials null", [](Value& p) { p["allowCredentials"] = nullptr; }}, false},
        {{"allowed without a type", [](Value& p) { p["allowCredentials"][0].erase("type"); }},
         false},
        {{"allowed id of 2049 bytes",
          [](Value& p) { p["allowCredentials"][0]["id"] = encoded(2049); }},
         false},
        {{"verification preferred", [](Value& p) { p["userVerification"] = "preferred"; }}, false},
        {{"no userVerification", [](Value& p) { p.erase("userVerification"); }}, false},
        {{"another relying party", [](Value& p) { p["rpId"] = "corvane.example.evil"; }}, false},
        {{"the registration's rp only",
          [](Value& p) {
              // The mirror image of the registration case: a correct rp.id does not replace the
              // rpId that an assertion needs.
              p.erase("rpId");
              p["rp"] = {{"id", kRp}};
          }},
         false},
    };
    for (const Case& c : cases) {
        Value options = assertion();
        c.mutation.apply(options["publicKey"]);
        const auto parsed = Options::parse(options, true, kRp);
        // The outcome is compared and not asserted, so one wrong case does not hide the ones after
        // it.
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.mutation.name;
        if (!parsed) expect_invalid(parsed.error(), c.mutation.name);
    }
}

TEST(PasskeyOptions, MalformedOuterShapesAndAnUnusableRelyingPartyAreRefused) {
    // These are wrong at the outermost levels: the document is not an object, or publicKey is
    // missing or not an object itself.
    const std::vector<Value> shapes = {parse("null"),
                                       parse(R"("publicKey")"),
                                       parse("[]"),
                                       parse(R"({"publicKey":[]})"),
                                       parse(R"({"publicKey":"x"})"),
                                       parse("{}")};
    for (const Value& shape : shapes) {
        // Both modes go through the same shapes, because the outer checks must not depend on which
        // ceremony is parsed.
        for (const bool assertion_mode : {true, false}) {
            const auto parsed = Options::parse(shape, assertion_mode, kRp);
            ASSERT_FALSE(parsed) << common::json::dump(shape);
            expect_invalid(parsed.error(), common::json::dump(shape));
        }
    }
    // Even options that name it are refused for a relying party no passkey may have.
    Value local = assertion();
    // The options and the expected relying party agree on localhost, so the comparison between
    // them passes. The refusal has to come from the rule on the domain name itself.
    local["publicKey"]["rpId"] = "localhost";
    EXPECT_FALSE(Options::parse(local, true, "localhost"));
}

TEST(PasskeyOptions, WithAKeyGivenTwiceTheLastOneIsBothCheckedAndUsed) {
    // The reader keeps the last of a duplicate key; the value checked is the one used.
    const auto last_ours = Options::parse(
        parse(R"({"publicKey":{"rpId":"evil.example","rpId":"corvane.example","challenge":"AA",
                  "challenge":"AQID","userVerification":"required",
                  "allowCredentials":[{"type":"public-key","id":"AQID"}]}})"),
        true, kRp);
    ASSERT_TRUE(last_ours);
    EXPECT_EQ(last_ours->challenge, (Bytes{1, 2, 3}));
    // The same keys in the opposite order: the matching rpId comes first and is replaced by the
    // foreign one, so the options must be refused. A check that looked at the first value would
    // let them through.
    const auto last_theirs = Options::parse(
        parse(R"({"publicKey":{"rpId":"corvane.example","rpId":"evil.example","challenge":"AQID",
                  "userVerification":"required",
                  "allowCredentials":[{"type":"public-key","id":"AQID"}]}})"),
        true, kRp);
    EXPECT_FALSE(last_theirs);
}

TEST(PasskeyOptions, BytesAreUnpaddedBase64UrlWithinTheirLimit) {
    struct Case {
        Value value;
        std::size_t max;
        // Unset means that the value has to be refused with the common error.
        std::optional<Bytes> bytes;
    };
    // Two rows are worth working through in bits. The text -_8 holds the six-bit values 62, 63 and
    // 60, which join to fb and ff with two zero bits over. AQ and AR both begin with the byte 1,
    // but AR leaves 0001 over where AQ leaves 0000; accepting it would give one byte string two
    // spellings. The length check counts characters: with a limit of 3, a text of 7 is more than
    // twice the limit.
    const std::vector<Case> cases = {
        {"AQID", 3, Bytes{1, 2, 3}},  {"-_8", 2, Bytes{0xfb, 0xff}},
        {"AQ", 1, Bytes{1}},          {"AQID", 2, std::nullopt},  // three bytes
        {"", 3, std::nullopt},                                    // nothing
        {"AQ==", 3, std::nullopt},                                // padding
        {"+/8", 3, std::nullopt},                                 // the standard alphabet
        {"AR", 3, std::nullopt},                                  // bits past the last byte
        {"A", 3, std::nullopt},                                   // a lone symbol
        {"AQI D", 3, std::nullopt},                               // white space
        {"AAAAAAA", 3, std::nullopt},                             // longer than twice the limit
        {Value(12), 3, std::nullopt},                             // not a string
        {Value(), 3, std::nullopt},
    };
    for (const Case& c : cases) {
        // The limit is passed in by the caller, so AQID is accepted with 3 and refused with 2.
        const auto decoded = bytes(c.value, c.max);
        if (c.bytes) {
            ASSERT_TRUE(decoded) << common::json::dump(c.value);
            EXPECT_EQ(*decoded, *c.bytes);
        } else {
            ASSERT_FALSE(decoded) << common::json::dump(c.value);
            expect_invalid(decoded.error(), common::json::dump(c.value));
        }
    }
}

TEST(PasskeyOptions, ARelyingPartyIsADomainNameExactlyAsAUrlHasIt) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"corvane.example", true},
        {"a.b.corvane.example", true},
        {"xn--bcher-kva.example", true},
        {std::string(241, 'a') + ".corvane.com", true},   // 253 bytes
        {std::string(242, 'a') + ".corvane.com", false},  // 254 bytes
        {"", false},
        {"localhost", false},
        {"corvane", false},
        {"Corvane.example", false},
        {"bücher.example", false},
        {"192.168.1.1", false},
        {"1.2.3", false},
        {"[::1]", false},
        {"corvane.example:443", false},
        {"corvane.example/", false},
        {"corvane.example/path", false},
        {"user@corvane.example", false},
        {"user:pass@corvane.example", false},
        {"corvane.example?x", false},
        {"corvane.example#x", false},
        {" corvane.example", false},
        {"corvane .example", false},
        {"corvane%2eexample", false},
    };
    for (const auto& [rp, valid] : cases) EXPECT_EQ(valid_rp(rp), valid) << rp;
}

// The origin list and the association list have to agree on the domain; an entry in one of them
// alone is not enough.
TEST(PasskeyOptions, ATrustedDomainNeedsItsOriginAndAnAssociation) {
    using List = std::vector<std::string>;
    struct Case {
        const char* rp;
        List origins;
        List domains;
        bool trusted;
    };
    // An origin is a scheme and a host without a trailing slash. The rows below that add the slash
    // or use http therefore fail, although they name the same host.
    const List origin{"https://corvane.example"};
    // One fitting entry is enough in either list, wherever it stands, so unrelated entries before
    // it do no harm. The webcredentials service is required, since applinks covers something else,
    // and of the suffixes shown only mode=developer is tolerated. In the last row both lists
    // match, but localhost is not a usable relying party.
    const std::vector<Case> cases = {
        {kRp, origin, {"webcredentials:corvane.example"}, true},
        {kRp,
         origin,
         {"applinks:corvane.example", "webcredentials:corvane.example?mode=developer"},
         true},
        {kRp,
         {"https://other.example", "https://corvane.example"},
         {"webcredentials:corvane.example"},
         true},
        {kRp, origin, {}, false},
        {kRp, origin, {"applinks:corvane.example"}, false},
        {kRp, origin, {"webcredentials:other.example"}, false},
        {kRp, origin, {"webcredentials:Corvane.example"}, false},
        {kRp, origin, {"webcredentials:corvane.example?mode=other"}, false},
        {kRp, {}, {"webcredentials:corvane.example"}, false},
        {kRp, {"https://corvane.example/"}, {"webcredentials:corvane.example"}, false},
        {kRp, {"http://corvane.example"}, {"webcredentials:corvane.example"}, false},
        {"localhost", {"https://localhost"}, {"webcredentials:localhost"}, false},
    };
    for (const Case& c : cases) {
        // The last association is printed because the rows mostly share one domain and differ in
        // the lists.
        EXPECT_EQ(trusted_domain(c.rp, c.origins, c.domains), c.trusted)
            << c.rp << " " << (c.domains.empty() ? "" : c.domains.back());
    }
}

TEST(PasskeyOptions, CredentialJsonHasItsExactText) {
    const Bytes id{1, 2, 3};
    const std::string client_data = "{}";
    // The members are given out of alphabetical order on purpose: the expected text has them
    // sorted, with clientDataJSON added between them.
    const Value response =
        parse(R"({"userHandle":null,"signature":"AQ","authenticatorData":"AA"})");
    // The id appears twice in the result, as id and as rawId, both in base64url. The client data
    // {} becomes e30.
    const auto credential = credential_json(id, crypto::as_bytes(client_data), response);
    ASSERT_TRUE(credential);
    EXPECT_EQ(
        common::json::dump(*credential),
        R"({"extensions":{},"id":"AQID","rawId":"AQID","response":{"authenticatorData":"AA","clientDataJSON":"e30","signature":"AQ","userHandle":null},"type":"public-key"})");
}

// The builder checks its own inputs and does not rely on the caller. Id and client data must be
// non-empty and at most 2048 and 16384 bytes long, and the response must be an object.
TEST(PasskeyOptions, CredentialJsonRefusesWhatNoServiceShouldReceive) {
    const Value object = Value::object();
    // A lone brace is not valid JSON but is accepted, so the builder checks the size of the client
    // data and not its content.
    const Bytes client(1, '{');
    struct Case {
        const char* name;
        Bytes id;
        Bytes client_data;
        Value response;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"id of 2048 bytes", Bytes(2048, 1), client, object, true},
        {"client data of 16384 bytes", Bytes(1, 1), Bytes(16384, '{'), object, true},
        {"id of 2049 bytes", Bytes(2049, 1), client, object, false},
        {"empty id", Bytes{}, client, object, false},
        {"client data of 16385 bytes", Bytes(1, 1), Bytes(16385, '{'), object, false},
        {"empty client data", Bytes(1, 1), Bytes{}, object, false},
        {"response not an object", Bytes(1, 1), client, Value::array(), false},
    };
    for (const Case& c : cases) {
        const auto credential = credential_json(c.id, c.client_data, c.response);
        EXPECT_EQ(credential.has_value(), c.accepted) << c.name;
        // A refused case also has to give the common error; an accepted one has no error to look
        // at.
        if (!credential) expect_invalid(credential.error(), c.name);
    }
}

TEST(PasskeyRequests, TheClientDataNamesTheCeremonyItsChallengeAndOrigin) {
    const auto made = build_request(Options::parse(registration(), false, kRp).value());
    ASSERT_TRUE(made);
    // The text is compared character by character, member order included, because the
    // authenticator signs over a hash of these bytes and not over their meaning.
    EXPECT_EQ(
        made->client_data_json,
        R"({"type":"webauthn.create","challenge":"AAECAw","origin":"https://corvane.example","crossOrigin":false})");
    // Hashes the returned text once more. If the request carried a hash of some other
    // serialisation, the service could not match the signature to the client data it receives.
    crypto::Sha256 hash;
    hash.update(crypto::as_bytes(made->client_data_json));
    EXPECT_EQ(made->request.client_data_hash, hash.finish());
    EXPECT_EQ(made->request.rp_id, kRp);
    EXPECT_FALSE(made->request.assertion);
    EXPECT_EQ(made->request.credentials, (std::vector<Bytes>{{4, 5, 6}}));
    ASSERT_TRUE(made->request.user);
    EXPECT_EQ(made->request.user->name, "ada@corvane.example");
    EXPECT_EQ(made->request.user->display_name, "Ada");

    const auto signed_in = build_request(Options::parse(assertion(), true, kRp).value());
    ASSERT_TRUE(signed_in);
    // The ceremony type is the one difference from the registration's text: webauthn.get here,
    // webauthn.create there. It keeps an answer to one ceremony from being passed off as the
    // other.
    EXPECT_EQ(
        signed_in->client_data_json,
        R"({"type":"webauthn.get","challenge":"AAECAw","origin":"https://corvane.example","crossOrigin":false})");
    EXPECT_EQ(signed_in->request.credentials, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_FALSE(signed_in->request.user);

    // The parser refuses a registration without a user, so this state is made by hand. It shows
    // that build_request checks for the user itself before it makes a request.
    Options no_user = Options::parse(registration(), false, kRp).value();
    no_user.user.reset();
    const auto refused = build_request(no_user);
    ASSERT_FALSE(refused);
    expect_invalid(refused.error(), "registration without a user");
}

TEST(PasskeyRequests, TheAuthenticatorsAnswerBecomesTheCredentialOrItsFailure) {
    const std::string client_data = "{}";
    // The user handle is empty, which has to come out as null and not as an empty string.
    const os::PasskeyAssertion signed_in{
        .credential_id = {1, 2, 3}, .authenticator_data = {0}, .signature = {1}, .user_handle = {}};
    const auto without_user = answer(signed_in, true, client_data);
    ASSERT_TRUE(without_user);
    EXPECT_EQ(
        common::json::dump((*without_user)["response"]),
        R"({"authenticatorData":"AA","clientDataJSON":"e30","signature":"AQ","userHandle":null})");
    // The bytes fb and ff encode to -_8, which uses both symbols that differ from standard base64.
    // The wrong alphabet would show here.
    os::PasskeyAssertion with_user = signed_in;
    with_user.user_handle = {0xfb, 0xff};
    EXPECT_EQ((*answer(with_user, true, client_data))["response"]["userHandle"], "-_8");

    const os::PasskeyRegistration made{
        .credential_id = {1, 2, 3}, .authenticator_data = {0xaa}, .transports = {"usb"}};
    const auto registered = answer(made, false, client_data);
    ASSERT_TRUE(registered);
    // The attestation object is computed with the same function that the CBOR test pins, so this
    // expectation is about where it goes and how it is encoded.
    EXPECT_EQ(common::json::dump(*registered),
              R"({"extensions":{},"id":"AQID","rawId":"AQID","response":{"attestationObject":")" +
                  common::base64url_encode(none_attestation_object(made.authenticator_data)) +
                  R"(","clientDataJSON":"e30","transports":["usb"]},"type":"public-key"})");

    struct Case {
        const char* name;
        os::PasskeyOutcome outcome;
        // The ceremony that was asked for, which need not be the kind of answer in outcome; two of
        // the cases rest on that mismatch.
        bool assertion;
        const char* code;
    };
    // Copies the good registration and empties one field, so the missing authenticator data is
    // what gets it refused.
    os::PasskeyRegistration no_data = made;
    no_data.authenticator_data.clear();
    // A user who declines is reported as a cancellation, and a missing authenticator gets its own
    // code, so callers can tell both from an answer that makes no sense. An answer of the wrong
    // kind is refused in either direction.
    const std::vector<Case> failures = {
        {"the user said no", os::PasskeyFailure::Declined, true, "auth/passkey_canceled"},
        {"no authenticator could", os::PasskeyFailure::Unavailable, false,
         "auth/passkey_unavailable"},
        {"a registration for an assertion", made, true, "auth/passkey_invalid"},
        {"an assertion for a registration", signed_in, false, "auth/passkey_invalid"},
        {"a registration without data", no_data, false, "auth/passkey_invalid"},
    };
    for (const Case& c : failures) {
        const auto result = answer(c.outcome, c.assertion, client_data);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), AppError::auth_request(c.code, 0)) << c.name;
    }
}

TEST(PasskeyRequests, OnlyServicesReachedOverTlsVouchForTheirDomains) {
    using List = std::vector<std::string>;
    // The host is put in lower case and stripped of port and path, then shortened one label at a
    // time. For a.b.corvane.co.uk that gives three entries and stops before co.uk, which is a
    // public suffix. Addresses, localhost, plain http and a name without a scheme give none. In
    // the last row the http address adds nothing and does not keep the https one from counting.
    const std::vector<std::pair<List, List>> cases = {
        {{"https://corvane.example/api/v1"}, {"webcredentials:corvane.example"}},
        {{"https://api.corvane.example:8443/api/v1"},
         {"webcredentials:api.corvane.example", "webcredentials:corvane.example"}},
        {{"HTTPS://Vault.Corvane.Example/"},
         {"webcredentials:vault.corvane.example", "webcredentials:corvane.example"}},
        // Down to the registrable domain, never the public suffix.
        {{"https://a.b.corvane.co.uk"},
         {"webcredentials:a.b.corvane.co.uk", "webcredentials:b.corvane.co.uk",
          "webcredentials:corvane.co.uk"}},
        {{"http://corvane.example/api/v1"}, {}},
        {{"https://127.0.0.1:47821/api/v1"}, {}},
        {{"https://[::1]/api/v1"}, {}},
        {{"https://localhost/api/v1"}, {}},
        {{"corvane.example"}, {}},
        {{"http://127.0.0.1:47821/api/v1", "https://corvane.example"},
         {"webcredentials:corvane.example"}},
    };
    for (const auto& [urls, domains] : cases) {
        // The lists are compared in order, so the full host has to come before its parent domains.
        EXPECT_EQ(associated_domains(urls), domains) << urls.front();
    }
}

TEST(CborWriter, WritesTheShortestHeads) {
    struct Case {
        std::int64_t value;
        const char* hex;
    };
    // The values sit on both sides of the points where the head grows: up to 23 fits in the first
    // byte, 24 needs one more, 256 two, 65536 four and 4294967296 eight. A negative n is written
    // as -1 - n, so -7 is stored as 6 and gives 26, while -25 is stored as 24 and needs the extra
    // byte. The smallest 64-bit integer is included because simply negating it would overflow.
    const std::vector<Case> integers = {
        {0, "00"},
        {23, "17"},
        {24, "1818"},
        {255, "18ff"},
        {256, "190100"},
        {65536, "1a00010000"},
        {4294967296, "1b0000000100000000"},
        {-1, "20"},
        {-7, "26"},
        {-24, "37"},
        {-25, "3818"},
        {-257, "390100"},
        {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
    };
    for (const Case& c : integers) {
        // A writer appends to what it already holds, so each value gets a new one.
        CborWriter out;
        out.integer(c.value);
        EXPECT_EQ(hex(out.data()), c.hex) << c.value;
    }
    CborWriter strings;
    // 24 bytes is the first length that no longer fits in the first byte, which gives 58 18 before
    // the 48 zero digits. The one-letter text and the empty map follow without a separator.
    strings.bytes(Bytes(24, 0));
    strings.text("a");
    strings.map(0);
    EXPECT_EQ(hex(strings.data()), "5818" + std::string(48, '0') + "6161" + "a0");
}

TEST(CborWriter, TheNoneAttestationObjectIsCanonical) {
    // {"fmt": "none", "attStmt": {}, "authData": h'aa'}: keys shortest first.
    EXPECT_EQ(hex(none_attestation_object(Bytes{0xaa})),
              "a3"
              "63666d74"
              "646e6f6e65"
              "6761747453746d74"
              "a0"
              "6861757468446174"
              "61"
              "41aa");
}

}  // namespace passkey_options_test
}  // namespace
}  // namespace corvane::desktop::passkey
