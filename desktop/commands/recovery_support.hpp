// What the Recovery Code, password-reset and new-device sign-in commands share: the
// parking of an attempt that waits for its second factor, and its second step.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "core/account/credentials.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/state/pending_flows.hpp"

namespace corvane::desktop::commands {

// Whether a failed second-factor attempt may be tried again with another code.
bool is_retryable_factor_failure(const AppError& error);

// Empties `slot`, waiting for a flow that holds it.
template <class T>
boost::asio::awaitable<void> clear_pending(PendingSlot<T>& slot) {
    auto guard = co_await slot.mutex().lock();
    slot.value().reset();
}

// Parks `value` in `slot` for the second step, replacing whatever was there.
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
    const std::string_view trimmed =
        core::account::trim_unicode_whitespace(code_or_recovery.view());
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
