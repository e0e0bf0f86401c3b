// What the Recovery Code and password-reset commands share: the text rules for what the
// user types, the "doubled" proof hashes, the blocking pool their key derivations run on,
// and the reading of a refused answer's second-factor code.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "core/rest/blocking.hpp"
#include "crypto/key32.hpp"
#include "desktop/app_error.hpp"
#include "desktop/blocking_pool.hpp"

namespace corvane::desktop::commands {

// Removes leading and trailing Unicode white space (the White_Space property).
std::string_view trim_unicode_whitespace(std::string_view text);
// Trimmed, then ASCII A-Z in lower case; other letters keep their case.
std::string normalize_account_email(std::string_view text);

// 64 lower-case hex characters: SHA-256 over the lower-case hex text of `hash`, the
// form in which the service keeps what proves a password or a Recovery Code.
std::string doubled_hash_hex(const crypto::Key32& hash);

// Runs `f` (which answers an AppResult) on the command layer's blocking pool, so that
// neither the interface's thread nor the async runtime waits on key derivation, file
// work or a blocking request. A throw from it is what a failed join is elsewhere:
// internal "Task join: {}".
template <class F>
auto blocking_step(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    co_return co_await core::rest::run_blocking(
        blocking_pool(), [fn = std::move(f)]() mutable -> Result {
            try {
                return fn();
            } catch (const std::exception& error) {
                return std::unexpected(
                    AppError::internal(std::string("Task join: ") + error.what()));
            }
        });
}

// The refused answer's "code" as an authentication-request error: codes beginning
// "auth/two_factor_", "auth/unavailable" and "rate_limit/exceeded", with the body's
// "retry_after_seconds" when it is a non-negative integer (else 0). None for any
// other body.
std::optional<AppError> recovery_factor_request_error(const common::json::Value& body);

// Whether a failed second-factor attempt may be tried again with another code.
bool is_retryable_factor_failure(const AppError& error);

}  // namespace corvane::desktop::commands
