/*
 * Finds the blocking pool behind an executor and turns desktop errors back into core errors, so
 * that a refusal raised by the program can travel through a core protocol.
 */
#include "desktop/commands/account_host.hpp"

#include "desktop/state/async_runtime.hpp"

namespace corvane::desktop::commands {

// Returns a reference to the runtime's pool, not a new one; the caller does not own it, and the
// executor must come from that runtime.
boost::asio::thread_pool& blocking_pool(const boost::asio::any_io_executor& executor) {
    return AsyncRuntime::blocking_pool_of(executor);
}

core::CoreError to_core_error(const AppError& error) {
    using core::CoreError;
    // Copied because the error is const; the single case that runs then moves the copy on.
    std::string text = error.message();
    // There is no default label, so a compiler that checks enum switches can report a newly added
    // code that has no case.
    switch (error.code()) {
        case AppErrorCode::WrongPassword:
            return CoreError::wrong_password(std::move(text));
        case AppErrorCode::SessionLocked:
            return CoreError::session_locked(std::move(text));
        case AppErrorCode::RateLimited:
            return CoreError::rate_limited(std::move(text));
        case AppErrorCode::DatabaseError:
            return CoreError::database_error(std::move(text));
        case AppErrorCode::NetworkError:
            return CoreError::network_failure(std::move(text));
        case AppErrorCode::AuthExpired:
            return CoreError::session_expired(std::move(text));
        case AppErrorCode::TwoFactorRequired:
            return CoreError::two_factor_required(std::move(text));
        // The only case that carries more than the text: the retry delay goes along with it.
        case AppErrorCode::AuthRequest:
            return CoreError::auth_request(std::move(text), error.retry_after_seconds());
        case AppErrorCode::ReauthRequired:
            return CoreError::reauth_required(std::move(text));
        case AppErrorCode::RestartRequired:
            return CoreError::restart_required(std::move(text));
        case AppErrorCode::KeyMaterialInvalid:
            return CoreError::key_material_invalid(std::move(text));
        case AppErrorCode::InvalidInput:
            return CoreError::invalid_argument(std::move(text));
        case AppErrorCode::SecretKeyNotFound:
            return CoreError::secret_key_not_found(std::move(text));
        case AppErrorCode::NotFound:
            return CoreError::not_found(std::move(text));
        // These codes keep only their message. A Cancelled error with text "x" becomes other with
        // "x", so code further up cannot tell it from an Internal one.
        case AppErrorCode::SyncConflict:
        case AppErrorCode::Cancelled:
        case AppErrorCode::Internal:
            break;
    }
    return CoreError::other(std::move(text));
}

}  // namespace corvane::desktop::commands
