/*
 * Decides which second-factor failures let retry_parked put an attempt back; other error codes end
 * it.
 */
#include "desktop/commands/recovery_support.hpp"

namespace corvane::desktop::commands {

bool is_retryable_factor_failure(const AppError& error) {
    return error.code() == AppErrorCode::WrongPassword ||
           error.code() == AppErrorCode::RateLimited || error.code() == AppErrorCode::NetworkError;
}

}  // namespace corvane::desktop::commands
