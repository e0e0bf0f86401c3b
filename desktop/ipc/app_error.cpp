/*
 * Builds the errors the interface receives and writes them as JSON. Failures from the core,
 * crypto, JSON, file and UUID layers enter through the from functions, which pick a code and keep
 * or prefix the lower layer's message. AuthRequest is the exception throughout: its text is the
 * cloud's code and not a sentence, and it carries a wait in seconds, so conversion, display and
 * JSON each treat it separately.
 */
#include "desktop/ipc/app_error.hpp"

#include "common/json/writer.hpp"
#include "common/uuid.hpp"

namespace corvane::desktop {

std::string_view app_error_code_name(AppErrorCode code) noexcept {
    // These strings go out as the "code" member of the JSON, so changing one breaks whatever
    // compares against it.
    switch (code) {
        case AppErrorCode::WrongPassword:
            return "wrong_password";
        case AppErrorCode::SessionLocked:
            return "session_locked";
        case AppErrorCode::RateLimited:
            return "rate_limited";
        case AppErrorCode::DatabaseError:
            return "database_error";
        case AppErrorCode::NetworkError:
            return "network_error";
        case AppErrorCode::AuthExpired:
            return "auth_expired";
        case AppErrorCode::TwoFactorRequired:
            return "two_factor_required";
        case AppErrorCode::AuthRequest:
            return "auth_request";
        case AppErrorCode::ReauthRequired:
            return "reauth_required";
        case AppErrorCode::RestartRequired:
            return "restart_required";
        case AppErrorCode::SyncConflict:
            return "sync_conflict";
        case AppErrorCode::KeyMaterialInvalid:
            return "key_material_invalid";
        case AppErrorCode::InvalidInput:
            return "invalid_input";
        case AppErrorCode::SecretKeyNotFound:
            return "secret_key_not_found";
        case AppErrorCode::NotFound:
            return "not_found";
        case AppErrorCode::Cancelled:
            return "cancelled";
        case AppErrorCode::Internal:
            return "internal";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. Without a
    // default case, the compiler can point out a new code that has no name yet.
    return "internal";
}

AppError::AppError(AppErrorCode code, std::string message)
    : code_(code), text_(std::move(message)) {}

// The cloud's code is stored in the same text_ that holds other errors' messages, so message() and
// auth_code() return the same string. The wait is set afterwards because the constructor has no
// parameter for it and leaves it 0.
AppError AppError::auth_request(std::string auth_code, std::uint64_t retry_after_seconds) {
    AppError error(AppErrorCode::AuthRequest, std::move(auth_code));
    error.retry_after_seconds_ = retry_after_seconds;
    return error;
}

// Many kinds fold into few codes, so the original kind can't be recovered from the result. For
// example, Decryption, InvalidMasterPassword and WrongPassword all become WrongPassword, and
// AuthExpired and SessionExpired both become AuthExpired. What still tells them apart is the
// message, which is carried over as it is.
AppError AppError::from(core::CoreError error) {
    using Kind = core::CoreError::Kind;
    AppErrorCode code = AppErrorCode::Internal;
    switch (error.kind()) {
        case Kind::Decryption:
        case Kind::InvalidMasterPassword:
            code = AppErrorCode::WrongPassword;
            break;
        case Kind::DatabaseCorrupted:
            code = AppErrorCode::DatabaseError;
            break;
        case Kind::Network:
        case Kind::ServerUnreachable:
            code = AppErrorCode::NetworkError;
            break;
        case Kind::AuthRequest:
            // Returns here because the shared exit at the end passes on only a code and a message:
            // the wait would be lost, and message() would stand where the cloud's code belongs.
            return auth_request(error.text(), error.retry_after_secs());
        case Kind::SyncConflict:
            code = AppErrorCode::SyncConflict;
            break;
        case Kind::AuthExpired:
            code = AppErrorCode::AuthExpired;
            break;
        // The interface sees a key generation mismatch as a demand to sign in again, the same code
        // as ReauthRequired below.
        case Kind::KeyGenerationMismatch:
            code = AppErrorCode::ReauthRequired;
            break;
        case Kind::ItemNotFound:
            code = AppErrorCode::NotFound;
            break;
        case Kind::InvalidInput:
            code = AppErrorCode::InvalidInput;
            break;
        case Kind::NotUnlocked:
            code = AppErrorCode::SessionLocked;
            break;
        case Kind::SessionLocked:
            code = AppErrorCode::SessionLocked;
            break;
        case Kind::WrongPassword:
            code = AppErrorCode::WrongPassword;
            break;
        case Kind::DatabaseError:
            code = AppErrorCode::DatabaseError;
            break;
        case Kind::NetworkFailure:
            code = AppErrorCode::NetworkError;
            break;
        case Kind::SessionExpired:
            code = AppErrorCode::AuthExpired;
            break;
        case Kind::TwoFactorRequired:
            code = AppErrorCode::TwoFactorRequired;
            break;
        case Kind::RateLimited:
            code = AppErrorCode::RateLimited;
            break;
        case Kind::ReauthRequired:
            code = AppErrorCode::ReauthRequired;
            break;
        case Kind::RestartRequired:
            code = AppErrorCode::RestartRequired;
            break;
        case Kind::KeyMaterialInvalid:
            code = AppErrorCode::KeyMaterialInvalid;
            break;
        case Kind::SecretKeyNotFound:
            code = AppErrorCode::SecretKeyNotFound;
            break;
        case Kind::NotFound:
            code = AppErrorCode::NotFound;
            break;
        case Kind::InvalidArgument:
            code = AppErrorCode::InvalidInput;
            break;
        // These kinds are named although code already starts as Internal. With no default case, a
        // kind added later can draw a compiler warning instead of silently becoming internal.
        case Kind::KeyDerivation:
        case Kind::MigrationFailed:
        case Kind::DuplicateItem:
        case Kind::WeakPassword:
        case Kind::InvalidRecoveryCode:
        case Kind::RecoveryCodeExpired:
        case Kind::Other:
            code = AppErrorCode::Internal;
            break;
    }
    return {code, error.message()};
}

AppError AppError::from(crypto::CryptoError error) {
    using Kind = crypto::CryptoErrorKind;
    AppErrorCode code = AppErrorCode::Internal;
    switch (error.kind) {
        // The same pairing as in the core overload: a failed decryption and a rejected master
        // password share one code, whichever layer noticed them.
        case Kind::Decryption:
        case Kind::InvalidMasterPassword:
            code = AppErrorCode::WrongPassword;
            break;
        case Kind::KeyDerivation:
        case Kind::Encryption:
        case Kind::InvalidSecretKey:
        case Kind::InvalidKeyLength:
        case Kind::RandomGeneration:
            code = AppErrorCode::Internal;
            break;
    }
    return {code, error.message()};
}

// Malformed JSON counts as invalid input, which also keeps its message out of the failure log,
// since log_command_failure omits the text for that code.
AppError AppError::from(common::json::Error error) {
    return invalid_input("JSON error: " + error.to_string());
}

// Only the system's description is kept; the numeric error value is dropped.
AppError AppError::from_io(const std::error_code& error) { return from_io(error.message()); }

AppError AppError::from_io(std::string_view error_text) {
    return internal("IO error: " + std::string(error_text));
}

AppError AppError::from_uuid(std::string_view parser_error) {
    return invalid_input("Invalid UUID: " + std::string(parser_error));
}

// The parser's reason is wrapped by from_uuid, so a bad identifier arrives as InvalidInput and not
// as Internal.
AppResult<common::Uuid> parse_uuid(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id) return std::unexpected(AppError::from_uuid(id.error()));
    return *id;
}

// For AuthRequest the bare text would be just a code, so it is set into a sentence. This is the
// form the failure log uses.
std::string AppError::display() const {
    if (code_ == AppErrorCode::AuthRequest) return "Authentication request failed (" + text_ + ")";
    return text_;
}

// The type of "message" depends on "code": a string in general, an object for AuthRequest. A
// reader has to look at "code" first.
common::SecretString AppError::to_json() const {
    common::json::Writer writer;
    writer.begin_object();
    writer.key("code");
    writer.string(code_name());
    writer.key("message");
    // With the text "auth/denied" and a wait of 30, the result is
    // {"code":"auth_request","message":{"code":"auth/denied","retry_after_seconds":30}}. A wait of
    // 0 is written too, so the member is present either way.
    if (code_ == AppErrorCode::AuthRequest) {
        writer.begin_object();
        writer.key("code");
        writer.string(text_);
        writer.key("retry_after_seconds");
        writer.unsigned_integer(retry_after_seconds_);
        writer.end_object();
    } else {
        writer.string(text_);
    }
    writer.end_object();
    return writer.take_secret();
}

}  // namespace corvane::desktop
