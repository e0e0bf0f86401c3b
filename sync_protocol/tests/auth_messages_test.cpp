// Sign-in, refresh, device and second-factor messages both ways.
#include "sync_protocol/auth_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/json/json.hpp"
#include "sync_protocol/tests/wire_test_support.hpp"

namespace corvane::sync_protocol {
namespace {
namespace auth_messages_test {

using testing::check_cases;
using testing::WireCase;

// Embedded in the login texts and also compared with written output, so the member order and the
// lack of spaces must match what the writer produces.
const std::string kKdf =
    R"({"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4})";

// Builds a login answer from fixed members and puts tail just before the closing brace. The fixed
// part ends in a finished member, so tail must be empty or begin with a comma; with an empty tail
// the object closes right after share_x25519_pk.
std::string login_response(std::string_view tail) {
    return R"({"access_token":"a","refresh_token":"r","enc_symmetric_key":[1],"kdf_params":)" +
           kKdf +
           R"(,"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key_generation":1,"enc_vault_key":[2],"enc_share_ed25519_sk":[3],"enc_share_x25519_sk":[4],"share_ed25519_pk":[5],"share_x25519_pk":[6])" +
           std::string(tail) + "}";
}

TEST(AuthMessages, KdfParamsDto) {
    // Range and type errors are kept apart. -1 and 4294967296, which is 2^32 and one past the
    // highest unsigned 32-bit value, are integers that do not fit, while 65536.5 is no integer at
    // all. The algorithm name is not checked on reading: scrypt with costs of 1 passes, so a value
    // that was read successfully may still name an algorithm the caller does not support.
    const WireCase cases[] = {
        {"defaults", kKdf, "", ""},
        {"any algorithm text reads",
         R"({"algorithm":"scrypt","memory_kb":1,"iterations":1,"parallelism":1})", "", ""},
        {"negative memory",
         R"({"algorithm":"argon2id","memory_kb":-1,"iterations":3,"parallelism":4})",
         "out of range", ""},
        {"memory above 32 bits",
         R"({"algorithm":"argon2id","memory_kb":4294967296,"iterations":3,"parallelism":4})",
         "out of range", ""},
        {"memory with a fraction",
         R"({"algorithm":"argon2id","memory_kb":65536.5,"iterations":3,"parallelism":4})",
         "invalid type: floating point", ""},
        {"without algorithm", R"({"memory_kb":65536,"iterations":3,"parallelism":4})",
         "missing field `algorithm`", ""},
    };
    check_cases<KdfParamsDto>(cases);
}

TEST(AuthMessages, LoginRequestWritesNullDeviceName) {
    const LoginRequest request{.email = "a@b.c",
                               .auth_hash = "00ff",
                               .device_name = std::nullopt,
                               .device_type = std::string(kDeviceTypeDesktop)};
    // A missing device name is written as null, whereas the attachment request leaves out a
    // missing media type. Both forms are fixed by exact text.
    EXPECT_EQ(std::string(common::json::write_secret(request).view()),
              R"({"email":"a@b.c","auth_hash":"00ff","device_name":null,"device_type":"desktop"})");
}

TEST(AuthMessages, LoginResponse) {
    // Null and absent are not the same for the flags: totp_enabled reads as false when absent but
    // fails when null, while csrf_token accepts null as none. On writing, both flags appear even
    // when false, and csrf_token appears only when it has a value. The value 2147483648 is 2^31,
    // one past the highest signed 32-bit value, so key_generation has a lower limit than
    // memory_kb. Where several members are missing, the case expects the first of them to be
    // named, such as enc_symmetric_key ahead of kdf_params.
    const WireCase cases[] = {
        {"flags absent read as false, csrf left out when none", login_response(""), "",
         login_response(R"(,"totp_enabled":false,"email_verified":false)")},
        {"csrf kept and written",
         login_response(R"(,"totp_enabled":true,"email_verified":true,"csrf_token":"c")"), "", ""},
        {"csrf null reads as none", login_response(R"(,"csrf_token":null)"), "",
         login_response(R"(,"totp_enabled":false,"email_verified":false)")},
        {"totp_enabled null fails", login_response(R"(,"totp_enabled":null)"), "invalid type: null",
         ""},
        {"email_verified as text fails", login_response(R"(,"email_verified":"true")"),
         "invalid type: string", ""},
        {"key generation beyond 32 bits",
         R"({"access_token":"a","refresh_token":"r","enc_symmetric_key":[],"kdf_params":)" + kKdf +
             R"(,"device_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key_generation":2147483648})",
         "out of range", ""},
        {"missing key members", R"({"access_token":"a","refresh_token":"r"})",
         "missing field `enc_symmetric_key`", ""},
        {"kdf params nested wrongly",
         R"({"access_token":"a","refresh_token":"r","enc_symmetric_key":[],"kdf_params":{"algorithm":"argon2id"}})",
         "missing field `memory_kb`", ""},
    };
    check_cases<LoginResponse>(cases);
}

TEST(AuthMessages, TwoFactorPendingAndRefresh) {
    // requires_2fa alone is not enough: without the pending token there would be nothing to put
    // into the later TwoFactorVerifyRequest, which has a member of the same name.
    const WireCase pending[] = {
        {"pending", R"({"requires_2fa":true,"pending_token":"p"})", "", ""},
        {"without pending token", R"({"requires_2fa":true})", "missing field `pending_token`", ""},
    };
    check_cases<TwoFactorPendingResponse>(pending);

    // The refresh answer writes a missing csrf_token as null, while the login answer leaves the
    // key out. The two records must therefore keep different rules for the same member name.
    const WireCase refresh[] = {
        {"csrf null written as null", R"({"access_token":"a","refresh_token":"b"})", "",
         R"({"access_token":"a","refresh_token":"b","csrf_token":null})"},
        {"without refresh token", R"({"access_token":"a"})", "missing field `refresh_token`", ""},
    };
    check_cases<RefreshResponse>(refresh);
    // This request is checked in the writing direction only, by its exact text.
    EXPECT_EQ(std::string(common::json::write_secret(RefreshRequest{.refresh_token = "t"}).view()),
              R"({"refresh_token":"t"})");
}

TEST(AuthMessages, Prelogin) {
    // An error inside the nested object fails the whole answer. The incomplete case lacks both
    // iterations and parallelism, and the first of them in member order is expected in the error.
    const WireCase cases[] = {
        {"costs",
         R"({"kdf_params":{"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4}})",
         "", ""},
        {"without costs", R"({})", "missing field `kdf_params`", ""},
        {"costs incomplete", R"({"kdf_params":{"algorithm":"argon2id","memory_kb":65536}})",
         "missing field `iterations`", ""},
    };
    check_cases<PreloginResponse>(cases);
    // Written with write, whose result compares directly with text; the other requests in these
    // tests go through write_secret and need their view copied into a string first.
    EXPECT_EQ(common::json::write(PreloginRequest{.email = "ada@example.com"}),
              R"({"email":"ada@example.com"})");
}

