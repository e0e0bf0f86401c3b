/*
 * Feeds hand-built tokens to parse_jwt_sub_uuid, first ones it must accept, then a table of ones
 * it must refuse. The header and signature parts are filler such as "x" or nothing at all, so
 * acceptance shows that neither is checked.
 */
#include "core/sharing/jwt_subject.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"

namespace corvane::core::sharing {
namespace {
namespace jwt_subject_test {

// The bytes are viewed in place, not copied, so text need only last for the call.
std::string b64url(std::string_view text) {
    return common::base64url_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ParseJwtSubUuid, ReadsTheSubjectAndNothingElse) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string payload = b64url(R"({"sub":")" + id + R"(","exp":1})");
    // The payload is whatever lies between the first and second dot, or the end: a missing
    // signature, an empty header and extra parts are all accepted.
    for (const std::string& token : {"e30." + payload + ".sig", "e30." + payload,
                                     "." + payload + ".", "x." + payload + ".a.b"}) {
        auto sub = parse_jwt_sub_uuid(token);
        ASSERT_TRUE(sub) << token << ": " << sub.error().message();
        EXPECT_EQ(sub->to_string(), id);
    }
    // Upper-case hex and the braced form are still that UUID.
    EXPECT_EQ(
        parse_jwt_sub_uuid("h." + b64url(R"({"sub":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})"))
            ->to_string(),
        id);

    // Rows follow the stages of parsing: split, base64url, JSON, sub, UUID. "h..s" has a payload,
    // though an empty one, so it gets as far as the JSON stage.
    const struct {
        std::string token;
        std::string message_start;
    } refused[] = {
        {"no-dots-at-all", "JWT missing payload"},
        {"h." + b64url(R"({"sub":"x"})") + "=", "JWT payload b64: "},
        {"h.e30=.s", "JWT payload b64: Invalid symbol '=' at offset 3"},
        {"h.e+0.s", "JWT payload b64: Invalid symbol '+'"},
        {"h." + b64url("{") + ".s", "JWT payload JSON: "},
        {"h..s", "JWT payload JSON: "},
        {"h." + b64url(R"({"sub":12})") + ".s", "JWT missing sub"},
        {"h." + b64url(R"({"iss":"a"})") + ".s", "JWT missing sub"},
        {"h." + b64url(R"(["sub"])") + ".s", "JWT missing sub"},
        {"h." + b64url(R"("sub")") + ".s", "JWT missing sub"},
        {"h." + b64url(R"({"sub":"ann@example.com"})") + ".s", "sub not UUID: "},
    };
    for (const auto& r : refused) {
        auto sub = parse_jwt_sub_uuid(r.token);
        ASSERT_FALSE(sub) << r.token;
        EXPECT_EQ(sub.error().kind(), CoreError::Kind::Other) << r.token;
        // Only the start is compared, as several rows leave out the detail that follows the
        // prefix.
        EXPECT_TRUE(sub.error().message().starts_with(r.message_start))
            << r.token << ": " << sub.error().message();
    }
}

}  // namespace jwt_subject_test
}  // namespace
}  // namespace corvane::core::sharing
