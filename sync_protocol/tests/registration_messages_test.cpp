// Registration, e-mail verification and account summary messages.
#include "sync_protocol/registration_messages.hpp"

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace registration_messages_test {

using testing::check_cases;
using testing::WireCase;

// Builds the JSON text of a 32-byte key: the given first byte, then 31 zeros from the loop.
// key32(5) gives [5,0,...,0] with 32 numbers.
std::string key32(int first) {
    std::string out = "[" + std::to_string(first);
    for (int i = 1; i < 32; ++i) out += ",0";
    return out + "]";
}

TEST(RegistrationMessages, RegisterRequestIsOneFlatObject) {
    // The key material sits in request.keys in C++ but has no object of its own in JSON. First
    // bytes 5, 6 and 7 differ so that two exchanged keys would show in the text.
    RegisterRequest request;
    request.email = "a@b.c";
    request.auth_hash_doubled = "dd";
    request.enc_symmetric_key = {1};
    request.keys.enc_vault_key = {2};
    request.keys.enc_share_ed25519_sk = {3};
    request.keys.enc_share_x25519_sk = {4};
    request.keys.share_ed25519_pk[0] = 5;
    request.keys.share_x25519_pk[0] = 6;
    request.keys.share_pubkey_fingerprint[0] = 7;
    // share_pubkey_fingerprint must stay last: the cases below cut this text at that name and
    // would otherwise lose the members after it.
    const std::string expected =
        R"({"email":"a@b.c","auth_hash_doubled":"dd","enc_symmetric_key":[1],"kdf_params":{"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4},"enc_vault_key":[2],"enc_share_ed25519_sk":[3],"enc_share_x25519_sk":[4],"share_ed25519_pk":)" +
        key32(5) + R"(,"share_x25519_pk":)" + key32(6) + R"(,"share_pubkey_fingerprint":)" +
        key32(7) + "}";
    EXPECT_EQ(std::string(common::json::write_secret(request).view()), expected);
    // Four members of the request itself plus six from keys make ten; a nested keys object would
    // give five.
    EXPECT_EQ(common::json::to_value(request).size(), 10u);

    // The service reads it back, the key members from the same level.
    const WireCase cases[] = {
        {"written form", expected, "", ""},
        {"a public key of 31 bytes",
         expected.substr(0, expected.find(R"("share_pubkey_fingerprint")")) +
             R"("share_pubkey_fingerprint":[1,2,3]})",
         "invalid length", ""},
        {"without the fingerprint",
         expected.substr(0, expected.find(R"(,"share_pubkey_fingerprint")")) + "}",
         "missing field `share_pubkey_fingerprint`", ""},
        {"nested key material is not read",
         R"({"email":"a","auth_hash_doubled":"d","enc_symmetric_key":[],"kdf_params":{"algorithm":"a","memory_kb":1,"iterations":1,"parallelism":1},"keys":{}})",
         "missing field `enc_vault_key`", ""},
    };
    // The length case supplies a fingerprint of three numbers, which a fixed-size array rejects
    // instead of padding with zeros. In the nested case, keys is merely an unknown member, so the
    // first key member, enc_vault_key, is reported missing.
    check_cases<RegisterRequest>(cases);
}

TEST(RegistrationMessages, VerificationAndAccountSummary) {
    EXPECT_EQ(
        std::string(common::json::write_secret(VerifyEmailRequest{.code = " 12 ", .email = "a@b.c"})
                        .view()),
        R"({"code":" 12 ","email":"a@b.c"})");
    // The positional form assigns array elements by member order, so 3 is item_count and 2 is
    // device_count. Swapping those two members in the type would still read such an array without
    // error, but with the counts exchanged. Rewriting always gives the object form.
    const WireCase cases[] = {
        {"summary", R"({"email":"a@b.c","email_verified":true,"item_count":3,"device_count":2})",
         "", ""},
        {"extra keys dropped",
         R"({"email":"a@b.c","email_verified":false,"item_count":3,"device_count":2,"plan":"x"})",
         "", R"({"email":"a@b.c","email_verified":false,"item_count":3,"device_count":2})"},
        {"without device_count", R"({"email":"a@b.c","email_verified":true,"item_count":3})",
         "missing field `device_count`", ""},
        {"positional form", R"(["a@b.c",true,3,2])", "",
         R"({"email":"a@b.c","email_verified":true,"item_count":3,"device_count":2})"},
    };
    check_cases<AccountInfoDto>(cases);
}

}  // namespace registration_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