TEST(AuthMessages, DeviceList) {
    // The offset +00:00 and the letter Z mean the same instant, and writing settles on Z, so the
    // absent last_sync case changes in two places: the time form and the added null. One bad entry
    // fails the list even after a good one, as with the second entry's "yesterday". A bare null is
    // a type error and does not count as an empty list.
    const WireCase cases[] = {
        {"empty", "[]", "", ""},
        {"never synced",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Mac","device_type":"desktop","last_sync":null,"created_at":"2024-05-01T12:00:00Z"}])",
         "", ""},
        {"last_sync absent",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Mac","device_type":"mobile","created_at":"2024-05-01T12:00:00+00:00"}])",
         "",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Mac","device_type":"mobile","last_sync":null,"created_at":"2024-05-01T12:00:00Z"}])"},
        {"one entry with a bad time fails the list",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"a","device_type":"desktop","created_at":"2024-05-01T12:00:00Z"},{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"b","device_type":"desktop","created_at":"yesterday"}])",
         "*", ""},
        {"without name",
         R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_type":"desktop","created_at":"2024-05-01T12:00:00Z"}])",
         "missing field `name`", ""},
        {"null is not a list", "null", "invalid type: null", ""},
    };
    check_cases<std::vector<DeviceInfo>>(cases);
}

