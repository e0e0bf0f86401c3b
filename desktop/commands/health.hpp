// The password health commands of the health screen: the local report over the
// unlocked vault's logins, and the breach check of their passwords against the range
// service.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "core/breach/range_query.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// One breached login as the interface receives it.
struct BreachResultDto {
    std::string item_id;  // lower-case hyphenated
    common::SecretString item_name;
    std::uint32_t count = 0;
};

// Sent while the check runs: ranges answered so far of those to ask for.
inline constexpr std::string_view kBreachProgressEvent = "breach-check-progress";

// The report as a generic value, so that every object reaches the interface with its
// keys in alphabetical order. Errors reading the items are internal, with their text.
boost::asio::awaitable<AppResult<common::json::SecretValue>> get_health_report(AppState& state);

// The logins with a breached password, highest count first; progress goes to every
// window as kBreachProgressEvent {done, total}. Errors are the core errors' usual
// conversion ("Not unlocked" is session_locked, a failed range request network_error,
// a check called off by cancel_breach_check "cancelled").
boost::asio::awaitable<AppResult<std::vector<BreachResultDto>>> check_breaches(AppState& state,
                                                                               Shell& shell);

// Calls off every breach check running now: it asks for no further range and fails
// with the code "cancelled".
AppResult<void> cancel_breach_check(AppState& state);

// Tests point the breach check at a local stand-in; nothing else changes it.
void set_range_service_for_testing(std::optional<core::breach::RangeService> service);

// This family's rows of the command table.
std::span<const CommandRow> health_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::BreachResultDto);
