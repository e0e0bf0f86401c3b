// Account passkey messages both ways.
#include "sync_protocol/passkey_messages.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace passkey_messages_test {

using testing::check_cases;
using testing::WireCase;

TEST(PasskeyMessages, ListWithAvailabilityAtTheTopLevel) {
    // The second case gives the members in reverse and expects them back in the fixed order
    // available, rp_id, origins, credentials, with the unknown member gone. Its created_at is
    // "yesterday" and survives unchanged, so the reader keeps that member as text and does not
    // check it as a timestamp. An availability object one level down does not satisfy the
    // top-level available.
    const WireCase cases[] = {
        {"no origins, no credentials", R"({"available":true,"rp_id":null,"credentials":[]})", "",
         R"({"available":true,"rp_id":null,"origins":null,"credentials":[]})"},
        {"credential without last use",
         R"({"credentials":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Key","rp_id":"example.com","created_at":"yesterday"}],"origins":["https://example.com"],"rp_id":"example.com","available":false,"other":{}})",
         "",
         R"({"available":false,"rp_id":"example.com","origins":["https://example.com"],"credentials":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Key","rp_id":"example.com","created_at":"yesterday","last_used_at":null}]})"},
        {"without credentials", R"({"available":true})", "missing field `credentials`", ""},
        {"without available", R"({"credentials":[]})", "missing field `available`", ""},
        {"nested availability is not read",
         R"({"availability":{"available":true},"credentials":[]})", "missing field `available`",
         ""},
        {"available twice", R"({"available":true,"available":false,"credentials":[]})",
         "duplicate field `available`", ""},
    };
    check_cases<AccountPasskeyList>(cases);

    // The availability members also read on their own, without credentials. rp_id and origins may
    // be absent, but an origins value that is present has to be a list: a single string is not
    // wrapped into one.
    const WireCase availability[] = {
        {"minimal", R"({"available":false})", "",
         R"({"available":false,"rp_id":null,"origins":null})"},
        {"origins not a list", R"({"available":true,"origins":"https://x"})",
         "invalid type: string", ""},
    };
    check_cases<PasskeyAvailability>(availability);
}

TEST(PasskeyMessages, CeremonyTakesAnyOptions) {
    // options is carried as whatever JSON value arrives and is written back as it came. Presence
    // is judged by the member name, not the value, so null passes while leaving the member out
    // fails.
    const WireCase cases[] = {
        {"object options",
         R"({"ceremony_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","options":{"publicKey":{"challenge":"x"}}})",
         "", ""},
        {"string options",
         R"({"ceremony_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","options":"text"})", "", ""},
        {"null options are present",
         R"({"ceremony_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","options":null})", "", ""},
        {"without options", R"({"ceremony_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
         "missing field `options`", ""},
    };
    check_cases<Ceremony>(cases);
    // The tolerance for null stops at options: a bare null in place of the whole ceremony is not
    // read.
    EXPECT_FALSE(common::json::read<Ceremony>("null").has_value());
}

TEST(PasskeyMessages, RequestBodiesAreWrittenWithAscendingNames) {
    EXPECT_EQ(std::string(common::json::write_secret(
                              PasskeyRegisterStartRequest{
                                  .auth_hash = "h", .code_or_recovery = "c", .name = "n"})
                              .view()),
              R"({"auth_hash":"h","code_or_recovery":"c","name":"n"})");
    // device_type is not assigned, so the expected text pins its default, "desktop". The
    // credential is parsed with type before id and comes out with id first, because the generic
    // JSON value sorts its keys; its source order is lost. Both dereferenced parse results rely on
    // the literals being valid.
    PasskeyVerifyRequest verify;
    verify.ceremony_id = *common::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    verify.credential = *common::json::parse(R"({"type":"public-key","id":"abc"})");
    verify.pending_token = "p";
    EXPECT_EQ(
        std::string(common::json::write_secret(verify).view()),
        R"({"ceremony_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","credential":{"id":"abc","type":"public-key"},"device_type":"desktop","pending_token":"p"})");
    EXPECT_EQ(std::string(common::json::write_secret(
                              PasskeyRevokeRequest{.auth_hash = "h", .code_or_recovery = "c"})
                              .view()),
              R"({"auth_hash":"h","code_or_recovery":"c"})");
    EXPECT_EQ(
        std::string(common::json::write_secret(PasskeyPendingRequest{.pending_token = "p"}).view()),
        R"({"pending_token":"p"})");
    // The new name travels alone; which passkey it belongs to is not part of this body.
    EXPECT_EQ(std::string(common::json::write_secret(PasskeyRenameRequest{.name = "n"}).view()),
              R"({"name":"n"})");
}

}  // namespace passkey_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
