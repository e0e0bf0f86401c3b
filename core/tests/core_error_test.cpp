/*
 * Pins down how core errors read and how errors of the crypto and storage layers become core
 * errors. Two of the tests walk a table of source error, expected kind and expected text, and a
 * third table covers the texts alone. Errors with a counterpart in the core take its kind and
 * usually its fixed text, while the others fall into Other and keep their own message. The last
 * test shows the same conversion happening when a storage error is returned from a function whose
 * result carries a core error.
 */
#include "core/core_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::core {
namespace {
namespace core_error_test {

using crypto::CryptoError;
using storage::StorageError;

TEST(CoreError, DisplaysItsFixedTexts) {
    struct Case {
        CoreError error;
        std::string text;
    };
    // The last rows mark a difference worth keeping: invalid_input puts "Invalid input: " before
    // its text, while invalid_argument, other, session_locked, network_failure and not_found show
    // theirs bare, so an empty text gives an empty message.
    const std::vector<Case> cases = {
        {CoreError::decryption(), "Decryption failed"},
        {CoreError::key_derivation(), "Key derivation failed"},
        {CoreError::invalid_master_password(), "Invalid master password"},
        {CoreError::database_corrupted(), "Database corrupted"},
        {CoreError::migration_failed(3, 4), "Migration failed from v3 to v4"},
        {CoreError::network("timed out"), "Network error: timed out"},
        {CoreError::auth_request("totp_required", 30),
         "Authentication request failed (totp_required)"},
        {CoreError::sync_conflict("a1"), "Sync conflict: item a1"},
        {CoreError::server_unreachable(), "Server unreachable"},
        {CoreError::auth_expired(), "Auth expired"},
        {CoreError::key_generation_mismatch(), "Key generation mismatch"},
        {CoreError::item_not_found(), "Item not found"},
        {CoreError::duplicate_item(), "Duplicate item"},
        {CoreError::invalid_input("\"quoted\" {}"), "Invalid input: \"quoted\" {}"},
        {CoreError::weak_password(2), "Weak password (score 2)"},
        {CoreError::weak_password(255), "Weak password (score 255)"},
        {CoreError::invalid_recovery_code(), "Invalid recovery code"},
        {CoreError::recovery_code_expired(), "Recovery code expired"},
        {CoreError::not_unlocked(), "Not unlocked"},
        {CoreError::other("anything at all"), "anything at all"},
        {CoreError::other(""), ""},
        {CoreError::session_locked("Vault or cloud session changed"),
         "Vault or cloud session changed"},
        {CoreError::network_failure("offline"), "offline"},
        {CoreError::not_found(""), ""},
        {CoreError::invalid_argument("unsupported emergency wait period"),
         "unsupported emergency wait period"},
        {CoreError::invalid_argument("Email already registered"), "Email already registered"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
    }
    // The message leaves out the number of seconds, as the row with 30 above shows, so the wait
    // can only be checked through its accessor. The reason comes back without the sentence that
    // message() puts around it.
    const auto auth = CoreError::auth_request("rate", 17);
    EXPECT_EQ(auth.text(), "rate");
    EXPECT_EQ(auth.retry_after_secs(), 17u);
}

TEST(CoreError, ConvertsCryptoErrorsByKind) {
    struct Case {
        CryptoError from;
        CoreError::Kind kind;
        std::string text;
    };
    // Three kinds map one to one. The rest must arrive as Other with the crypto error's message
    // unchanged, which is why those rows mostly take their expected text from the source error
    // itself.
    const std::vector<Case> cases = {
        {CryptoError::key_derivation(), CoreError::Kind::KeyDerivation, "Key derivation failed"},
        {CryptoError::decryption(), CoreError::Kind::Decryption, "Decryption failed"},
        {CryptoError::invalid_master_password(), CoreError::Kind::InvalidMasterPassword,
         "Invalid master password"},
        {CryptoError::encryption("aead"), CoreError::Kind::Other,
         CryptoError::encryption("aead").message()},
        {CryptoError::invalid_secret_key(), CoreError::Kind::Other,
         CryptoError::invalid_secret_key().message()},
        {CryptoError::invalid_key_length(32, 16), CoreError::Kind::Other,
         "Invalid key length: expected 32, got 16"},
        {CryptoError::random_generation(), CoreError::Kind::Other,
         CryptoError::random_generation().message()},
    };
    for (const auto& c : cases) {
        // Copy initialisation on purpose: it compiles only while the conversion is implicit, which
        // callers returning a crypto error as a core error depend on.
        const CoreError converted = c.from;
        EXPECT_EQ(converted.kind(), c.kind) << c.text;
        EXPECT_EQ(converted.message(), c.text);
    }
}

TEST(CoreError, ConvertsStorageErrorsByKind) {
    struct Case {
        StorageError from;
        CoreError::Kind kind;
        std::string text;
    };
    // Conversion can drop detail: not_found loses "Item not in trash" for the fixed text, whereas
    // a folder hierarchy error keeps its reason behind the "Invalid input: " prefix. A storage
    // duplicate becomes Other, not the core's own duplicate kind, so its item stays in the text.
    // Database errors split: the rows with 267 and 26 count as corruption, the one with 10 stays
    // Other.
    const std::vector<Case> cases = {
        {StorageError::corrupted(), CoreError::Kind::DatabaseCorrupted, "Database corrupted"},
        {StorageError::not_found("Item not in trash"), CoreError::Kind::ItemNotFound,
         "Item not found"},
        {StorageError::invalid_folder_hierarchy("a collection cannot contain itself"),
         CoreError::Kind::InvalidInput, "Invalid input: a collection cannot contain itself"},
        {StorageError::duplicate_item("x"), CoreError::Kind::Other, "Duplicate item: x"},
        {StorageError::schema_too_new(11, 10), CoreError::Kind::Other,
         StorageError::schema_too_new(11, 10).message()},
        {StorageError::database("disk I/O error", 10), CoreError::Kind::Other,
         "Database error: disk I/O error"},
        // A page the engine cannot read is a damaged file, whatever statement met it.
        {StorageError::database("database disk image is malformed", 267),
         CoreError::Kind::DatabaseCorrupted, "Database corrupted"},
        {StorageError::database("file is not a database", 26), CoreError::Kind::DatabaseCorrupted,
         "Database corrupted"},
        {StorageError::backup("b"), CoreError::Kind::Other, "Backup error: b"},
        {StorageError::migration_failed(3, 4, "m"), CoreError::Kind::Other,
         "Migration failed from v3 to v4: m"},
        {StorageError::serialization("s"), CoreError::Kind::Other, "Serialization error: s"},
    };
    for (const auto& c : cases) {
        const CoreError converted = c.from;
        EXPECT_EQ(converted.kind(), c.kind) << c.text;
        EXPECT_EQ(converted.message(), c.text);
    }
    // The table compares this message with itself, which proves only that it passes through. Here
    // the text must also name the schema version that was found.
    EXPECT_NE(CoreError(StorageError::schema_too_new(11, 10)).message().find("v11"),
              std::string::npos);
}

TEST(CoreError, PropagatesThroughExpected) {
    // The lambda returns a storage error where the result type holds a core error, so the
    // conversion runs inside the construction of the result, with no cast at the return.
    auto fail = []() -> CoreResult<int> {
        return std::unexpected(StorageError::not_found("gone"));
    };
    auto result = fail();
    // An assertion, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::ItemNotFound);
}

}  // namespace core_error_test
}  // namespace
}  // namespace corvane::core
