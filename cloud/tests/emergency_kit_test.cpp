// The emergency kit notice: kept for the bearer's own account only, across a restart.
#include <gtest/gtest.h>

#include "cloud/routes/emergency_kit.hpp"
#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace emergency_kit_test {

std::optional<std::string> downloaded_at(TestServer& server, const std::string& email) {
    return server.call(
        [&](Service& service) { return emergency_kit_downloaded_at(service, email); });
}

Reply notice(TestServer& server, const std::string& token, const std::string& body = "{}") {
    return send(server.port(), "POST", "/auth/account/emergency-kit/downloaded", body,
                token.empty() ? HeaderList{} : bearer(token));
}

TEST(EmergencyKitNotice, IsKeptForTheBearersAccountOnly) {
    common::testing::TempDir folder;
    {
        TestServer server({}, folder.path());
        register_account(server.port(), "ann@example.com");
        register_account(server.port(), "bob@example.com");
        const SignedIn ann = sign_in(server.port(), "ann@example.com", kHash, "Laptop");

        // Refused without a valid token, or with a body that is not an object.
        EXPECT_EQ(notice(server, "").status, 401u);
        EXPECT_EQ(notice(server, "junk").status, 401u);
        for (const char* body : {"", "[]", "\"{}\"", "{"})
            EXPECT_EQ(notice(server, ann.access_token, body).status, 400u) << body;
        EXPECT_FALSE(downloaded_at(server, "ann@example.com"));

        const auto first = notice(server, ann.access_token, R"({"client":"desktop"})");
        EXPECT_EQ(first.status, 204u) << first.body;
        const auto noted = downloaded_at(server, "ann@example.com");
        ASSERT_TRUE(noted);
        EXPECT_FALSE(downloaded_at(server, "bob@example.com"));

        // A later notice replaces the time.
        server.advance_time(std::chrono::seconds(90));
        EXPECT_EQ(notice(server, ann.access_token).status, 204u);
        const auto later = downloaded_at(server, "ann@example.com");
        ASSERT_TRUE(later);
        EXPECT_GT(common::parse_rfc3339(*later).value(), common::parse_rfc3339(*noted).value());
    }
    TestServer restarted({}, folder.path());
    EXPECT_TRUE(downloaded_at(restarted, "ann@example.com"));
    EXPECT_FALSE(downloaded_at(restarted, "bob@example.com"));
}

}  // namespace emergency_kit_test
}  // namespace
}  // namespace corvane::cloud::testing
