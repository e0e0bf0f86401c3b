// The breach check over the whole unlocked vault (CorvaneRuntime::
// check_password_breaches): each distinct login password is looked up once, from the
// vault's breach cache when it was checked in the last 7 days, otherwise from the
// range service, one request at a time. A lock, a sign-out or another cloud
// configuration ends the check at the next step, so no result outlives the session
// it was computed for.
#pragma once

#include <cstdint>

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

}  // namespace corvane::runtime::health
