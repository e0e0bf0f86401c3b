// The breach check over the whole unlocked vault (CorvaneRuntime::
// check_password_breaches): each distinct login password is looked up once, from the
// vault's breach cache when it was checked in the last 7 days, otherwise from the
// range service, each range asked for once and several at a time. A lock, a sign-out
// or another cloud configuration ends the check at the next step, so no result
// outlives the session it was computed for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/secret.hpp"
#include "common/uuid.hpp"

namespace corvane::runtime::health {

// A cached count is used while fewer whole days than this have passed since it was
// checked.
inline constexpr std::int64_t kBreachCacheDays = 7;

// One login holding at least one breached password. The name is the item's own
// and wipes like it.
struct BreachResult {
    common::Uuid item_id;
    common::SecretString item_name;
    // The highest count of the item's passwords, above 0.
    std::uint32_t count = 0;

    bool operator==(const BreachResult&) const = default;
};

// The error of a check called off through its hooks: CoreError::other with this text,
// which the command layer answers under its own "cancelled" code.
inline constexpr const char* kBreachCheckCancelled = "The breach check was cancelled";

// What the caller of a check may follow and stop. Both may be empty.
struct BreachCheckHooks {
    // Asked between steps, from any thread; true calls the check off, which then fails
    // with CoreError::other(kBreachCheckCancelled).
    std::function<bool()> cancelled;
    // The ranges answered so far and the ranges to ask for (those the cache did not
    // hold): once with 0 before the first request, then after each answer, on a
    // blocking-pool thread.
    std::function<void(std::size_t done, std::size_t total)> progress;
};

}  // namespace corvane::runtime::health