TEST(AuthMessages, SecondFactorRequests) {
    // The code is held as text, so it is written in quotes and a leading zero would survive.
    EXPECT_EQ(
        std::string(common::json::write_secret(TwoFactorConfirmRequest{.code = "123456"}).view()),
        R"({"code":"123456"})");
    EXPECT_EQ(
        std::string(common::json::write_secret(TwoFactorDisableRequest{.auth_hash = "ab"}).view()),
        R"({"auth_hash":"ab"})");
    // The one member code_or_recovery serves for either kind of code; the message itself does not
    // say which was given.
    EXPECT_EQ(std::string(common::json::write_secret(
                              TwoFactorRotationRequest{.auth_hash = "ab", .code_or_recovery = "1"})
                              .view()),
              R"({"auth_hash":"ab","code_or_recovery":"1"})");
    // The id is parsed from upper-case text but expected in lower case, so the written form does
    // not depend on how the id was spelled on input.
    EXPECT_EQ(
        std::string(common::json::write_secret(
                        TwoFactorRotationConfirmRequest{.rotation_id = *common::Uuid::parse(
                                                            "67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                                        .code = "9"})
                        .view()),
        R"({"rotation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","code":"9"})");
    // As in the sign-in request, a missing device name stays in the object as null.
    EXPECT_EQ(
        std::string(common::json::write_secret(TwoFactorVerifyRequest{.pending_token = "p",
                                                                      .code_or_recovery = "c",
                                                                      .device_name = std::nullopt,
                                                                      .device_type = "desktop"})
                        .view()),
        R"({"pending_token":"p","code_or_recovery":"c","device_name":null,"device_type":"desktop"})");
    EXPECT_EQ(std::string(common::json::write_secret(DeviceRenameRequest{.name = "Laptop"}).view()),
              R"({"name":"Laptop"})");
}

TEST(AuthMessages, SecondFactorAnswers) {
    // A count of -1 is rejected as out of range, so code that uses the remaining count need not
    // handle negative values. confirmed_at may be absent on reading but is written as null.
    const WireCase status[] = {
        {"confirmed_at absent is written as null",
         R"({"enabled":true,"recovery_codes_remaining":8})", "",
         R"({"enabled":true,"recovery_codes_remaining":8,"confirmed_at":null})"},
        {"remaining negative", R"({"enabled":true,"recovery_codes_remaining":-1})", "out of range",
         ""},
        {"without enabled", R"({"recovery_codes_remaining":1})", "missing field `enabled`", ""},
    };
    check_cases<TwoFactorStatusResponse>(status);

    // An empty list of codes is a valid answer, so callers cannot rely on getting at least one.
    // Elements are not converted: the number 1 is refused and not turned into the text "1".
    const WireCase confirm[] = {
        {"empty list", R"({"recovery_codes":[]})", "", ""},
        {"codes", R"({"recovery_codes":["a","b"]})", "", ""},
        {"a code that is not text", R"({"recovery_codes":[1]})", "invalid type: integer", ""},
    };
    check_cases<TwoFactorConfirmResponse>(confirm);

    // Both members are required, but the URI is taken as plain text: the sample carries no secret
    // parameter and still reads.
    const WireCase setup[] = {
        {"setup", R"({"secret_base32":"JBSW","otpauth_uri":"otpauth://totp/x"})", "", ""},
        {"without uri", R"({"secret_base32":"JBSW"})", "missing field `otpauth_uri`", ""},
    };
    check_cases<TwoFactorSetupResponse>(setup);

    // Only the id has its form checked. "u" passes as the URI because that member is just text,
    // while "r" fails because rotation_id has to parse as a UUID.
    const WireCase rotation[] = {
        {"rotation",
         R"({"rotation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","secret_base32":"A","otpauth_uri":"u"})",
         "", ""},
        {"rotation id not a UUID", R"({"rotation_id":"r","secret_base32":"A","otpauth_uri":"u"})",
         "*", ""},
    };
    check_cases<TwoFactorRotationResponse>(rotation);
}

}  // namespace auth_messages_test
}  // namespace
}  // namespace corvane::sync_protocol
