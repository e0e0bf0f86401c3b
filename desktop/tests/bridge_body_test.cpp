// The typed JSON body of the local API's routes: which answer each unusable body gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/json/json.hpp"
#include "common/uuid.hpp"
#include "desktop/bridge/json_body.hpp"

namespace corvane::desktop::bridge {
namespace {
namespace bridge_body_test {

// Mixes a required field, a nullable one and a plain integer with a default, so one record can
// show how missing, null and mistyped members are each answered.
struct Probe {
    common::Uuid item_id;
    std::optional<std::string> expected_session_id;
    std::int64_t limit = 0;
};

// The parameter is an empty tag that only carries the type. Probe is its template argument, so an
// unqualified call finds this function in Probe's own namespace; the two have to stay together.
constexpr auto json_record(std::type_identity<Probe>) {
    namespace j = common::json;
    return j::record<Probe>("Probe", j::required("item_id", &Probe::item_id),
                            j::omitted("expected_session_id", &Probe::expected_session_id),
                            j::optional("limit", &Probe::limit));
}

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// With no type the header is left out altogether, which is how the 415 row for a missing content
// type is built.
HttpRequest with_body(std::optional<std::string> type, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/fill";
    if (type) request.headers.emplace_back("content-type", *type);
    request.body = std::move(body);
    return request;
}

TEST(BridgeBody, EachUnusableBodyGetsItsStatus) {
    const std::string good = R"({"item_id":")" + std::string(kId) + R"("})";
    struct Case {
        std::optional<std::string> type;
        std::string body;
        unsigned status;  // 0: read
    };
    // The rows with 415 all carry the good body, so only the header can be the cause. A 400 means
    // the text is not one complete JSON document in UTF-8: a second value after the first counts,
    // as does the byte 0xff, which UTF-8 never uses. A 422 means the text parsed but does not fit
    // the record, which is why "[]" lands there.
    const Case cases[] = {
        {"application/json", good, 0},
        {"Application/JSON; charset=utf-8", good, 0},
        {"application/vnd.corvane+json", good, 0},
        {std::nullopt, good, 415},
        {"text/plain", good, 415},
        {"application/+json", good, 415},
        {"application/jsonx", good, 415},
        {"application/json", "", 400},
        {"application/json", "not json", 400},
        {"application/json", R"({"item_id":")" + std::string(kId) + R"(")", 400},
        {"application/json", good + " {}", 400},
        {"application/json", "{\"item_id\":\"\xff\"}", 400},
        {"application/json", "{}", 422},
        {"application/json", R"({"item_id":5})", 422},
        {"application/json", R"({"item_id":"not-a-uuid"})", 422},
        {"application/json", R"({"item_id":")" + std::string(kId) + R"(","limit":"3"})", 422},
        {"application/json", "[]", 422},
        // A key given twice, in the record or deeper inside a value nobody reads.
        {"application/json",
         R"({"item_id":")" + std::string(kId) + R"(","item_id":")" + std::string(kId) + R"("})",
         422},
        {"application/json", R"({"item_id":")" + std::string(kId) + R"(","extra":{"a":1,"a":2}})",
         422},
        // Unknown keys are ignored; null is an absent optional.
        {"application/json",
         R"({"item_id":")" + std::string(kId) +
             R"(","other":[1,{"b":2}],"expected_session_id":null})",
         0},
    };
    for (const auto& c : cases) {
        const auto read = read_json_body<Probe>(with_body(c.type, c.body));
        if (c.status == 0) {
            // ASSERT leaves the test at the first failure, so the value is not read from a failed
            // result below.
            ASSERT_TRUE(read) << c.body << " -> " << read.error().body;
            EXPECT_EQ(read->item_id.to_string(), kId);
            continue;
        }
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(read.error().status, c.status) << c.body;
        // Plain text of the server's own, never an IpcError.
        EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8");
        EXPECT_FALSE(read.error().body.empty());
    }
}

TEST(BridgeBody, NestingBeyondTheLimitIsRefusedWithoutDeepRecursion) {
    // The brackets balance, so this is well-formed JSON. The short "[]" gets 422 for its shape;
    // 400 here shows that the depth itself is refused during parsing, before the record is
    // considered.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const auto read = read_json_body<Probe>(with_body("application/json", deep));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 400u);
}

}  // namespace bridge_body_test
}  // namespace
}  // namespace corvane::desktop::bridge
