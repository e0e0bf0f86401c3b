/*
 * Pins what callers see of an application error: its code, its message, its display text and its
 * exact JSON. Tables of cases run first over the errors made directly, then over the conversions
 * from core and crypto errors; JSON, file system and UUID failures follow. The JSON is compared as
 * whole strings, so the order of keys and the absence of spaces are part of what is checked.
 */
#include "desktop/ipc/app_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/uuid.hpp"

namespace corvane::desktop {
namespace {
namespace app_error_test {

// Copies the text within the same expression, because the object returned by to_json is a
// temporary that ends with it.
std::string json_of(const AppError& error) { return std::string(error.to_json().view()); }

// Covers the variants whose message is a plain string; the authentication request, with an object
// in that place, has a test of its own.
TEST(AppError, EveryMessageVariantSerialisesAsCodeThenMessage) {
    struct Case {
        AppError error;
        const char* json;
    };
    const std::vector<Case> cases = {
        {AppError::wrong_password("Decryption failed"),
         R"({"code":"wrong_password","message":"Decryption failed"})"},
        {AppError::session_locked("Not unlocked"),
         R"({"code":"session_locked","message":"Not unlocked"})"},
        {AppError::rate_limited("Too many failed attempts. Please wait 5 seconds before trying "
                                "again."),
         R"({"code":"rate_limited","message":"Too many failed attempts. Please wait 5 seconds before trying again."})"},
        {AppError::database_error("Database corrupted"),
         R"({"code":"database_error","message":"Database corrupted"})"},
        {AppError::network_error("Network error: timed out"),
         R"({"code":"network_error","message":"Network error: timed out"})"},
        {AppError::auth_expired("Auth expired"),
         R"({"code":"auth_expired","message":"Auth expired"})"},
        {AppError::two_factor_required("Two-factor verification required"),
         R"({"code":"two_factor_required","message":"Two-factor verification required"})"},
        {AppError::reauth_required("Key generation mismatch"),
         R"({"code":"reauth_required","message":"Key generation mismatch"})"},
        {AppError::restart_required("Restart Corvane"),
         R"({"code":"restart_required","message":"Restart Corvane"})"},
        {AppError::sync_conflict("Sync conflict: item 7"),
         R"({"code":"sync_conflict","message":"Sync conflict: item 7"})"},
        {AppError::key_material_invalid("bad key"),
         R"({"code":"key_material_invalid","message":"bad key"})"},
        {AppError::invalid_input(
             "Security update restricts vault access; update and restart Corvane"),
         R"({"code":"invalid_input","message":"Security update restricts vault access; update and restart Corvane"})"},
        {AppError::secret_key_not_found("missing"),
         R"({"code":"secret_key_not_found","message":"missing"})"},
        {AppError::not_found("Item not found"),
         R"({"code":"not_found","message":"Item not found"})"},
        {AppError(AppErrorCode::Cancelled, "The breach check was cancelled"),
         R"({"code":"cancelled","message":"The breach check was cancelled"})"},
        // Messages pass unchanged: Chinese text, quotes and control characters escaped
        // only as JSON requires.
        {AppError::internal("主密码错误 \"x\"\n"),
         R"({"code":"internal","message":"主密码错误 \"x\"\n"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_of(c.error), c.json);
        // For these variants the display text is the message itself, with no code or prefix added.
        EXPECT_EQ(c.error.display(), c.error.message());
        // Parsing the output again shows that the escaping gives valid JSON, apart from matching
        // the expected string.
        EXPECT_TRUE(common::json::parse(json_of(c.error)).has_value());
    }
}

// Here "message" is an object holding the inner code and the wait, not a string. The outer code
// stays "auth_request", so a reader has to look at it before treating the message as text.
TEST(AppError, AuthRequestCarriesItsOwnCodeAndWait) {
    const AppError error = AppError::auth_request("auth/two_factor_invalid", 30);
    EXPECT_EQ(error.code(), AppErrorCode::AuthRequest);
    EXPECT_EQ(
        json_of(error),
        R"({"code":"auth_request","message":{"code":"auth/two_factor_invalid","retry_after_seconds":30}})");
    EXPECT_EQ(error.display(), "Authentication request failed (auth/two_factor_invalid)");
    // A wait of zero is still written out, so the field is present whether or not there is
    // anything to wait for.
    EXPECT_EQ(
        json_of(AppError::auth_request("auth/passkey_busy", 0)),
        R"({"code":"auth_request","message":{"code":"auth/passkey_busy","retry_after_seconds":0}})");
}

// Each row gives a core error, the code it must map to and the text it must keep. Several
// different kinds share Internal, so for those the message is what still tells them apart.
TEST(AppError, FromCoreErrorSortsEveryKindAndKeepsTheCoreText) {
    using core::CoreError;
    struct Case {
        CoreError core;
        AppErrorCode code;
        const char* message;
    };
    // Some kinds come in two forms that reach the same code with different texts:
    // network("connection refused") gains the prefix "Network error: ", while
    // network_failure("offline") stays just "offline". In the same way invalid_input adds "Invalid
    // input: " and invalid_argument adds nothing.
    const std::vector<Case> cases = {
        {CoreError::decryption(), AppErrorCode::WrongPassword, "Decryption failed"},
        {CoreError::key_derivation(), AppErrorCode::Internal, "Key derivation failed"},
        {CoreError::invalid_master_password(), AppErrorCode::WrongPassword,
         "Invalid master password"},
        {CoreError::database_corrupted(), AppErrorCode::DatabaseError, "Database corrupted"},
        {CoreError::migration_failed(3, 4), AppErrorCode::Internal,
         "Migration failed from v3 to v4"},
        {CoreError::network("connection refused"), AppErrorCode::NetworkError,
         "Network error: connection refused"},
        {CoreError::sync_conflict("a1"), AppErrorCode::SyncConflict, "Sync conflict: item a1"},
        {CoreError::server_unreachable(), AppErrorCode::NetworkError, "Server unreachable"},
        {CoreError::auth_expired(), AppErrorCode::AuthExpired, "Auth expired"},
        // A key change elsewhere needs a new sign-in, not conflict handling.
        {CoreError::key_generation_mismatch(), AppErrorCode::ReauthRequired,
         "Key generation mismatch"},
        {CoreError::item_not_found(), AppErrorCode::NotFound, "Item not found"},
        {CoreError::duplicate_item(), AppErrorCode::Internal, "Duplicate item"},
        {CoreError::invalid_input("bad id"), AppErrorCode::InvalidInput, "Invalid input: bad id"},
        {CoreError::weak_password(1), AppErrorCode::Internal, "Weak password (score 1)"},
        {CoreError::invalid_recovery_code(), AppErrorCode::Internal, "Invalid recovery code"},
        {CoreError::recovery_code_expired(), AppErrorCode::Internal, "Recovery code expired"},
        {CoreError::not_unlocked(), AppErrorCode::SessionLocked, "Not unlocked"},
        {CoreError::other("disk full"), AppErrorCode::Internal, "disk full"},
        {CoreError::other(""), AppErrorCode::Internal, ""},
        // The protocols' refusals keep their own sentence and reach the code they name.
        {CoreError::session_locked("Vault or cloud session changed"), AppErrorCode::SessionLocked,
         "Vault or cloud session changed"},
        {CoreError::wrong_password("Wrong master password"), AppErrorCode::WrongPassword,
         "Wrong master password"},
        {CoreError::database_error("d"), AppErrorCode::DatabaseError, "d"},
        {CoreError::network_failure("offline"), AppErrorCode::NetworkError, "offline"},
        {CoreError::session_expired("Cloud session expired"), AppErrorCode::AuthExpired,
         "Cloud session expired"},
        {CoreError::two_factor_required("t"), AppErrorCode::TwoFactorRequired, "t"},
        {CoreError::rate_limited("r"), AppErrorCode::RateLimited, "r"},
        {CoreError::reauth_required("a"), AppErrorCode::ReauthRequired, "a"},
        {CoreError::restart_required("s"), AppErrorCode::RestartRequired, "s"},
        {CoreError::key_material_invalid("k"), AppErrorCode::KeyMaterialInvalid, "k"},
        {CoreError::secret_key_not_found("n"), AppErrorCode::SecretKeyNotFound, "n"},
        {CoreError::not_found("attachment x not found"), AppErrorCode::NotFound,
         "attachment x not found"},
        {CoreError::invalid_argument("grantee fingerprint changed"), AppErrorCode::InvalidInput,
         "grantee fingerprint changed"},
        {CoreError::invalid_argument("Invalid SecretKey: x"), AppErrorCode::InvalidInput,
         "Invalid SecretKey: x"},
    };
    for (const Case& c : cases) {
        const AppError error = AppError::from(c.core);
        // The expected message labels a failure, so the row can be found although the loop prints
        // no index.
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.message(), c.message);
    }
    // Follows one error the whole way, from the core kind through the conversion to the JSON text.
    EXPECT_EQ(json_of(AppError::from(CoreError::not_unlocked())),
              R"({"code":"session_locked","message":"Not unlocked"})");
}

// The inner code and the wait must survive the conversion as separate values:
// "rate_limit/exceeded" and 45 are read back through their own accessors. The outer code stays
// AuthRequest and does not become RateLimited, even though the inner code speaks of a rate limit.
TEST(AppError, FromCoreAuthRequestMovesCodeAndWaitOver) {
    const AppError error = AppError::from(core::CoreError::auth_request("rate_limit/exceeded", 45));
    EXPECT_EQ(error.code(), AppErrorCode::AuthRequest);
    EXPECT_EQ(error.auth_code(), "rate_limit/exceeded");
    EXPECT_EQ(error.retry_after_seconds(), 45u);
    EXPECT_EQ(error.display(), "Authentication request failed (rate_limit/exceeded)");
}

// A failed decryption counts as a wrong password, because authenticated decryption cannot tell a
// wrong key from damaged data. The other kinds listed, such as a bad key length or a failed random
// generator, say nothing about the password and become Internal.
TEST(AppError, FromCryptoErrorOnlyWrongPasswordKindsAreWrongPassword) {
    using crypto::CryptoError;
    // No text column here: the loop compares with the crypto error's own message, so it checks
    // that the text is passed on unchanged, whatever it is.
    struct Case {
        CryptoError crypto;
        AppErrorCode code;
    };
    const std::vector<Case> cases = {
        {CryptoError::decryption(), AppErrorCode::WrongPassword},
        {CryptoError::invalid_master_password(), AppErrorCode::WrongPassword},
        {CryptoError::key_derivation(), AppErrorCode::Internal},
        {CryptoError::encryption("aead"), AppErrorCode::Internal},
        {CryptoError::invalid_secret_key(), AppErrorCode::Internal},
        {CryptoError::invalid_key_length(32, 16), AppErrorCode::Internal},
        {CryptoError::random_generation(), AppErrorCode::Internal},
    };
    for (const Case& c : cases) {
        const AppError error = AppError::from(c.crypto);
        EXPECT_EQ(error.code(), c.code) << c.crypto.message();
        EXPECT_EQ(error.message(), c.crypto.message());
    }
    // The loop would not notice a change of wording in the crypto error, so this one text is
    // written out in full. It is longer than the core error's plain "Decryption failed".
    EXPECT_EQ(AppError::from(CryptoError::decryption()).message(),
              "Decryption failed — wrong password or corrupted data");
}

TEST(AppError, FromJsonFileSystemAndUuidFailures) {
    // An array that is never closed, so reading it fails whatever type is asked for.
    auto parsed = common::json::read<std::string>("[1");
    ASSERT_FALSE(parsed);
    const AppError json = AppError::from(parsed.error());
    EXPECT_EQ(json.code(), AppErrorCode::InvalidInput);
    // Built from the parser's own text, so only the "JSON error: " prefix is fixed here and the
    // parser's wording may change freely.
    EXPECT_EQ(json.message(), "JSON error: " + parsed.error().to_string());

    const AppError io =
        AppError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    // A missing file is Internal and not NotFound, the code that the core's missing items and
    // attachments get.
    EXPECT_EQ(io.code(), AppErrorCode::Internal);
    // The part after the prefix is the standard library's text for the error code, and so depends
    // on the platform.
    EXPECT_EQ(io.message(), "IO error: No such file or directory");

    // Parsed directly first to get the reference error; parse_uuid must then return the same text
    // behind its own prefix.
    auto uuid = common::Uuid::parse("not-a-uuid");
    ASSERT_FALSE(uuid);
    const AppResult<common::Uuid> bad_id = parse_uuid("not-a-uuid");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().code(), AppErrorCode::InvalidInput);
    EXPECT_EQ(bad_id.error().message(), "Invalid UUID: " + uuid.error());
    const common::Uuid id = common::Uuid::new_v4();
    // Comparing the result with a plain ID holds only if parsing succeeded and gave the same
    // value, so no separate success check is needed.
    EXPECT_EQ(parse_uuid(id.to_string()), id);
}

}  // namespace app_error_test
}  // namespace
}  // namespace corvane::desktop
