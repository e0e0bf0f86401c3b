/*
 * Converts crypto and storage failures into CoreError and words the display text of every kind.
 * The two converting constructors hand over to from_crypto and from_storage, which choose a kind
 * of their own for some failures and wrap the others as Other with the source's message. The
 * factories store the values a kind carries, and message() later fills them into its sentence, so
 * the kind decides which fields mean anything.
 */
#include "core/core_error.hpp"

namespace corvane::core {

namespace {

CoreError from_crypto(const crypto::CryptoError& error) {
    switch (error.kind) {
        case crypto::CryptoErrorKind::KeyDerivation:
            return CoreError::key_derivation();
        case crypto::CryptoErrorKind::Decryption:
            return CoreError::decryption();
        case crypto::CryptoErrorKind::InvalidMasterPassword:
            return CoreError::invalid_master_password();
        // These kinds are listed instead of using a default label, so that a compiler's switch
        // warning can point here when a kind is added. They leave the switch and keep their own
        // message under Other.
        case crypto::CryptoErrorKind::Encryption:
        case crypto::CryptoErrorKind::InvalidSecretKey:
        case crypto::CryptoErrorKind::InvalidKeyLength:
        case crypto::CryptoErrorKind::RandomGeneration:
            break;
    }
    return CoreError::other(error.message());
}

// Primary result codes of SQLite, to be compared only after the extended bits are masked off.
constexpr int kEngineCorrupt = 11;
constexpr int kEngineNotADatabase = 26;

CoreError from_storage(const storage::StorageError& error) {
    using Kind = storage::StorageError::Kind;
    switch (error.kind()) {
        case Kind::Corrupted:
            return CoreError::database_corrupted();
        case Kind::NotFound:
            return CoreError::item_not_found();
        case Kind::InvalidFolderHierarchy:
            // Takes text() and not message(), because CoreError::message() puts "Invalid input: "
            // in front.
            return CoreError::invalid_input(error.text());
        case Kind::Database:
            // A page the engine cannot read (SQLITE_CORRUPT, SQLITE_NOTADB in the low byte
            // of its extended code) means a damaged file, whichever statement met it.
            if (const int primary = error.engine_code() & 0xff;
                primary == kEngineCorrupt || primary == kEngineNotADatabase) {
                // Extended code 267, for example, is 0x10b; its low byte is 11, so it counts as
                // corruption. Code 5 matches neither constant and ends up as Other.
                return CoreError::database_corrupted();
            }
            break;
        // DuplicateItem and MigrationFailed also become Other here, although CoreError has kinds
        // of those names. Code that tests kind() will not see them as such when they come from
        // storage.
        case Kind::Backup:
        case Kind::SchemaTooNew:
        case Kind::MigrationFailed:
        case Kind::DuplicateItem:
        case Kind::Serialization:
            break;
    }
    return CoreError::other(error.message());
}

}  // namespace

// The helper builds its result through the factories, which use the private constructor from a
// kind, so this delegation does not loop back.
CoreError::CoreError(crypto::CryptoError error) : CoreError(from_crypto(error)) {}

CoreError::CoreError(const storage::StorageError& error) : CoreError(from_storage(error)) {}

CoreError CoreError::migration_failed(std::uint32_t from, std::uint32_t to) {
    CoreError error(Kind::MigrationFailed);
    // The private constructor takes only a kind and a text, so the numbers are set afterwards; the
    // same holds for the two factories below.
    error.from_version_ = from;
    error.to_version_ = to;
    return error;
}

CoreError CoreError::auth_request(std::string code, std::uint64_t retry_after_secs) {
    // The code travels in text_, which is why text() returns it for this kind.
    CoreError error(Kind::AuthRequest, std::move(code));
    error.retry_after_secs_ = retry_after_secs;
    return error;
}

CoreError CoreError::weak_password(std::uint8_t score) {
    CoreError error(Kind::WeakPassword);
    error.score_ = score;
    return error;
}

std::string CoreError::message() const {
    switch (kind_) {
        case Kind::Decryption:
            return "Decryption failed";
        case Kind::KeyDerivation:
            return "Key derivation failed";
        case Kind::InvalidMasterPassword:
            return "Invalid master password";
        case Kind::DatabaseCorrupted:
            return "Database corrupted";
        case Kind::MigrationFailed:
            return "Migration failed from v" + std::to_string(from_version_) + " to v" +
                   std::to_string(to_version_);
        case Kind::Network:
            return "Network error: " + text_;
        case Kind::AuthRequest:
            // The waiting time is left out of the sentence; a caller that wants to show it reads
            // retry_after_secs().
            return "Authentication request failed (" + text_ + ")";
        case Kind::SyncConflict:
            return "Sync conflict: item " + text_;
        case Kind::ServerUnreachable:
            return "Server unreachable";
        case Kind::AuthExpired:
            return "Auth expired";
        case Kind::KeyGenerationMismatch:
            return "Key generation mismatch";
        case Kind::ItemNotFound:
            return "Item not found";
        case Kind::DuplicateItem:
            return "Duplicate item";
        case Kind::InvalidInput:
            return "Invalid input: " + text_;
        case Kind::WeakPassword:
            // std::to_string promotes the 8-bit score to an integer, so 2 is shown as "2" and not
            // as a control character.
            return "Weak password (score " + std::to_string(score_) + ")";
        case Kind::InvalidRecoveryCode:
            return "Invalid recovery code";
        case Kind::RecoveryCodeExpired:
            return "Recovery code expired";
        case Kind::NotUnlocked:
            return "Not unlocked";
        // For these kinds the text is the whole sentence, so an empty text gives an empty message.
        case Kind::Other:
        case Kind::SessionLocked:
        case Kind::WrongPassword:
        case Kind::DatabaseError:
        case Kind::NetworkFailure:
        case Kind::SessionExpired:
        case Kind::TwoFactorRequired:
        case Kind::RateLimited:
        case Kind::ReauthRequired:
        case Kind::RestartRequired:
        case Kind::KeyMaterialInvalid:
        case Kind::SecretKeyNotFound:
        case Kind::NotFound:
        case Kind::InvalidArgument:
            return text_;
    }
    // Reached only by a value outside the enumerators; it also gives the function a return on
    // every path.
    return text_;
}

}  // namespace corvane::core
