// Users as others see them: the user id each access token names, and the lookup of
// a user's sharing public keys by e-mail address.
#include <gtest/gtest.h>

#include "cloud/tests/fixture.hpp"
#include "common/encoding.hpp"

namespace corvane::cloud::testing {
namespace {
namespace users_test {

// The "sub" of a token's middle part; empty when the token has no such form.
std::string subject_of(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    auto payload = common::base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return {};
    auto json = common::json::parse(std::span<const std::uint8_t>(*payload));
    if (!json || !json->contains("sub") || !(*json)["sub"].is_string()) return {};
    return (*json)["sub"].get<std::string>();
}

Reply devices(std::uint16_t port, const std::string& access) {
    return send(port, "GET", "/auth/devices", {}, bearer(access));
}

Reply lookup(TestServer& server, const std::string& encoded_email, const std::string& token) {
    return send(server.port(), "GET", "/users/" + encoded_email + "/share-pubkeys", {},
                token.empty() ? HeaderList{} : bearer(token));
}

TEST(UserIds, EveryAccessTokenNamesTheAccountsOwnId) {
    common::testing::TempDir folder;
    std::string ann_id;
    {
        TestServer server({}, folder.path());
        register_account(server.port(), "ann@example.com");
        register_account(server.port(), "bob@example.com");
        const SignedIn ann = sign_in(server.port(), "ann@example.com");
        const SignedIn laptop = sign_in(server.port(), "ann@example.com");
        const SignedIn bob = sign_in(server.port(), "bob@example.com");
        ann_id = subject_of(ann.access_token);
        ASSERT_TRUE(common::Uuid::parse(ann_id)) << ann.access_token;
        EXPECT_EQ(common::Uuid::parse(ann_id)->to_string(), ann_id);
        EXPECT_EQ(subject_of(laptop.access_token), ann_id);
        EXPECT_NE(subject_of(bob.access_token), ann_id);
        EXPECT_NE(ann.access_token, laptop.access_token);

        const auto refreshed = send(server.port(), "POST", "/auth/refresh",
                                    common::json::dump(Json{{"refresh_token", ann.refresh_token}}));
        ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
        const std::string renewed = refreshed.json()["access_token"].get<std::string>();
        EXPECT_EQ(subject_of(renewed), ann_id);
        EXPECT_EQ(devices(server.port(), renewed).status, 200u);

        // The payload proves nothing: the same token with another subject is refused.
        std::string forged = ann.access_token;
        const auto first = forged.find('.');
        const auto second = forged.find('.', first + 1);
        const auto bob_first = bob.access_token.find('.');
        const auto bob_second = bob.access_token.find('.', bob_first + 1);
        const std::string bob_payload =
            bob.access_token.substr(bob_first + 1, bob_second - bob_first - 1);
        forged.replace(first + 1, second - first - 1, bob_payload);
        EXPECT_EQ(devices(server.port(), forged).status, 401u);
    }
    // The id is the account's for good.
    TestServer restarted({}, folder.path());
    EXPECT_EQ(subject_of(sign_in(restarted.port(), "ann@example.com").access_token), ann_id);
}

TEST(SharePubkeys, AnswersTheRegisteredKeysOfTheNamedUser) {
    TestServer server;
    register_account(server.port(), "ann+work@example.com");
    register_account(server.port(), "bob@example.com");
    const SignedIn bob = sign_in(server.port(), "bob@example.com");

    const auto found = lookup(server, "ann%2Bwork%40example.com", bob.access_token);
    ASSERT_EQ(found.status, 200u) << found.body;
    const Json keys = found.json();
    EXPECT_EQ(keys["email"], "ann+work@example.com");
    EXPECT_EQ(keys["ed25519_pk"], byte_array(32, 5));
    EXPECT_EQ(keys["x25519_pk"], byte_array(32, 6));
    EXPECT_EQ(keys["fingerprint"], byte_array(32, 7));
    // The id the lookup names is the one the user's own tokens carry.
    const SignedIn ann = sign_in(server.port(), "ann+work@example.com");
    EXPECT_EQ(keys["user_id"], subject_of(ann.access_token));
    // A literal "+" in the path is a plus, not a space.
    EXPECT_EQ(lookup(server, "ann+work%40example.com", bob.access_token).json()["user_id"],
              keys["user_id"]);

    const struct {
        const char* path_email;
        std::string token;
        unsigned status;
    } refused[] = {
        {"ann%2Bwork%40example.com", "", 401u},
        {"ann%2Bwork%40example.com", "not-a-token", 401u},
        {"carol%40example.com", bob.access_token, 404u},
        {"ANN%2BWORK%40EXAMPLE.COM", bob.access_token, 404u},  // the address exactly as sent
        {"", bob.access_token, 400u},                          // not an address at all
        {"ann%2", bob.access_token, 404u},
        {"ann%zz", bob.access_token, 404u},
    };
    for (const auto& r : refused)
        EXPECT_EQ(lookup(server, r.path_email, r.token).status, r.status) << r.path_email;
    EXPECT_EQ(lookup(server, std::string(400, 'a'), bob.access_token).status, 404u);
}

}  // namespace users_test
}  // namespace
}  // namespace corvane::cloud::testing
