// The JSON form of KdfParams, as stored in the account file and sent at registration.
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/kdf_params.hpp"

namespace corvane::crypto {
namespace {
namespace kdf_params_test {

namespace json = common::json;

// Compares the exact text, so a change of field order, spacing or a default value fails here.
TEST(KdfParamsJson, DefaultsWriteInDeclaredOrder) {
    EXPECT_EQ(json::write(KdfParams{}),
              R"({"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4})");
    const auto value = json::to_value(KdfParams{});
    EXPECT_EQ(value.at("memory_kb"), 65536);
}

// Object keys may come in any order, and an unknown field such as "salt" is skipped with its
// nested value. An array has no names, so its elements must follow the declared order.
TEST(KdfParamsJson, ReadsObjectsAndPositionalArrays) {
    const KdfParams expected{
        .algorithm = "other", .memory_kb = 8, .iterations = 1, .parallelism = 1};
    const char* inputs[] = {
        R"({"algorithm":"other","memory_kb":8,"iterations":1,"parallelism":1})",
        R"({"parallelism":1,"iterations":1,"memory_kb":8,"algorithm":"other"})",
        R"({"algorithm":"other","memory_kb":8,"iterations":1,"parallelism":1,"salt":[1,{"x":null}]})",
        R"(["other",8,1,1])",
    };
    for (const char* input : inputs) {
        auto params = json::read<KdfParams>(std::string_view(input));
        // Stops at the first input that fails to read, since the next line dereferences the
        // result.
        ASSERT_TRUE(params) << input << ": " << params.error().to_string();
        EXPECT_EQ(*params, expected) << input;
    }
    // Not validated when read: such costs fail only when a key is derived.
    auto zero = json::read<KdfParams>(
        std::string_view(R"({"algorithm":"","memory_kb":0,"iterations":0,"parallelism":0})"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->memory_kb, 0u);
}

// Pins the exact message for each kind of fault. With only "parallelism" given, three fields are
// missing and the first in declared order is named. 4294967296 is 2^32, one above the largest u32,
// and so a range error, while 1.5 is refused for its type.
TEST(KdfParamsJson, ReaderErrors) {
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"algorithm":"argon2id","memory_kb":65536,"iterations":3})",
         "missing field `parallelism`"},
        {R"({"parallelism":4})", "missing field `algorithm`"},
        {R"({"algorithm":"argon2id","memory_kb":1,"memory_kb":2,"iterations":3,"parallelism":4})",
         "duplicate field `memory_kb`"},
        {R"({"algorithm":"argon2id","memory_kb":-1,"iterations":3,"parallelism":4})",
         "invalid value: integer out of range, expected u32"},
        {R"({"algorithm":"argon2id","memory_kb":4294967296,"iterations":3,"parallelism":4})",
         "invalid value: integer out of range, expected u32"},
        {R"({"algorithm":"argon2id","memory_kb":1.5,"iterations":3,"parallelism":4})",
         "invalid type: floating point, expected u32"},
        {R"({"algorithm":7,"memory_kb":1,"iterations":3,"parallelism":4})",
         "invalid type: integer, expected a string"},
        {R"(["argon2id",65536,3])", "invalid length 3, expected struct KdfParams with 4 elements"},
        {R"("argon2id")", "invalid type: string, expected struct KdfParams"},
    };
    for (const auto& c : cases) {
        auto params = json::read<KdfParams>(std::string_view(c.input));
        // error() may be read only on a failed result, so an input that is wrongly accepted ends
        // the test here.
        ASSERT_FALSE(params) << c.input;
        EXPECT_EQ(params.error().message, c.message) << c.input;
    }
}

// New accounts get the shipped costs; a test lowers them only until it restores them.
TEST(KdfParamsCosts, NewAccountsGetTheDefaultsUnlessATestLowersThem) {
    // Leaves algorithm at its default, as does the cheaper set below.
    const KdfParams shipped{.memory_kb = 65536, .iterations = 3, .parallelism = 4};
    EXPECT_EQ(new_account_costs(), shipped);
    const KdfParams cheap{.memory_kb = 64, .iterations = 1, .parallelism = 1};
    set_account_costs_for_testing(cheap);
    // EXPECT rather than ASSERT, so that a mismatch still reaches the reset below.
    EXPECT_EQ(new_account_costs(), cheap);
    // nullopt takes the override away. Without this step, later tests in the same process would go
    // on with the cheap costs.
    set_account_costs_for_testing(std::nullopt);
    EXPECT_EQ(new_account_costs(), shipped);
}

}  // namespace kdf_params_test
}  // namespace
}  // namespace corvane::crypto
