// What the Recovery Code and password-reset commands share: the text rules for what the
// user types, the "doubled" proof hashes, the blocking steps their key derivations run in
// and the parking of an attempt that waits for its second factor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/key32.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/pending_flows.hpp"

namespace corvane::desktop::commands {

// Removes leading and trailing Unicode white space (the White_Space property).
std::string_view trim_unicode_whitespace(std::string_view text);
// Trimmed, then ASCII A-Z in lower case; other letters keep their case.
std::string normalize_account_email(std::string_view text);

// 64 lower-case hex characters: SHA-256 over the lower-case hex text of `hash`, the
// form in which the service keeps what proves a password or a Recovery Code.
std::string doubled_hash_hex(const crypto::Key32& hash);

// A member of a JSON object holding an integer within the signed 32-bit range; none when
// the value is no object, or the member is absent, of another type or out of range.
std::optional<std::int32_t> read_int32_member(const common::json::Value& object,
                                              std::string_view key);

// internal "{prefix}{the crypto library's message}".
AppError crypto_failure(std::string_view prefix, const crypto::CryptoError& error);

// Whether a failed second-factor attempt may be tried again with another code.
bool is_retryable_factor_failure(const AppError& error);

// Empties `slot`, waiting for a flow that holds it.
template <class T>
boost::asio::awaitable<void> clear_pending(PendingSlot<T>& slot) {
    auto guard = co_await slot.mutex().lock();
    slot.value().reset();
}

// Parks `value` in `slot` for the second step, replacing whatever was there. Taken by
// reference: GCC 12 destroys a temporary of a co_await expression twice.
template <class T>
boost::asio::awaitable<void> park_pending(PendingSlot<T>& slot, T&& value) {
    auto guard = co_await slot.mutex().lock();
    slot.value() = std::move(value);
}

// The second step of a parked attempt: it is taken out of `slot` and run again by `retry`
// (called with the parked value and the trimmed code, which it may move from), and put
// back when another code may still be tried before it expires.
template <class T, class Retry>
auto retry_parked(PendingSlot<T>& slot, const common::SecretString& code_or_recovery, Retry&& retry)
    -> std::invoke_result_t<Retry&, T&, common::SecretString&> {
    const std::string_view trimmed = trim_unicode_whitespace(code_or_recovery.view());
    if (trimmed.empty())
        co_return std::unexpected(AppError::invalid_input("请输入两步验证码或恢复码"));
    common::SecretString factor(trimmed);
    std::optional<T> pending;
    {
        auto guard = co_await slot.mutex().lock();
        pending = std::exchange(slot.value(), std::nullopt);
    }
    if (!pending || slot.now() >= pending->expires_at)
        co_return std::unexpected(
            AppError::session_locked("Two-factor verification session expired"));

    auto result = co_await retry(*pending, factor);
    if (!result && is_retryable_factor_failure(result.error()) &&
        slot.now() < pending->expires_at) {
        auto guard = co_await slot.mutex().lock();
        if (!slot.value()) slot.value() = std::move(pending);
    }
    co_return result;
}

}  // namespace corvane::desktop::commands
