// The first two steps of start-up: a last-resort handler for fatal errors, then the
// console logger with its level filter.
#pragma once

#include <optional>
#include <string_view>

#include "common/log.hpp"

namespace corvane::desktop {

// Fatal errors (an exception nobody caught, std::terminate) are logged before the
// process ends.
void install_panic_hook();

// Console logging; the level comes from CORVANE_LOG, then SPDLOG_LEVEL, then
// ~/.corvane/log_level.txt, else "info". NO_COLOR turns colours off.
void init_tracing();

// "trace", "debug", "info", "warn" (or "warning"), "error", any case; none otherwise.
std::optional<common::LogLevel> parse_log_level(std::string_view text);

}  // namespace corvane::desktop
